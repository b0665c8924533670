#!/usr/bin/env python3
"""The Windows installer, silently installed and uninstalled under Wine, and
made again from the same build tree.

    installer_test.py --installer SETUP.EXE --stage DIR --runner WINE_RUN --version VERSION
                      --cmake CMAKE --make-installer SCRIPT --nsi NSI --build DIR --icon ICO
                      --makensis MAKENSIS [SilentInstall | Reproducible]

STAGE is the installed tree the installer was made from: every file of it must
land in the per-user folder and go again on uninstall, with the Start-menu
entry, the uninstall key and (with /PATH) the PATH entry. Reproducible makes
a second installer from BUILD with SCRIPT, in another folder and later.
"""
import argparse
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import pe_stamps

ARGS = None
KEY = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\HalvorineTessivar.ORV"
WAIT = 120  # seconds for Wine to start, install or uninstall


def wine(*args, check=True):
    done = subprocess.run([ARGS.runner, *args], capture_output=True, text=True, errors="replace", timeout=WAIT)
    if check and done.returncode != 0:
        raise AssertionError(f"{args} under Wine exited {done.returncode}: {done.stdout}{done.stderr}")
    return done


def prefix():
    build = os.environ.get("ORV_WINE_BUILD_DIR")
    return pathlib.Path(os.environ.get("WINEPREFIX") or pathlib.Path(build) / "wineprefix")


def user_dir():
    users = prefix() / "drive_c" / "users"
    names = [p for p in users.iterdir() if p.name not in ("Public",) and not p.is_symlink()]
    assert len(names) == 1, f"expected one user in {users}: {names}"
    return names[0]


def reg_values(key):
    """Every value of key by name, in one Wine start; None without the key."""
    done = wine("reg", "query", key, check=False)
    if done.returncode != 0:
        return None
    values = {}
    for line in done.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[1].startswith("REG_"):
            values[parts[0]] = parts[2] if len(parts) == 3 else ""
    return values


def reg_value(key, name):
    done = wine("reg", "query", key, "/v", name, check=False)
    if done.returncode != 0:
        return None
    for line in done.stdout.splitlines():
        parts = line.split(None, 2)
        if len(parts) >= 2 and parts[0] == name:
            return parts[2] if len(parts) == 3 else ""
    return None


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT
    while not condition():
        if time.monotonic() > deadline:
            raise AssertionError(f"waited {WAIT} s for {what}")
        time.sleep(0.2)


