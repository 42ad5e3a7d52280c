"""LightGBM, pyplot and SciPy's optimiser load at their first use, not at import; the names stay bound."""
import os
import subprocess
import sys
import textwrap

import pytest

HEAVY = ["matplotlib", "lightgbm", "scipy.optimize"]


def run_python(code):
    env = dict(os.environ, MPLBACKEND="Agg")
    r = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, env=env,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout


@pytest.mark.parametrize("name, library, first_use", [
    ("lgb", "lightgbm", "obj.Booster.__name__ == 'Booster'"),
    ("plt", "matplotlib.pyplot", "obj.figure(figsize=(1, 1)).number == 1"),
    ("minimize", "scipy.optimize", "abs(obj(lambda v: (v[0] - 3.0) ** 2, [0.0]).x[0] - 3.0) < 1e-4"),
    ("GridSpec", "matplotlib.gridspec", "not isinstance(object(), obj)"),
])
def test_a_library_loads_at_its_first_use_and_then_takes_the_stand_ins_places(name, library, first_use):
    code = f"""
        import sys, types
        import parvane._ext as ext
        heavy = {HEAVY!r}
        assert [m for m in heavy if m in sys.modules] == [], sys.modules.keys()
        root = sys.modules["_ext"]
        obj = vars(root)[{name!r}]
        # hidden from the restricted root as the library itself is
        assert not hasattr(ext, {name!r}) and {name!r} not in dir(ext)
        items = [vars(getattr(ext, s))[f"_{{s}}_imported_items"] for s in ("loss", "model")]
        held_in = [d for d in [vars(root), vars(ext)] + items if d.get({name!r}) is obj]
        assert {first_use}
        assert {library!r} in sys.modules
        real = sys.modules[{library!r}]
        real = real if {name!r} in ("lgb", "plt") else getattr(real, {name!r})
        assert all(d[{name!r}] is real for d in held_in), [d[{name!r}] for d in held_in]
        print(len(held_in))
    """
    # the root namespace, the restricted root and the submodules' imported items that name it
    assert int(run_python(code)) == {"lgb": 4, "plt": 2, "minimize": 3, "GridSpec": 3}[name]


def test_a_library_imported_before_is_bound_as_itself():
    out = run_python("""
        import sys, lightgbm, scipy.optimize
        import parvane._ext as ext
        root = vars(sys.modules["_ext"])
        print(root["lgb"] is lightgbm, root["minimize"] is scipy.optimize.minimize,
              ext.loss._loss_imported_items["lgb"] is lightgbm, "matplotlib" in sys.modules)
    """)
    assert out.split() == ["True", "True", "True", "False"]


def test_the_system_uses_the_libraries_in_a_fresh_process():
    # the numerical initial score runs LightGBM's Dataset and SciPy's optimiser through the system's own calls
    out = run_python("""
        import sys
        import numpy as np
        import parvane._ext as ext
        obj = ext.loss.PNLLoss("pnl", "numerical", True, 0.0)
        y, w = np.array([1.0, -0.5, 2.0]), np.array([1.0, 1.0, 2.0])
        got = obj.calculate_init_score(y, ["A"] * 3, w)["overall"]
        print(len(got), "lightgbm" in sys.modules, "scipy.optimize" in sys.modules, "matplotlib" in sys.modules)
    """)
    assert out.split() == ["1", "True", "True", "False"]


def test_an_object_stand_in_pickles_and_copies_as_the_librarys_object():
    out = run_python("""
        import copy, pickle, sys
        import parvane._ext as ext
        root = vars(sys.modules["_ext"])
        minimize, grid = root["minimize"], root["GridSpec"]
        restored = pickle.loads(pickle.dumps(minimize))
        import scipy.optimize, matplotlib.gridspec
        print(restored is scipy.optimize.minimize, copy.copy(grid) is matplotlib.gridspec.GridSpec)
    """)
    assert out.split() == ["True", "True"]
