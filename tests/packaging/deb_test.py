#!/usr/bin/env python3
"""The Debian package that CPack built: its files, its control fields, lintian,
orv-update run from a throwaway root it was unpacked into, and its maintainer
scripts.

    deb_test.py --dir DIR --version VERSION --firmware-version VERSION --source ROOT
                --web-page PAGE [--cpack CPACK --cpack-config CONFIG] [unittest names]

DIR holds exactly one .deb (tests/packaging/make_package.cmake); VERSION is
project()'s, the firmware version firmware/CMakeLists.txt's; ROOT the source
tree, whose files the package must carry; PAGE the web page's folder as built,
which the package carries whole (empty: a package without the page). Reproducible
makes the package again with --cpack and --cpack-config."""
import argparse
import glob
import gzip
import io
import os
import re
import shutil
import socket
import stat
import subprocess
import sys
import tarfile
import tempfile
import unittest
import zlib

import user_readme
import web_page

ARGS = None
TIMEOUT = 120
RULE = "usr/lib/udev/rules.d/70-orv-update.rules"
DOC = "usr/share/doc/orv-update"
WEB = "usr/share/orv-update/web"
# Path in the package, its mode, and where its bytes come from (None: checked elsewhere).
FILES = {
    "usr/bin/orv-update": ("-rwxr-xr-x", None),
    "usr/share/man/man1/orv-update.1.gz": ("-rw-r--r--", None),
    RULE: ("-rw-r--r--", "packaging/linux/70-orv-update.rules"),
    "usr/share/bash-completion/completions/orv-update": ("-rw-r--r--", "packaging/linux/orv-update.bash-completion"),
    f"{DOC}/README.md": ("-rw-r--r--", None),
    f"{DOC}/copyright": ("-rw-r--r--", None),
    f"{DOC}/changelog.gz": ("-rw-r--r--", None),
}


def run(*command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT, **kwargs)


def checked(*command, **kwargs):
    result = run(*command, **kwargs)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} exited with {result.returncode}:\n{result.stderr}")
    return result.stdout


def the_package(suffix=".deb", folder=None):
    """The one package of that suffix (.deb, or the -dbgsym .ddeb) in folder, by default DIR."""
    folder = folder or ARGS.dir
    found = glob.glob(os.path.join(folder, "*" + suffix))
    if len(found) != 1:
        raise AssertionError(f"expected one {suffix} in {folder}, found {found}")
    return found[0]


def the_deb():
    return the_package(".deb")


def the_ddeb():
    return the_package(".ddeb")


def source(path):
    with open(os.path.join(ARGS.source, path), "rb") as f:
        return f.read()


class Unpacked(unittest.TestCase):
    """The package unpacked into a throwaway root (dpkg -x), as dpkg installs it."""

    @classmethod
    def setUpClass(cls):
        cls.deb = the_deb()
        cls.tmp = tempfile.TemporaryDirectory()
        cls.root = os.path.join(cls.tmp.name, "root")
        checked("dpkg-deb", "-x", cls.deb, cls.root)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def read(self, path):
        with open(os.path.join(self.root, path), "rb") as f:
            return f.read()


