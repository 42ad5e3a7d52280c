"""Plain pandas transcription of the label stage.

It is the oracle the native label code is compared with on random tables, and
the baseline of the label benchmark. It is written the way an analyst would
write it with pandas (merge_asof, groupby, quantile, interpolate, ...), not by
following the native loops, and includes the same fault repairs as the native
code:

* the inner-move horizon is carried forward (0 before its first value), so the
  as-of match never sees a missing key;
* the "nearest" horizon-limit move only ever lands on a row stamp (a lone
  distinct row, or a target that is no distinct row, keeps its target and the
  validity step rejects it);
* with horizon adjustment, a cell whose realised horizon is 0 or not finite
  gets no label;
* a "time" target must lie where the symbol's price was recorded: a target
  after its last price, or in a gap of prices that holds a whole day without
  any, gives no label, and its row is an issue as when the loaded rows ended at
  the price before that gap.

``hitting_time`` may be replaced: the default is a direct quadratic search that
is only meant for small tables; ``hitting_time_doubling`` is the same search
vectorised for large ones (the benchmark uses it). Neither calls parvane.
"""

from collections import deque

import numpy as np
import pandas as pd

INDEX_NAME = "ts"


def hitting_time_direct(tvalues, log_pvalues, threshold, sign):
    """First row j >= p with sign * (v[j] - v[p]) >= threshold, else the last time.

    A column holding any NaN before a hit is treated like the kernel does for
    the columns the label stage produces: a column without prices is all NaN and
    is never hit.
    """
    tvalues = np.asarray(tvalues)
    vals = np.asarray(log_pvalues, dtype=np.float64)
    n, k = vals.shape
    out = np.full((n, k), tvalues[-1] if len(tvalues) else 0, dtype=np.int64)
    later = np.triu(np.ones((n, n), dtype=bool))  # row p may be hit at rows j >= p
    for c in range(k):
        col = vals[:, c]
        if np.isnan(col).any():
            continue
        hit = ((col[None, :] - col[:, None]) * sign >= threshold) & later
        first = hit.argmax(axis=1)
        found = hit[np.arange(n), first]
        out[found, c] = tvalues[first[found]]
    return out


def hitting_time_doubling(tvalues, log_pvalues, threshold, sign):
    """The same first hits, vectorised over all rows and columns at once.

    Moves only grow with the later value, so "no row of [p, p + 2**l) has moved
    by threshold from row p" is a test of that window's extreme against the
    row's own value. Window extremes of every power-of-two length are built
    once (a doubling table), and each row then advances past the longest run of
    windows without a hit, halving the length at each step: the row where it
    stops is its first hit. Columns holding any NaN are never hit, as in
    ``hitting_time_direct``.
    """
    tvalues = np.asarray(tvalues)
    vals = np.asarray(log_pvalues, dtype=np.float64)
    n, k = vals.shape
    out = np.full((n, k), tvalues[-1] if len(tvalues) else 0, dtype=np.int64)
    if n == 0 or k == 0:
        return out
    keyed = vals * sign  # a move in the sign's direction is an increase of the key
    # extremes[l][i] = max(keyed[i:i + 2**l]) for the windows inside the table
    extremes = [keyed]
    while 2 ** len(extremes) <= n:
        prev, half = extremes[-1], 2 ** (len(extremes) - 1)
        extremes.append(np.maximum(prev[:-half], prev[half:]))
    pos = np.repeat(np.arange(n)[:, None], k, axis=1)
    cols = np.arange(k)[None, :]
    for level in range(len(extremes) - 1, -1, -1):
        table = extremes[level]
        fits = pos < len(table)
        window_max = table[np.minimum(pos, len(table) - 1), cols]
        no_hit = fits & ~((window_max - keyed) >= threshold)
        pos = np.where(no_hit, pos + 2 ** level, pos)
    hit = pos < n
    hit[:, np.isnan(vals).any(axis=0)] = False
    out[hit] = tvalues[pos[hit]]
    return out


