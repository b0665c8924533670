#!/usr/bin/env python3
"""The man page against `orv-update --help`, read when the test runs: every
option, positional argument and environment variable of the help is an entry
of the man page (which may document more), and the exit statuses are the same.

    man_page_test.py EXE MAN_PAGE README

and the EXAMPLES hold every command of the README's orv-update section."""
import re
import subprocess
import sys
import unittest

EXE = None
MAN_PAGE = None
README = None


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


class Sections(unittest.TestCase):
    """The parts a man page owes its reader besides the reference."""

    def page(self):
        with open(MAN_PAGE) as f:
            return f.read()

    def test_the_examples_are_every_command_of_the_readme(self):
        with open(README) as f:
            readme = f.read()
        block = re.search(r"^## orv-update\n\n```sh\n(.*?)^```", readme, re.MULTILINE | re.DOTALL)
        self.assertIsNotNone(block, "no sh block under '## orv-update' in the README")
        commands = [line.split("#")[0].split() for line in block.group(1).splitlines() if line.strip()]
        self.assertGreater(len(commands), 10)
        examples = re.search(r"^\.SH EXAMPLES\n\.EX\n(.*?)^\.EE$", self.page(), re.MULTILINE | re.DOTALL)
        self.assertIsNotNone(examples, "no EXAMPLES section with an .EX block")
        shown = [plain(line).split("#")[0].split() for line in examples.group(1).splitlines()]
        for command in commands:
            with self.subTest(command=" ".join(command)):
                self.assertIn(command, shown)

    def test_authors_and_reporting_bugs_come_before_see_also(self):
        headings = re.findall(r"^\.SH (.*)$", self.page(), re.MULTILINE)
        for name in ("EXAMPLES", "AUTHORS", "REPORTING BUGS", "SEE ALSO"):
            self.assertIn(name, headings)
        self.assertLess(headings.index("AUTHORS"), headings.index("SEE ALSO"))
        self.assertLess(headings.index("REPORTING BUGS"), headings.index("SEE ALSO"))


if __name__ == "__main__":
    EXE, MAN_PAGE, README = sys.argv[1], sys.argv[2], sys.argv[3]
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[4:]])
