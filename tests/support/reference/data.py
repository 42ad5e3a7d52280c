"""Pandas transcription of market data input, the oracle of the native reader.

Each function follows the reading steps literally with pandas (read_csv,
concat, fillna, ffill, cumsum, stack), including the decided repairs: a stream
that ends inside its frame keeps the whole lines of what decodes before the
cut (one without any row is unreadable), a line of fewer cells than the header
is no row (its last cell may be cut), each with one "TruncatedFileWarning";
header-only files and files with a non-numeric cell are unreadable; combined
sources are aligned on "ts"; a pair's rows are put in
time order and its labels of another symbol dropped before its keys are made;
the union of differing time stamps is sorted; two feeds of one exchange-market
are refused; a daily symbol list without turnovers is a data issue.

`C` is the settings class (``parvane._ext.tools.Constants``); it is read at
every call like the system reads it.
"""

from __future__ import annotations

import datetime as _dt
import io
import json

import numpy as np
import pandas as pd
import zstandard


class ZstdError(Exception):
    pass


ZstdError.__name__ = "ZstdError"


UNFINISHED = "decompression error: did not decompress full frame"


def decompress_all_frames(raw: bytes) -> tuple[bytes, bool]:
    """Every frame's bytes, and whether the stream ends inside a frame (then the bytes are those of the
    blocks decoded before the cut)."""
    out = []
    rest = raw
    while rest:
        obj = zstandard.ZstdDecompressor().decompressobj()
        try:
            out.append(obj.decompress(rest))
        except zstandard.ZstdError as e:
            # pandas reads through zstandard's stream reader, whose texts say "decompress"
            raise ZstdError(str(e).replace("zstd decompressor error", "zstd decompress error")) from None
        if not obj.eof:
            return b"".join(out), True
        rest = obj.unused_data
    return b"".join(out), False


def whole_lines(text: bytes, header_cells: int) -> tuple[bytes, int]:
    """The text without its lines of fewer cells than the header (lines without quotes; blank lines stay,
    read_csv skips them), and how many went."""
    kept, short = [], 0
    for line in text.split(b"\n"):
        if b'"' not in line and line.strip(b" \t\r") and line.count(b",") + 1 < header_cells:
            short += 1
        else:
            kept.append(line)
    return b"\n".join(kept), short


def cut_note(path, frame_cut, partial_line, short, last_stamp):
    what = []
    if frame_cut:
        what.append("its zstd frame ends before its end" + (", its unfinished last line left out" if partial_line
                                                            else ""))
    if short:
        what.append(f"{short} line{'s' if short > 1 else ''} with fewer cells than the header left out")
    when = _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=last_stamp // 10**9)
    return (f"TruncatedFileWarning: {path!r} is cut: {'; '.join(what)}; its last whole bar is stamped {last_stamp} "
            f"({when:%Y-%m-%d %H:%M:%S} UTC)")


def read_bar_file(path: str, index_name: str, notes: list | None = None) -> pd.DataFrame:
    """One raw bar file as a day table ("ts" a column, the rest float64); the warning of its cut data, if
    any, appended to `notes`."""
    with open(path, "rb") as fh:
        raw = fh.read()
    text, frame_cut = decompress_all_frames(raw)
    partial_line = False
    if frame_cut:  # the bytes after the last line break were being written: left out
        keep = text.rfind(b"\n") + 1
        partial_line = bool(text[keep:].strip(b" \t\r"))
        text = text[:keep]
    try:
        header = pd.read_csv(io.BytesIO(text), nrows=0).columns
    except pd.errors.EmptyDataError:
        if frame_cut:
            raise ZstdError(UNFINISHED) from None
        raise
    text, short = whole_lines(text, len(header))
    df = pd.read_csv(io.BytesIO(text))
    if len(df) == 0:
        if frame_cut:
            raise ZstdError(UNFINISHED)
        raise pd.errors.EmptyDataError("No rows to parse from file" + (
            f": {short} line{'s' if short > 1 else ''} with fewer cells than the header" if short else ""))
    if index_name not in df.columns:
        raise KeyError(index_name)
    other = [c for c in df.columns if c != index_name]
    df[other] = df[other].astype("float64")
    df[index_name] = df[index_name].astype("int64")
    if (frame_cut or short) and notes is not None:
        notes.append(cut_note(path, frame_cut, partial_line, short, int(df[index_name].iloc[-1])))
    return df


def bar_file_path(data_dir, source, exchange, market, symbol, date, interval):
    return (data_dir + "/" + source + "/" + exchange.lower() + "/" + market.lower() + "_qsl2/" + str(interval)
            + "s/" + date + "/" + exchange + "_" + market + "_" + symbol + "_" + date + ".csv.zst")


