"""Feature plans: the expressions of a run with the settings the simulation needs."""

from __future__ import annotations

import json


class FeatureFactory:
    @staticmethod
    def exprs(exprs_map):
        """The plan's features: (feature key, expression) pairs in the map's order."""
        return [(str(key), value) for key, value in exprs_map.items()]


class FeaturePlan:
    def __init__(self, features, base_interval_secs, symbols, merge_steps, lookback_days):
        self.features = list(features)
        self.base_interval_secs = base_interval_secs
        self.symbols = list(symbols)
        self.merge_steps = list(merge_steps)
        self.lookback_days = lookback_days

    def save_to_file(self, path):
        content = {
            "base_interval_secs": self.base_interval_secs,
            "symbols": self.symbols,
            "merge_steps": self.merge_steps,
            "lookback_days": self.lookback_days,
            "features": {key: repr(value) for key, value in self.features},
        }
        with open(path, "w") as fh:
            json.dump(content, fh, indent=2)


def make_feature_plan(*, features, base_interval_secs, symbols, merge_steps, lookback_days):
    return FeaturePlan(features, base_interval_secs, symbols, merge_steps, lookback_days)
