#!/usr/bin/env bash
# Builds the Debian package, the Windows zip and installer from a clean build
# tree into build/packages/, and runs lintian on the package. Two runs on one
# commit make the same bytes. Both carry the web page,
# which the wasm preset builds first.   tools/package.sh
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh native windows package web

# Reproducible: every time stamp the packages write (ar, tar, gzip and zip
# headers from cpack) is the last commit's, unless the caller gives one. The
# Windows programs' PE time stamp is 0 in every build (the mingw toolchain).
SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct)}"
export SOURCE_DATE_EPOCH

echo "=== wasm (the web page)"
cmake --preset wasm --fresh >/dev/null
rm -rf build/wasm/app/web/page   # the packages take the whole folder: nothing left from before
cmake --build --preset wasm -j "$(nproc)" --target orv_web_page

out=build/packages
rm -rf "$out"
# A vendor's own name and address, and home page, for the Debian packages.
vendor=()
[ -n "${ORV_PACKAGE_MAINTAINER:-}" ] && vendor+=("-DORV_PACKAGE_MAINTAINER=$ORV_PACKAGE_MAINTAINER")
[ -n "${ORV_PACKAGE_HOMEPAGE:-}" ] && vendor+=("-DORV_PACKAGE_HOMEPAGE=$ORV_PACKAGE_HOMEPAGE")
for p in package-linux package-windows; do
  echo "=== $p"
  if [ "$p" = package-linux ]; then
    cmake --preset "$p" --fresh "${vendor[@]}" >/dev/null
  else
    cmake --preset "$p" --fresh >/dev/null
  fi
  cmake --build --preset "$p" -j "$(nproc)"
  cpack --preset "$p"
done
echo "=== Windows installer"
cmake --build --preset package-windows --target orv_installer
cp build/package-windows/installer/orv-updater-*-windows-x64-setup.exe "$out"/
rm -rf "$out/_CPack_Packages"

echo "=== lintian"
lintian --fail-on error "$out"/*.deb "$out"/*.ddeb
echo "Packages in $out:"
ls -l "$out"
