"""HTTPS server for the P2P HTTPS helper tests.

Usage: https_echo_server.py CERT KEY
Binds an ephemeral loopback port and prints it on the first line.
GET /size/N answers N bytes of 'a'; GET /slow waits 30 s; every other request
is answered with "METHOD PATH|X-Test header|body".
"""
import http.server
import ssl
import sys
import time


class Handler(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def _answer(self, body):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _echo(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length).decode() if length else ""
        self._answer(f"{self.command} {self.path}|{self.headers.get('X-Test', '')}|{body}")

    def do_GET(self):
        if self.path.startswith("/size/"):
            self._answer(b"a" * int(self.path[6:]))
        elif self.path == "/slow":
            time.sleep(30)
        else:
            self._echo()

    do_POST = do_PUT = do_PATCH = do_DELETE = _echo


def main():
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(server.server_address[1], flush=True)
    server.serve_forever()


main()
