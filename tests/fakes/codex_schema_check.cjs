// Checks the messages a client wrote to the Codex app server against the JSON Schema that the real
// program prints (`codex app-server generate-json-schema`).
//
//     node codex_schema_check.cjs PEERS_DIR SCHEMA_DIR MESSAGES [RECEIVED]
//
// MESSAGES holds one JSON-RPC message a line: requests are checked against ClientRequest.json,
// notifications against ClientNotification.json. When RECEIVED (the server's own lines) is given,
// the client's results to the server's requests are checked too, each against the response schema
// of its request's method (XParams of ServerRequest.json answered by XResponse.json). Prints
// {"checked": N, "answers": M, "invalid": [...]} and exits 1 when any message does not validate.
"use strict";
const fs = require("fs");
const path = require("path");
const { createRequire } = require("module");

const [peersDir, schemaDir, messagesPath, receivedPath] = process.argv.slice(2);
const peers = createRequire(path.join(peersDir, "package.json"));
const Ajv = peers("ajv").default;

const ajv = new Ajv({ strict: false, allErrors: true, validateFormats: false });
const load = (name) => ajv.compile(JSON.parse(fs.readFileSync(path.join(schemaDir, name), "utf8")));
const request = load("ClientRequest.json");
const notification = load("ClientNotification.json");

const lines = (file) => fs.readFileSync(file, "utf8").split("\n").filter((line) => line.trim()).map((line) => JSON.parse(line));

// The response schema of every server request method, and the method of every request the server sent.
const responseOf = new Map();
const askedMethod = new Map();
if (receivedPath) {
  const serverRequests = JSON.parse(fs.readFileSync(path.join(schemaDir, "ServerRequest.json"), "utf8"));
  for (const entry of serverRequests.oneOf || []) {
    const method = entry.properties && entry.properties.method && (entry.properties.method.enum || [])[0];
    const ref = entry.properties && entry.properties.params && entry.properties.params.$ref;
    const name = ref && ref.split("/").pop().replace(/Params$/, "Response");
    if (method && name && fs.existsSync(path.join(schemaDir, name + ".json"))) responseOf.set(method, name);
  }
  for (const message of lines(receivedPath)) {
    if (typeof message.method === "string" && "id" in message) askedMethod.set(JSON.stringify(message.id), message.method);
  }
}
const responseValidators = new Map();
const responseValidator = (method) => {
  const name = responseOf.get(method);
  if (!name) return null;
  if (!responseValidators.has(name)) responseValidators.set(name, load(name + ".json"));
  return responseValidators.get(name);
};

const invalid = [];
let checked = 0;
let answers = 0;
for (const message of lines(messagesPath)) {
  if (typeof message.method !== "string") {
    if (!("result" in message)) continue;
    const method = askedMethod.get(JSON.stringify(message.id));
    const validate = method && responseValidator(method);
    if (!validate) continue;
    answers += 1;
    if (!validate(message.result)) invalid.push({ answerTo: method, errors: validate.errors.slice(0, 5) });
    continue;
  }
  const validate = "id" in message ? request : notification;
  checked += 1;
  if (!validate(message)) {
    invalid.push({ method: message.method, errors: validate.errors.slice(0, 5) });
  }
}
process.stdout.write(JSON.stringify({ checked, answers, invalid }) + "\n");
process.exit(invalid.length ? 1 : 0);
