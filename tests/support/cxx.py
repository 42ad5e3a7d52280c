"""Small C++ drivers for the Python-free rules of the module (a source text
compiled against src/ext and run as a program)."""
import fcntl
import hashlib
import os
import shutil
import subprocess

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src", "ext")
# Compiled drivers, shared by every process of every run of this checkout (the pytest-xdist workers of one run
# most of all): each lies under a digest of what made it, so a driver is compiled once until its source, the
# module's files it compiles or reads, the compiler or the flags change.
CACHE = os.path.join(os.path.dirname(__file__), "..", "..", "build", "test-drivers")

_headers = None


def _headers_digest():
    """A digest of every header under src/ext (what a driver or its units may include), read once per
    process: the sources do not change while the tests run."""
    global _headers
    if _headers is None:
        h = hashlib.sha256()
        for folder, dirs, files in os.walk(SRC):
            dirs.sort()
            for name in sorted(files):
                if name.endswith(".hpp"):
                    path = os.path.join(folder, name)
                    h.update(os.path.relpath(path, SRC).encode() + b"\0")
                    with open(path, "rb") as fh:
                        h.update(fh.read())
        _headers = h.hexdigest()
    return _headers


def _compiled(cxx, source, units, flags):
    """The path of the program for `source` with `units` and `flags`, compiled once into the shared cache (a
    process that finds another compiling it waits for it)."""
    h = hashlib.sha256()
    compiler = os.path.realpath(cxx)
    for part in (compiler, str(os.stat(compiler).st_mtime_ns), source, *flags, _headers_digest()):
        h.update(part.encode() + b"\0")
    for u in units:
        h.update(u.encode() + b"\0")
        with open(os.path.join(SRC, u), "rb") as fh:
            h.update(fh.read())
    folder = os.path.join(CACHE, h.hexdigest()[:24])
    exe = os.path.join(folder, "driver")
    if os.path.isfile(exe):
        return exe
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, "lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not os.path.isfile(exe):
            with open(os.path.join(folder, "driver.cpp"), "w") as fh:
                fh.write(source)
            files = [os.path.join(folder, "driver.cpp")] + [os.path.join(SRC, u) for u in units]
            partial = f"{exe}.{os.getpid()}"
            subprocess.run([cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-I", SRC, *files, "-o", partial,
                            *flags], check=True)
            # whole or not at all: a process that sees the program sees all of it
            os.replace(partial, exe)
    return exe


def build_driver(directory, source, units=(), flags=()):
    """Compiles `source` into `directory`, with the module's own source files
    `units` (paths under src/ext) and extra compiler `flags`, and returns the
    program's path (a copy of the program compiled earlier from the same
    source, units and flags)."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    assert cxx, "a C++ compiler is needed (the module is built with one)"
    # the sanitizer stage (scripts/asan_test.sh) builds the drivers with the module's sanitizers too
    flags = (*flags, *os.environ.get("PARVANE_DRIVER_CXXFLAGS", "").split())
    (directory / "driver.cpp").write_text(source)
    exe = str(directory / "driver")
    shutil.copy2(_compiled(cxx, source, units, flags), exe)
    return exe
