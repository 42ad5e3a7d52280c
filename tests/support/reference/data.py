"""Pandas transcription of market data input, the oracle of the native reader.

Each function follows the reading steps literally with pandas (read_csv,
concat, fillna, ffill, cumsum, stack), including the decided repairs: a stream
that ends inside its frame keeps the whole lines of what decodes before the
cut (one without any row is unreadable), and a session cut or damaged before a
later one (where its writer says it starts: sessions_written) costs only its
unfinished or damaged part; a line of more or fewer
cells than the header, or repeating the header, is no row; a file whose end was
cut gives way to a later source's whole file (fallback mode) or has the bars
after its last whole bar filled by later sources (combined mode);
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
# Where the sessions of a file a test wrote start, by the file's bytes: what its writer knows, never found by a
# search (the reader's own rule is what the tests check; the reference reads each session on its own bytes).
_SESSIONS: dict = {}


def sessions_written(*sessions: bytes) -> bytes:
    """The bytes of a file whose sessions (a recorder's runs, one after the other: whole frames, the last of
    each maybe cut or damaged) are `sessions`, remembered so that the reference reads each on its own bytes."""
    payload = b"".join(sessions)
    _SESSIONS[payload] = [len(s) for s in sessions]
    return payload


def _to_line_end(out: bytearray) -> bool:
    """Ends the text at its last line break; whether an unfinished line was left out."""
    keep = out.rfind(b"\n") + 1
    partial = bool(out[keep:].strip(b" \t\r"))
    del out[keep:]
    return partial


def _session(data: bytes):
    """(text, error, cut, frames) of one session's bytes by zstandard's stream decoder, frame after frame."""
    text, frames = bytearray(), 0
    while data:
        frames += 1
        obj = zstandard.ZstdDecompressor().decompressobj()
        try:
            text += obj.decompress(data)
        except zstandard.ZstdError as e:
            return text, str(e), False, frames
        if not obj.eof:
            return text, None, True, frames
        data = obj.unused_data
    return text, None, False, frames


def decompress_all_frames(raw: bytes) -> tuple[bytes, bool, list]:
    """Every session's text (a file the test wrote in sessions: sessions_written; any other: one session);
    whether the last one ends inside its frame (then its text is what decodes before the cut); and the
    sessions that broke off before a later one, each a dict (the broken frame's number, damaged, an unfinished
    line left out, where the next session's text starts). A cut session keeps its whole lines, a damaged one
    (zstandard refuses its bytes) nothing; a damaged last session makes the file unreadable."""
    out, breaks, frame, pos = bytearray(), [], 1, 0
    sizes = _SESSIONS.get(raw, [len(raw)])
    for i, size in enumerate(sizes):
        text, error, cut, frames = _session(raw[pos:pos + size])
        pos += size
        if i == len(sizes) - 1:
            if error is not None:
                # pandas reads through zstandard's stream reader, whose texts say "decompress"
                raise ZstdError(error.replace("zstd decompressor error", "zstd decompress error"))
            return bytes(out + text), cut, breaks
        if error is None and not cut:
            out += text
            frame += frames
            continue
        if error is None:
            out += text
        partial = _to_line_end(out)
        breaks.append({"frame": frame + frames - 1, "damaged": error is not None, "partial": partial, "at": len(out)})
        frame += frames
    return bytes(out), False, breaks


def _stamp_text(stamp):
    when = _dt.datetime(1970, 1, 1) + _dt.timedelta(seconds=stamp // 10**9)
    return f"{stamp} ({when:%Y-%m-%d %H:%M:%S} UTC)"


def _is_number(cell: bytes) -> bool:
    try:
        float(cell)
        return True
    except ValueError:
        return cell.strip(b" \t\r") in (b"", b"nan", b"NaN", b"NA", b"null", b"None")


def _names(cells):
    """Column names as pandas makes them: repeats renamed name.1, name.2, ..."""
    out, seen = [], {}
    for c in cells:
        if c in seen:
            k = seen[c]
            while f"{c}.{k}" in seen:
                k += 1
            seen[c] = k + 1
            seen[f"{c}.{k}"] = 1
            out.append(f"{c}.{k}")
        else:
            seen[c] = 1
            out.append(c)
    return out


def sort_lines(text: bytes, header_line: bytes, names: list, index_name: str):
    """The text's lines sorted into sections: each header line after the first starts one, its lines read by its
    own columns. Left out: lines of more or fewer cells than their section's header, and the header lines
    (lines without quotes; blank lines are skipped). Returns the sections (names, lines), what was left out
    (counts, the first malformed line's number and the stamp of the row before it, the first repeat of the
    header line, every header line after the first, the rows read before each malformed line, whether the
    last line, without a line break, was cut) and the (offset, stamp) of every row."""
    sections, rows = [(names, [])], []
    info = {"short": 0, "long": 0, "header": 0, "first_bad": None, "bad_after": None, "first_header": None,
            "header_at": None, "last_cut": False, "headers": [], "bad_rows": []}
    lines = text.split(b"\n")
    first = next((k for k, line in enumerate(lines) if line.strip(b" \t\r")), 0)  # the header's line
    offset = 0
    cur = names
    for k, line in enumerate(lines):
        at, offset = offset, offset + len(line) + 1
        if k <= first or not line.strip(b" \t\r"):
            continue
        if b'"' in line:
            sections[-1][1].append(line)
            continue
        cells = line.rstrip(b"\r").split(b",")
        is_row = len(cells) == len(cur) and all(
            _is_number(c) for i, c in enumerate(cells) if cur[i] != index_name)
        if not is_row and (k < len(lines) - 1 or len(cells) >= len(cur)):
            new = _names([c.decode("utf-8", "replace") for c in cells])
            same = line.rstrip(b"\r") == header_line
            if same or (index_name in new and any(n in names and n != index_name for n in new)):
                h = {"line": k + 1, "at": at, "rows": len(rows), "same": same, "extra": [],
                     "lacking": [] if same else [n for n in names if n not in new]}
                if not same:
                    ts_seen = False
                    for n in new:
                        if n == index_name and not ts_seen:
                            ts_seen = True
                        elif n not in names or n == index_name:
                            h["extra"].append(n)
                info["headers"].append(h)
                if same:
                    info["header"] += 1
                    if info["first_header"] is None:
                        info["first_header"], info["header_at"] = k + 1, at
                cur = names if same else new
                sections.append((cur, []))
                continue
        if len(cells) != len(cur):
            if len(cells) < len(cur) and k == len(lines) - 1:
                info["last_cut"] = True
                continue
            info["short" if len(cells) < len(cur) else "long"] += 1
            if not info["bad_rows"] or info["bad_rows"][-1] != len(rows):
                info["bad_rows"].append(len(rows))
            if info["first_bad"] is None:
                info["first_bad"] = k + 1
                info["bad_after"] = rows[-1][1] if rows else None
            continue
        sections[-1][1].append(line)
        try:
            rows.append((at, int(cells[cur.index(index_name)])))
        except ValueError:
            pass  # no row: read_csv says why
    return sections, info, rows


def _around(rows, at):
    before = [s for o, s in rows if o < at]
    after = [s for o, s in rows if o >= at]
    return (("after the bar stamped " + _stamp_text(before[-1])) if before else "before any bar",
            ("the bar stamped " + _stamp_text(after[0])) if after else "no whole bar")


def file_notes(path, frame_cut, partial_line, breaks, info, rows, last_stamp):
    """The warnings of a read file's text, as the reader words them."""
    notes = []
    if frame_cut or info["last_cut"]:
        what = ("its zstd frame ends before its end" + (", its unfinished last line left out" if partial_line
                                                         else "")) if frame_cut else "its unfinished last line left out"
        notes.append(f"TruncatedFileWarning: {path!r} is cut: {what}; its last whole bar is stamped "
                     f"{_stamp_text(last_stamp)}")
    if breaks or info["headers"]:
        what = []
        for b in breaks:
            event = f"its zstd frame {b['frame']}" + (" is damaged, its rows left out" if b["damaged"]
                                                     else " ends before its end" + (
                                                         ", its unfinished last line left out" if b["partial"] else ""))
            before, after = _around(rows, b["at"])
            what.append(f"{event}, {before}; the next frame starts with {after}")
        if info["header"]:
            before, after = _around(rows, info["header_at"])
            n = info["header"]
            what.append(f"{n} line{'s' if n > 1 else ''} repeating the header line left out, the first at line "
                        f"{info['first_header']}, {before} and before {after}")
        changed = [h for h in info["headers"] if not h["same"]]
        for named, h in enumerate(changed):
            if named == 3:  # the rest counted
                what.append(f"{len(changed) - 3} more header lines of other columns")
                break
            before, after = _around(rows, h["at"])
            text = (f"a header line of other columns at line {h['line']}, {before} and before {after}, the lines "
                    f"after it read by its columns")
            if h["extra"]:
                text += (f", its column{'s' if len(h['extra']) > 1 else ''} "
                         f"{', '.join(repr(n) for n in h['extra'])} that the first header lacks left out")
            if h["lacking"]:
                text += (f", the first header's column{'s' if len(h['lacking']) > 1 else ''} "
                         f"{', '.join(repr(n) for n in h['lacking'])} missing on its rows")
            what.append(text)
        notes.append(f"InterruptedFileWarning: {path!r} is interrupted: {'; '.join(what)}")
    n = info["short"] + info["long"]
    if n:
        which = "more or fewer" if info["short"] and info["long"] else "more" if info["long"] else "fewer"
        before = ("after the bar stamped " + _stamp_text(info["bad_after"]) if info["bad_after"] is not None
                  else "before the first bar")
        notes.append(f"MalformedLinesWarning: {path!r}: {n} line{'s' if n > 1 else ''} with {which} cells than "
                     f"the header left out, the first at line {info['first_bad']}, {before}")
    return notes


def _lost_spans(rows, breaks, info, first_ts, step):
    """Whether a file lost bars inside it (a damaged frame, a malformed line, a restart after which its bars go on
    later than the next one due) and the spans (after, before) of the bars lost, stamped strictly between."""
    stamps = [st for _, st in rows]
    broken, spans = False, []
    events = [(sum(1 for o, _ in rows if o < b["at"]), b["damaged"]) for b in breaks]
    events += [(h["rows"], False) for h in info["headers"]]
    events += [(r, True) for r in info["bad_rows"]]
    for r, loss in events:
        after = stamps[r - 1] if r > 0 else first_ts - step
        before = stamps[r] if r < len(stamps) else 2**63 - 1
        due = before - after > step
        if due:
            spans.append((after, before))
        broken = broken or loss or due
    return broken, spans


def read_bar_file(path: str, index_name: str, notes: list | None = None, grid=None):
    """One raw bar file as a day table ("ts" a column, the rest float64), and what it is known to have lost: a
    dict with "cut" (its end), "cut_after" (its last whole bar), "broken" (bars lost inside it), "spans" (the
    bars lost inside, as (after, before) stamps), "loss_notes" (how many of its notes say what it lost); the
    warnings of its left-out data, if any, appended to `notes`. `grid` is (the day's first stamp, the step)."""
    with open(path, "rb") as fh:
        raw = fh.read()
    text, frame_cut, breaks = decompress_all_frames(raw)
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
    if index_name not in header:
        raise KeyError(index_name)
    header_line = next((line for line in text.split(b"\n") if line.strip(b" \t\r")), b"").rstrip(b"\r")
    sections, info, rows = sort_lines(text, header_line, list(header), index_name)
    parts = []
    for names, lines in sections:
        if not lines and parts:
            continue
        body = b",".join(n.encode() for n in names) + b"\n" + b"\n".join(lines) + b"\n"
        part = pd.read_csv(io.BytesIO(body), header=0)
        part.columns = names
        # by name: a column the first header lacks left out, one the section lacks missing
        keep = [n for n in header if n in part.columns]
        part = part.loc[:, ~part.columns.duplicated()][keep].reindex(columns=list(header))
        parts.append(part)
    df = pd.concat(parts, ignore_index=True) if len(parts) > 1 else parts[0]
    if len(df) == 0:
        if frame_cut:
            raise ZstdError(UNFINISHED)
        fewer, more = info["short"] + info["last_cut"], info["long"]
        why = [f"{fewer} line{'s' if fewer > 1 else ''} with fewer cells than the header"] if fewer else []
        if more:
            why.append(f"{more} line{'s' if more > 1 else ''} with more" + ("" if why else " cells than the header"))
        raise pd.errors.EmptyDataError("No rows to parse from file" + (": " + ", ".join(why) if why else ""))
    other = [c for c in df.columns if c != index_name]
    df[other] = df[other].astype("float64")
    df[index_name] = df[index_name].astype("int64")
    first_notes = len(notes) if notes is not None else 0
    if notes is not None:
        notes.extend(file_notes(path, frame_cut, partial_line, breaks, info, rows, int(df[index_name].iloc[-1])))
    lost = {"cut": frame_cut or info["last_cut"], "cut_after": int(df[index_name].iloc[-1]), "broken": False,
            "spans": [], "loss_notes": (len(notes) - first_notes) if notes is not None else 0}
    if grid is not None:
        lost["broken"], lost["spans"] = _lost_spans(rows, breaks, info, *grid)
    return df, lost


def lost_at(lost, stamps):
    """Which of `stamps` (an array) are bars the file is known to have lost."""
    out = (stamps > lost["cut_after"]) if lost["cut"] else np.zeros(len(stamps), dtype=bool)
    for after, before in lost["spans"]:
        out |= (stamps > after) & (stamps < before)
    return out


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

    def alternative(i, date):
        return [[(0, 2, int(date)), f"AlternativeDataWarning: Sources {list(sources[:i])} are not available for "
                                    f"({exchange}, {market}, {date}), using {sources[i]} instead"]]

    for date in dates:
        step = interval * 10**9
        grid = (pd.Timestamp(_dt.datetime.strptime(date, "%Y%m%d")).value + step, step)
        entries, day = [], None
        outcomes = []  # fallback mode: (source, failure entry or None, notes, loss_notes)
        held = None  # fallback mode: (source, table) of the most bars among the files that lost bars
        base_lost = None  # combined mode: what the base lost
        used = None
        for i, source in enumerate(sources):
            path = bar_file_path(data_dir, source, exchange, market, symbol, date, interval)
            try:
                notes = []
                df, lost = read_bar_file(path, index_name, notes, grid)
            except Exception as e:
                failure = [(0, 2, int(date)), naming_file(e, path)]
                if is_sources_combined:
                    entries.append(failure)
                else:
                    outcomes.append((i, failure, [], 0))
                continue
            noted = [[(0, 2, int(date)), n] for n in notes]
            if is_sources_combined:
                entries.extend(noted)
                if day is None:
                    day = df
                    base_lost = lost if (lost["cut"] or lost["broken"]) else None
                    continue
                b = day.set_index(index_name)
                o = df.set_index(index_name)
                if base_lost is not None:  # the bars the base lost are missing cells
                    idx = o.index.values
                    added = o.index[lost_at(base_lost, idx) & ~o.index.isin(b.index)]
                    b = pd.concat([b, pd.DataFrame(np.nan, index=added, columns=b.columns)])
                    b.index.name = index_name
                try:
                    day = b.fillna(o.reindex(index=b.index, columns=b.columns)).reset_index()
                except Exception as e:
                    entries.append([(0, 2, int(date)), naming_file(e, path)])
                    day = b.reset_index()
                continue
            outcomes.append((i, None, noted, lost["loss_notes"]))
            if lost["cut"] or lost["broken"]:  # known to lack bars: a later whole file is the day
                if held is None or len(df) > len(held[1]):
                    held = (i, df)
                continue
            day, used = df, i
            break
        if not is_sources_combined:
            if day is None and held is not None:  # no whole file: the one of most bars
                used, day = held
            if used is not None and used > 0:
                entries = alternative(used, date)
            for i, failure, noted, loss_notes in outcomes:
                if failure is not None:
                    if used is None or i > used:
                        entries.append(failure)
                elif i == used:
                    entries.extend(noted)
                else:  # gave way: its notes of what it lost stay
                    entries.extend(noted[:loss_notes])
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
