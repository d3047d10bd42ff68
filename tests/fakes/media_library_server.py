#!/usr/bin/env python3
"""A local stand-in for the maker's API, its object store and the media CDN, in a process of its own.

    media_library_server.py [options]                 serve; print the proxy URL; end when stdin closes
    media_library_server.py --tls [options] COMMAND   run COMMAND against the services over TLS
    media_library_server.py --tls [options]           serve over TLS; print the proxy URL and the
                                                      certificate's path; end when stdin closes

Options: --actor UUID (the account "/api/auth/me" reports), --api-host, --store-host, --cdn-host
(the hosts as the client names them), --folder (where stored objects are kept; a temporary folder
when not given).

Plain mode: one HTTP server on 127.0.0.1 that the client uses as its proxy, so requests arrive in
absolute form naming the real host, and are routed on it. Stored bodies go to files and are read
and written in chunks, so a large upload costs this process little memory and time.

TLS mode follows shared/docs/testing-real-origin.md: the three hosts are served over TLS with a test
certificate, a proxy on 127.0.0.1 tunnels CONNECT HOST:443 for them (and refuses everything else),
and COMMAND runs with the ordinary proxy variables inside a private mount namespace in which the
certificate is appended to the system's bundle. That needs root; without it, exit code 77 (skip).
Without COMMAND the caller trusts the certificate itself, the same way, for the code it runs.

API: GET /api/auth/me; POST /api/media-library/uploads (create: "prepared", with a presigned PUT
address on the store host); POST .../uploads/ID/finalize; GET .../uploads/ID (status, "complete"
with its receipt after the bytes arrived and finalize ran); GET /api/media-library?q=... (search).
The store takes a PUT of any path under /<bucket>/ingest/ with a Content-Length body; the CDN
serves stored objects under /library/<workspace>/<stored name>. Every request is appended to the
log file named by --log as "METHOD HOST PATH", and every body the store took in whole as
"STORED HOST PATH SECONDS", the seconds from its request's head to its last byte.
"""

import argparse
import base64
import http.server
import json
import os
import shutil
import signal
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

from tls_fakes import ConnectProxy, TlsServer, make_certificate

CHUNK = 1 << 20
RUN_LIMIT_SECONDS = 200
SERVE_LIMIT_SECONDS = 600
SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"
UPLOADS = "/api/media-library/uploads"


