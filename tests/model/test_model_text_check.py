"""The check of stored model texts, run without LightGBM by a small driver
over the Python-free parser: whole texts of every shape the system writes
pass, and every cut, empty or malformed text is refused with what is wrong
with it."""

import re

import lightgbm as lgb
import numpy as np
import pytest

from parvane._ext import model
from support.cxx import build_driver

DRIVER = r"""
#include "model/native/model_text.hpp"
#include <iostream>
#include <string>
// argv[1]: a file; stdin: prefix lengths. One line per length: OK or the problem.
int main(int, char** argv) {
    std::string text;
    if (pv::model::read_regular_file(argv[1], text) != 0) return 2;
    long n;
    while (std::cin >> n) {
        const std::string p = pv::model::model_text_problem(std::string_view(text).substr(0, n));
        std::cout << (p.empty() ? "OK" : p) << "\n";
    }
}
"""


@pytest.fixture(scope="module")
def check(tmp_path_factory):
    """check(text, lengths=None) -> the problem of each prefix ('OK' for none)."""
    import subprocess

    folder = tmp_path_factory.mktemp("driver")
    exe = build_driver(folder, DRIVER, units=["model/native/model_text.cpp", "native/regular_file.cpp"])
    counter = iter(range(10**6))

    def run(text, lengths=None):
        data = text.encode() if isinstance(text, str) else text
        path = folder / f"text{next(counter)}.txt"
        path.write_bytes(data)
        lengths = [len(data)] if lengths is None else lengths
        out = subprocess.run([exe, str(path)], input="\n".join(map(str, lengths)), capture_output=True, text=True,
                             check=True).stdout.splitlines()
        assert len(out) == len(lengths)
        return out

    return run


RNG = np.random.default_rng(3)
X = RNG.standard_normal((200, 3))
Y = X[:, 0] + 0.3 * RNG.standard_normal(200)


def two_outputs(preds, data):
    y = data.get_label()
    preds = preds.reshape(len(y), 2, order="F") if preds.ndim == 1 else preds
    return np.column_stack([preds[:, 0] - y, preds[:, 1]]), np.ones((len(y), 2))


def trained(params, rounds=3, x=X, y=Y, **dataset):
    params = {"num_leaves": 4, "min_data_in_leaf": 5, "verbose": -1, "num_threads": 1, **params}
    return lgb.train(params, lgb.Dataset(x, y, **dataset), num_boost_round=rounds)


def categorical_linear():
    x = X.copy()
    x[:, 2] = RNG.integers(0, 6, len(x))
    return trained({"objective": "regression", "linear_tree": True, "min_data_per_group": 5, "cat_smooth": 1},
                   x=x, y=2 * x[:, 2] + x[:, 0], categorical_feature=[2])


def missing_and_infinite_values():
    """A model of features with missing values and infinities: LightGBM splits numbers from missing values at a
    threshold of inf, which a whole text may hold."""
    x = X.copy()
    x[::4, 0] = np.nan
    x[1::5, 1] = np.inf
    x[2::7, 2] = -np.inf
    y = np.nan_to_num(x[:, 0], nan=5.0) + 3.0 * np.isposinf(x[:, 1]) - 3.0 * np.isneginf(x[:, 2])
    text = trained({"objective": "regression"}, 10, x=x, y=y).model_to_string()
    assert re.search(r"^threshold=(.* )?inf( |$)", text, re.M)
    return text


WHOLE = {
    "regression": lambda: trained({"objective": "regression"}).model_to_string(),
    "one leaf per tree": lambda: trained({"objective": "regression"}, y=np.ones(len(Y))).model_to_string(),
    "two outputs": lambda: trained({"objective": two_outputs, "num_class": 2}).model_to_string(),
    "categorical and linear": lambda: categorical_linear().model_to_string(),
    "initial scores folded in": lambda: model.integrate_init_score_into_raw_model(
        trained({"objective": "regression"}), {"A": [0.5]})["A"].model_to_string(),
    "first iterations only": lambda: trained({"objective": "regression"}, 5).model_to_string(num_iteration=2),
    "missing values and infinities": missing_and_infinite_values,
}


@pytest.mark.parametrize("name", list(WHOLE))
def test_whole_texts_pass(check, name):
    assert check(WHOLE[name]()) == ["OK"]


