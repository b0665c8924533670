"""The README the packages install: the users' part of the repository's README."""
import os

# What only a source tree has: its scripts, builds and the developers' document.
SOURCE_TREE_ONLY = ("tools/", "ctest", "cmake --", "build/", "DEVELOPING.md", "source tree -->")
# What a user looks up in it.
SECTIONS = ("## Installing", "## orv-update", "### Exit status", "### Permissions on Linux",
            "## The web page", "## Licence")


def problems(installed, source_root):
    """What is wrong with the installed README's text, as a list of sentences."""
    with open(os.path.join(source_root, "README.md"), encoding="utf-8") as f:
        source = f.read().splitlines()
    found = []
    lines = installed.splitlines()
    # Every line is the source's, in the source's order: nothing added or reworded.
    at = 0
    for number, line in enumerate(lines, 1):
        while at < len(source) and source[at] != line:
            at += 1
        if at == len(source):
            found.append(f"line {number} is not the source README's next line: {line!r}")
            break
        at += 1
    for number, line in enumerate(lines, 1):
        for text in SOURCE_TREE_ONLY:
            if text in line:
                found.append(f"line {number} is for a source tree ({text!r}): {line!r}")
    found += [f"no section {title!r}" for title in SECTIONS if title not in lines]
    if len(lines) >= len(source):
        found.append("nothing of the source README was left out")
    return found