def find_extreme_time(current_tvalues, target_tvalues, log_pvalues, sign, interval=10):
    n = len(log_pvalues)
    result = np.array(current_tvalues, dtype=np.int64, copy=True)
    target_idx = ((np.asarray(target_tvalues) - current_tvalues[0]) / 1e9 / interval).astype(int)
    q = deque()
    j = 0
    for i in range(n):
        j = max(j, i)
        k = target_idx[i]
        while q and q[0] < i:
            q.popleft()
        while j <= k:
            while q and sign * log_pvalues[q[-1]] < sign * log_pvalues[j]:
                q.pop()
            q.append(j)
            j += 1
        if q:
            result[i] = current_tvalues[q[0]]
    return result


DAY_NS = 86_400 * 10**9


def unrecorded_targets(is_valid):
    """For each row of a "time" table: where the symbol's price was not recorded (True where a target there
    gives no label), and the stamp of the last price at or before the row (NaN: none)."""
    idx = is_valid.index
    day = pd.Series((idx.values - 1) // DAY_NS, index=idx)  # the row stamped at midnight closes the day before
    unrecorded, last_price = {}, {}
    for sym in is_valid.columns:
        priced = is_valid[sym]
        no_price_day = ~priced.groupby(day).transform("any")
        gap = priced.cumsum()  # a gap's rows share the count of the prices before them
        holds_empty_day = no_price_day.groupby(gap).transform("any")
        price_later = priced[::-1].cummax()[::-1]
        unrecorded[sym] = ~priced & (holds_empty_day | ~price_later)
        last_price[sym] = pd.Series(np.where(priced, idx.values, np.nan), index=idx).ffill()
    return pd.DataFrame(unrecorded, index=idx), pd.DataFrame(last_price, index=idx)


def _lookup(table, target_time):
    """Values of ``table`` at each cell's target row, as a table on the target index."""
    return pd.DataFrame(
        {s: table[s].loc[target_time[s].values].values for s in target_time.columns},
        index=target_time.index,
        columns=target_time.columns,
    )


class PreparedData:
    def __init__(self, return_type, is_inner_move, merge_step, is_internal_weighted, start_time, end_time,
                 price, move, funding_rate, funding_time, interval=10):
        self.return_type = return_type
        self.is_inner_move = is_inner_move
        self.merge_step = merge_step
        self.is_internal_weighted = is_internal_weighted
        self.start_time = start_time
        self.end_time = end_time
        self.price = price
        self.move = move
        self.funding_rate = funding_rate
        self.funding_time = funding_time
        self.interval = interval

    def prepare_all(self):
        rt = self.return_type
        if rt in ("time", "barrier"):
            self.merge_step = 1
        elif rt in ("range", "duration"):
            if self.is_inner_move:
                self.merge_step = 1
        else:
            raise ValueError("only support time, barrier, range and duration")

        t = self.price.index.values / 1e9 / self.interval
        m = self.merge_step
        self.boundary_idx = (t % m).astype(int) == 0
        self.interval_num = ((t - 1) / m).astype(np.int64)
        filled = self.price.groupby(self.interval_num).ffill()
        self.is_valid = filled.notna()
        self.log_price = np.log(filled).ffill().bfill()

        lp = self.log_price
        index = lp.index
        if rt == "time":
            sec = (index.values - index.values[0]) / 1e9
            hc = pd.DataFrame(np.repeat(sec[:, None], lp.shape[1], axis=1), index=index, columns=lp.columns)
        elif rt == "barrier":
            hc = 10000 * lp
        elif self.is_inner_move:
            hc = (10000 * self.move).ffill().fillna(0.0)
        else:
            raw_move = lp[self.boundary_idx].diff().abs().fillna(0) * 10000
            if self.is_internal_weighted:
                ih = (lp.diff().abs() * 10000).fillna(0)
                weights = (ih / ih.groupby(self.interval_num).transform("sum")).fillna(0)
                spread = raw_move.reindex(index).bfill().fillna(0)
                hc = (weights * spread).cumsum()
            else:
                hc = (raw_move.cumsum().reindex(index).interpolate(method="linear")
                      .mask(~self.is_valid).ffill().fillna(0))
        self.horizon_cs = hc

        segments = {}
        bpos = np.flatnonzero(self.boundary_idx)
        bts = self.is_valid.index.values[bpos]
        for sym in self.is_valid.columns:
            if rt == "time":
                segments[sym] = []
                continue
            missing = (~self.is_valid[sym].values[bpos]).astype(int)
            d = np.diff(np.concatenate([[0], missing, [0]]))
            starts = np.flatnonzero(d == 1)
            ends = np.flatnonzero(d == -1) - 1
            segments[sym] = [(bts[a], bts[b]) for a, b in zip(starts, ends)]
        self.missing_value_segments = segments

        rate = self.funding_rate.where(self.funding_time == 0)
        self.funding = np.log(rate + 1).cumsum().ffill().fillna(0)

        s = self.start_time
        self.is_valid = self.is_valid.loc[s:]
        self.log_price = self.log_price.loc[s:]
        self.horizon_cs = self.horizon_cs.loc[s:]
        self.missing_value_segments = {k: [g for g in v if g[0] >= s] for k, v in segments.items()}
        self.funding = self.funding.loc[s:]


class Calculator:
    def __init__(self, direction, horizon_limits, n_multi, multi_limits, half_life, duration_handling_method,
                 duration_vlimits, duration_qlimits, is_duration_qlimits_shared, target_time_selection_method,
                 candidate_significance, candidate_compression_side, deduplication_method,
                 is_funding_adjusting, is_horizon_adjusting, is_neutral, is_discrete,
                 interval=10, hitting_time=hitting_time_direct):
        self.direction = direction
        self.horizon_limits = horizon_limits
        self.n_multi = n_multi
        self.multi_limits = multi_limits
        self.half_life = half_life
        self.duration_handling_method = duration_handling_method
        self.duration_vlimits = duration_vlimits
        self.duration_qlimits = duration_qlimits
        self.is_duration_qlimits_shared = is_duration_qlimits_shared
        self.target_time_selection_method = target_time_selection_method
        self.candidate_significance = candidate_significance
        self.candidate_compression_side = candidate_compression_side
        self.deduplication_method = deduplication_method
        self.is_funding_adjusting = is_funding_adjusting
        self.is_horizon_adjusting = is_horizon_adjusting
        self.is_neutral = is_neutral
        self.is_discrete = is_discrete
        self.interval = interval
        self.hitting_time = hitting_time

    def update_horizon_limits(self, p):
        lo, hi = self.horizon_limits[0], self.horizon_limits[1]
        if p.return_type == "time":
            self.horizon_limits = [1, 1]
        elif p.return_type == "barrier":
            self.horizon_limits = [1, float("inf")]
        elif self.direction == "forward":
            self.horizon_limits = [1, hi]
        elif self.direction == "backward":
            self.horizon_limits = [lo, 1]
        elif self.direction == "nearest":
            self.horizon_limits = [min(lo, 1), max(hi, 1)]
        else:
            raise ValueError("only support forward, backward and nearest")

    def initialize_target_time(self, p, h):
        hc = p.horizon_cs
        idx = hc.index
        if p.return_type == "barrier":
            up = self.hitting_time(idx.values, p.log_price.values, h / 10000, 1)
            down = self.hitting_time(idx.values, p.log_price.values, h / 10000, -1)
            return pd.DataFrame(np.minimum(up, down), index=idx, columns=hc.columns)
        cols = {}
        for sym in hc.columns:
            left = pd.DataFrame({INDEX_NAME: idx.values, sym: hc[sym].values + h})
            first = hc[sym].drop_duplicates(keep="first")
            right = pd.DataFrame({INDEX_NAME: first.index.values, sym: first.values})
            merged = pd.merge_asof(left, right, on=sym, allow_exact_matches=True, direction=self.direction,
                                   suffixes=("", "_target")).ffill()
            cols[sym] = merged.set_index(INDEX_NAME)[INDEX_NAME + "_target"]
        tt = pd.DataFrame(cols, index=idx, columns=hc.columns)
        return tt.fillna(idx.values[-1]).astype(np.int64)

    def adjust_target_time_by_limit_horizon(self, p, h, tt):
        if self.direction != "nearest":
            return tt
        lo, hi = self.horizon_limits[0], self.horizon_limits[1]
        lean = np.sign((lo + hi) / 2 - 1)
        hc = p.horizon_cs
        idx = hc.index
        horizon = (_lookup(hc, tt) - hc).abs()
        new = tt.copy()
        for sym in hc.columns:
            stamps = idx.values[~hc[sym].duplicated(keep="first").values]
            if lean >= 0:
                mapping = pd.Series(np.append(stamps[1:], stamps[-1:]), index=stamps)
                cond = (horizon[sym] == 0) | (horizon[sym] < lo * h)
            else:
                mapping = pd.Series(np.append(stamps[:1], stamps[:-1]), index=stamps)
                cond = horizon[sym] > hi * h
            cur = pd.Series(tt[sym].values, index=idx)
            moved = cur.map(mapping).fillna(cur).astype(np.int64)
            new[sym] = np.where(cond.values, moved.values, cur.values)
        return new

    def adjust_target_time_by_missing_value(self, p, tt):
        hc = p.horizon_cs
        idx = hc.index
        for sym in hc.columns:
            stamps = pd.Series(idx.values, index=idx)
            cvt = stamps.mask(hc[sym].duplicated(keep="first")).ffill().astype(np.int64)
            for i1, i2 in p.missing_value_segments[sym]:
                i0 = cvt.loc[i1]
                sel = (idx.values < i1) & (tt[sym].values > i2)
                tt.loc[sel, sym] = i0
        return tt

    def calculate_is_valid(self, p, h, tt):
        lo, hi = self.horizon_limits[0], self.horizon_limits[1]
        idx = tt.index
        horizon = (_lookup(p.horizon_cs, tt) - p.horizon_cs).abs()
        in_day = pd.Series(idx.values <= p.end_time, index=idx)
        valid = (p.is_valid & (horizon > 0) & (horizon >= lo * h) & (horizon <= hi * h)).mul(in_day, axis=0)
        valid = valid.astype(bool)
        is_issue = ((tt == tt.iloc[-1]) & (horizon < h)).mul(in_day, axis=0).astype(bool)
        if p.return_type == "time":
            unrecorded, last_price = unrecorded_targets(p.is_valid)
            at_target = _lookup(unrecorded, tt).astype(bool)
            # as when the rows ended at the last price before the target
            before_end = _lookup(last_price, tt).ge(pd.Series(idx.values, index=idx), axis=0)
            valid = valid & ~at_target
            is_issue = is_issue.mask(at_target, before_end.mul(in_day, axis=0).astype(bool))
        if self.deduplication_method:
            for sym in tt.columns:
                dup = tt[sym].where(valid[sym]).duplicated(keep=self.deduplication_method)
                valid[sym] = valid[sym] & ~dup
        return valid, is_issue

    def adjust_target_time_by_limit_duration(self, p, h, tt, valid):
        idx = tt.index
        duration = tt.sub(idx.values, axis=0) / 1e9
        if not self.duration_handling_method:
            return tt, valid
        if self.duration_vlimits:
            e = 2 if p.return_type == "barrier" else 1
            lo = np.ceil(self.duration_vlimits[0] * p.merge_step ** 0.5 * h ** e / self.interval) * self.interval
            hi = np.floor(self.duration_vlimits[1] * p.merge_step ** 0.5 * h ** e / self.interval) * self.interval
            lower = pd.Series(lo, index=tt.columns, dtype=float)
            upper = pd.Series(hi, index=tt.columns, dtype=float)
        else:
            vd = duration.where(valid)
            q0, q1 = self.duration_qlimits[0], self.duration_qlimits[1]
            if self.is_duration_qlimits_shared:
                pooled = pd.Series(vd.values.ravel()).dropna()
                lower = pd.Series(pooled.quantile(q0, interpolation="lower"), index=tt.columns, dtype=float)
                upper = pd.Series(pooled.quantile(q1, interpolation="higher"), index=tt.columns, dtype=float)
            else:
                lower = vd.quantile(q0, interpolation="lower")
                upper = vd.quantile(q1, interpolation="higher")
        if self.duration_handling_method == "clip":
            clipped = duration.clip(lower, upper, axis=1)
            new = (clipped * 1e9).add(idx.values, axis=0).astype(np.int64)
            new = new.mask(new > idx.values[-1], idx.values[-1])
            return new, valid
        if self.duration_handling_method == "drop":
            return tt, valid & duration.ge(lower, axis=1) & duration.le(upper, axis=1)
        raise ValueError("only support clip and drop")

    def select_target_time_on_path(self, p, h, tt):
        method = self.target_time_selection_method
        if not method:
            return tt, (lambda r: r)
        min_ret = self.candidate_significance * p.merge_step ** 0.25 * h ** 0.5 / 10000
        endpoint = tt.copy()
        side = self.candidate_compression_side
        compressor = lambda r: r  # noqa: E731
        if side:
            if side == "valid":
                compressor = lambda r: r.clip(-min_ret, min_ret)  # noqa: E731
            elif side == "invalid":
                compressor = lambda r: r.mask(r.abs() < min_ret, 0)  # noqa: E731
            elif side == "both":
                compressor = lambda r: r.clip(-min_ret, min_ret).mask(r.abs() < min_ret, 0)  # noqa: E731
            else:
                raise ValueError("only support valid, invalid and both")
        idx, cols, lp = tt.index, tt.columns, p.log_price
        if method == "hitting":
            up = self.hitting_time(idx.values, lp.values, min_ret, 1)
            down = self.hitting_time(idx.values, lp.values, min_ret, -1)
            hit = np.minimum(up, down)
            return pd.DataFrame(np.where(hit <= tt.values, hit, endpoint.values), index=idx, columns=cols), compressor
        if method not in ("first", "last", "dominant", "endpoint"):
            raise ValueError("only support hitting, first, last, dominant and endpoint")
        high = pd.DataFrame({s: find_extreme_time(idx.values, endpoint[s].values, lp[s].values, 1, self.interval)
                             for s in cols}, index=idx, columns=cols)
        low = pd.DataFrame({s: find_extreme_time(idx.values, endpoint[s].values, lp[s].values, -1, self.interval)
                            for s in cols}, index=idx, columns=cols)
        high_ret = _lookup(lp, high) - lp
        low_ret = _lookup(lp, low) - lp
        hv = (high_ret > 0) & (high_ret >= min_ret)
        lv = (low_ret < 0) & (low_ret <= -min_ret)
        if method == "first":
            choice = high.where(high < low, low)
        elif method == "last":
            choice = high.where(high > low, low)
        elif method == "dominant":
            choice = endpoint.mask(high_ret.abs() > low_ret.abs(), high).mask(high_ret.abs() < low_ret.abs(), low)
        else:
            direction = np.sign(_lookup(lp, endpoint) - lp)
            choice = endpoint.mask(direction == 1, high).mask(direction == -1, low)
        final = endpoint.mask(hv & lv, choice).mask(hv & ~lv, high).mask(~hv & lv, low)
        return final.astype(np.int64), compressor

    def calculate_target_time(self, p, h):
        tt = self.initialize_target_time(p, h)
        tt = self.adjust_target_time_by_limit_horizon(p, h, tt)
        tt = self.adjust_target_time_by_missing_value(p, tt)
        valid, is_issue = self.calculate_is_valid(p, h, tt)
        tt, valid = self.adjust_target_time_by_limit_duration(p, h, tt, valid)
        tt, compressor = self.select_target_time_on_path(p, h, tt)
        return tt, valid, is_issue, compressor

    def calculate_raw_return(self, p, h):
        tt, valid, is_issue, compressor = self.calculate_target_time(p, h)
        raw_ret = compressor(_lookup(p.log_price, tt) - p.log_price).where(valid)
        funding_ret = (_lookup(p.funding, tt) - p.funding).where(valid)
        horizon = (_lookup(p.horizon_cs, tt) - p.horizon_cs).abs().where(valid)
        duration = (tt.sub(tt.index.values, axis=0) / 1e9).where(valid)
        return raw_ret, funding_ret, horizon, duration, is_issue

    def adjust_raw_return(self, p, s, raw_ret, funding_ret, horizon, duration):
        if p.return_type == "duration":
            return duration / s
        r = raw_ret
        if self.is_horizon_adjusting:
            r = (r / horizon * s).mask((horizon == 0) | ~np.isfinite(horizon))
        if self.is_funding_adjusting:
            r = r - funding_ret
        if self.is_neutral:
            r = r.sub(r.mean(axis=1, skipna=False), axis=0)
        return np.sign(r) if self.is_discrete else r * 10000

    def calculate_weight(self, duration):
        if self.half_life:
            return 2 ** (-duration / self.half_life)
        return pd.DataFrame(1, index=duration.index, columns=duration.columns)

    @staticmethod
    def record_data_issues(data_issues, pred_horizon, sub_horizon, is_issue):
        for sym in is_issue.columns:
            if is_issue[sym].any():
                data_issues.setdefault(sym, []).append(
                    [(2, pred_horizon, sub_horizon),
                     "DataInsufficientWarning: Target time exceeds current samples for "
                     f"(pred_horizon={pred_horizon}, sub_horizon={sub_horizon})"])
        return data_issues

    def calculate_return(self, features_map, data_issues, p, H):
        self.update_horizon_limits(p)
        subs = np.round(np.linspace(self.multi_limits[0], self.multi_limits[1], self.n_multi) * H).astype(np.int64)
        rets, weights = [], []
        for s in subs:
            raw_ret, funding_ret, horizon, duration, is_issue = self.calculate_raw_return(p, s)
            data_issues = self.record_data_issues(data_issues, H, s, is_issue)
            raw_ret, funding_ret, horizon, duration = (x.loc[:p.end_time] for x in
                                                       (raw_ret, funding_ret, horizon, duration))
            rets.append(self.adjust_raw_return(p, s, raw_ret, funding_ret, horizon, duration))
            weights.append(self.calculate_weight(duration))
        features_map["ret-" + str(H)] = sum(r * w for r, w in zip(rets, weights)) / sum(weights)
        return features_map, data_issues


PARAM_KEYS = [
    "direction", "horizon_limits", "n_multi", "multi_limits", "half_life", "duration_handling_method",
    "duration_vlimits", "duration_qlimits", "is_duration_qlimits_shared", "target_time_selection_method",
    "candidate_significance", "candidate_compression_side", "deduplication_method", "is_funding_adjusting",
    "is_horizon_adjusting", "is_neutral", "is_discrete",
]


def calculate_return(features_map, data_issues, params, interval=10, hitting_time=hitting_time_direct):
    """The whole label stage for one date: labels, decay labels and data issues."""
    pred_horizons = params["pred_horizons"]
    multipliers = sorted(set([1] + params["decay_multipliers"]))
    horizons = sorted({int(p * m) for p in pred_horizons for m in multipliers})
    day = pd.to_datetime(params["date"], format="%Y%m%d")
    start_time = (day + pd.Timedelta(interval, unit="s")).value
    end_time = (day + pd.Timedelta(1, unit="D")).value
    prepared = PreparedData(params["return_type"], params["is_inner_move"], params["merge_step"],
                            params["is_internal_weighted"], start_time, end_time, features_map["price"],
                            features_map["move"], features_map["funding_rate"], features_map["funding_time"],
                            interval=interval)
    prepared.prepare_all()
    calc = Calculator(*[params[k] for k in PARAM_KEYS], interval=interval, hitting_time=hitting_time)
    for h in horizons:
        features_map, data_issues = calc.calculate_return(features_map, data_issues, prepared, h)
    for p in pred_horizons:
        for m in multipliers:
            features_map[f"ret_decay-{p},{m}"] = features_map[f"ret-{int(p * m)}"].copy()
    for h in horizons:
        if h not in pred_horizons:
            del features_map[f"ret-{h}"]
    return features_map, data_issues
