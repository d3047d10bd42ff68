#!/usr/bin/env python3
"""Runs a command that believes it talks to the real Vaskor origin.

    real_origin.py [--pages DIR] COMMAND...

The pages of the compiled-in Vaskor host, and of a few other hosts, are served on 127.0.0.1 over
TLS with a test certificate. With --pages, a request for /e2e/NAME on the Vaskor host gets the file
DIR/NAME: a page of the test's own. The maker's MCP server at the compiled-in API host is served
too, by the fake of fake_maker_mcp.py, for agent programs (which trust the certificate through a
setting of their own; ZELK_E2E_CERTIFICATE names its file). A small proxy on 127.0.0.1 tunnels
CONNECT requests for those hosts to their servers and refuses everything else, and COMMAND gets the
ordinary proxy variables that point at it. The certificate is trusted only inside a private mount namespace made for COMMAND: a copy of
the system's bundle with the certificate appended is bind-mounted over the system's bundle there,
so nothing on the machine changes and nothing outlives the run. That needs root (as CI runs);
without it the run is skipped with exit code 77.

COMMAND sees ZELK_E2E_REQUEST_LOG: the server appends "METHOD HOST PATH" for every request to the
page hosts.
The whole run is bounded; the servers stop and the temporary folder goes when it ends.
"""

import http.server
import mimetypes
import os
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import threading

from fake_maker_mcp import Mcp
from tls_fakes import ConnectProxy, TlsServer, make_certificate

VASKOR_HOST = "app.zelkvaskor.example"
OTHER_HOST = "other.zelkvaskor.example"  # the Vaskor page again, on another origin
EMBED_HOST = "embed.zelkvaskor.example"  # pages shown in inline frames of the Vaskor page
OUTSIDE_HOST = "outside.zelkvaskor.example"  # a site that Vaskor pages link to
HOSTS = (VASKOR_HOST, OTHER_HOST, EMBED_HOST, OUTSIDE_HOST)
MAKER_HOST = "api.zelkvaskor.example"  # the maker's API base: its MCP server
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
RUN_LIMIT_SECONDS = 200

# The Vaskor page: an inline frame of another site, one of a data URL, and a link to another
# site. The frames tell the page that they have loaded; the page keeps what they said.
VASKOR_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Vaskor test page</title></head>
<body>
<h1>Vaskor test page</h1>
<script>
  window.frameReports = {};
  window.addEventListener("message", function (event) {
    if (event.data && event.data.frame) window.frameReports[event.data.frame] = event.data.href;
  });
</script>
<iframe id="embed" src="https://%(embed)s/embed.html" width="320" height="120"></iframe>
<iframe id="data" src="data:text/html,%%3Cscript%%3Eparent.postMessage(%%7Bframe%%3A%%22data%%22%%2Chref%%3Alocation.href.slice(0%%2C5)%%7D%%2C%%22*%%22)%%3C%%2Fscript%%3E" width="320" height="120"></iframe>
<p><a id="away" href="https://%(outside)s/away.html">Another site</a></p>
</body></html>
""" % {"embed": EMBED_HOST, "outside": OUTSIDE_HOST}

EMBED_PAGE = """<!doctype html>
<html><body>embedded<script>parent.postMessage({frame: "embed", href: location.href}, "*");</script></body></html>
"""

OUTSIDE_PAGE = """<!doctype html>
<html><head><title>Another site</title></head><body>another site</body></html>
"""


class Pages(http.server.BaseHTTPRequestHandler):
    log_path = None
    log_lock = threading.Lock()
    own_pages = None  # the folder of --pages

    def do_GET(self):
        host = (self.headers.get("Host") or "").split(":")[0].lower()
        with Pages.log_lock, open(Pages.log_path, "a", encoding="utf-8") as log:
            log.write("%s %s %s\n" % (self.command, host, self.path))
        path = self.path.split("?")[0]
        if host == VASKOR_HOST and Pages.own_pages and path.startswith("/e2e/"):
            return self.send_own_page(path[len("/e2e/"):])
        if host in (VASKOR_HOST, OTHER_HOST):
            body = VASKOR_PAGE
        elif host == EMBED_HOST:
            body = EMBED_PAGE
        elif host == OUTSIDE_HOST:
            body = OUTSIDE_PAGE
        else:
            self.send_error(404)
            return
        data = body.encode("utf-8")
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    do_POST = do_GET

    def send_own_page(self, name):
        # One file straight in the folder, nothing above or below it.
        if not name or "/" in name or name.startswith("."):
            self.send_error(404)
            return
        try:
            with open(os.path.join(Pages.own_pages, name), "rb") as page:
                data = page.read()
        except OSError:
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", mimetypes.guess_type(name)[0] or "application/octet-stream")
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def log_message(self, *args):
        pass


def main(argv):
    command = argv[1:]
    if len(command) >= 2 and command[0] == "--pages":
        Pages.own_pages = os.path.abspath(command[1])
        command = command[2:]
    if not command:
        print("usage: real_origin.py [--pages DIR] COMMAND...", file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        print("skipped: trusting the test certificate in a private mount namespace needs root")
        return 77
    if shutil.which("unshare") is None or shutil.which("openssl") is None:
        print("skipped: unshare or openssl is missing")
        return 77

    folder = tempfile.mkdtemp(prefix="zelk-real-origin-")
    servers = []
    try:
        key, cert = make_certificate(folder, HOSTS + (MAKER_HOST,))
        bundle = os.path.join(folder, "bundle.crt")
        with open(bundle, "wb") as out:
            with open(SYSTEM_BUNDLE, "rb") as system:
                out.write(system.read())
            with open(cert, "rb") as own:
                out.write(b"\n" + own.read())
        Pages.log_path = os.path.join(folder, "requests.log")
        open(Pages.log_path, "w").close()

        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        pages = TlsServer(Pages, context)
        Mcp.log_path = os.path.join(folder, "maker-requests.jsonl")
        maker = TlsServer(Mcp, context)
        proxy = ConnectProxy(pages.server_address[1], HOSTS, {MAKER_HOST: maker.server_address[1]})
        for server in (pages, maker, proxy):
            servers.append(server)
            threading.Thread(target=server.serve_forever, daemon=True).start()

        proxy_url = "http://127.0.0.1:%d" % proxy.server_address[1]
        env = dict(os.environ)
        for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"):
            env[name] = proxy_url
        for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
            env.pop(name, None)
        env["no_proxy"] = ""
        env["ZELK_E2E_REQUEST_LOG"] = Pages.log_path
        env["ZELK_E2E_CERTIFICATE"] = cert

        inner = 'mount --bind "$0" ' + SYSTEM_BUNDLE + ' && exec "$@"'
        child = subprocess.Popen(["unshare", "-m", "--propagation", "private", "--", "sh", "-c", inner, bundle]
                                 + command, env=env, start_new_session=True)
        try:
            code = child.wait(timeout=RUN_LIMIT_SECONDS)
        except subprocess.TimeoutExpired:
            print("FAIL: the command did not finish within %d s" % RUN_LIMIT_SECONDS)
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
            code = 1
        return code
    finally:
        for server in servers:
            server.shutdown()
            server.server_close()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
