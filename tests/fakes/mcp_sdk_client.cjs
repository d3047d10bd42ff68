// An MCP client built on the real MCP TypeScript SDK, as an agent program would use it.
//
//     node mcp_sdk_client.cjs PEERS_DIR URL
//
// The bearer token comes in the environment (ZELK_TEST_MCP_TOKEN), as an agent program gets it.
// Connects over streamable HTTP, lists the tools, calls the upload tool with an argument it does
// not know, and prints one JSON object with what it saw. Exits 1 with the error (and its HTTP
// status, when it has one) on standard error when the connection or a call fails.
"use strict";
const path = require("path");
const { createRequire } = require("module");

const [peersDir, url] = process.argv.slice(2);
const sdk = createRequire(path.join(peersDir, "package.json"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = sdk("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function main() {
  const headers = {};
  const token = process.env.ZELK_TEST_MCP_TOKEN;
  if (token !== undefined) headers.Authorization = "Bearer " + token;
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name: "zelk-peer-test", version: "1.0.0" });
  await client.connect(transport);
  const out = {
    server: client.getServerVersion(),
    protocolVersion: transport.protocolVersion ?? null,
  };
  const listed = await client.listTools();
  out.tools = listed.tools;
  const tool = listed.tools[0].name;
  out.unknownArgument = await client.callTool({ name: tool, arguments: { path_hint: "a.txt", colour: "red" } });
  await client.close();
  process.stdout.write(JSON.stringify(out) + "\n");
}

main().catch((error) => {
  // The SDK's transport errors carry the HTTP status in `code`; their text may not name it.
  if (error && error.code !== undefined) process.stderr.write("HTTP status " + error.code + "\n");
  process.stderr.write(String(error && error.stack ? error.stack : error) + "\n");
  process.exit(1);
});
