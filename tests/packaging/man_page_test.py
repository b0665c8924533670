#!/usr/bin/env python3
"""The man page against `orv-update --help`, read when the test runs: every
option, positional argument and environment variable of the help is an entry
of the man page (which may document more), and the exit statuses are the same.

    man_page_test.py EXE MAN_PAGE"""
import re
import subprocess
import sys
import unittest

EXE = None
MAN_PAGE = None


def help_sections():
    """The help's sections ("Options", "Exit status", ...) by name, as lists of lines."""
    result = subprocess.run([EXE, "--help"], capture_output=True, text=True, timeout=60)
    if result.returncode != 0:
        raise AssertionError(f"{EXE} --help exited with {result.returncode}: {result.stderr}")
    sections, current = {}, None
    for line in result.stdout.splitlines():
        heading = re.fullmatch(r"(\w[\w ]*):", line)
        if heading:
            current = sections.setdefault(heading.group(1), [])
        elif not line.strip():
            current = None
        elif current is not None:
            current.append(line)
    return sections


def help_names(lines):
    """"  -q,--quiet Excludes: --json  print ..." gives -q and --quiet."""
    names = []
    for line in lines:
        match = re.match(r"  (\S+)", line)
        if match:
            names += match.group(1).split(",")
    return names


def plain(roff):
    """A roff line as text: requests, font changes and escaped dashes removed."""
    text = re.sub(r"^\.[A-Z]{1,2}\b ?", "", roff)
    text = re.sub(r"\\f(\[[^]]*\]|.)", "", text)
    return text.replace("\\-", "-").replace('"', "")


def man_entries():
    """Per section (.SH), the words of its .TP tags."""
    with open(MAN_PAGE) as f:
        lines = f.read().splitlines()
    entries, section = {}, None
    for i, line in enumerate(lines):
        if line.startswith(".SH "):
            section = plain(line).strip()
            entries.setdefault(section, set())
        elif line.startswith(".TP") and section and i + 1 < len(lines):
            entries[section] |= set(re.findall(r"-{0,2}[A-Za-z0-9_][\w.-]*", plain(lines[i + 1])))
    return entries


class ManPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.help = help_sections()
        cls.man = man_entries()

    def test_every_option_of_the_help_is_an_entry(self):
        # Every section, so that options in a group of their own count too.
        options = [n for lines in self.help.values() for n in help_names(lines) if n.startswith("-")]
        self.assertIn("--help", options)  # the help was read at all
        missing = [o for o in options if o not in self.man.get("OPTIONS", set())]
        self.assertEqual(missing, [], "options of --help that the man page's OPTIONS do not list")

    def test_every_positional_argument_is_an_entry(self):
        positionals = help_names(self.help.get("Positionals", []))
        self.assertIn("FILE", positionals)
        missing = [p for p in positionals if p not in self.man.get("OPTIONS", set())]
        self.assertEqual(missing, [])

    def test_the_exit_statuses_are_those_of_the_help(self):
        from_help = [re.match(r" *(\d+) ", line).group(1) for line in self.help.get("Exit status", [])]
        self.assertIn("0", from_help)
        statuses = {e for e in self.man.get("EXIT STATUS", set()) if e.isdigit()}
        self.assertEqual(statuses, set(from_help))

    def test_every_environment_variable_is_an_entry(self):
        variables = help_names(self.help.get("Environment", []))
        self.assertIn("NO_COLOR", variables)
        missing = [v for v in variables if v not in self.man.get("ENVIRONMENT", set())]
        self.assertEqual(missing, [])


if __name__ == "__main__":
    EXE, MAN_PAGE = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[3:]])
