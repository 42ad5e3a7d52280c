"""Import time of parvane._ext beyond the libraries it binds: each run is a fresh interpreter that imports
the libraries first, then times `import parvane._ext` alone (best of several runs)."""
import subprocess
import sys

LIBS = ("import os, time, json, shutil, copy, numpy, pandas, lightgbm, scipy.optimize, matplotlib.pyplot, "
        "matplotlib.gridspec, threading, multiprocessing, joblib, collections, importlib.util, datetime")
CODE = LIBS + "; import time as _t; t = _t.perf_counter(); import parvane._ext; print(_t.perf_counter() - t)"


def main(repeat=7):
    runs = [float(subprocess.run([sys.executable, "-c", CODE], capture_output=True, text=True,
                                 check=True).stdout) for _ in range(repeat)]
    print(f"import parvane._ext after its libraries: best {min(runs) * 1e3:.1f} ms, "
          f"median {sorted(runs)[len(runs) // 2] * 1e3:.1f} ms (target <= 50 ms)")


if __name__ == "__main__":
    main()
