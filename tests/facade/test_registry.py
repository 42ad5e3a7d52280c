"""The declaration check that runs when the module is imported, and the
behaviour of a declared function that has no body yet."""
import inspect
import subprocess

import pytest

import parvane._ext as ext
from support.cxx import build_driver

# Runs the import-time rule on declarations and the names the outlines bind,
# given as comma-separated names, and prints its verdict ("" when sound).
DRIVER = r"""
#include "_ext/registry.hpp"
#include <iostream>
#include <sstream>

static std::vector<std::string> names(const char* text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string n; std::getline(in, n, ',');) out.push_back(n);
    return out;
}

int main(int, char** argv) { std::cout << pv::registry::fault(names(argv[1]), names(argv[2])); }
"""


@pytest.fixture(scope="module")
def registry_check(tmp_path_factory):
    exe = build_driver(tmp_path_factory.mktemp("registry"), DRIVER)
    return lambda declared, bound: subprocess.run(
        [exe, declared, bound], capture_output=True, text=True, check=True).stdout


@pytest.mark.parametrize("declared, bound, expected", [
    ("save_data,Constants.set", "Constants.set,save_data,get_current_time", ""),
    ("save_data,Constants.set,save_data", "Constants.set,save_data", "'save_data' is declared twice"),
    ("save_data,Constants.sett", "Constants.set,save_data", "'Constants.sett' is declared, but no outline binds it"),
    # the first fault in declaration order is the one reported
    ("a,x,a", "a", "'x' is declared, but no outline binds it"),
    ("a,b", "a,b,a", "'a' is bound twice"),
])
def test_registry_faults_are_found(registry_check, declared, bound, expected):
    assert registry_check(declared, bound) == expected


def _unbuilt_family_forms():
    """Family forms whose bodies are not written yet (each raises before reading its arguments)."""
    found = []
    for cls in (ext.feature.PYFeatureCalculator, ext.feature.HQEFeatureCalculator):
        for name, f in vars(cls).items():
            if not name.startswith("add_") or name == "add_features":
                continue
            args = [None] * len(inspect.signature(f).parameters)
            try:
                f(*args)
            except NotImplementedError as e:
                found.append((f, str(e)))
            except Exception:
                pass
    return found


def test_declared_function_without_body_raises_naming_itself():
    unbuilt = _unbuilt_family_forms()
    if not unbuilt:
        pytest.skip("every declared function has its body")
    for f, message in unbuilt:
        assert message == f"{f.__qualname__} is not implemented yet"