class Library:
    """The state of the fake services, shared by every connection."""

    def __init__(self, args, folder, scheme):
        self.actor = args.actor
        self.api_host = args.api_host.lower()
        self.store_host = args.store_host.lower()
        self.store_host_as_named = args.store_host
        self.cdn_host = args.cdn_host.lower()
        self.folder = folder
        self.scheme = scheme
        self.log = args.log
        self.lock = threading.Lock()
        self.uploads = {}  # upload id -> {"create": dict, "workspace": text, "complete": bool}

    def note(self, method, host, path):
        if self.log:
            with self.lock, open(self.log, "a", encoding="utf-8") as log:
                log.write("%s %s %s\n" % (method, host, path))

    def stored_name(self, upload_id):
        create = self.uploads[upload_id]["create"]
        name = create["filename"]
        return upload_id + "." + (name.rsplit(".", 1)[1] if "." in name else name)

    def object_path(self, name):
        return os.path.join(self.folder, name.replace("/", "_"))

    def item(self, upload_id):
        upload = self.uploads[upload_id]
        name = self.stored_name(upload_id)
        size = os.path.getsize(self.object_path(name)) if os.path.exists(self.object_path(name)) else 0
        return {"id": upload_id, "workspace_id": upload["workspace"], "filename": name,
                "original_name": upload["create"]["filename"],
                "url": "%s://%s/library/%s/%s" % (self.scheme, self.cdn_host, upload["workspace"], name),
                "mime_type": upload["create"]["content_type"], "size_bytes": size}

    def echo(self, upload_id, state):
        answer = dict(self.uploads[upload_id]["create"])
        answer["status_path"] = UPLOADS + "/" + upload_id
        answer["state"] = state
        return answer


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    library = None

    def log_message(self, *args):
        pass

    def target(self):
        """The host and the path with its query, from an absolute-form or an origin-form request."""
        if self.path.startswith("http://") or self.path.startswith("https://"):
            parts = urllib.parse.urlsplit(self.path)
            return (parts.hostname or "").lower(), parts.path + ("?" + parts.query if parts.query else "")
        return (self.headers.get("Host") or "").split(":")[0].lower(), self.path

    def body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def answer(self, status, data=b"", content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def answer_json(self, value):
        self.answer(200, json.dumps(value).encode())

    def do_GET(self):
        self.route("GET")

    def do_POST(self):
        self.route("POST")

    def do_PUT(self):
        self.route("PUT")

    def do_CONNECT(self):
        self.answer(405)

    def route(self, method):
        lib = Handler.library
        host, path = self.target()
        lib.note(method, host, path)
        if host == lib.api_host:
            return self.api(method, path)
        if host == lib.store_host and method == "PUT":
            return self.store(path)
        if host == lib.cdn_host and method == "GET":
            return self.cdn(path)
        self.body()
        self.answer(404)

    def api(self, method, path):
        lib = Handler.library
        body = self.body()
        if not (self.headers.get("Authorization") or "").startswith("Bearer "):
            return self.answer(401)
        if method == "GET" and path == "/api/auth/me":
            return self.answer_json({"id": lib.actor})
        if method == "POST" and path == UPLOADS:
            create = json.loads(body)
            upload_id = create["upload_id"]
            with lib.lock:
                # The workspace is the one the session names; the fake reads it from the token.
                lib.uploads[upload_id] = {"create": create, "workspace": self.token_workspace(), "complete": False}
                answer = lib.echo(upload_id, "prepared")
                name = lib.stored_name(upload_id)
                workspace = lib.uploads[upload_id]["workspace"]
            answer.update({
                "upload_method": "PUT",
                "finalize_path": UPLOADS + "/" + upload_id + "/finalize",
                "finalize_body": {},
                "upload_headers": {"Content-Type": create["content_type"]},
                "upload_url": "%s://%s/bucket/ingest/%s/library/%s?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Signature=%s"
                              % (lib.scheme, lib.store_host_as_named, workspace, name, "a" * 64),
            })
            return self.answer_json(answer)
        if path.startswith(UPLOADS + "/"):
            upload_id = path[len(UPLOADS) + 1:]
            finalize = upload_id.endswith("/finalize")
            if finalize:
                upload_id = upload_id[:-len("/finalize")]
            with lib.lock:
                if upload_id not in lib.uploads:
                    return self.answer(404)
                if finalize:
                    lib.uploads[upload_id]["complete"] = True
                    return self.answer_json({"ok": True})
                if not lib.uploads[upload_id]["complete"]:
                    return self.answer_json(lib.echo(upload_id, "processing"))
                answer = lib.echo(upload_id, "complete")
                answer["result"] = {"status": 201, "body": lib.item(upload_id)}
            return self.answer_json(answer)
        if method == "GET" and path.startswith("/api/media-library?"):
            with lib.lock:
                items = [lib.item(upload_id) for upload_id in lib.uploads]
            return self.answer_json({"items": items})
        self.answer(404)

    def token_workspace(self):
        token = (self.headers.get("Authorization") or "")[len("Bearer "):]
        try:
            payload = token.split(".")[1]
            payload += "=" * (-len(payload) % 4)
            return json.loads(base64.urlsafe_b64decode(payload))["wid"]
        except (IndexError, ValueError, KeyError):
            return ""

    def store(self, path):
        lib = Handler.library
        started = time.monotonic()
        pieces = [piece for piece in urllib.parse.urlsplit(path).path.split("/") if piece]
        length = int(self.headers.get("Content-Length") or -1)
        if len(pieces) != 5 or pieces[1] != "ingest" or length < 0:
            self.body()
            return self.answer(403)
        # Written to a temporary name and moved in place only when the whole body arrived, as an
        # object store keeps nothing of a transfer that broke off.
        final = lib.object_path(pieces[4])
        partial = final + ".partial-%d" % threading.get_ident()
        left = length
        with open(partial, "wb") as out:
            while left > 0:
                chunk = self.rfile.read1(min(CHUNK, left))
                if not chunk:
                    break
                out.write(chunk)
                left -= len(chunk)
        if left > 0:
            os.unlink(partial)
            self.close_connection = True
            return
        os.replace(partial, final)
        lib.note("STORED", lib.store_host, "%s %.6f" % (path, time.monotonic() - started))
        self.answer(200, b"", "text/plain")

    def cdn(self, path):
        lib = Handler.library
        pieces = [piece for piece in path.split("/") if piece]
        if len(pieces) != 3 or pieces[0] != "library" or not os.path.exists(lib.object_path(pieces[2])):
            return self.answer(404)
        name = lib.object_path(pieces[2])
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(os.path.getsize(name)))
        self.end_headers()
        with open(name, "rb") as source:
            self.connection.sendfile(source)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def serve_plain(args, folder):
    Handler.library = Library(args, folder, "http")
    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdout.write("http://127.0.0.1:%d\n" % server.server_address[1])
    sys.stdout.flush()
    done = threading.Event()

    def wait_for_end_of_input():
        sys.stdin.buffer.read()
        done.set()

    threading.Thread(target=wait_for_end_of_input, daemon=True).start()
    done.wait(SERVE_LIMIT_SECONDS)
    return 0


