"""Small C++ drivers for the Python-free rules of the module (a source text
compiled against src/ext and run as a program)."""
import atexit
import os
import shutil
import subprocess
import tempfile

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src", "ext")

# Programs compiled in this process, by (compiler, source, units, flags): a driver asked for again (a helper
# that reads the machine at each call, say) is copied rather than compiled again. The sources under src/ext
# do not change while the tests run.
_built: dict = {}
_private = None


def _compiled(cxx, source, units, flags):
    """The path of the program for `source` with `units` and `flags`, compiled once per process into a private
    folder (removed at exit)."""
    global _private
    key = (cxx, source, tuple(units), tuple(flags))
    exe = _built.get(key)
    if exe is not None and os.path.isfile(exe):
        return exe
    if _private is None or not os.path.isdir(_private):
        _private = tempfile.mkdtemp(prefix="parvane-drivers-")
        atexit.register(shutil.rmtree, _private, True)
    folder = tempfile.mkdtemp(dir=_private)
    with open(os.path.join(folder, "driver.cpp"), "w") as fh:
        fh.write(source)
    exe = os.path.join(folder, "driver")
    files = [os.path.join(folder, "driver.cpp")] + [os.path.join(SRC, u) for u in units]
    subprocess.run([cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-I", SRC, *files, "-o", exe, *flags],
                   check=True)
    _built[key] = exe
    return exe


def build_driver(directory, source, units=(), flags=()):
    """Compiles `source` into `directory`, with the module's own source files
    `units` (paths under src/ext) and extra compiler `flags`, and returns the
    program's path (a copy of the program compiled earlier in this process
    from the same source, units and flags)."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    assert cxx, "a C++ compiler is needed (the module is built with one)"
    # the sanitizer stage (scripts/asan_test.sh) builds the drivers with the module's sanitizers too
    flags = (*flags, *os.environ.get("PARVANE_DRIVER_CXXFLAGS", "").split())
    (directory / "driver.cpp").write_text(source)
    exe = str(directory / "driver")
    shutil.copy2(_compiled(cxx, source, units, flags), exe)
    return exe
