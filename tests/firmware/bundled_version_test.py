#!/usr/bin/env python3
"""The bundled firmware's version is written once, in firmware/CMakeLists.txt:
the README names it by hand and must agree, the firmware file is named after
it, and no other file in the repository writes it.

    bundled_version_test.py --version VERSION --source ROOT"""
import argparse
import os
import re
import subprocess
import sys
import unittest

ARGS = None
# Where the version itself may be written: the one source, and the README,
# whose every mention is checked below.
ALLOWED = {"firmware/CMakeLists.txt", "README.md"}


def read(path):
    with open(os.path.join(ARGS.source, path), encoding="utf-8") as f:
        return f.read()


class BundledFirmwareVersion(unittest.TestCase):
    def test_the_readme_names_this_version_wherever_it_names_one(self):
        readme = read("README.md")
        mentions = re.findall(r"orv_app_(\d+\.\d+\.\d+)\.hex", readme)
        mentions += re.findall(r"bundled firmware(?:'s version)? \((?:version )?(\d+\.\d+\.\d+)\)", readme)
        # The quick start, the JSON example (three times) and the paragraph on versions.
        self.assertGreaterEqual(len(mentions), 6, mentions)
        self.assertEqual(set(mentions), {ARGS.version})

    def test_the_bundled_file_is_the_only_one_and_named_after_it(self):
        names = sorted(n for n in os.listdir(os.path.join(ARGS.source, "firmware", "bundled"))
                       if n.startswith("orv_app_"))
        self.assertEqual(names, [f"orv_app_{ARGS.version}.hex"])

    def test_no_other_file_writes_it(self):
        try:
            listed = subprocess.run(["git", "-C", ARGS.source, "ls-files", "-z"], capture_output=True,
                                    check=True, timeout=60).stdout.decode().split("\0")
        except (OSError, subprocess.CalledProcessError) as error:
            self.skipTest(f"not a git checkout: {error}")
        literal = ARGS.version.encode()
        writers = set()
        for path in filter(None, listed):
            try:
                with open(os.path.join(ARGS.source, path), "rb") as f:
                    if literal in f.read():
                        writers.add(path)
            except (FileNotFoundError, IsADirectoryError):
                pass  # deleted in the work tree, or a submodule
        self.assertIn("firmware/CMakeLists.txt", writers)
        self.assertEqual(writers - ALLOWED, set(), "take the version from firmware/CMakeLists.txt")


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--version", required=True)
    parser.add_argument("--source", required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
