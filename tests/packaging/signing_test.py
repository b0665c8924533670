#!/usr/bin/env python3
"""Signing of the Windows programs and installer with a throwaway certificate.

    signing_test.py --make-installer SCRIPT --nsi NSI --build DIR --version V --icon ICO --cmake CMAKE
                    --runner WINE_RUN
"""
import argparse
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def run(*args, check=True):
    done = subprocess.run(args, capture_output=True, text=True, timeout=300)
    if check and done.returncode != 0:
        raise AssertionError(f"{args} exited {done.returncode}: {done.stdout}{done.stderr}")
    return done


class Signing(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="orv-sign-"))
        self.addCleanup(shutil.rmtree, self.dir)
        self.cert, self.key = self.dir / "cert.pem", self.dir / "key.pem"
        run("openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(self.key), "-out",
            str(self.cert), "-days", "2", "-subj", "/CN=ORV throwaway signer", "-addext",
            "extendedKeyUsage=codeSigning")

    def make(self, *sign):
        out = self.dir / f"orv-updater-{ARGS.version}-windows-x64-setup.exe"
        stage = self.dir / "stage"
        run(ARGS.cmake, "-DMAKENSIS=makensis", f"-DNSI={ARGS.nsi}", f"-DBUILD={ARGS.build}", f"-DSTAGE={stage}",
            f"-DVERSION={ARGS.version}", f"-DOUTFILE={out}", f"-DICON={ARGS.icon}", "-DOSSLSIGNCODE=osslsigncode",
            *sign, "-P", str(ARGS.make_installer))
        return [out, stage / "orv-updater.exe", stage / "orv-update.exe"]

    def verified(self, path):
        return run("osslsigncode", "verify", "-CAfile", str(self.cert), "-in", str(path), check=False)

    def test_signed_when_certificate_and_key_are_given(self):
        installer, *programs = self.make(f"-DSIGN_CERT={self.cert}", f"-DSIGN_KEY={self.key}")
        # The uninstaller exists only once the installer has written it out.
        target = self.dir / "installed"
        run(ARGS.runner, str(installer), "/S", "/D=Z:" + str(target).replace("/", "\\"))
        uninstaller = target / "uninstall.exe"
        try:
            for path in (installer, *programs, uninstaller):
                with self.subTest(path=path.name):
                    done = self.verified(path)
                    self.assertEqual(done.returncode, 0, f"{path}: {done.stdout}{done.stderr}")
                    self.assertIn("CN=ORV throwaway signer", done.stdout)
        finally:
            if uninstaller.exists():
                run(ARGS.runner, str(uninstaller), "/S", check=False)
                # It runs from a copy in the temp folder and returns at once.
                deadline = time.monotonic() + 120
                while target.exists() and time.monotonic() < deadline:
                    time.sleep(0.2)

    def test_unsigned_without_them(self):
        for path in self.make():
            self.assertNotEqual(self.verified(path).returncode, 0, path)

    def test_a_missing_key_is_an_error_naming_it(self):
        done = run(ARGS.cmake, f"-DSIGN_CERT={self.cert}", f"-DSIGN_KEY={self.dir / 'absent.pem'}",
                   "-DMAKENSIS=makensis", f"-DNSI={ARGS.nsi}", f"-DSTAGE={self.dir / 'stage'}",
                   f"-DVERSION={ARGS.version}", f"-DOUTFILE={self.dir / 'x.exe'}", f"-DICON={ARGS.icon}",
                   f"-DBUILD={ARGS.build}", "-P", str(ARGS.make_installer), check=False)
        self.assertNotEqual(done.returncode, 0)
        self.assertIn("SIGN_KEY", done.stderr)
        self.assertIn("absent.pem", done.stderr)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    for option in ("--make-installer", "--nsi", "--build", "--version", "--icon", "--cmake", "--runner"):
        parser.add_argument(option, required=True)
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
