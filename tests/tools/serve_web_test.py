#!/usr/bin/env python3
"""tools/serve-web.sh serving a built page folder: every file with the type a
browser needs, to this machine's loopback address only, and the clear refusals.

    serve_web_test.py --script tools/serve-web.sh --page PAGE [unittest names]

PAGE is the web page's folder as the wasm preset built it."""
import argparse
import os
import re
import selectors
import socket
import subprocess
import sys
import unittest
import urllib.error
import urllib.request

ARGS = None
# A start or a refusal takes well under a second; the bound only catches a hang.
TIMEOUT = 30
# What browsers need to load each kind of file the page is made of.
TYPES = {".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".wasm": "application/wasm"}


def page_files():
    return sorted(os.path.relpath(os.path.join(parent, name), ARGS.page).replace(os.sep, "/")
                  for parent, _, files in os.walk(ARGS.page) for name in files)


class Serving(unittest.TestCase):
    """One server on a free port (0) for the whole class, stopped at its end."""

    @classmethod
    def setUpClass(cls):
        # Unbuffered, so that what select() sees is all there is.
        cls.server = subprocess.Popen([ARGS.script, "0", "--dir", ARGS.page], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, bufsize=0)
        out = b""
        with selectors.DefaultSelector() as sel:
            sel.register(cls.server.stdout, selectors.EVENT_READ)
            while not re.search(rb"Open .*\n", out) and sel.select(TIMEOUT):
                chunk = os.read(cls.server.stdout.fileno(), 4096)
                if not chunk:
                    break
                out += chunk
        match = re.search(r"Open (http://127\.0\.0\.1:(\d+)/) in ", out.decode())
        if not match:
            cls.server.kill()
            _, err = cls.server.communicate()
            raise AssertionError(f"serve-web.sh printed no URL within {TIMEOUT} s: {out!r}\n{err.decode()}")
        cls.url, cls.port = match.group(1), int(match.group(2))

    @classmethod
    def tearDownClass(cls):
        cls.server.terminate()
        try:
            cls.server.wait(TIMEOUT)
        except subprocess.TimeoutExpired:
            cls.server.kill()
            cls.server.wait()
        cls.server.stdout.close()
        cls.server.stderr.close()

    def fetch(self, path):
        with urllib.request.urlopen(self.url + path, timeout=TIMEOUT) as response:
            return response.headers.get_content_type(), response.headers.get("Cache-Control"), response.read()

    def test_every_file_of_the_folder_with_its_type(self):
        files = page_files()
        self.assertIn("orv-core.wasm", files)
        for name in files:
            with self.subTest(name=name):
                suffix = os.path.splitext(name)[1]
                self.assertIn(suffix, TYPES, f"{name}: a kind of file the page never had; give it its type")
                content_type, cache, body = self.fetch(name)
                self.assertEqual(content_type, TYPES[suffix])
                # A rebuilt core must not meet a page the browser kept, nor the reverse.
                self.assertEqual(cache, "no-cache")
                with open(os.path.join(ARGS.page, name), "rb") as f:
                    self.assertEqual(body, f.read())

    def test_the_folder_itself_is_the_page(self):
        content_type, _, body = self.fetch("")
        self.assertEqual(content_type, "text/html")
        with open(os.path.join(ARGS.page, "index.html"), "rb") as f:
            self.assertEqual(body, f.read())

    def test_a_missing_file_is_not_found(self):
        with self.assertRaises(urllib.error.HTTPError) as raised:
            self.fetch("orv-core.wasm.map")
        self.assertEqual(raised.exception.code, 404)

    def test_only_the_loopback_address_it_names(self):
        # Another loopback address reaches a server listening on every address.
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.2", self.port), timeout=TIMEOUT).close()


class Refusals(unittest.TestCase):
    def run_script(self, *args):
        return subprocess.run([ARGS.script, *args], capture_output=True, text=True, timeout=TIMEOUT)

    def test_clear_errors(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = str(taken.getsockname()[1])
            cases = [
                # arguments, exit status, what stderr says
                ((port, "--dir", ARGS.page), 1, f"port {port} on 127.0.0.1 is taken"),
                (("80a", "--dir", ARGS.page), 2, "'80a' is not a port"),
                (("65536", "--dir", ARGS.page), 2, "'65536' is not a port"),
                (("0", "--dir", os.path.dirname(ARGS.page)), 1,
                 f"{os.path.dirname(ARGS.page)} is not the web page's folder: it holds no index.html"),
                (("--port", "8777"), 2, "unknown option '--port'"),
                (("--dir",), 2, "usage: tools/serve-web.sh [PORT] [--dir FOLDER]"),
            ]
            for args, status, message in cases:
                with self.subTest(args=args):
                    result = self.run_script(*args)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn(message, result.stderr)
                    self.assertEqual(result.stdout, "")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--script", required=True)
    parser.add_argument("--page", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
