#!/usr/bin/env python3
"""The bash completion of orv-update, loaded in a bash of its own (no rc files)
and asked as readline would: every option of the program's --help, the values
of --report-format, and Intel HEX files for FILE.

    completion_test.py COMPLETION ORV_UPDATE"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

COMPLETION, EXE = None, None


def complete(words, cwd):
    """COMPREPLY for the command line `words` (the last being completed)."""
    script = (f'source "$1"; COMP_WORDS=("$@"); COMP_WORDS=("${{COMP_WORDS[@]:1}}"); '
              f"COMP_CWORD=$((${{#COMP_WORDS[@]}} - 1)); _orv_update; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
    env = dict(os.environ, PATH=os.path.dirname(EXE) + os.pathsep + os.environ.get("PATH", ""))
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", COMPLETION, *words],
                            capture_output=True, text=True, timeout=60, cwd=cwd, env=env)
    if result.returncode != 0:
        raise AssertionError(f"bash exited with {result.returncode}: {result.stderr}")
    return sorted(line for line in result.stdout.splitlines() if line)


class Completion(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        for name in ("a.hex", "b.HEX", "notes.txt"):
            open(os.path.join(self.tmp.name, name), "w").close()
        os.mkdir(os.path.join(self.tmp.name, "dir"))

    def test_every_option_of_the_help_and_only_those(self):
        help_text = subprocess.run([EXE, "--help"], capture_output=True, text=True, timeout=60).stdout
        options = sorted({o for m in re.finditer(r"^  (-\S+)", help_text, re.MULTILINE)
                          for o in m.group(1).split(",")})
        self.assertIn("--doctor", options)
        self.assertIn("-q", options)
        self.assertEqual(complete(["orv-update", "-"], self.tmp.name), options)
        self.assertEqual(complete(["orv-update", "--rep"], self.tmp.name), ["--report", "--report-format"])

    def test_arguments(self):
        cases = [
            (["orv-update", "--report-format", ""], ["csv", "json"]),
            (["orv-update", "--report-format", "c"], ["csv"]),
            (["orv-update", ""], ["a.hex", "b.HEX", "dir"]),  # FILE: Intel HEX files and folders
            (["orv-update", "--simulate", "--verify", ""], ["a.hex", "b.HEX", "dir"]),
            (["orv-update", "--report", "n"], ["notes.txt"]),  # any file
            (["orv-update", "--boards", ""], []),  # a number: nothing to offer
        ]
        for words, expected in cases:
            with self.subTest(words=words):
                self.assertEqual(complete(words, self.tmp.name), expected)


if __name__ == "__main__":
    COMPLETION, EXE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
