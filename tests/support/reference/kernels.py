"""Independent oracles for the engine kernels: direct, unoptimised transcriptions
of the kernels' behaviour, written for clarity, not speed.

They use plain Python loops on NumPy arrays so that every comparison and every
floating-point operation happens in the kernels' own order.
"""

from __future__ import annotations

import math

import numpy as np


def weighted_quantile(values, weights, n_total, q):
    """Weighted quantile of the first ``n_total`` entries, NaN values dropped."""
    kept = [(float(values[i]), float(weights[i])) for i in range(n_total) if not math.isnan(values[i])]
    # Stable insertion sort by value (strict comparison): equal values keep input order.
    ordered = []
    for entry in kept:
        j = len(ordered)
        while j > 0 and ordered[j - 1][0] > entry[0]:
            j -= 1
        ordered.insert(j, entry)
    if not ordered:
        return math.nan
    v = [e[0] for e in ordered]
    w = [e[1] for e in ordered]
    n = len(v)
    if q == 0:
        return v[0]
    if q == 1:
        return v[n - 1]
    total = 0.0
    for x in w:
        total += x
    target = (1 - q) * w[0] + q * total
    current = 0.0
    for i in range(n):
        last = current
        current += w[i]
        if current > target:
            if i == 0:
                return v[0]
            return v[i - 1] + (v[i] - v[i - 1]) * (target - last) / (current - last)
    return v[n - 1]


def rolling_weighted_quantile(df_values, cdf_values, merge_step, rolling_step, q, min_periods, start_idx):
    """Quantile of the last completed bars plus the running value, at the rows inside each bar."""
    df_values = np.asarray(df_values, dtype=np.float64)
    cdf_values = np.asarray(cdf_values, dtype=np.float64)
    rows, columns = df_values.shape
    m, r = merge_step, rolling_step
    n_b = (rows - start_idx + m - 1) // m
    result = np.full((rows, columns), np.nan)
    values = np.full(r + 1, np.nan)
    weights = np.full(r + 1, np.nan)
    for i in range(columns):
        for j in range(min_periods - 1, n_b):
            first = max(j - r + 1, 0)
            n_old = j - first + 1
            n_valid = 0
            for pos, k in enumerate(range(first, j + 1)):
                values[pos] = df_values[start_idx + k * m, i]
                n_valid += not math.isnan(values[pos])
            if n_valid < min_periods or m == 1:
                continue
            for s in range(1, m):
                row = start_idx + j * m + s
                if row >= rows or math.isnan(cdf_values[row, i]):
                    continue
                values[n_old] = cdf_values[row, i]
                p = s / m
                weights[0] = 1 - p
                weights[1:n_old] = 1.0
                weights[n_old] = p
                result[row, i] = weighted_quantile(values, weights, n_old + 1, q)
    return result


def first_hitting_time(tvalues, log_pvalues, threshold, sign):
    """Binary-heap search of the first row at or after each row that moves by threshold."""
    log_pvalues = np.asarray(log_pvalues, dtype=np.float64)
    rows, columns = log_pvalues.shape
    result = np.full((rows, columns), tvalues[-1], dtype=np.int64)
    sgn = float(sign)
    for i in range(columns):
        vheap, pheap = [], []

        def key(k):
            return vheap[k] * sgn

        def swap(a, b):
            vheap[a], vheap[b] = vheap[b], vheap[a]
            pheap[a], pheap[b] = pheap[b], pheap[a]

        for j in range(rows):
            value = float(log_pvalues[j, i])
            vheap.append(value)
            pheap.append(j)
            pos = len(vheap) - 1
            while pos > 0:
                parent = (pos - 1) // 2
                if key(parent) > key(pos):
                    swap(pos, parent)
                    pos = parent
                else:
                    break
            while vheap and (value - vheap[0]) * sgn >= threshold:
                current = pheap[0]
                vheap[0], pheap[0] = vheap[-1], pheap[-1]
                vheap.pop()
                pheap.pop()
                size = len(vheap)
                pos = 0
                while True:
                    extreme = pos
                    left, right = 2 * pos + 1, 2 * pos + 2
                    if left < size and key(extreme) > key(left):
                        extreme = left
                    if right < size and key(extreme) > key(right):
                        extreme = right
                    if extreme == pos:
                        break
                    swap(pos, extreme)
                    pos = extreme
                result[current, i] = tvalues[j]
    return result


def first_hitting_time_scan(tvalues, log_pvalues, threshold, sign):
    """The defining property without NaN: a forward scan per row (no heap)."""
    log_pvalues = np.asarray(log_pvalues, dtype=np.float64)
    rows, columns = log_pvalues.shape
    result = np.full((rows, columns), tvalues[-1], dtype=np.int64)
    for i in range(columns):
        for p in range(rows):
            for j in range(p, rows):
                if (log_pvalues[j, i] - log_pvalues[p, i]) * sign >= threshold:
                    result[p, i] = tvalues[j]
                    break
    return result
