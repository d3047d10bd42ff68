// Checks the messages a client wrote to the Codex app server against the JSON Schema that the real
// program prints (`codex app-server generate-json-schema`).
//
//     node codex_schema_check.cjs PEERS_DIR SCHEMA_DIR MESSAGES
//
// MESSAGES holds one JSON-RPC message a line: requests are checked against ClientRequest.json,
// notifications against ClientNotification.json. Prints {"checked": N, "invalid": [...]} and exits
// 1 when any message does not validate.
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const [peersDir, schemaDir, messagesPath] = process.argv.slice(2);
const peers = createRequire(path.join(peersDir, "package.json"));
const Ajv = peers("ajv").default;

const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
const load = (name) => ajv.compile(JSON.parse(fs.readFileSync(path.join(schemaDir, name), "utf8")));
const request = load("ClientRequest.json");
const notification = load("ClientNotification.json");

const invalid = [];
let checked = 0;
for (const line of fs.readFileSync(messagesPath, "utf8").split("\n")) {
  if (!line.trim()) continue;
  const message = JSON.parse(line);
  let validate = null;
  if (typeof message.method === "string") validate = "id" in message ? request : notification;
  if (!validate) continue;
  checked += 1;
  if (!validate(message)) {
    invalid.push({ method: message.method, errors: validate.errors.slice(0, 5) });
  }
}
process.stdout.write(JSON.stringify({ checked, invalid }) + "\n");
process.exit(invalid.length ? 1 : 0);
