# Serves the files of a folder over HTTPS on 127.0.0.1 for the install tests: arguments are the
# certificate, its key and the folder. Prints the port on its first line, then serves until it is
# killed or 60 seconds have passed.
import functools, http.server, ssl, sys, threading

cert, key, folder = sys.argv[1:4]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=folder)
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
threading.Timer(60, server.shutdown).start()
server.serve_forever()
