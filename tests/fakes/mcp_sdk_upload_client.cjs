// An MCP client built on the real MCP TypeScript SDK that uploads one file through the upload tool,
// as an agent program would.
//
//     node mcp_sdk_upload_client.cjs PEERS_DIR URL IDEMPOTENCY_KEY PATH_HINT
//
// The bearer token comes in the environment (ZELK_TEST_MCP_TOKEN). Connects over streamable HTTP,
// calls the first tool the endpoint lists with the key and the path hint, and prints the call's
// result as one JSON line. Exits 1 with the error on standard error when the connection or the
// call fails.
"use strict";
const path = require("path");
const { createRequire } = require("module");

const [peersDir, url, key, pathHint] = process.argv.slice(2);
const sdk = createRequire(path.join(peersDir, "package.json"));
const { Client } = sdk("@modelcontextprotocol/sdk/client/index.js");
const { StreamableHTTPClientTransport } = sdk("@modelcontextprotocol/sdk/client/streamableHttp.js");

async function main() {
  const headers = { Authorization: "Bearer " + process.env.ZELK_TEST_MCP_TOKEN };
  const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
  const client = new Client({ name: "zelk-peer-test", version: "1.0.0" });
  await client.connect(transport);
  const listed = await client.listTools();
  // The user may take a while in the chooser: the SDK's default request limit would be too short.
  const result = await client.callTool(
    { name: listed.tools[0].name, arguments: { idempotency_key: key, path_hint: pathHint } },
    undefined,
    { timeout: 120000 },
  );
  await client.close();
  process.stdout.write(JSON.stringify(result) + "\n");
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack ? error.stack : error) + "\n");
  process.exit(1);
});
