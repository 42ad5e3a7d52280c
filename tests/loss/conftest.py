import lightgbm as lgb
import numpy as np
import pytest


def dataset(label, weight=None):
    """A LightGBM Dataset without feature data: it only carries label and weight."""
    return lgb.Dataset(None, label=np.asarray(label, dtype=float),
                       weight=None if weight is None else np.asarray(weight, dtype=float))


@pytest.fixture
def rows():
    rng = np.random.default_rng(5)
    n = 2000
    y = rng.standard_normal(n) * 0.8 + 0.1
    w = rng.uniform(0.2, 3.0, n)
    pred2 = np.asfortranarray(np.column_stack([rng.standard_normal(n) * 0.5, rng.standard_normal(n) * 0.7]))
    pred1 = rng.standard_normal(n) * 0.6
    pred1[:20] = 0.0  # the fee term drops out at a zero score
    return y, w, pred1, pred2
