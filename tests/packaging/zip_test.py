#!/usr/bin/env python3
"""The Windows zip that CPack built: its file list, both executables' imports,
orv-update.exe run from the unpacked zip under Wine, and a second zip from the
same build tree.

    zip_test.py --dir DIR --version VERSION --source ROOT --runner WINE_RUN
                --cmake CMAKE --objdump OBJDUMP --check-imports SCRIPT --web-page PAGE
                --cpack CPACK --cpack-config CONFIG --zip-owner SCRIPT [unittest names]

DIR holds exactly one .zip (tests/packaging/make_package.cmake); PAGE is the web
page's folder as built, which the zip carries whole in web/ (empty: a zip
without the page). Reproducible makes the zip again with CPACK and CONFIG;
ZipOwner tries SCRIPT (packaging/windows/zip_owner.py) on zips of its own."""
import argparse
import glob
import os
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

import pe_stamps
import user_readme
import web_page

ARGS = None
TIMEOUT = 120


def the_zip():
    zips = glob.glob(os.path.join(ARGS.dir, "*.zip"))
    if len(zips) != 1:
        raise AssertionError(f"expected one .zip in {ARGS.dir}, found {zips}")
    return zips[0]


def top():
    return f"orv-updater-{ARGS.version}-windows-x64"


class Unpacked(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.zip = the_zip()
        cls.tmp = tempfile.TemporaryDirectory()
        with zipfile.ZipFile(cls.zip) as z:
            z.extractall(cls.tmp.name)
        cls.dir = os.path.join(cls.tmp.name, top())

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)


class Contents(Unpacked):
    def test_the_file_list(self):
        self.assertEqual(os.path.basename(self.zip), top() + ".zip")
        with zipfile.ZipFile(self.zip) as z:
            files = sorted(n for n in z.namelist() if not n.endswith("/"))
        expected = ["LICENSE", "README.md", "orv-update.exe", "orv-updater.exe",
                    "licences/LGPL-2.1.txt", "licences/libgcrypt.txt", "licences/libgpg-error.txt"]
        expected += [f"web/{name}" for name in web_page.files(ARGS.web_page)]
        self.assertEqual(files, sorted(f"{top()}/{name}" for name in expected))

    def test_the_web_page_is_the_folder_built(self):
        if not ARGS.web_page:
            self.skipTest("built without the web page")
        for name in web_page.files(ARGS.web_page):
            with self.subTest(name=name):
                with open(self.path(f"web/{name}"), "rb") as packed, \
                        open(os.path.join(ARGS.web_page, name), "rb") as f:
                    self.assertEqual(packed.read(), f.read())

    def test_the_readme_is_the_users_and_the_licence_the_source_trees(self):
        with open(self.path("README.md"), encoding="utf-8") as packed:
            self.assertEqual(user_readme.problems(packed.read(), ARGS.source), [])
        with open(self.path("LICENSE"), "rb") as packed, open(os.path.join(ARGS.source, "LICENSE"), "rb") as f:
            self.assertEqual(packed.read(), f.read())

    def test_both_executables_import_system_dlls_only(self):
        # Subsystem 2: the window program; 3: the console's orv-update.
        for name, subsystem in (("orv-updater.exe", 2), ("orv-update.exe", 3)):
            with self.subTest(name=name):
                result = subprocess.run(
                    [ARGS.cmake, f"-DOBJDUMP={ARGS.objdump}", f"-DEXE={self.path(name)}",
                     f"-DSUBSYSTEM={subsystem}", "-P", ARGS.check_imports],
                    capture_output=True, text=True, timeout=TIMEOUT)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)


class UnderWine(Unpacked):
    def run_exe(self, *args):
        return subprocess.run([ARGS.runner, self.path("orv-update.exe"), *args], capture_output=True,
                              text=True, timeout=TIMEOUT, cwd=self.dir)

    def test_version_and_a_simulated_update(self):
        version = self.run_exe("--version")
        self.assertEqual(version.returncode, 0, version.stderr)
        self.assertEqual(version.stdout.splitlines()[0], f"orv-update {ARGS.version}")

        update = self.run_exe("--simulate", "--fast")
        self.assertEqual(update.returncode, 0, update.stderr)
        self.assertTrue(update.stdout.endswith("Success: firmware updated.\n"), update.stdout)


