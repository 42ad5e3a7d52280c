"""Small C++ drivers for the Python-free rules of the module (a source text
compiled against src/ext and run as a program)."""
import os
import shutil
import subprocess

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src", "ext")


def build_driver(directory, source, units=(), flags=()):
    """Compiles `source` into `directory`, with the module's own source files
    `units` (paths under src/ext) and extra compiler `flags`, and returns the
    program's path."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    assert cxx, "a C++ compiler is needed (the module is built with one)"
    (directory / "driver.cpp").write_text(source)
    exe = str(directory / "driver")
    files = [str(directory / "driver.cpp")] + [os.path.join(SRC, u) for u in units]
    subprocess.run([cxx, "-std=c++20", "-O2", "-ffp-contract=off", "-I", SRC, *files, "-o", exe, *flags],
                   check=True)
    return exe