class Files(Unpacked):
    def test_the_file_list_modes_and_owners(self):
        listing = checked("dpkg-deb", "-c", self.deb).splitlines()
        files, directories = {}, set()
        for line in listing:
            mode, owner, _size, _date, _time, path = line.split(None, 5)
            path = path.removeprefix("./")
            self.assertEqual(owner, "root/root", line)
            if mode.startswith("d"):
                self.assertEqual(mode, "drwxr-xr-x", line)
                directories.add(path.rstrip("/"))
            else:
                files[path] = mode
        expected = {path: mode for path, (mode, _) in FILES.items()}
        expected.update({f"{WEB}/{name}": "-rw-r--r--" for name in web_page.files(ARGS.web_page)})
        self.assertEqual(files, expected)
        # Only the files' parents: nothing in /etc (a rule there is the administrator's).
        parents = {os.path.dirname(p) for p in files}
        expected = {"/".join(p.split("/")[:i]) for p in parents for i in range(1, p.count("/") + 2)}
        self.assertEqual(directories, expected)

    def test_files_from_the_source_tree_are_unchanged(self):
        for path, (_, origin) in FILES.items():
            if origin:
                with self.subTest(path=path):
                    self.assertEqual(self.read(path), source(origin))

    def test_the_readme_is_the_users(self):
        self.assertEqual(user_readme.problems(self.read(f"{DOC}/README.md").decode(), ARGS.source), [])

    def test_the_web_page_is_the_folder_built(self):
        if not ARGS.web_page:
            self.skipTest("built without the web page")
        for name in web_page.files(ARGS.web_page):
            with self.subTest(name=name):
                with open(os.path.join(ARGS.web_page, name), "rb") as f:
                    self.assertEqual(self.read(f"{WEB}/{name}"), f.read())
        self.assertEqual(self.read(f"{WEB}/orv-core.wasm")[:4], b"\0asm")

    def test_the_man_page_is_the_roff_source_with_the_version(self):
        page = gzip.decompress(self.read("usr/share/man/man1/orv-update.1.gz")).decode()
        title = next(line for line in page.splitlines() if line.startswith(".TH "))
        self.assertIn(f'"orv-update {ARGS.version}"', title)
        template = source("packaging/linux/orv-update.1.in").decode()
        self.assertIn(f"(version {ARGS.firmware_version})", page)
        # Bugs go to the package's own maintainer, and its home page where it has one.
        fields = {name: checked("dpkg-deb", "-f", self.deb, name).strip() for name in ("Maintainer", "Homepage")}
        homepage = f" ({fields['Homepage']})" if fields["Homepage"] else ""
        self.assertEqual(page, template.replace("@PROJECT_VERSION@", ARGS.version).replace(
            "@ORV_BUNDLED_FIRMWARE_VERSION@", ARGS.firmware_version).replace(
            "@ORV_PACKAGE_MAINTAINER@", fields["Maintainer"]).replace("@ORV_MAN_HOMEPAGE@", homepage))
        self.assertIn("/" + RULE.replace("-", "\\-"), page)  # names the rule where the package puts it

    def test_gzip_members_carry_no_name_or_time(self):
        for path in ("usr/share/man/man1/orv-update.1.gz", f"{DOC}/changelog.gz"):
            with self.subTest(path=path):
                header = self.read(path)[:10]
                self.assertEqual(header[3] & 0x08, 0, "FNAME set")  # gzip -n
                self.assertEqual(header[4:8], b"\0\0\0\0", "MTIME set")
                self.assertEqual(header[8], 2, "not compressed with -9")

    def test_copyright_is_machine_readable_and_holds_the_licence(self):
        text = self.read(f"{DOC}/copyright").decode()
        format_line = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        self.assertTrue(text.startswith(format_line))
        self.assertIn("\nFiles: *\nCopyright: 2026 Halvorine Tessivar\nLicense: Expat\n", text)
        licence = source("LICENSE").decode()
        body = licence[licence.index("Permission is hereby granted"):].strip()
        folded = "\n".join(" " + (line or ".") for line in body.split("\n"))
        self.assertIn(folded + "\n", text)

    def test_the_changelog_names_this_version(self):
        changelog = gzip.decompress(self.read(f"{DOC}/changelog.gz")).decode()
        version = re.escape(ARGS.version)
        self.assertRegex(changelog.splitlines()[0], rf"^orv-update \({version}\) \w+; urgency=\w+$")