class Reproducible(unittest.TestCase):
    """A second zip from the same build tree, made with the environment's
    SOURCE_DATE_EPOCH unset and another time zone: the same bytes, every entry
    dated with the last commit, both programs' PE time stamps 0."""

    def test_a_second_zip_is_the_same_bytes_dated_with_the_last_commit(self):
        epoch = int(subprocess.run(["git", "-C", ARGS.source, "log", "-1", "--format=%ct"], capture_output=True,
                                   text=True, timeout=TIMEOUT, check=True).stdout)
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        # A zip entry's DOS date is local time: a zone far from UTC shows one that leaks.
        env["TZ"] = "XST-9"
        with tempfile.TemporaryDirectory() as tmp:
            made = subprocess.run([ARGS.cpack, "--config", ARGS.cpack_config, "-G", "ZIP", "-B", tmp], env=env,
                                  capture_output=True, text=True, timeout=TIMEOUT)
            self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
            again = glob.glob(os.path.join(tmp, "*.zip"))
            self.assertEqual(len(again), 1, again)
            with open(the_zip(), "rb") as f, open(again[0], "rb") as g:
                first, second = f.read(), g.read()
        utc = time.gmtime(epoch)
        dos = (*utc[:5], utc.tm_sec // 2 * 2)
        with zipfile.ZipFile(the_zip()) as z:
            entries = z.infolist()
            self.assertEqual({e.filename: e.date_time for e in entries if e.date_time != dos}, {}, "DOS dates")
            self.assertEqual({e.filename: unix_mtime(e) for e in entries if unix_mtime(e) not in (None, epoch)}, {},
                             "extended time stamps")
            for name in ("orv-update.exe", "orv-updater.exe"):
                with self.subTest(name=name):
                    stamps = pe_stamps.time_stamps(z.read(f"{top()}/{name}"), name)
                    self.assertEqual({where: stamp for where, stamp in stamps.items() if stamp != 0}, {})
            self.assertEqual({e.filename: o for e in entries for o in owners(first, e) if o != (0, 0)}, {},
                             "owners other than 0:0")
        self.assertTrue(first == second, "the two zips differ")


class ZipOwner(unittest.TestCase):
    """zip_owner.py on a zip of two owned entries, one without a Unix extra field."""

    def test_the_owner_goes_and_nothing_else_changes(self):
        def unix(uid, gid):
            return struct.pack("<HHBB2sB4s", 0x7875, 9, 1, 2, uid.to_bytes(2, "little"), 4, gid.to_bytes(4, "little"))

        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "owned.zip")
            with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
                for name, extra in (("a.txt", struct.pack("<HHB", 0x5455, 1, 0) + unix(1000, 100)),
                                    ("b/c.txt", b""), ("d.txt", unix(65534, 65534))):
                    info = zipfile.ZipInfo(name, (2026, 1, 2, 3, 4, 6))
                    info.extra = extra
                    z.writestr(info, name * 100)
            with open(path, "rb") as f:
                before = f.read()
            done = subprocess.run([sys.executable, ARGS.zip_owner, path], capture_output=True, text=True,
                                  timeout=TIMEOUT)
            self.assertEqual(done.returncode, 0, done.stderr)
            with open(path, "rb") as f:
                after = f.read()
            with zipfile.ZipFile(path) as z:
                self.assertIsNone(z.testzip())
                found = {e.filename: owners(after, e) for e in z.infolist()}
            self.assertEqual(found, {"a.txt": [(0, 0), (0, 0)], "b/c.txt": [], "d.txt": [(0, 0), (0, 0)]})
            # Only the owners' nonzero bytes change, in the local and the central headers.
            self.assertEqual(len(before), len(after))
            self.assertEqual(sum(x != y for x, y in zip(before, after)), 2 * (2 + 1) + 2 * (2 + 2))

    def test_a_file_that_is_no_zip_is_an_error_naming_it(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "not.zip")
            with open(path, "wb") as f:
                f.write(b"MZ" + bytes(200))
            done = subprocess.run([sys.executable, ARGS.zip_owner, path], capture_output=True, text=True,
                                  timeout=TIMEOUT)
            self.assertNotEqual(done.returncode, 0)
            self.assertIn("not.zip", done.stderr)
            self.assertIn("no end of central directory", done.stderr)


def extra_fields(extra):
    at = 0
    while at + 4 <= len(extra):
        tag, size = struct.unpack_from("<HH", extra, at)
        yield tag, extra[at + 4:at + 4 + size]
        at += 4 + size


def owners(data, entry):
    """(uid, gid) of each Info-ZIP Unix extra field (0x7875) of the entry, the
    local header's and the central directory's; `data` is the zip's bytes."""
    local = entry.header_offset
    name_len, extra_len = struct.unpack_from("<HH", data, local + 26)
    local_extra = data[local + 30 + name_len:local + 30 + name_len + extra_len]
    found = []
    for extra in (local_extra, entry.extra):
        for tag, body in extra_fields(extra):
            if tag == 0x7875:
                uid_len = body[1]
                found.append((int.from_bytes(body[2:2 + uid_len], "little"),
                              int.from_bytes(body[3 + uid_len:3 + uid_len + body[2 + uid_len]], "little")))
    return found


def unix_mtime(entry):
    """The modification time of the entry's extended time stamp field (0x5455), or None."""
    for tag, body in extra_fields(entry.extra):
        if tag == 0x5455 and len(body) >= 5 and body[0] & 1:
            return struct.unpack_from("<I", body, 1)[0]
    return None


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    for option in ("--dir", "--version", "--source", "--runner", "--cmake", "--objdump", "--check-imports",
                   "--web-page", "--cpack", "--cpack-config", "--zip-owner"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
