# The update feed and its archives over HTTPS on 127.0.0.1, for the update tests. Arguments: the
# certificate, its key, the folder to serve and a request log. A GET of /P answers the file P of
# the folder with 200; when P.status exists, its number is the status instead (with the body of P
# when there is one, else none); when P.redirect exists, the answer is 302 to the address it
# holds; when P.slow exists, P is sent one byte every 0.2 s after a header that announces it
# whole, until the client goes; anything else is 404. Each request appends "GET /P" to the log.
# Prints the port on its first line, then serves until it is killed or 120 seconds have passed.
import http.server, os, ssl, sys, threading, time

cert, key, folder, log = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        with open(log, "a") as out:
            out.write("GET " + path + "\n")
        local = os.path.join(folder, path.lstrip("/"))
        if os.path.isfile(local + ".redirect"):
            with open(local + ".redirect") as f:
                self.send_response(302)
                self.send_header("Location", f.read().strip())
                self.send_header("Content-Length", "0")
                self.end_headers()
            return
        status = 200 if os.path.isfile(local) else 404
        if os.path.isfile(local + ".status"):
            with open(local + ".status") as f:
                status = int(f.read().strip())
        body = b""
        if os.path.isfile(local) and status != 204:
            with open(local, "rb") as f:
                body = f.read()
        self.send_response(status)
        if status != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if os.path.isfile(local + ".slow"):
            try:
                for i in range(len(body)):
                    self.wfile.write(body[i:i + 1])
                    self.wfile.flush()
                    time.sleep(0.2)
            except OSError:
                pass
            return
        self.wfile.write(body)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Timer(120, server.shutdown).start()
server.serve_forever()
