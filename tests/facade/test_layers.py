"""Includes go down: the shared layers never reach into a layer above them, and no two areas include each other."""
import pathlib
import re

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "ext"
INCLUDE = re.compile(r'^#include "([^"]+)"', re.M)
# the shared layers, lowest first; every submodule sits above all three
SHARED = ["native", "py", "_ext"]


def area(path):
    """`native`, `py`, `_ext`, a submodule, or a submodule's Python-free `<name>/native`."""
    parts = path.split("/")
    return parts[0] if parts[0] in SHARED or parts[1] != "native" else parts[0] + "/native"


def level(name):
    return SHARED.index(name) if name in SHARED else len(SHARED)


def edges():
    out = set()
    for path in SRC.rglob("*.[ch]pp"):
        here = area(str(path.relative_to(SRC)))
        out |= {(here, area(inc)) for inc in INCLUDE.findall(path.read_text()) if area(inc) != here}
    return out


def test_the_map_sees_the_includes():
    # a pattern that stopped matching would pass the checks below with nothing compared
    assert {("py", "native"), ("_ext", "py"), ("feature", "_ext")} <= edges()


def test_includes_run_down_and_never_round():
    found = edges()
    up = sorted((a, b) for a, b in found if level(b) > level(a) or (a.endswith("native") and level(b) > 0
                                                                     and not b.endswith("native")))
    assert up == [], "includes that run up a layer (or from Python-free code into glue)"
    # areas of one level: an include back from where one went is a loop between them
    loops = sorted((a, b) for a, b in found if (b, a) in found and a < b)
    assert loops == []
