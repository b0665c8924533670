#!/usr/bin/env bash
# Serves the web page to this machine only (127.0.0.1), to try it in a browser.
#   tools/serve-web.sh [PORT] [--dir FOLDER]
# PORT is 8777 unless given (0: any free port). Without --dir the page is
# built first (the wasm preset, only what changed) and build/wasm/app/web/page
# served; --dir serves a folder as it is, e.g. the installed
# /usr/share/orv-update/web. Ctrl-C stops it.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

usage() {
  echo "usage: tools/serve-web.sh [PORT] [--dir FOLDER]"
}

# A browser keeps what it was granted per origin, port included: the same
# port every time keeps the board's grants.
port=8777
dir=
while [ $# -gt 0 ]; do
  case "$1" in
    --dir) [ $# -ge 2 ] || { usage >&2; exit 2; }; dir=$2; shift 2 ;;
    --dir=*) dir=${1#--dir=}; shift ;;
    -h|--help) usage; exit 0 ;;
    -*) echo "serve-web.sh: unknown option '$1'" >&2; usage >&2; exit 2 ;;
    *) port=$1; shift ;;
  esac
done
if ! [[ $port =~ ^[0-9]+$ ]] || [ "${#port}" -gt 5 ] || [ "$port" -gt 65535 ]; then
  echo "serve-web.sh: '$port' is not a port (0 to 65535)" >&2
  exit 2
fi

if [ -z "$dir" ]; then
  cd "$root"
  tools/deps.sh web
  # Configured once; the build reconfigures by itself when a CMakeLists changes.
  [ -f build/wasm/CMakeCache.txt ] || cmake --preset wasm >/dev/null
  cmake --build --preset wasm --target orv_web_page >&2
  dir=$root/build/wasm/app/web/page
fi
if [ ! -f "$dir/index.html" ]; then
  echo "serve-web.sh: $dir is not the web page's folder: it holds no index.html" >&2
  exit 1
fi
dir=$(cd "$dir" && pwd)

exec python3 - "$dir" "$port" <<'EOF'
import errno
import functools
import http.server
import sys

folder, port = sys.argv[1], int(sys.argv[2])


class Handler(http.server.SimpleHTTPRequestHandler):
    # Browsers compile a .wasm as it streams in only when it comes as
    # application/wasm, and load page.js's imports only as JavaScript,
    # whatever the machine's MIME tables say.
    extensions_map = {**http.server.SimpleHTTPRequestHandler.extensions_map,
                      ".html": "text/html", ".css": "text/css", ".js": "text/javascript",
                      ".mjs": "text/javascript", ".wasm": "application/wasm"}

    def end_headers(self):
        # A rebuilt page must never meet a core the browser kept from before.
        self.send_header("Cache-Control", "no-cache")
        super().end_headers()


try:
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), functools.partial(Handler, directory=folder))
except OSError as e:
    if e.errno == errno.EADDRINUSE:
        print(f"serve-web.sh: port {port} on 127.0.0.1 is taken by another program: "
              f"stop it, or give another port (tools/serve-web.sh {port + 1 if port < 65535 else 8777})",
              file=sys.stderr)
    else:
        print(f"serve-web.sh: cannot listen on 127.0.0.1 port {port}: {e.strerror}", file=sys.stderr)
    sys.exit(1)
with server:
    print(f"Serving {folder} to this machine only (Ctrl-C stops it).\n"
          f"Open http://127.0.0.1:{server.server_address[1]}/ in Chromium, Chrome, Edge or Opera.", flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
EOF
