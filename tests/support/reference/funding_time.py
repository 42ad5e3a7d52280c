"""pandas transcription of the funding_time family: the hours to the next
funding, and that over the length of the current funding period in whole
hours (the value at the last rise, rounded half to even). A period that rounds
to 0 hours has no length: the fraction is missing there."""

from __future__ import annotations

from .feature import short_name


def period(funding_time):
    rise = funding_time.diff() > 0
    p = funding_time.mask(~rise).round(0).ffill()
    return p.mask(p == 0)


def features(fmap, em, interval=10, limit=0.1):
    t = short_name(em)
    funding_time = fmap[f"{em}.funding_time"]
    return {f"funding_time|time0|{t}": funding_time, f"funding_time|time1|{t}": funding_time / period(funding_time)}


def look_back(start, em, interval=10):
    t = short_name(em)
    return {f"funding_time|time0|{t}": 0, f"funding_time|time1|{t}": 0}
