"""Leaf values of a model text read the way float() reads them when initial
scores are folded in: the spellings at the edges of a number, bit for bit,
and the ones that are no number."""

import re

import lightgbm as lgb
import numpy as np
import pytest

from parvane._ext import model

RNG = np.random.default_rng(5)
X = RNG.standard_normal((100, 2))
TEXT = lgb.train({"objective": "regression", "num_leaves": 4, "min_data_in_leaf": 10, "verbose": -1,
                  "num_threads": 1}, lgb.Dataset(X, X[:, 0]), num_boost_round=1).model_to_string()


class TextModel:
    def __init__(self, text):
        self.text = text

    def model_to_string(self):
        return self.text


def fold_first_leaf(field, monkeypatch):
    """The first leaf value written after a zero score is folded into a text whose first leaf is `field`."""
    lines = TEXT.split("\n")
    k = next(i for i, line in enumerate(lines) if line.startswith("leaf_value="))
    lines[k] = "leaf_value=" + " ".join([field] + lines[k].split("=", 1)[1].split(" ")[1:])
    texts = []
    monkeypatch.setattr(lgb, "Booster", lambda model_str: texts.append(model_str))
    model.integrate_init_score_into_raw_model(TextModel("\n".join(lines)), {"overall": [0.0]})
    first = next(line for line in texts[0].split("\n") if line.startswith("leaf_value="))
    return first.split("=", 1)[1].split(" ")[0]


@pytest.mark.parametrize("field", ["+0.5", "\t-2\v", "3\f", "1e-400", "-1e400", "5e-324", "-2.5e-310",
                                   "1.7976931348623159e308", "INFINITY", "-NAN", "123456789012345678901234567890"])
def test_edge_spellings_read_as_float_reads_them(field, monkeypatch):
    assert fold_first_leaf(field, monkeypatch) == "%.17g" % (float(field) + 0.0)


@pytest.mark.parametrize("field", ["++1", "+-1", "-+1", "--1", "+", "1e", "infinit", "0x10", "1_000", "1.5x"])
def test_edge_spellings_that_are_no_numbers_are_refused(field, monkeypatch):
    with pytest.raises(ValueError, match=re.escape(f"could not convert string to float: {field!r}")):
        fold_first_leaf(field, monkeypatch)