def create_empty_dataframe(C, date, exchange, market, symbol):
    interval = C.DUMP_TIME_INTERVAL
    start = pd.Timestamp(_dt.datetime.strptime(date, "%Y%m%d"))
    ts = start.value + np.arange(1, 86400 // interval + 1, dtype=np.int64) * (interval * 10**9)
    df = pd.DataFrame({C.INDEX_NAME: ts})
    for r in C.get_raw_features(market):
        df[exchange + "_" + market + "_" + symbol + "." + r] = np.nan
    return df


def naming_file(e, path):
    """The entry text of an unreadable file: the error, then the file unless the text names it already."""
    text = type(e).__name__ + ": " + str(e)
    return text if path in text else f"{text} (file {path})"


def read_raw_features(C, data_dir, sources, is_sources_combined, exchange, market, symbol, dates, data_issues):
    index_name, interval = C.INDEX_NAME, C.DUMP_TIME_INTERVAL
    day_tables = []
    for date in dates:
        entries, day = [], None
        for i, source in enumerate(sources):
            path = bar_file_path(data_dir, source, exchange, market, symbol, date, interval)
            try:
                notes = []
                df = read_bar_file(path, index_name, notes)
                noted = [[(0, 2, int(date)), n] for n in notes]
                if is_sources_combined:
                    entries.extend(noted)
                    if day is None:
                        day = df
                    else:
                        b = day.set_index(index_name)
                        o = df.set_index(index_name).reindex(index=b.index, columns=b.columns)
                        day = b.fillna(o).reset_index()
                    continue
                day = df
                if i > 0:  # the failures of the sources before are one entry
                    entries = [[(0, 2, int(date)),
                                f"AlternativeDataWarning: Sources {list(sources[:i])} are not available for "
                                f"({exchange}, {market}, {date}), using {source} instead"]]
                entries.extend(noted)
                break
            except Exception as e:
                entries.append([(0, 2, int(date)), naming_file(e, path)])
        if entries:
            data_issues.setdefault(symbol, []).extend(entries)
        if day is None:
            day = create_empty_dataframe(C, date, exchange, market, symbol)
        day_tables.append(day)
    stacked = pd.concat(day_tables, ignore_index=True).set_index(index_name).astype("float64")
    # the market's raw columns that no day has: all missing
    for r in C.get_raw_features(market):
        label = f"{exchange}_{market}_{symbol}.{r}"
        if label not in stacked.columns:
            stacked[label] = np.nan
    return {c: stacked[c] for c in stacked.columns}, data_issues


def calculate_funding_time(raw_funding_time, is_non_interval):
    nft = raw_funding_time.ffill() if is_non_interval else raw_funding_time.copy()
    row = raw_funding_time.index.values / 1e9
    hours = (nft - row) / 3600
    return hours.mask(hours < 0)


def process_raw_features(C, raw_features_map, is_trade, multiplier):
    p, v, f, interval = C.PRICE_SOURCE, C.MOVE_SOURCE, C.FUNDING_TIME_SOURCE, C.DUMP_TIME_INTERVAL

    def rc(c):
        return f"{c}_{interval}s"

    label = [k for k in raw_features_map if k.rsplit(".", 1)[-1] == rc(p)][0]
    exchange, market, symbol = label.split(".", 1)[0].split("_")
    em, prefix = exchange + "_" + market, exchange + "_" + market + "_" + symbol + "."
    mult, div = C.get_multiplied_and_divided_features(market)
    out = {}
    for r in C.get_raw_features(market):
        out[em + "." + r] = raw_features_map[prefix + r]
    for c in mult:
        out[em + "." + rc(c)] = out[em + "." + rc(c)] * multiplier
    for c in div:
        out[em + "." + rc(c)] = out[em + "." + rc(c)] / multiplier
    for c in C.get_interval_features(market):
        out[em + ".c" + rc(c)] = out[em + "." + rc(c)].copy()
    for x in C.get_non_interval_features(market):
        if x == "price":
            out[em + ".price"] = out[em + "." + rc(p)].ffill()
        elif x == "funding_time":
            out[em + ".funding_time"] = calculate_funding_time(out[em + "." + rc(f)], True)
        else:
            out[em + "." + x] = out[em + "." + rc(x)].ffill()
    for b in C.get_basic_features(is_trade):
        if b == "price":
            out[b] = out[em + "." + rc(p)].copy()
        elif b == "move":
            out[b] = out[em + "." + rc(v)].cumsum()
        elif b == "funding_time":
            out[b] = calculate_funding_time(out[em + "." + rc(f)], False)
        else:
            out[b] = out[em + "." + rc(b)].copy()
    return out


def get_symbol(trade_symbol, is_trade, symbol_names_map, data_issues):
    symbol, multiplier = trade_symbol, 1
    ref = symbol_names_map[trade_symbol]
    if ref == "NULL":
        data_issues.setdefault(trade_symbol, []).append([(0, 1, 0), "SymbolDelistedWarning: Trade symbol is delisted"])
        symbol = None
    elif ref == "":
        data_issues.setdefault(trade_symbol, []).append([(0, 1, 0), "SymbolDelistedWarning: Ref symbol is delisted"])
        if not is_trade:
            symbol = None
    elif ref != trade_symbol and not is_trade:
        symbol, multiplier = ref, int(trade_symbol.replace(ref, ""))
    return symbol, multiplier, data_issues


def get_dynamic_symbols(dynamic_symbols, data_dir, date, exchange, market, data_issues):
    rule, count = dynamic_symbols["rule"], dynamic_symbols["count"]
    if not rule:
        return [], data_issues
    y = (_dt.datetime.strptime(date, "%Y%m%d") - _dt.timedelta(days=1)).strftime("%Y%m%d")
    path = data_dir + "/meta_info/" + y + "/" + exchange + "_" + y + ".json"
    try:
        with open(path) as fh:
            info = json.load(fh)
        meta = pd.DataFrame(info["symbols_info"][market]).set_index("symbol")
    except Exception as e:
        data_issues.setdefault("dynamic_symbols", []).append([(0, 0, 0), naming_file(e, path)])
        return [], data_issues
    if rule != "top_turnover":
        raise ValueError("only support top_turnover")
    try:
        ordered = meta.sort_values("turnover", ascending=False, kind="stable")
    except KeyError as e:
        data_issues.setdefault("dynamic_symbols", []).append([(0, 0, 0), naming_file(e, path)])
        return [], data_issues
    return ordered.head(count).index.tolist(), data_issues


def read_data_to_features_map(C, params):
    data_dir, back, ahead = params["data_dir"], params["look_back_days"], params["look_ahead_days"]
    static, dynamic_rule, feeds = params["static_symbols"], params["dynamic_symbols"], params["feeds"]
    sources, combined, mapping, date = (params["sources"], params["is_sources_combined"], params["mapping"],
                                        params["date"])
    trade = [f for f in feeds if f["is_trade"]]
    if len(trade) != 1:
        raise ValueError("only support one trade feed")
    exchange, market = trade[0]["exchange"], trade[0]["market"]
    ems = [(f["exchange"], f["market"]) for f in feeds]
    if len(set(ems)) != len(ems):
        raise ValueError("only support one feed per exchange and market")
    with open(data_dir + "/meta_info/overall/" + exchange + "_overall.json") as fh:
        symbol_names_map = json.load(fh)[mapping + "_symbol_map"]
    dynamic, data_issues = get_dynamic_symbols(dynamic_rule, data_dir, date, exchange, market, {})
    trade_symbols = sorted(set(static + dynamic))
    day = _dt.datetime.strptime(date, "%Y%m%d")
    dates = [(day + _dt.timedelta(days=k)).strftime("%Y%m%d") for k in range(-back, ahead + 1)]
    collected = {}
    for feed in feeds:
        ex, mk, is_trade = feed["exchange"], feed["market"], feed["is_trade"]
        for ts in trade_symbols:
            symbol, multiplier, data_issues = get_symbol(ts, is_trade, symbol_names_map, data_issues)
            if not symbol:
                continue
            raw, data_issues = read_raw_features(C, data_dir, sources, combined, ex, mk, symbol, dates, data_issues)
            head = f"{ex}_{mk}_{symbol}"
            raw = {k: v.sort_index(kind="stable") for k, v in raw.items() if k.split(".", 1)[0] == head}
            for key, s in process_raw_features(C, raw, is_trade, multiplier).items():
                collected.setdefault(key, []).append(s.rename(ts))
    features_map = {}
    for key, series in collected.items():
        table = pd.concat(series, axis=1)
        if not all(s.index.equals(series[0].index) for s in series):
            table = table.sort_index()
        table.columns.name = "symbol"
        features_map[key] = table
    return features_map, data_issues


def _numeric_key(name):
    return [float(x) for x in name.split("-")[1].split(",")]


def required_cols(columns):
    feats = sorted(c for c in columns if "|" in c)
    labels = sorted((c for c in columns if c.startswith("ret-")), key=_numeric_key)
    decays = sorted((c for c in columns if c.startswith("ret_decay-")), key=_numeric_key)
    return feats, feats + labels + decays


def transform_features_map_to_full_features_df(C, features_map):
    feats, rest = required_cols(list(features_map))
    required = C.get_basic_features() + rest
    stacked = [features_map[k].stack(future_stack=True).dropna().rename(k) for k in required]
    full = pd.concat(stacked, axis=1)
    if not feats:
        return full.iloc[:0]
    return full[full[feats].notna().any(axis=1)]
