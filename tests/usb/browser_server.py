#!/usr/bin/env python3
"""The browser VM's page server: serves DIR on localhost:PORT and prints what
the page posts, with the VM's uptime, on the console. POST /log is a line;
POST /done is the result, written to RESULT.

    browser_server.py PORT DIR RESULT
"""

import functools
import http.server
import pathlib
import socket
import sys


def uptime():
    return pathlib.Path("/proc/uptime").read_text().split()[0]


class Handler(http.server.SimpleHTTPRequestHandler):
    result = None

    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode("utf-8", "replace")
        if self.path == "/log":
            print(f"BROWSER {uptime()} s: {body}", flush=True)
        elif self.path == "/done":
            print(f"BROWSER {uptime()} s: result {body}", flush=True)
            Handler.result.write_text(body + "\n")
        else:
            self.send_error(404)
            return
        self.send_response(204)
        self.end_headers()

    def end_headers(self):
        self.send_header("Cache-Control", "no-store")
        super().end_headers()

    def log_message(self, format, *args):
        print(format % args, file=sys.stderr, flush=True)


class DualStackServer(http.server.ThreadingHTTPServer):
    # localhost is ::1 first for Chromium; IPv4 comes along on a dual-stack socket.
    address_family = socket.AF_INET6

    def server_bind(self):
        self.socket.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
        super().server_bind()


def main():
    port, directory, result = int(sys.argv[1]), sys.argv[2], pathlib.Path(sys.argv[3])
    Handler.result = result
    server = DualStackServer(("::", port), functools.partial(Handler, directory=directory))
    pathlib.Path("/tmp/browser-server-up").touch()
    server.serve_forever()


if __name__ == "__main__":
    main()