def start_tls(args, folder):
    """The TLS server and its CONNECT proxy, serving; their proxy URL and the certificate's path."""
    hosts = [args.api_host, args.store_host, args.cdn_host]
    key, cert = make_certificate(folder, hosts)
    Handler.library = Library(args, folder, "https")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    pages = TlsServer(Handler, context)
    proxy = ConnectProxy(pages.server_address[1], hosts)
    for server in (pages, proxy):
        threading.Thread(target=server.serve_forever, daemon=True).start()
    return "http://127.0.0.1:%d" % proxy.server_address[1], cert


def serve_tls(args, folder):
    """For a test that trusts the certificate itself: prints the proxy URL, then the certificate's
    path; serves until standard input closes."""
    if shutil.which("openssl") is None:
        print("skipped: openssl is missing", file=sys.stderr)
        return 77
    proxy_url, cert = start_tls(args, folder)
    sys.stdout.write(proxy_url + "\n" + cert + "\n")
    sys.stdout.flush()
    sys.stdin.buffer.read()
    return 0


def run_over_tls(args, folder, command):
    if os.geteuid() != 0:
        print("skipped: trusting the test certificate in a private mount namespace needs root")
        return 77
    if shutil.which("unshare") is None or shutil.which("openssl") is None:
        print("skipped: unshare or openssl is missing")
        return 77
    proxy_url, cert = start_tls(args, folder)
    bundle = os.path.join(folder, "bundle.crt")
    with open(bundle, "wb") as out:
        with open(SYSTEM_BUNDLE, "rb") as system:
            out.write(system.read())
        with open(cert, "rb") as own:
            out.write(b"\n" + own.read())
    env = dict(os.environ)
    for name in ("https_proxy", "HTTPS_PROXY", "http_proxy", "HTTP_PROXY"):
        env[name] = proxy_url
    for name in ("no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY"):
        env.pop(name, None)
    env["no_proxy"] = ""
    inner = 'mount --bind "$0" ' + SYSTEM_BUNDLE + ' && exec "$@"'
    child = subprocess.Popen(["unshare", "-m", "--propagation", "private", "--", "sh", "-c", inner, bundle]
                             + command, env=env, start_new_session=True)
    try:
        return child.wait(timeout=RUN_LIMIT_SECONDS)
    except subprocess.TimeoutExpired:
        print("FAIL: the command did not finish within %d s" % RUN_LIMIT_SECONDS)
        os.killpg(child.pid, signal.SIGKILL)
        child.wait()
        return 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--actor", required=True)
    parser.add_argument("--api-host", default="api.test")
    parser.add_argument("--store-host", default="0123456789abcdef0123456789ABCDEF.store.test")
    parser.add_argument("--cdn-host", default="cdn.test")
    parser.add_argument("--folder")
    parser.add_argument("--log")
    parser.add_argument("--tls", action="store_true")
    parser.add_argument("command", nargs=argparse.REMAINDER)
    args = parser.parse_args()
    command = args.command[1:] if args.command[:1] == ["--"] else args.command
    folder = tempfile.mkdtemp(prefix="zelk-media-library-")
    try:
        if args.folder:
            os.makedirs(args.folder, exist_ok=True)
        objects = args.folder or folder
        if args.tls:
            return run_over_tls(args, folder, command) if command else serve_tls(args, folder)
        return serve_plain(args, objects)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
