"""Call overhead of a system function (native function type) against a plain
Python function of the same arity doing the same work.

`set_constants(d)` looks up `tools.Constants` at call time and calls its `set`
operation; the Python twin does exactly that, so the difference is the cost of
calling through the native type (argument binding, keyword handling, defaults).
"""
import timeit

import parvane._ext as ext

tools = ext.tools


def set_constants(constants_dict):
    tools.Constants.set(constants_dict)


def constants_set(cls, constants):
    for key in constants:
        setattr(cls, key, constants[key])


def main():
    empty = {}
    n = 300_000
    native_fn = tools.set_constants  # looked up once, like the Python twin's global
    raw_set = vars(tools.Constants)["set"].__func__
    C = tools.Constants
    cases = [
        ("function object alone", lambda: raw_set(C, empty), lambda: constants_set(C, empty)),
        ("positional", lambda: native_fn(empty), lambda: set_constants(empty)),
        ("keyword", lambda: native_fn(constants_dict=empty), lambda: set_constants(constants_dict=empty)),
    ]
    for label, native, python in cases:
        t_native = min(timeit.repeat(native, number=n, repeat=5)) / n
        t_python = min(timeit.repeat(python, number=n, repeat=5)) / n
        print(f"call overhead ({label}): native {t_native * 1e9:.0f} ns, python {t_python * 1e9:.0f} ns, "
              f"ratio {t_native / t_python:.2f} (target <= 1.5)")


if __name__ == "__main__":
    main()
