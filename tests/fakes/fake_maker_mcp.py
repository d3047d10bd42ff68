#!/usr/bin/env python3
"""A local stand-in for the maker's MCP server at its compiled-in https host, for agent programs.

    fake_maker_mcp.py DIR HOST

The agent programs reach the maker's server at https://HOST/mcp, a name and a port this machine
cannot serve. This script serves the MCP methods on 127.0.0.1 over TLS with a test certificate for
HOST (written to DIR/cert.pem), behind a small proxy on 127.0.0.1 that tunnels CONNECT HOST:443
to that server and refuses everything else (both from tls_fakes.py). A program reaches it with the ordinary proxy variables
(HTTPS_PROXY) and trusts the certificate through its own setting for an extra CA bundle
(NODE_EXTRA_CA_CERTS for `claude`); nothing on the machine changes.

Prints one JSON line {"proxy": "http://127.0.0.1:PORT", "ca": PATH} once both listen. Appends one
JSON line {"method", "authorization"} per MCP message to DIR/maker-requests.jsonl (the
authorization only as present or absent). Ends when its standard input closes, or after a bounded
time.

MCP over streamable HTTP, as far as a client needs it to connect and list tools: POST /mcp with
"initialize", "ping", "tools/list" and "tools/call" answered as JSON; notifications answered 202;
GET /mcp (the optional event stream) answered 405; DELETE /mcp answered 200.
"""

import http.server
import json
import os
import ssl
import sys
import threading

from tls_fakes import ConnectProxy, TlsServer, make_certificate

LIMIT_SECONDS = 300
SESSION_ID = "fake-maker-session"
TOOLS = [
    {"name": "zelk_observe", "description": "Reads the state of a Zelk workspace.",
     "inputSchema": {"type": "object", "properties": {"workspace": {"type": "string"}}}},
]


class Mcp(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    log_path = ""
    lock = threading.Lock()

    def log_message(self, *args):
        pass

    def note(self, method):
        with Mcp.lock, open(Mcp.log_path, "a", encoding="utf-8") as log:
            log.write(json.dumps({"method": method, "authorization": "Authorization" in self.headers}) + "\n")

    def answer(self, status, value=None):
        data = json.dumps(value).encode() if value is not None else b""
        self.send_response(status)
        if value is not None:
            self.send_header("Content-Type", "application/json")
        self.send_header("Mcp-Session-Id", SESSION_ID)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self.note("GET")
        self.answer(405)

    def do_DELETE(self):
        self.note("DELETE")
        self.answer(200)

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        try:
            message = json.loads(self.rfile.read(length) if length else b"")
        except ValueError:
            return self.answer(400, {"jsonrpc": "2.0", "id": None, "error": {"code": -32700, "message": "parse error"}})
        if self.path.split("?")[0] != "/mcp" or not isinstance(message, dict):
            return self.answer(404 if isinstance(message, dict) else 400)
        method = message.get("method")
        self.note(method)
        if "id" not in message:
            return self.answer(202)
        params = message.get("params") or {}
        if method == "initialize":
            result = {"protocolVersion": params.get("protocolVersion", "2025-03-26"),
                      "capabilities": {"tools": {"listChanged": False}},
                      "serverInfo": {"name": "zelk-mirt-fake", "version": "1.0.0"}}
        elif method == "ping":
            result = {}
        elif method == "tools/list":
            result = {"tools": TOOLS}
        elif method == "tools/call":
            result = {"content": [{"type": "text", "text": json.dumps({"status": "accepted"})}]}
        else:
            return self.answer(200, {"jsonrpc": "2.0", "id": message["id"],
                                     "error": {"code": -32601, "message": "method not found"}})
        self.answer(200, {"jsonrpc": "2.0", "id": message["id"], "result": result})


def main():
    folder, host = sys.argv[1], sys.argv[2]
    key, cert = make_certificate(folder, [host])
    Mcp.log_path = os.path.join(folder, "maker-requests.jsonl")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server = TlsServer(Mcp, context)
    proxy = ConnectProxy(server.server_address[1], [host])
    for listening in (server, proxy):
        threading.Thread(target=listening.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"proxy": "http://127.0.0.1:%d" % proxy.server_address[1], "ca": cert}) + "\n")
    sys.stdout.flush()
    done = threading.Event()

    def wait_for_end_of_input():
        sys.stdin.buffer.read()
        done.set()

    threading.Thread(target=wait_for_end_of_input, daemon=True).start()
    done.wait(LIMIT_SECONDS)
    os._exit(0)


if __name__ == "__main__":
    main()