class Control(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = the_deb()
        cls.fields = {}
        text = checked("dpkg-deb", "-f", cls.deb)
        for match in re.finditer(r"^([\w-]+): ?(.*(?:\n .*)*)", text, re.MULTILINE):
            cls.fields[match.group(1)] = match.group(2)

    def test_fields(self):
        architecture = checked("dpkg-architecture", "-qDEB_HOST_ARCH").strip()
        expected = {
            "Package": "orv-update",
            "Version": ARGS.version,
            "Architecture": architecture,
            "Section": "electronics",
            "Priority": "optional",
        }
        for name, value in expected.items():
            with self.subTest(field=name):
                self.assertEqual(self.fields.get(name), value)
        self.assertRegex(self.fields.get("Maintainer", ""), r"^[^<>@]+ <[^@<>\s]+@[^@<>\s]+\.[a-z]+>$")
        self.assertGreater(int(self.fields.get("Installed-Size", "0")), 0)

    def test_a_homepage_only_when_the_vendor_gives_one(self):
        self.assertNotIn("Homepage", self.fields)
        url = "https://orv.example/updater"
        with tempfile.TemporaryDirectory() as tmp:
            checked(ARGS.cpack, "--config", ARGS.cpack_config, "-G", "DEB", "-B", tmp,
                    "-D", f"CPACK_DEBIAN_PACKAGE_HOMEPAGE={url}")
            for package in (the_package(".deb", tmp), the_package(".ddeb", tmp)):
                with self.subTest(package=os.path.basename(package)):
                    self.assertEqual(checked("dpkg-deb", "-f", package, "Homepage").strip(), url)

    def test_the_description_has_a_synopsis_and_a_body(self):
        synopsis, *body = self.fields["Description"].split("\n")
        self.assertEqual(synopsis, "firmware updater for the ORV USB controller board")
        self.assertGreaterEqual(len(body), 3)
        self.assertTrue(all(line.startswith(" ") for line in body), body)

    def test_depends_is_what_dpkg_shlibdeps_computes_for_the_executable(self):
        with tempfile.TemporaryDirectory() as tmp:
            checked("dpkg-deb", "-x", self.deb, tmp)
            os.mkdir(os.path.join(tmp, "debian"))
            open(os.path.join(tmp, "debian", "control"), "w").close()
            out = checked("dpkg-shlibdeps", "-O", "usr/bin/orv-update", cwd=tmp)
        computed = re.search(r"^shlibs:Depends=(.*)$", out, re.MULTILINE).group(1)
        self.assertEqual(self.fields.get("Depends"), computed)
        self.assertIn("libc6", computed)

    def test_the_maintainer_scripts_are_executable_sh_scripts(self):
        members = checked("sh", "-c", 'dpkg-deb --ctrl-tarfile "$1" | tar -tvf -', "sh", self.deb)
        modes = {line.split()[-1].removeprefix("./"): line.split()[0] for line in members.splitlines()}
        with tempfile.TemporaryDirectory() as tmp:
            checked("dpkg-deb", "-e", self.deb, tmp)
            for name in ("postinst", "postrm"):
                with self.subTest(script=name):
                    self.assertEqual(modes.get(name), "-rwxr-xr-x")
                    with open(os.path.join(tmp, name)) as f:
                        script = f.read()
                    self.assertTrue(script.startswith("#!/bin/sh\n"))
                    self.assertIn("\nset -e\n", script)


class Lintian(unittest.TestCase):
    def test_no_errors_and_no_warnings(self):
        assert_lintian_clean(self, the_deb())


class Installed(Unpacked):
    def exe(self):
        return os.path.join(self.root, "usr/bin/orv-update")

    def test_version_is_the_project_version(self):
        result = run(self.exe(), "--version")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[0], f"orv-update {ARGS.version}")

    def test_the_stripped_executable_still_updates_a_simulated_board(self):
        self.assertNotIn(" .symtab ", checked("readelf", "-S", "-W", self.exe()))
        result = run(self.exe(), "--simulate", "--fast", "--quiet")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "Success: firmware updated.\n")


def assert_lintian_clean(test, package):
    if shutil.which("lintian") is None:
        test.fail("lintian is not installed (tools/deps.sh package)")
    result = run("lintian", "--fail-on", "none", "--no-tag-display-limit", package)
    test.assertEqual(result.returncode, 0, result.stderr)
    # Informational tags (I:) are fine: an unneeded .comment section, and in
    # a build without Debian's hardening flags (the linux preset) their absence.
    test.assertEqual(re.findall(r"^[EW]: .*$", result.stdout, re.MULTILINE), [], result.stdout)


def build_id(path):
    match = re.search(r"Build ID: ([0-9a-f]+)", checked("readelf", "-n", path))
    if not match:
        raise AssertionError(f"{path} has no build id")
    return match.group(1)


