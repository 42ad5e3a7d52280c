"""Plain pandas/NumPy transcription of the training driver's model-text rewrite
and of its statistics loop.

The rewrite works line by line on Python lists; the statistics loop slices
each series by symbol with pandas and describes it with `describe`, `skew`
and `kurt`, one call per (column, symbol, sample set). It is the oracle of the
native paths and the baseline of the model benchmark.
"""
import numpy as np
import pandas as pd


def fold_model_text(text, scores):
    """The model text with scores[i] added to every leaf of tree i; the last
    tree of the text ends at its "end of trees" line."""
    lines = text.split("\n")
    if "objective=regression" not in lines:
        k = next(i for i, line in enumerate(lines) if line.startswith("max_feature_idx="))
        lines.insert(k, "objective=regression")
    lines = ["[objective: regression]" if line == "[objective: custom]" else line for line in lines]
    tree_sizes_k = next(i for i, line in enumerate(lines) if line.startswith("tree_sizes="))
    tree_ks = [i for i, line in enumerate(lines) if line.startswith("Tree=")]
    tree_ks.append(lines.index("end of trees"))
    leaf_ks = [i for i, line in enumerate(lines) if line.startswith("leaf_value=")]
    shrink_ks = [i for i, line in enumerate(lines) if line.startswith("shrinkage=")]
    for i, s in enumerate(scores):
        leaves = [float(v) + s for v in lines[leaf_ks[i]].split("=")[1].split(" ")]
        lines[leaf_ks[i]] = "leaf_value=" + " ".join(format(v, ".17g") for v in leaves)
        lines[shrink_ks[i]] = "shrinkage=1"
        size = len(("\n" + "\n".join(lines[tree_ks[i] : tree_ks[i + 1]])).encode())
        sizes = lines[tree_sizes_k].split("=")[1].split(" ")
        sizes[i] = str(size)
        lines[tree_sizes_k] = "tree_sizes=" + " ".join(sizes)
    return "\n".join(lines)


def describe(series, percentiles):
    """The descriptive part of a statistics entry, NaN as None."""
    d = series.describe(percentiles=percentiles).to_dict()
    d["skew"] = series.skew()
    d["kurt"] = series.kurt()
    return {k: (None if pd.isna(v) else float(v)) for k, v in d.items()}


def scores(y_true, y_pred, y_preds_raw=None, calculate_loss=None, is_prediction=True):
    names = ["loss", "mse", "mae", "corr", "cos"] if is_prediction else ["corr", "cos"]
    out = dict.fromkeys(names)
    if len(y_true) == 0:
        return out
    if is_prediction:
        import lightgbm as lgb

        out["loss"] = calculate_loss(y_preds_raw, lgb.Dataset(None, label=y_true, weight=np.ones(y_true.shape)))
        out["mse"] = np.mean((y_true - y_pred) ** 2)
        out["mae"] = np.mean(np.abs(y_true - y_pred))
    out["corr"] = np.corrcoef(y_true, y_pred)[0, 1]
    out["cos"] = np.dot(y_true, y_pred) / (np.linalg.norm(y_true) * np.linalg.norm(y_pred))
    return out


def symbol_rows(data, symbol):
    """The rows of a symbol; an empty slice when it has none."""
    return data[data.index.get_level_values(1) == symbol]


def feature_stats(X_raw, y_scaled, symbols, percentiles):
    """feature -> "overall" or symbol -> statistics entry of one sample set."""
    out = {}
    for f in X_raw.columns:
        by_symbol = {}
        for s in ["overall"] + list(symbols):
            x = X_raw[f] if s == "overall" else symbol_rows(X_raw[f], s)
            y = y_scaled if s == "overall" else symbol_rows(y_scaled, s)
            by_symbol[s] = {**describe(x, percentiles), **scores(y.values, x.values, is_prediction=False)}
        out[f] = by_symbol
    return out
