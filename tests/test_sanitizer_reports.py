"""The sanitizer stage's own plumbing (scripts/asan_test.sh): a report of undefined behaviour, in a program or in
a library loaded into an interpreter, lands in the file its log_path names, with our function and line, rather
than on a standard error that a test may capture and drop; and the stage, run on suites of its own, fails on each
route that once escaped it: a freed Python object read by native code, a process run as another user, a process
the suite left that reports after the suite ended (in a new session, or by a double fork with a fresh
environment), a process left running past the wait, and a text freed behind pandas' back that its hash table
reads (pandas' own such fault is not counted only in the test that meets it). Runs in the stage only."""
import fcntl
import glob
import json
import os
import re
import shutil
import subprocess
import sys

import pytest

from support.cxx import build_driver
from support.other_user import can_run_as_other_user

HERE = os.path.dirname(os.path.abspath(__file__))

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


# A freed Python object read by native code, and a native use after free for each other route (so that each
# route's report stands on its own and names it)
FREED = """extern "C" long read_freed(const long* object) { return object[0]; }
extern "C" long freed_as_other_user() { long* p = new long[8]; delete[] p; return p[0]; }
extern "C" long freed_late() { long* p = new long[8]; delete[] p; return p[0]; }
extern "C" long freed_late_in_a_fresh_environment() { long* p = new long[8]; delete[] p; return p[0]; }
"""

# The suites the stage runs on itself: each test starts a process with a fault the stage should see
SUITE = r"""
import os, subprocess, sys
import pytest
sys.path.insert(0, {tests!r})
from support.other_user import as_other_user, can_run_as_other_user

def fault(call, before="", **popen):
    code = before + f"import ctypes; lib = ctypes.CDLL({lib!r}); " + call
    return subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, **popen)

# its fault comes once the stage's output names it as left by the suite, so after the suite ended (or it gives
# up after 5 minutes)
NAMED = ("import os, time; gone = time.monotonic() + 300\n"
         "while f'process {{os.getpid()}} (' not in open({output!r}).read() and time.monotonic() < gone:\n"
         "    time.sleep(0.1)\n")

def test_reads_a_freed_object():
    fault("o = bytearray(64); at = id(o); del o; lib.read_freed(ctypes.c_void_p(at))").wait()

def test_a_use_after_free_as_another_user():
    if not can_run_as_other_user():
        pytest.skip("no process can become another user here")
    fault("lib.freed_as_other_user()", preexec_fn=as_other_user(), cwd="/").wait()

def test_leaves_a_process_whose_use_after_free_comes_once_the_stage_named_it():
    # a new session of its own, as a daemon's
    fault("lib.freed_late()", NAMED, start_new_session=True)

def test_leaves_a_process_with_a_fresh_environment_whose_use_after_free_comes_late():
    # a double fork into a new session, with nothing of the suite's environment but what the sanitizers need to
    # load and to write their reports
    keep = ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "PYTHONMALLOC")
    twice = "import os, subprocess, sys; os.setsid(); subprocess.Popen(sys.argv[1:]); os._exit(0)"
    code = NAMED + f"import ctypes; lib = ctypes.CDLL({lib!r}); lib.freed_late_in_a_fresh_environment()"
    subprocess.run([sys.executable, "-c", twice, sys.executable, "-c", code], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   env={{k: os.environ[k] for k in keep if k in os.environ}}, check=True)

def test_pandas_hashes_a_text_freed_while_its_array_holds_it():
    # the text freed behind the array's back, as native code that released a reference it did not own would,
    # then hashed by pandas next to an equal one (its table compares the two)
    fault("import numpy as np, pandas as pd\n"
          "s = ''.join(['freed ', 'text']); held = np.array([s, 'freed text'], dtype=object)\n"
          "ctypes.pythonapi.Py_DecRef(ctypes.py_object(s)); del s\n"
          "pd.unique(held)").wait()

@pytest.mark.pandas_undecodable
def test_pandas_hashes_texts_without_a_utf8_form():
    # pandas' own fault: it compares the UTF-8 form of a text's repr that it has freed
    import numpy as np, pandas as pd
    pd.unique(np.array(["x\udcff", "x\udcff", "y"], dtype=object))
"""

# A process the suite leaves running that outlives the wait, and writes no report
LEFT = r"""
import subprocess, sys

def test_leaves_a_process_that_outlives_the_wait():
    subprocess.Popen([sys.executable, "-c", "import time; time.sleep(300)"], start_new_session=True)
"""

CONFTEST = """
def pytest_configure(config):
    config.addinivalue_line("markers", "pandas_undecodable: hands pandas texts without a UTF-8 form")
"""

FAULTS = ("read_freed", "freed_as_other_user", "freed_late", "freed_late_in_a_fresh_environment")


