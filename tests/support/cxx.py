"""Small C++ drivers for the Python-free rules of the module (a source text
compiled against src/ext and run as a program)."""
import os
import shutil
import subprocess

SRC = os.path.join(os.path.dirname(__file__), "..", "..", "src", "ext")


def build_driver(directory, source):
    """Compiles `source` into `directory` and returns the program's path."""
    cxx = os.environ.get("CXX") or shutil.which("c++") or shutil.which("g++")
    assert cxx, "a C++ compiler is needed (the module is built with one)"
    (directory / "driver.cpp").write_text(source)
    exe = str(directory / "driver")
    subprocess.run([cxx, "-std=c++20", "-I", SRC, str(directory / "driver.cpp"), "-o", exe], check=True)
    return exe
