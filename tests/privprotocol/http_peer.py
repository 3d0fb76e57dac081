#!/usr/bin/python3
"""A web server of the download tests: answers every connection on 127.0.0.1
with the bytes of a response file, once the request header has arrived.

    http_peer.py PORT RESPONSE REQUEST_LOG [CERT KEY]

The request header is appended to REQUEST_LOG. An empty RESPONSE file means
a silent server: the connection is held open without a byte. With CERT and
KEY the server speaks TLS.
"""
import socket
import ssl
import sys
import threading
import time


def serve(conn, ctx, response, log):
    try:
        if ctx is not None:
            conn = ctx.wrap_socket(conn, server_side=True)
        got = b""
        while b"\r\n\r\n" not in got:
            part = conn.recv(4096)
            if not part:
                return
            got += part
        with open(log, "ab") as f:
            f.write(got)
        if response:
            conn.sendall(response)
        else:
            time.sleep(60)
    except (OSError, ssl.SSLError):
        pass
    finally:
        conn.close()


def main():
    port, response_path, log = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    with open(response_path, "rb") as f:
        response = f.read()
    ctx = None
    if len(sys.argv) > 5:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(sys.argv[4], sys.argv[5])
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", port))
    srv.listen(8)
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn, ctx, response, log), daemon=True).start()


if __name__ == "__main__":
    main()
