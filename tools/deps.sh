#!/usr/bin/env bash
# Installs the Debian packages that the build and the tests need, when missing.
#   tools/deps.sh [native|windows|gui|fuzz|vm|browser-vm|package|web ...]   (default: native windows)
set -euo pipefail

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(native windows)

want=()
for g in "${groups[@]}"; do
  case "$g" in
    native)  want+=(cmake ninja-build g++ libgtest-dev libgmock-dev googletest libbenchmark-dev python3 libcli11-dev nlohmann-json3-dev libudev-dev libsodium-dev libgcrypt20-dev minisign zlib1g-dev) ;;
    windows) want+=(cmake ninja-build g++-mingw-w64-x86-64-posix googletest wine64 python3 libcli11-dev nlohmann-json3-dev
                   libgcrypt-mingw-w64-dev libgpg-error-mingw-w64-dev) ;;
    gui)     want+=(xvfb xauth imagemagick) ;;
    fuzz)    want+=(clang libclang-rt-14-dev) ;;
    package) want+=(dpkg-dev lintian gzip python3 nsis osslsigncode openssl) ;;
    vm)      want+=(qemu-system-x86 linux-image-amd64 busybox-static python3) ;;
    web)     want+=(emscripten cmake ninja-build chromium chromium-driver nodejs python3)
             # Some builds of nodejs carry npm and conflict with Debian's npm
             # package, which would take their nodejs away.
             command -v npm >/dev/null || want+=(npm) ;;
    browser-vm) want+=(qemu-system-x86 linux-image-amd64 busybox-static python3 chromium udev) ;;
    *) echo "deps.sh: unknown group '$g'" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq "${missing[@]}" >/dev/null
