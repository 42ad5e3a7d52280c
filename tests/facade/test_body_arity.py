"""A body binds as many arguments as its signature line declares, or the module does not build."""
import pathlib
import shutil
import subprocess
import sysconfig

import pybind11
import pytest

SRC = pathlib.Path(__file__).resolve().parents[2] / "src" / "ext"
CXX = shutil.which("c++") or shutil.which("g++")

pytestmark = pytest.mark.skipif(CXX is None, reason="needs the C++ compiler that builds the module")


def compile_declarations(tmp_path, cases):
    lines = ['#include "py/api.hpp"', "namespace {"]
    for i, (_, n) in enumerate(cases):
        lines.append(f"py::object body{i}(const pv::Args<{n}>& c) {{ (void)c.bind(); return py::none(); }}")
    lines.append("}  // namespace")
    lines += [f'PV_FUNCTION("{signature}", body{i});' for i, (signature, _) in enumerate(cases)]
    source = tmp_path / "declarations.cpp"
    source.write_text("\n".join(lines) + "\n")
    return subprocess.run([CXX, "-std=c++20", "-fsyntax-only", f"-I{SRC}", f"-I{pybind11.get_include()}",
                           f"-I{sysconfig.get_paths()['include']}", str(source)], capture_output=True, text=True)


CASES = [  # signature line, the count its body binds, whether the pair builds
    ("f()", 0, True), ("f(a)", 1, True), ("f(a, b=None)", 2, True), ("C.m(self, x='a b', y=1.5, z=True)", 4, True),
    ("f(a, b, c=None)", 2, False), ("f(a)", 2, False), ("C.m(self)", 0, False), ("f()", 1, False),
]


def test_a_body_binding_another_count_than_its_signature_line_does_not_build(tmp_path):
    r = compile_declarations(tmp_path, [(signature, n) for signature, n, _ in CASES])
    assert r.returncode != 0
    for i, (signature, n, builds) in enumerate(CASES):
        refused = f"the body body{i} binds another number of arguments than {signature} declares" in r.stderr
        assert refused != builds, (signature, n, r.stderr[-3000:])
