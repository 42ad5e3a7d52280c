"""pandas transcription of the time family: the UTC weekday (Sunday 0) and the
time of day as a point on the unit circle, the same in every column."""

from __future__ import annotations

import numpy as np

from .feature import timestamp_table

KEYS = ["time|day_of_week", "time|time_of_day0", "time|time_of_day1"]


def features(fmap, interval=10, limit=0.1):
    d = timestamp_table(fmap["price"]) / 1e9 / 86400
    return {KEYS[0]: (d.astype(np.int64) + 4) % 7, KEYS[1]: np.cos(d * 2 * np.pi), KEYS[2]: np.sin(d * 2 * np.pi)}


def look_back(start, interval=10):
    return dict.fromkeys(KEYS, 0)
