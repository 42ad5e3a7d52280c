"""Helpers for tests on features maps ({key: time x symbol table})."""

import numpy as np


class RecordingMap(dict):
    """A features map that records the keys read from it."""

    def __init__(self, *args):
        super().__init__(*args)
        self.reads = []

    def __getitem__(self, key):
        self.reads.append(key)
        return super().__getitem__(key)


def assert_maps_equal(expected, got):
    """Same keys in the same order, same axes, values equal to rounding (transcendentals may differ in the last bit)."""
    assert list(got) == list(expected)
    for key in expected:
        e, g = expected[key], got[key]
        assert g.index.equals(e.index) and g.columns.equals(e.columns), key
        np.testing.assert_allclose(g.to_numpy(dtype=float), e.to_numpy(dtype=float), rtol=1e-12, atol=0,
                                   err_msg=key)
