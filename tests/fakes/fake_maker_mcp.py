#!/usr/bin/env python3
"""A local stand-in for the maker's MCP server at its compiled-in https host, for agent programs.

    fake_maker_mcp.py DIR HOST

The agent programs reach the maker's server at https://HOST/mcp, a name and a port this machine
cannot serve. This script serves the MCP methods on 127.0.0.1 over TLS with a test certificate for
HOST (written to DIR/maker-ca.pem), behind a small proxy on 127.0.0.1 that tunnels CONNECT HOST:443
to that server and refuses everything else. A program reaches it with the ordinary proxy variables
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
import select
import socket
import socketserver
import ssl
import subprocess
import sys
import threading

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


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def tunnel(client, upstream):
    sockets = [client, upstream]
    try:
        while True:
            readable, _, _ = select.select(sockets, [], [], LIMIT_SECONDS)
            if not readable:
                return
            for sock in readable:
                data = sock.recv(65536)
                if not data:
                    return
                (upstream if sock is client else client).sendall(data)
    except OSError:
        pass
    finally:
        client.close()
        upstream.close()


def serve_proxy(listener, host, mcp_port):
    while True:
        client, _ = listener.accept()
        threading.Thread(target=proxy_one, args=(client, host, mcp_port), daemon=True).start()


def proxy_one(client, host, mcp_port):
    head = b""
    while b"\r\n\r\n" not in head and len(head) < 16384:
        chunk = client.recv(4096)
        if not chunk:
            client.close()
            return
        head += chunk
    request_line = head.split(b"\r\n", 1)[0].decode("latin-1").split()
    # Only the maker's host is served; everything else a program tries stays unanswered.
    if len(request_line) < 2 or request_line[0] != "CONNECT" or request_line[1].lower() != "%s:443" % host:
        client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        client.close()
        return
    upstream = socket.create_connection(("127.0.0.1", mcp_port))
    client.sendall(b"HTTP/1.1 200 Connection Established\r\n\r\n")
    tunnel(client, upstream)


def main():
    folder, host = sys.argv[1], sys.argv[2]
    cert, key = os.path.join(folder, "maker-ca.pem"), os.path.join(folder, "maker-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + host,
                    "-addext", "subjectAltName=DNS:" + host, "-keyout", key, "-out", cert],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    Mcp.log_path = os.path.join(folder, "maker-requests.jsonl")
    server = Server(("127.0.0.1", 0), Mcp)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    proxy = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    proxy.bind(("127.0.0.1", 0))
    proxy.listen(64)
    threading.Thread(target=serve_proxy, args=(proxy, host, server.server_address[1]), daemon=True).start()
    sys.stdout.write(json.dumps({"proxy": "http://127.0.0.1:%d" % proxy.getsockname()[1], "ca": cert}) + "\n")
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
