"""The sanitizer stage's own plumbing (scripts/asan_test.sh): a report of undefined behaviour, in a program or in
a library loaded into an interpreter, lands in the file its log_path names, with our function and line, rather
than on a standard error that a test may capture and drop. Runs in the stage only."""
import glob
import os
import re
import shutil
import subprocess
import sys

import pytest

from support.cxx import build_driver

pytestmark = pytest.mark.skipif(not os.environ.get("PARVANE_SANITIZED"),
                                reason="the sanitizer stage's plumbing (scripts/asan_test.sh)")

OVERFLOW = """#include <climits>
#include <cstdlib>
extern "C" int overflowed(int a) {
    return a + INT_MAX;  // the report's line
}
"""


def reported(tmp_path, run):
    """The reports written while `run(env)` ran with the stage's options pointed into `tmp_path`, and its
    outcome."""
    prefix = str(tmp_path / "report")
    env = dict(os.environ)
    for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS"):
        env[name] = env.get(name, "") + f":log_path={prefix}"
    done = run(env)
    texts = [open(f).read() for f in sorted(glob.glob(prefix + ".*"))]
    return done, texts


@pytest.mark.parametrize("where", ["program", "interpreter"])
def test_an_overflow_is_reported_into_the_log_path_naming_its_line(tmp_path, where):
    if where == "program":
        exe = build_driver(tmp_path, OVERFLOW + "int main(int argc, char**) { return overflowed(argc) != 0; }\n")
        done, texts = reported(tmp_path, lambda env: subprocess.run([exe], env=env, capture_output=True, text=True))
        source = "driver.cpp"
    else:
        (tmp_path / "overflow.cpp").write_text(OVERFLOW)
        cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
        lib = str(tmp_path / "liboverflow.so")
        subprocess.run([cxx, "-shared", "-fPIC", *os.environ["PARVANE_DRIVER_CXXFLAGS"].split(),
                        str(tmp_path / "overflow.cpp"), "-o", lib], check=True)
        code = f"import ctypes; print(ctypes.CDLL({lib!r}).overflowed(5))"
        done, texts = reported(tmp_path, lambda env: subprocess.run([sys.executable, "-c", code], env=env,
                                                                    capture_output=True, text=True))
        source = "overflow.cpp"
    assert done.returncode != 0 and "runtime error" not in done.stderr, done.stderr
    [text] = texts
    assert "runtime error: signed integer overflow" in text, text
    assert re.search(rf"in overflowed \S*/{source}:4\b", text), text
