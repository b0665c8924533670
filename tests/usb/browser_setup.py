#!/usr/bin/env python3
"""The browser VM's fixture: playwright-core installed into MODULES from
tests/web's lock file in the source tree ROOT. Exits 77 (skipped), saying
why, where node or npm is missing or the npm package cannot be had. The page
itself comes from the fixture that builds it for every test (cmake/).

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
    for program, package in (("node", "nodejs"), ("npm", "npm")):
        if shutil.which(program) is None:
            print(f"skipped: no {program} (Debian's {package}; tools/deps.sh web installs it)")
            return 77
    return subprocess.run(["node", str(root / "tests" / "web" / "setup.mjs"), str(modules)]).returncode


if __name__ == "__main__":
    sys.exit(main())