def run_stage_on_itself(folder, suite, linger):
    (folder / "freed.cpp").write_text(FREED)
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    lib = str(folder / "libfreed.so")
    subprocess.run([cxx, "-shared", "-fPIC", *os.environ["PARVANE_DRIVER_CXXFLAGS"].split(), str(folder / "freed.cpp"),
                    "-o", lib], check=True)
    output = folder / "output"
    (folder / "conftest.py").write_text(CONFTEST)
    (folder / "test_routes.py").write_text(suite.format(tests=HERE, lib=lib, output=str(output)))
    # the stage's shell and tools run without the runtimes; its own settings replace this stage's
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
    env["ASAN_TEST_REPORTS"] = str(folder / "reports")
    env["ASAN_TEST_LINGER"] = str(linger)
    with open(output, "w") as fh:
        done = subprocess.run(["bash", os.path.join(os.path.dirname(HERE), "scripts", "asan_test.sh"),
                               str(folder / "test_routes.py"), "-n", "0"], env=env, stdout=fh,
                              stderr=subprocess.STDOUT, timeout=600)
    reports = {}
    for path in glob.glob(str(folder / "reports" / "report.*")):
        text = open(path).read()
        named = re.findall(rf" in ({'|'.join(FAULTS)}) ", text)[:1] or \
            (["pandas"] if "pandas/_libs/hashtable" in text else ["other"])
        reports.setdefault(named[0], []).append((os.stat(path).st_uid, int(path.rsplit(".", 1)[1]), text))
    return done.returncode, output.read_text(), reports


def stage_on_itself(tmp_path_factory, name, suite, linger):
    """The stage run on `suite`: its exit status and output, and its reports by the function they name ("pandas"
    for pandas' hash table, "other" for any other). Run once for the session, whichever of its pytest-xdist
    workers asks first."""
    base = tmp_path_factory.getbasetemp()
    shared = base.parent if os.environ.get("PYTEST_XDIST_WORKER") else base
    with open(shared / f"{name}.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        result = shared / f"{name}.json"
        if not result.exists():
            folder = shared / name
            folder.mkdir()
            try:
                outcome = run_stage_on_itself(folder, suite, linger)
            except Exception as e:  # once: the other tests fail on it rather than run the stage again
                outcome = f"the stage run on itself failed: {e!r}"
            result.write_text(json.dumps(outcome))
        outcome = json.loads(result.read_text())
    if isinstance(outcome, str):
        pytest.fail(outcome)
    return outcome


@pytest.fixture(scope="module")
def stage_on_routes(tmp_path_factory):
    return stage_on_itself(tmp_path_factory, "stage-on-routes", SUITE, 60)


@pytest.fixture(scope="module")
def stage_with_a_leftover(tmp_path_factory):
    return stage_on_itself(tmp_path_factory, "stage-with-a-leftover", LEFT, 5)


def routed(stage, function):
    status, output, reports = stage
    assert status == 1, output[-3000:]
    assert re.search(r"\b\d+ passed", output) and not re.search(r"\b[1-9]\d* (failed|errors?)\b(?!\()", output), \
        output[-3000:]
    assert function in reports, output[-3000:]
    [(owner, pid, text)] = reports[function]
    assert "ERROR: AddressSanitizer: heap-use-after-free" in text, text
    # the stage printed it
    assert text in output
    return owner, pid, text


def test_a_freed_python_object_read_by_native_code_fails_the_stage(stage_on_routes):
    routed(stage_on_routes, "read_freed")


def test_a_report_of_another_users_process_fails_the_stage(stage_on_routes):
    if not can_run_as_other_user():
        pytest.skip("no process can become another user here")
    owner, _, _ = routed(stage_on_routes, "freed_as_other_user")
    assert owner != os.geteuid()


@pytest.mark.parametrize("function", ["freed_late", "freed_late_in_a_fresh_environment"])
def test_a_process_left_by_the_suite_is_named_and_its_late_report_fails_the_stage(stage_on_routes, function):
    # the second leaves by a double fork, into a new session, with a fresh environment: it keeps nothing of the
    # suite's but its ancestry
    _, pid, _ = routed(stage_on_routes, function)
    assert re.search(rf"^asan-test: process {pid} \(uid \d+\) left running by the suite: ", stage_on_routes[1],
                     re.M), stage_on_routes[1][-3000:]


def test_a_text_freed_under_pandas_fails_the_stage_and_pandas_own_fault_only_where_met(stage_on_routes):
    # one report of pandas' hash table: the text freed behind its array (the test that hands pandas texts without
    # a UTF-8 form meets pandas' own fault, and is not reported)
    _, _, text = routed(stage_on_routes, "pandas")
    read, freed = text.split("freed by thread")[:2]
    assert re.search(r"#0 .* in \S*strcmp", read) and "pandas/_libs/hashtable" in read, text
    assert "pandas" not in freed.split("previously allocated")[0], text  # not a text of pandas' own
    assert "other" not in stage_on_routes[2], stage_on_routes[2]["other"]


def test_a_process_left_past_the_wait_is_named_and_fails_the_stage(stage_with_a_leftover):
    status, output, reports = stage_with_a_leftover
    assert status == 1 and reports == {}, output[-3000:]
    assert re.search(r"\b1 passed", output) and not re.search(r"\b[1-9]\d* (failed|errors?)\b(?!\()", output), \
        output[-3000:]
    [pid] = re.findall(r"^asan-test: process (\d+) \(uid \d+\) left running by the suite: \S*python\S* -c import "
                       r"time; time.sleep\(300\)", output, re.M)
    assert re.search(rf"^asan-test: process {pid} \(uid \d+\) still running after 5 s, ended by the stage: ", output,
                     re.M), output[-3000:]
    # ended (the process id may have been given to another process since)
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as fh:
            assert b"time.sleep(300)" not in fh.read()
    except FileNotFoundError:
        pass
