"""What the fakes that stand in for real hosts over TLS share: an HTTPS server on 127.0.0.1, a
CONNECT proxy that lets only those hosts through to it, and a self-signed certificate for them.

Imported by the fakes in this folder (each is run as a script from here)."""

import http.server
import os
import select
import socket
import socketserver
import ssl
import subprocess

CHUNK = 1 << 20


class TlsServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    """Serves `handler` over TLS with `context` on a free port of 127.0.0.1."""

    daemon_threads = True

    def __init__(self, handler, context):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context

    def get_request(self):
        sock, address = self.socket.accept()
        sock.settimeout(30)
        try:
            return self.context.wrap_socket(sock, server_side=True), address
        except (ssl.SSLError, OSError):
            sock.close()
            raise


class ConnectProxy(socketserver.ThreadingTCPServer):
    """CONNECT HOST:443 for `hosts` only, tunnelled to `upstream_port` (or to the port `routes` names
    for the host); everything else is refused."""

    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, upstream_port, hosts, routes=None):
        self.upstream_port = upstream_port
        self.routes = {"%s:443" % host.lower(): port for host, port in (routes or {}).items()}
        self.allowed = ["%s:443" % host.lower() for host in hosts] + list(self.routes)
        super().__init__(("127.0.0.1", 0), ProxyHandler)


class ProxyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        client = self.request
        client.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 16384:
            chunk = client.recv(4096)
            if not chunk:
                return
            head += chunk
        first = head.split(b"\r\n", 1)[0].decode("latin-1").split()
        if len(first) < 2 or first[0] != "CONNECT" or first[1].lower() not in self.server.allowed:
            client.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            return
        port = self.server.routes.get(first[1].lower(), self.server.upstream_port)
        upstream = socket.create_connection(("127.0.0.1", port), timeout=30)
        try:
            client.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            rest = head.split(b"\r\n\r\n", 1)[1]
            if rest:
                upstream.sendall(rest)
            sockets = [client, upstream]
            while True:
                readable, _, broken = select.select(sockets, [], sockets, 60)
                if broken or not readable:
                    return
                for source in readable:
                    data = source.recv(CHUNK)
                    if not data:
                        return
                    (upstream if source is client else client).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


def make_certificate(folder, hosts):
    """A self-signed certificate for `hosts` (the first is its common name): its key and certificate files."""
    key = os.path.join(folder, "key.pem")
    cert = os.path.join(folder, "cert.pem")
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=" + hosts[0],
         "-addext", "subjectAltName=" + ",".join("DNS:" + host for host in hosts), "-keyout", key, "-out", cert],
        check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    return key, cert
