"""Writing or checking a file that a generator script in tools/ owns."""

import sys


def write_or_check(data, out, check, generator):
    """Writes `data` to `out` and/or compares it with `check`; returns the exit code."""
    if out:
        with open(out, "wb") as f:
            f.write(data)
    if check:
        try:
            with open(check, "rb") as f:
                current = f.read()
        except OSError as error:
            print(f"{check}: {error.strerror}", file=sys.stderr)
            return 1
        if current != data:
            print(f"{check}: differs from what {generator} writes; run {generator} --out {check}",
                  file=sys.stderr)
            return 1
    return 0
