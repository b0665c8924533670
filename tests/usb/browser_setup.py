#!/usr/bin/env python3
"""The browser VM's fixture: the updater page's folder, built by the wasm
preset in the source tree ROOT, and playwright-core installed into MODULES
from tests/web's lock file. Exits 77 (skipped), saying why, where emscripten,
node or npm is missing or the npm package cannot be had.

    browser_setup.py ROOT MODULES
"""

import pathlib
import shutil
import subprocess
import sys


def main():
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    root, modules = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    for program, package in (("emcc", "emscripten"), ("node", "nodejs"), ("npm", "npm")):
        if shutil.which(program) is None:
            print(f"skipped: no {program} (Debian's {package}; tools/deps.sh web installs it)")
            return 77
    for step in (["cmake", "--preset", "wasm"], ["cmake", "--build", "--preset", "wasm", "--target", "orv_web_page"]):
        if subprocess.run(step, cwd=root).returncode != 0:
            print(f"browser_setup: {' '.join(step)} failed in {root}", file=sys.stderr)
            return 1
    return subprocess.run(["node", str(root / "tests" / "web" / "setup.mjs"), str(modules)]).returncode


if __name__ == "__main__":
    sys.exit(main())