@pytest.mark.parametrize("name", ["regression", "two outputs", "categorical and linear"])
def test_every_cut_is_refused(check, name):
    text = WHOLE[name]()
    assert text.endswith("\n")
    lengths = list(range(len(text) - 1))  # every proper cut but the final line end
    problems = check(text, lengths)
    accepted = [n for n, p in zip(lengths, problems) if p == "OK"]
    assert accepted == []
    assert problems[0] == "the file is empty"


def replace_once(text, old, new):
    assert text.count(old) >= 1, old
    return text.replace(old, new, 1)


def tree0(text, key, value, tree=0):
    """`text` with tree 0's (or `tree`'s) line `key=...` replaced by `key=value`."""
    start = text.index(f"Tree={tree}\n")
    line = re.search(rf"^{key}=.*$", text[start:], re.M)
    return text[:start + line.start()] + f"{key}={value}" + text[start + line.end():]


MALFORMED = {
    "garbage": (lambda t: "\x89PNG garbage\n" * 20, "does not begin with the line 'tree'"),
    "JSON": (lambda t: '{"a": 1}', "does not begin with the line 'tree'"),
    "NUL byte": (lambda t: t[:300] + "\0" + t[301:], "NUL byte"),
    "no num_class": (lambda t: replace_once(t, "num_class=1\n", ""), "num_class"),
    "zero trees per iteration": (lambda t: replace_once(t, "num_tree_per_iteration=1", "num_tree_per_iteration=0"),
                                 "num_tree_per_iteration"),
    "feature names short": (lambda t: replace_once(t, "feature_names=Column_0 ", "feature_names="), "feature_names"),
    "tree numbered wrongly": (lambda t: replace_once(t, "Tree=1\n", "Tree=7\n"), "expected the line 'Tree=1'"),
    "tree size off by one": (lambda t: re.sub(r"tree_sizes=(\d+)", lambda m: f"tree_sizes={int(m[1]) + 1}", t),
                             "tree_sizes gives tree 0"),
    "tree sizes too few": (lambda t: re.sub(r"(tree_sizes=.*) \d+\n", r"\1\n", t), "tree_sizes lists 2 trees"),
    "leaf values short": (lambda t: tree0(t, "leaf_value", "0.5 0.25"), "leaf_value holds 2 values where 4"),
    "leaf value no number": (lambda t: tree0(t, "leaf_value", "0.5 0.25 x 1"), "leaf_value holds 'x'"),
    "child out of range": (lambda t: tree0(t, "left_child", "1 -2 -9"), "child index out of range"),
    "root as a child": (lambda t: tree0(t, "left_child", "0 -2 -1"), "is no tree"),
    "feature out of range": (lambda t: tree0(t, "split_feature", "0 3 0"), "feature out of range"),
    "line without =": (lambda t: replace_once(t, "is_linear=0\n", "is_linear 0\n"), "line without '='"),
    "no end of trees": (lambda t: replace_once(t, "end of trees", "end of tree"), "expected the line 'Tree=3'"),
    "parameters cut": (lambda t: replace_once(t, "end of parameters", "end"), "inside its parameters"),
    # numbers a prediction cannot use: the file and the tree are named
    "leaf value beyond a double": (lambda t: tree0(t, "leaf_value", "0.5 1e999 0.25 1"),
                                   "tree 0: leaf_value holds '1e999', which is not a finite number"),
    "leaf value inf": (lambda t: tree0(t, "leaf_value", "0.5 0.25 inf 1", tree=2),
                       "tree 2: leaf_value holds 'inf', which is not a finite number"),
    "leaf value -inf": (lambda t: tree0(t, "leaf_value", "-inf 0.5 0.25 1", tree=1),
                        "tree 1: leaf_value holds '-inf', which is not a finite number"),
    "leaf value nan": (lambda t: tree0(t, "leaf_value", "0.5 0.25 1 nan"),
                       "tree 0: leaf_value holds 'nan', which is not a finite number"),
    "internal value nan": (lambda t: tree0(t, "internal_value", "0 nan 1"),
                           "tree 0: internal_value holds 'nan', which is not a finite number"),
    "threshold nan": (lambda t: tree0(t, "threshold", "0.5 nan 0.25", tree=1),
                      "tree 1: threshold holds 'nan', which is not a finite number"),
}


@pytest.mark.parametrize("name", list(MALFORMED))
def test_malformed_texts_are_refused_with_the_reason(check, name):
    text = trained({"objective": "regression"}).model_to_string()
    damage, reason = MALFORMED[name]
    [problem] = check(damage(text))
    assert reason in problem
