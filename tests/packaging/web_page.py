"""The web page's folder as the wasm preset built it, which both packages carry whole."""
import os

# Whatever else the build puts there, a page without these does not load.
NEEDED = ("index.html", "orv-core.js", "orv-core.wasm")


def files(folder):
    """Every file's path under folder, with '/' between names, sorted; [] without a folder."""
    if not folder:
        return []
    names = sorted(os.path.relpath(os.path.join(parent, name), folder).replace(os.sep, "/")
                   for parent, _, found in os.walk(folder) for name in found)
    missing = [name for name in NEEDED if name not in names]
    if missing:
        raise AssertionError(f"the web page's folder {folder} holds no {', '.join(missing)}")
    return names