class SilentInstall(unittest.TestCase):
    def setUp(self):
        self.home = user_dir()
        self.target = self.home / "AppData" / "Local" / "Programs" / "ORV Firmware Updater"
        self.shortcut = (self.home / "AppData" / "Roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"
                         / "Halvorine Tessivar ORV Firmware Updater.lnk")
        self.assertFalse(self.target.exists(), f"{self.target} exists before the install")
        self.staged = sorted(p.relative_to(ARGS.stage) for p in ARGS.stage.rglob("*") if p.is_file())
        self.assertIn(pathlib.Path("orv-update.exe"), self.staged)
        self.path_before = reg_value(r"HKCU\Environment", "Path")

    def tearDown(self):
        # A failed case must not leave its installation to the next one.
        if self.target.exists():
            shutil.rmtree(self.target)
            self.shortcut.unlink(missing_ok=True)
            wine("reg", "delete", KEY, "/f", check=False)

    def install_and_check(self, options):
        wine(str(ARGS.installer), "/S", *options)
        for rel in self.staged:
            self.assertEqual((self.target / rel).read_bytes(), (ARGS.stage / rel).read_bytes(), rel)
        self.assertTrue((self.target / "uninstall.exe").is_file())
        self.assertTrue(self.shortcut.is_file(), self.shortcut)
        entry = reg_values(KEY) or {}
        self.assertEqual(entry.get("DisplayVersion"), ARGS.version)
        self.assertEqual(entry.get("Publisher"), "Halvorine Tessivar")
        location = entry.get("InstallLocation")
        self.assertTrue(location and location.endswith(r"\AppData\Local\Programs\ORV Firmware Updater"), location)
        self.assertIn(r"uninstall.exe", entry.get("UninstallString", ""))
        return location

    def uninstall_and_check(self):
        wine(str(self.target / "uninstall.exe"), "/S")
        # The uninstaller runs from a copy in the temp folder and returns at once.
        wait_for(lambda: not self.target.exists(), f"the uninstaller to remove {self.target}")
        self.assertFalse(self.shortcut.exists())
        self.assertIsNone(reg_values(KEY))
        self.assertEqual(reg_value(r"HKCU\Environment", "Path"), self.path_before)

    def test_default_leaves_path_alone(self):
        self.install_and_check([])
        self.assertEqual(reg_value(r"HKCU\Environment", "Path"), self.path_before)
        self.uninstall_and_check()

    def test_path_option_adds_and_removes_the_folder(self):
        location = self.install_and_check(["/PATH"])
        path = reg_value(r"HKCU\Environment", "Path") or ""
        self.assertEqual(path.split(";").count(location), 1, path)
        self.uninstall_and_check()

    def test_path_option_keeps_the_users_own_entries(self):
        # A Path longer than the installer's strings would be cut short if it
        # were written back: it stays as it is, the folder is not added.
        long = ";".join(rf"C:\tools\kit-{i:03}" for i in range(80))
        cases = [(r"C:\tools;C:\more tools", True), (long, False)]
        before = self.path_before
        try:
            for own, added in cases:
                with self.subTest(length=len(own)):
                    wine("reg", "add", r"HKCU\Environment", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", own, "/f")
                    self.path_before = own
                    location = self.install_and_check(["/PATH"])
                    expected = own + ";" + location if added else own
                    self.assertEqual(reg_value(r"HKCU\Environment", "Path"), expected)
                    self.uninstall_and_check()
        finally:
            if before is None:
                wine("reg", "delete", r"HKCU\Environment", "/v", "Path", "/f", check=False)
            else:
                wine("reg", "add", r"HKCU\Environment", "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", before, "/f")

    def test_uninstall_keeps_files_it_did_not_put_there(self):
        self.install_and_check([])
        own = self.target / "station-notes.txt"
        own.write_text("mine\n")
        wine(str(self.target / "uninstall.exe"), "/S")
        wait_for(lambda: not (self.target / "orv-update.exe").exists(), "the uninstaller to remove orv-update.exe")
        wait_for(lambda: not (self.target / "uninstall.exe").exists(), "the uninstaller to remove itself")
        self.assertEqual(sorted(p.name for p in self.target.iterdir()), ["station-notes.txt"])
        own.unlink()
        self.target.rmdir()


class Reproducible(unittest.TestCase):
    def test_a_second_installer_is_the_same_bytes(self):
        tmp = pathlib.Path(tempfile.mkdtemp(prefix="orv-installer-"))
        self.addCleanup(shutil.rmtree, tmp)
        stage, again = tmp / "stage", tmp / ARGS.installer.name
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        made = subprocess.run(
            [ARGS.cmake, f"-DMAKENSIS={ARGS.makensis}", f"-DNSI={ARGS.nsi}", f"-DBUILD={ARGS.build}",
             f"-DSTAGE={stage}", f"-DVERSION={ARGS.version}", f"-DOUTFILE={again}", f"-DICON={ARGS.icon}",
             "-P", str(ARGS.make_installer)], capture_output=True, text=True, timeout=WAIT, env=env)
        self.assertEqual(made.returncode, 0, made.stdout + made.stderr)
        for name in ("orv-update.exe", "orv-updater.exe"):
            with self.subTest(name=name):
                stamps = pe_stamps.time_stamps((stage / name).read_bytes(), name)
                self.assertEqual({where: stamp for where, stamp in stamps.items() if stamp != 0}, {})
        self.assertTrue(again.read_bytes() == ARGS.installer.read_bytes(), "the two installers differ")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--installer", type=pathlib.Path, required=True)
    parser.add_argument("--stage", type=pathlib.Path, required=True)
    parser.add_argument("--runner", required=True)
    parser.add_argument("--version", required=True)
    for option in ("--cmake", "--nsi", "--build", "--icon", "--makensis"):
        parser.add_argument(option, required=True)
    parser.add_argument("--make-installer", type=pathlib.Path, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
