"""pandas transcription of the ob_center family's table form: per book level,
the log ratio of the rolling mean book centre (notional over quantity of both
sides) to the price."""

from __future__ import annotations

import numpy as np

from .feature import calculate, short_name


def level_inputs(fmap, em, level, n):
    """(bid_q, ask_q, bid_pq, ask_pq) of the merged and of the current bar."""
    g = lambda p: fmap[f"{em}.{p}_{n}s"]  # noqa: E731
    if level == 1:
        bid_q, ask_q = g("bid_q"), g("ask_q")
        bid_pq, ask_pq = g("bid_p") * g("bid_q"), g("ask_p") * g("ask_q")
        cbid_q, cask_q = g("cbid_q"), g("cask_q")
        cbid_pq, cask_pq = g("cbid_p") * g("cbid_q"), g("cask_p") * g("cask_q")
    else:
        bid_q, ask_q, cbid_q, cask_q = (g(f"{side}_l{level}_q") for side in ("bid", "ask", "cbid", "cask"))
        bid_pq, ask_pq, cbid_pq, cask_pq = (g(f"{side}_l{level}_pq") for side in ("bid", "ask", "cbid", "cask"))
    return (bid_q, ask_q, bid_pq, ask_pq), (cbid_q, cask_q, cbid_pq, cask_pq)


def ob_center(fmap, m, signal_time, levels, em, interval=10, limit=0.1):
    """The family's keys and tables, in the order the table form stores them."""
    out = {}
    n = interval * m
    e = short_name(em)
    price = fmap[f"{em}.price"]
    s = signal_time // (interval * m)
    for level in levels:
        (bq, aq, bpq, apq), (cbq, caq, cbpq, capq) = level_inputs(fmap, em, level, n)
        r_center = calculate("mean", (bpq + apq) / (bq + aq), (cbpq + capq) / (cbq + caq), m=m, r=s,
                             interpolate=True, interval=interval, limit=limit)
        out[f"ob_center|center_l{level}|{m}-{signal_time}-{e}"] = np.log(r_center / price)
    return out


features = ob_center  # the family's transcription under the name the benchmarks look up