def sections(path):
    return set(re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", checked("readelf", "-S", "-W", path), re.MULTILINE))


class DebugSymbols(Unpacked):
    """orv-update-dbgsym: the debug information stripped from the .deb's
    executable, found by its build id, and the executable pointing to it."""

    def test_control_fields(self):
        text = checked("dpkg-deb", "-f", the_ddeb())
        fields = dict(re.findall(r"^([\w-]+): (.*)$", text, re.MULTILINE))
        self.assertEqual(fields.get("Package"), "orv-update-dbgsym")
        self.assertEqual(fields.get("Version"), ARGS.version)
        self.assertEqual(fields.get("Architecture"), checked("dpkg-deb", "-f", self.deb, "Architecture").strip())
        self.assertEqual(fields.get("Depends"), f"orv-update (= {ARGS.version})")
        self.assertEqual(fields.get("Auto-Built-Package"), "debug-symbols")

    def test_the_debug_file_is_the_executables_by_build_id_and_crc(self):
        exe = os.path.join(self.root, "usr/bin/orv-update")
        ident = build_id(exe)
        with tempfile.TemporaryDirectory() as tmp:
            checked("dpkg-deb", "-x", the_ddeb(), tmp)
            files = {os.path.relpath(os.path.join(d, n), tmp) for d, _, names in os.walk(tmp) for n in names}
            name = f"usr/lib/debug/.build-id/{ident[:2]}/{ident[2:]}.debug"
            doc = "usr/share/doc/orv-update-dbgsym"
            self.assertEqual(files, {name, doc})
            # Its copyright and changelog are the executable's package's.
            self.assertEqual(os.readlink(os.path.join(tmp, doc)), "orv-update")
            debug = os.path.join(tmp, name)
            self.assertEqual(build_id(debug), ident)
            self.assertIn(".debug_info", sections(debug))
            self.assertIn(".debug_line", sections(debug))
            with open(debug, "rb") as f:
                crc = zlib.crc32(f.read())
        self.assertNotIn(".debug_info", sections(exe))
        # .gnu_debuglink: the file's name, NUL padding to 4 bytes, then its CRC-32.
        link = subprocess.run(["objcopy", "--dump-section", ".gnu_debuglink=/dev/stdout", exe, "/dev/null"],
                              capture_output=True, timeout=TIMEOUT, check=True).stdout
        self.assertEqual(link[:link.index(b"\0")].decode(), os.path.basename(name))
        self.assertEqual(int.from_bytes(link[-4:], "little"), crc)

    def test_lintian_is_clean(self):
        assert_lintian_clean(self, the_ddeb())


class Reproducible(unittest.TestCase):
    """A second package from the same build tree, made with the environment's
    SOURCE_DATE_EPOCH unset: the same bytes, every time stamp the last commit's."""

    def test_a_second_package_is_the_same_bytes_stamped_with_the_last_commit(self):
        epoch = int(checked("git", "-C", ARGS.source, "log", "-1", "--format=%ct").strip())
        env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
        with tempfile.TemporaryDirectory() as tmp:
            checked(ARGS.cpack, "--config", ARGS.cpack_config, "-G", "DEB", "-B", tmp, env=env)
            with open(the_deb(), "rb") as f, open(the_package(".deb", tmp), "rb") as g:
                first, second = f.read(), g.read()
            with open(the_ddeb(), "rb") as f, open(the_package(".ddeb", tmp), "rb") as g:
                self.assertEqual(f.read(), g.read(), "the -dbgsym package differs")
        # The ar members' dates (bytes 16..28 of each 60-byte header).
        self.assertEqual(first[:8], b"!<arch>\n")
        offset, dates = 8, {}
        while offset < len(first):
            header = first[offset:offset + 60]
            dates[header[:16].decode().strip()] = int(header[16:28])
            offset += 60 + int(header[48:58])
            offset += offset % 2
        self.assertEqual(dates, {name: epoch for name in ("debian-binary", "control.tar.gz", "data.tar.gz")})
        for member in ("control.tar.gz", "data.tar.gz"):
            with self.subTest(member=member):
                data = subprocess.run(["ar", "p", the_deb(), member], capture_output=True, timeout=TIMEOUT,
                                      check=True).stdout
                self.assertIn(int.from_bytes(data[4:8], "little"), (0, epoch), "gzip MTIME")
                with tarfile.open(fileobj=io.BytesIO(data)) as tar:
                    self.assertEqual({entry.name: entry.mtime for entry in tar if entry.mtime != epoch}, {})
        self.assertTrue(first == second, "the two packages differ")


class MaintainerScripts(unittest.TestCase):
    """The package's postinst and postrm, their udev check pointed at a socket of the test's own."""

    RELOAD = "control --reload-rules"
    TRIGGER = "trigger --subsystem-match=tty --subsystem-match=hidraw --action=change"

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        checked("dpkg-deb", "-e", the_deb(), os.path.join(self.tmp.name, "control"))
        self.control = os.path.join(self.tmp.name, "udev-control")
        self.log = os.path.join(self.tmp.name, "calls")

    def script(self, name):
        with open(os.path.join(self.tmp.name, "control", name)) as f:
            text = f.read()
        self.assertEqual(text.count("/run/udev/control"), 1, name)
        # This machine's boards stay as they are: the nodes' reset (checked in
        # the VM, tests/usb/udev_rule.sh) looks into an empty folder here.
        text = text.replace("/sys/bus/hid/devices/", os.path.join(self.tmp.name, "no-hid-devices") + "/")
        path = os.path.join(self.tmp.name, name)
        with open(path, "w") as f:
            f.write(text.replace("/run/udev/control", self.control))
        return path

    def bin_dir(self, name, udevadm_status):
        """A PATH of its own: a recording udevadm that exits with udevadm_status, or none (None)."""
        path = os.path.join(self.tmp.name, name)
        os.mkdir(path)
        if udevadm_status is not None:
            fake = os.path.join(path, "udevadm")
            with open(fake, "w") as f:
                f.write(f'#!/bin/sh\necho "$*" >> "{self.log}"\nexit {udevadm_status}\n')
            os.chmod(fake, stat.S_IRWXU)
        return path

    def test_reload_and_trigger_only_where_udev_runs(self):
        both = [self.RELOAD, self.TRIGGER]
        cases = [
            # script, argument, udevadm's exit status (None: not installed), udev running, status, calls
            ("postinst", "configure", 0, True, 0, both),
            ("postinst", "configure", 0, False, 0, []),
            ("postinst", "configure", None, True, 0, []),
            ("postinst", "configure", 1, True, 0, both),  # a failed reload does not fail the installation
            ("postinst", "abort-upgrade", 0, True, 0, []),
            ("postinst", "bogus", 0, True, 1, []),
            # dpkg has removed the rule by then: the nodes go back to the system's defaults
            ("postrm", "remove", 0, True, 0, both),
            ("postrm", "purge", 0, True, 0, both),
            ("postrm", "remove", 0, False, 0, []),
            ("postrm", "purge", None, True, 0, []),
            ("postrm", "remove", 1, True, 0, both),  # nor the removal
            # the rule stays (an upgrade) or was never there
            ("postrm", "upgrade", 0, True, 0, []),
            ("postrm", "failed-upgrade", 0, True, 0, []),
            ("postrm", "abort-install", 0, True, 0, []),
            ("postrm", "abort-upgrade", 0, True, 0, []),
            ("postrm", "disappear", 0, True, 0, []),
            ("postrm", "bogus", 0, True, 1, []),
        ]
        scripts = {name: self.script(name) for name in ("postinst", "postrm")}
        for i, (name, argument, udevadm, running, status, calls) in enumerate(cases):
            with self.subTest(script=name, argument=argument, udevadm=udevadm, running=running):
                if os.path.exists(self.log):
                    os.remove(self.log)
                server = None
                if running:
                    server = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
                    server.bind(self.control)
                try:
                    env = {"PATH": self.bin_dir(f"bin-{i}", udevadm)}
                    result = run("/bin/sh", scripts[name], argument, env=env)
                finally:
                    if server:
                        server.close()
                        os.remove(self.control)
                self.assertEqual(result.returncode, status, result.stderr)
                recorded = []
                if os.path.exists(self.log):
                    with open(self.log) as f:
                        recorded = f.read().splitlines()
                self.assertEqual(recorded, calls)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--dir", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--firmware-version", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--web-page", required=True)
    parser.add_argument("--cpack", help="cpack and the build tree's CPackConfig.cmake (Reproducible)")
    parser.add_argument("--cpack-config")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0], "-v", *rest])
