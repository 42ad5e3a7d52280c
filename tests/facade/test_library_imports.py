"""The libraries the module binds at import: the interpreter's own objects, a missing one failing the whole
import, and a later import after it is back giving a whole, new root. Each case runs in a fresh interpreter."""
import json
import os
import subprocess
import sys
import textwrap

import pytest

SUBMODULES = ["data", "engine", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"]

# Root-namespace name, what the interpreter's import gives for it, and the submodules whose imported items hold it.
LIBRARIES = [
    ("np", "numpy", ["data", "feature", "label", "loss", "model", "sampler", "scaler", "tools", "weight"]),
    ("pd", "pandas", ["data", "feature", "label", "loss", "model", "parallel", "sampler", "scaler", "tools", "weight"]),
    ("lgb", "lightgbm", ["loss", "model"]),
    ("minimize", "scipy.optimize:minimize", ["loss"]),
    ("plt", "matplotlib.pyplot", []),
    ("GridSpec", "matplotlib.gridspec:GridSpec", ["model"]),
    ("Parallel", "joblib:Parallel", ["parallel"]),
    ("delayed", "joblib:delayed", ["parallel"]),
]

# Run in the child: what the import left, as JSON. `ext` is the imported module.
FACE = """
def face(ext):
    import pkgutil
    root = sys.modules["_ext"]
    items = {s: vars(getattr(ext, s))[f"_{s}_imported_items"] for s in SUBMODULES}
    libraries = {}
    for name, dotted, _ in LIBRARIES:
        real = pkgutil.resolve_name(dotted)
        libraries[name] = {"root": vars(root)[name] is real,
                           "held by": [s for s in SUBMODULES if name in items[s]],
                           "held as itself": all(items[s][name] is real for s in SUBMODULES if name in items[s])}
    return {
        "restricted": type(ext).__name__,
        "dir": dir(ext),
        "root": list(vars(root)),
        "submodules": {s: list(vars(getattr(ext, s))) for s in SUBMODULES},
        "items": {s: list(items[s]) for s in SUBMODULES},
        "table": all(sys.modules["_ext." + s] is getattr(root, s) is getattr(ext, s) for s in SUBMODULES),
        "libraries": libraries,
    }
"""


def run_child(body, prelude="", env=None):
    """Runs `prelude` then `body` in a fresh interpreter (with FACE defined); returns the JSON printed last."""
    code = (f"import json, sys\nSUBMODULES = {SUBMODULES!r}\nLIBRARIES = {LIBRARIES!r}\n" + textwrap.dedent(FACE)
            + textwrap.dedent(prelude) + textwrap.dedent(body))
    r = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                       env=env or dict(os.environ, MPLBACKEND="Agg"), timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return json.loads(r.stdout.strip().splitlines()[-1])


@pytest.fixture(scope="module")
def plain():
    """What a plain import leaves, the libraries imported only after it, in a headless interpreter with no
    plotting backend asked for; and the plotting backends it loaded."""
    env = {k: v for k, v in os.environ.items() if k not in ("MPLBACKEND", "DISPLAY", "WAYLAND_DISPLAY")}
    return run_child("""
        import parvane._ext as ext
        out = face(ext)
        backends = [m for m in sys.modules if m.startswith("matplotlib.backends.backend_")]
        print(json.dumps([out, backends]))
    """, env=env)


@pytest.fixture(scope="module")
def plain_face(plain):
    return plain[0]


@pytest.mark.parametrize("name, dotted, holders", LIBRARIES)
def test_a_bound_library_is_the_interpreters_own_object(plain_face, name, dotted, holders):
    assert plain_face["libraries"][name] == {"root": True, "held by": holders, "held as itself": True}


def test_the_import_chooses_no_plotting_backend(plain):
    # pyplot is imported, but a backend is chosen where a figure is first made, by the caller's settings
    assert plain[1] == []


BLOCK_BY_FINDER = """
class Block:
    def find_spec(self, name, path=None, target=None):
        if name == BLOCKED or name.startswith(BLOCKED + "."):
            raise ModuleNotFoundError(f"No module named {name!r}", name=name)
block = Block()
sys.meta_path.insert(0, block)
def unblock():
    sys.meta_path.remove(block)
"""

# A library the module table holds as None: the interpreter refuses to import it.
BLOCK_IN_TABLE = """
sys.modules[BLOCKED] = None
def unblock():
    del sys.modules[BLOCKED]
"""


# How a library is made missing: a finder that finds none of it, or the module table holding None for it.
BLOCKS = {"finder": BLOCK_BY_FINDER, "table": BLOCK_IN_TABLE}


@pytest.mark.parametrize("blocked, how, error", [
    ("pandas", "finder", "ModuleNotFoundError: No module named 'pandas'"),
    ("lightgbm", "finder", "ModuleNotFoundError: No module named 'lightgbm'"),
    ("scipy", "finder", "ModuleNotFoundError: No module named 'scipy'"),
    ("matplotlib", "finder", "ModuleNotFoundError: No module named 'matplotlib'"),
    ("numpy", "finder", "ImportError: numpy.core.multiarray failed to import"),
    ("lightgbm", "table", "ModuleNotFoundError: import of lightgbm halted; None in sys.modules"),
    # LightGBM imports SciPy's sparse matrices itself: the interpreter's error names the submodule it asked for
    ("scipy", "table", "ModuleNotFoundError: No module named 'scipy.sparse'; 'scipy' is not a package"),
    ("scipy.optimize", "table", "ModuleNotFoundError: import of scipy.optimize halted; None in sys.modules"),
    # a package the module table holds as None has no submodules to import
    ("matplotlib", "table", "ModuleNotFoundError: No module named 'matplotlib.pyplot'; 'matplotlib' is not a package"),
    ("matplotlib.pyplot", "table", "ModuleNotFoundError: import of matplotlib.pyplot halted; None in sys.modules"),
    ("matplotlib.gridspec", "table",
     "ModuleNotFoundError: import of matplotlib.gridspec halted; None in sys.modules"),
    ("joblib", "table", "ModuleNotFoundError: import of joblib halted; None in sys.modules"),
])
def test_a_missing_library_fails_the_import_and_a_later_import_gives_a_whole_root(plain_face, blocked, how, error):
    got = run_child(prelude=f"BLOCKED = {blocked!r}\n" + BLOCKS[how], body="""
        import traceback
        out = {}
        try:
            import parvane._ext
        except ImportError as e:
            out["error"] = type(e).__name__ + ": " + str(e)
            out["name"] = getattr(e, "name", None)
            out["traceback"] = [f.name for f in traceback.extract_tb(e.__traceback__)]
        out["left"] = [k in sys.modules for k in ["_ext", "parvane._ext"] + ["_ext." + s for s in SUBMODULES]]
        failed = sys.modules.get("_ext")
        unblock()
        import parvane._ext as ext
        out["new root"] = sys.modules["_ext"] is not failed
        out["face"] = face(ext)
        # the system's own calls reach the libraries now back (LightGBM's Dataset and SciPy's optimiser)
        import numpy as np
        obj = ext.loss.PNLLoss("pnl", "numerical", True, 0.0)
        got = obj.calculate_init_score(np.array([1.0, -0.5, 2.0]), ["A"] * 3, np.array([1.0, 1.0, 2.0]))
        out["call"] = len(got["overall"])
        print(json.dumps(out))
    """)
    assert got["error"] == error
    if blocked == "numpy":
        # the loading checks fail before anything is bound or entered in the module table
        assert "init parvane._ext" not in got["traceback"] and got["left"] == [False] * 13
    else:
        # the interpreter's own error, naming the library; past the loading checks the traceback names the
        # module body, and the entries written before the failure stay while the root's own goes
        assert got["name"].split(".")[0] == blocked.split(".")[0] and "init parvane._ext" in got["traceback"]
        assert got["left"] == [True, False] + [True] * 11
    assert got["new root"] and got["call"] == 1
    assert got["face"] == plain_face
