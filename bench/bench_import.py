"""Import time of parvane._ext minus the import time of the libraries it binds."""
import subprocess
import sys

LIBS = ("import os, time, json, shutil, copy, numpy, pandas, lightgbm, scipy.optimize, matplotlib.pyplot, "
        "matplotlib.gridspec, threading, multiprocessing, joblib, collections, importlib.util, datetime")


def best_of(code, repeat=5):
    times = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", f"import time; t=time.perf_counter(); {code}; "
                              "print(time.perf_counter()-t)"], capture_output=True, text=True, check=True)
        times.append(float(out.stdout.strip()))
    return min(times)


def main():
    libs = best_of(LIBS)
    full = best_of(LIBS + "; import parvane._ext")
    print(f"import: libraries {libs * 1e3:.0f} ms, libraries + parvane._ext {full * 1e3:.0f} ms, "
          f"module itself {(full - libs) * 1e3:.1f} ms (target <= 50 ms)")


if __name__ == "__main__":
    main()
