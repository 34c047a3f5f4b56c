#!/usr/bin/env python3
"""A loopback HTTP(S) server for the HttpCli tests.

Usage: http_test_server.py PORT_FILE [CERT KEY]
Listens on 127.0.0.1 (a free port, written to PORT_FILE once it listens); with CERT and
KEY it speaks TLS. Paths:
  /echo              the request as JSON: method, path, headers (in order), body
  /status/N          status N, body "status N"
  /redirect/N?to=P   status N to P, setting a cookie that must not come back
  /cookies           several Set-Cookie headers
  /chunked           a chunked body "hello world"
  /bytes/N           N bytes of "x" with a Content-Length
  /trickle           headers at once, then one byte every 200 ms for a minute
  /hang              no answer for a minute
"""
import json
import socket
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def send_body(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urlsplit(self.path)
        parts = url.path.strip("/").split("/")
        if parts[0] == "echo":
            out = {"method": self.command, "path": self.path,
                   "headers": [[k, v] for k, v in self.headers.items()],
                   "body": body.decode("utf-8", "replace")}
            self.send_body(200, json.dumps(out).encode(), [("Content-Type", "application/json")])
        elif parts[0] == "status":
            self.send_body(int(parts[1]), ("status " + parts[1]).encode(),
                           [("Content-Type", "text/plain"), ("x-lower-case", "first"), ("X-LOWER-CASE", "second")])
        elif parts[0] == "redirect":
            to = parse_qs(url.query).get("to", ["/echo"])[0]
            self.send_body(int(parts[1]), b"moved", [("Location", to), ("Set-Cookie", "visited=yes; Path=/")])
        elif parts[0] == "cookies":
            self.send_response(200)
            for c in ["plain=1",
                      'quoted="two"; Path=/p; Domain=example.com; Secure; HttpOnly; SameSite=Strict',
                      "aged=3; Max-Age=60; Expires=Wed, 21 Oct 2037 07:28:00 GMT; SameSite=lax; Flavor=mint",
                      "gone=; Max-Age=0; Expires=not a date; SameSite",
                      "bad name=1"]:
                self.send_header("Set-Cookie", c)
            self.send_header("Content-Length", "0")
            self.end_headers()
        elif parts[0] == "chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for piece in (b"hello ", b"world"):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
        elif parts[0] == "bytes":
            n = int(parts[1])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(n))
            self.end_headers()
            block = b"x" * (1 << 20)
            while n > 0:
                self.wfile.write(block[:min(n, len(block))])
                n -= min(n, len(block))
        elif parts[0] == "trickle":
            self.send_response(200)
            self.send_header("Content-Length", "300")
            self.end_headers()
            self.wfile.flush()
            for _ in range(300):
                self.wfile.write(b"t")
                self.wfile.flush()
                time.sleep(0.2)
        elif parts[0] == "hang":
            time.sleep(60)
        else:
            self.send_body(404, b"no such path")

    def __getattr__(self, name):
        if name.startswith("do_") and name != "do_undefined":
            return self.handle_any
        raise AttributeError(name)


def main():
    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    if len(sys.argv) > 3:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(sys.argv[2], sys.argv[3])
        server.socket = context.wrap_socket(server.socket, server_side=True)
    with open(sys.argv[1] + ".tmp", "w") as f:
        f.write(str(server.server_address[1]))
    import os
    os.rename(sys.argv[1] + ".tmp", sys.argv[1])
    server.serve_forever()


if __name__ == "__main__":
    main()
