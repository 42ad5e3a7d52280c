"""Initial scores folded into LightGBM model texts: the rewritten text byte for
byte against a line-by-line transcription, and the reloaded boosters
predicting the raw model's outputs plus the initial scores."""

import lightgbm as lgb
import numpy as np
import pytest

from parvane._ext import model
from support.reference.model import fold_model_text

RNG = np.random.default_rng(7)
X = RNG.standard_normal((300, 3))
Y = 2 * X[:, 0] - X[:, 1] + 0.1 * RNG.standard_normal(300)


def two_output_objective(preds, data):
    y = data.get_label()
    preds = preds.reshape(len(y), 2, order="F") if preds.ndim == 1 else preds
    grad = np.column_stack([preds[:, 0] - y, preds[:, 1] - 0.5 * y])
    return grad, np.ones_like(grad)


def one_output_objective(preds, data):
    return preds - data.get_label(), np.ones_like(preds)


def train(params, rounds):
    params = {"num_leaves": 4, "min_data_in_leaf": 10, "verbose": -1, "num_threads": 1, **params}
    return lgb.train(params, lgb.Dataset(X, Y), num_boost_round=rounds)


MODELS = {
    "regression": lambda: train({"objective": "regression"}, 4),
    "huber": lambda: train({"objective": "huber"}, 3),
    "custom": lambda: train({"objective": one_output_objective}, 3),
    "custom, two outputs": lambda: train({"objective": two_output_objective, "num_class": 2}, 3),
    "one tree": lambda: train({"objective": "regression"}, 1),
    "one round, two outputs": lambda: train({"objective": two_output_objective, "num_class": 2}, 1),
}


@pytest.fixture
def recorded_texts(monkeypatch):
    """The texts handed to lightgbm.Booster(model_str=...), in call order."""
    texts = []
    real = lgb.Booster

    def booster(*args, **kwargs):
        texts.append(kwargs["model_str"])
        return real(*args, **kwargs)

    monkeypatch.setattr(lgb, "Booster", booster)
    return texts


@pytest.mark.parametrize("name", list(MODELS))
def test_rewrite_matches_transcription_and_predictions_include_scores(name, recorded_texts):
    raw = MODELS[name]()
    outputs = raw.num_model_per_iteration()
    text_before = raw.model_to_string()
    init = {"AAA": [0.25, -1.5][:outputs], "BBB": [-3.0, 0.125][:outputs]}

    folded = model.integrate_init_score_into_raw_model(raw, init)

    assert list(folded) == ["AAA", "BBB"]
    assert raw.model_to_string() == text_before
    for text, scores in zip(recorded_texts, init.values()):
        assert text == fold_model_text(text_before, scores)
    base = raw.predict(X)
    for key, booster in folded.items():
        np.testing.assert_allclose(booster.predict(X), base + np.asarray(init[key]), rtol=1e-12, atol=1e-12)


def test_objective_lines():
    raw = MODELS["custom"]()
    text = raw.model_to_string()
    assert "objective=regression" not in text.split("\n") and "[objective: custom]" in text
    out = fold_model_text(text, [0.0])
    lines = out.split("\n")
    k = lines.index("objective=regression")
    assert lines[k + 1].startswith("max_feature_idx=")
    assert "[objective: custom]" not in lines and "[objective: regression]" in lines


class TextModel:
    """A stand-in raw model: only its text is read."""

    def __init__(self, text):
        self.text = text

    def model_to_string(self):
        return self.text


def with_first_leaves(leaves):
    text = MODELS["regression"]().model_to_string()
    lines = text.split("\n")
    k = next(i for i, line in enumerate(lines) if line.startswith("leaf_value="))
    lines[k] = "leaf_value=" + leaves
    return "\n".join(lines)


@pytest.mark.parametrize(
    "leaves, score, written",
    [
        ("0.5 -1.5 0.1 2.0", 0.5, "1 -1 0.59999999999999998 2.5"),
        ("0.1 0.5 -1.5 2.0", 0.2, "0.30000000000000004 0.69999999999999996 -1.3 2.2000000000000002"),
        ("1e-05 2.0 -0.25 0", 0, "1.0000000000000001e-05 2 -0.25 0"),
    ],
)
def test_leaf_values_written_with_17_significant_digits(leaves, score, written, recorded_texts):
    folded = model.integrate_init_score_into_raw_model(TextModel(with_first_leaves(leaves)), {"overall": [score]})
    lines = recorded_texts[0].split("\n")
    first = next(line for line in lines if line.startswith("leaf_value="))
    assert first == "leaf_value=" + written
    assert next(line for line in lines if line.startswith("shrinkage=")) == "shrinkage=1"
    assert list(folded) == ["overall"]


@pytest.mark.parametrize(
    "text_edit, scores, error, match",
    [
        (lambda t: t.replace("leaf_value=", "leaf_value=abc ", 1), [0.0], ValueError, "could not convert string to float: 'abc'"),
        (lambda t: t, [0.0, 0.0, 0.0, 0.0, 0.0, 0.0], IndexError, "list index out of range"),
        (lambda t: t.replace("tree_sizes=", "tree_sizes_gone=", 1), [0.0], ValueError, "tree_sizes="),
    ],
)
def test_unusable_texts_fail(text_edit, scores, error, match):
    text = text_edit(MODELS["regression"]().model_to_string())
    with pytest.raises(error, match=match):
        model.integrate_init_score_into_raw_model(TextModel(text), {"overall": scores})


@pytest.mark.parametrize("init", [True, 3, 0.5, "abc", [1, 2], None])
def test_initial_scores_that_are_no_dictionary_are_a_type_error_naming_the_argument(init):
    raw = MODELS[list(MODELS)[0]]()
    with pytest.raises(TypeError) as err:
        model.integrate_init_score_into_raw_model(raw, init)
    assert str(err.value).startswith("integrate_init_score_into_raw_model: init_score_dict must be a dictionary "
                                     "of initial scores")
    assert str(err.value).endswith(f", got {init!r}")
