"""Which file is a date's day, on both readings: a date's (read_data_to_features_map) and a file's
(read_raw_features). Each case writes a primary and a backup recorder's files, knowing which bars each holds;
the truth is a twin, one whole file of the bars the day should hold, read as the only source."""

import os
import warnings

import pandas as pd
import pytest
import zstandard

from parvane._ext import data
from support.sample import SMALL_INTERVAL, bar_file_path, data_params, small_data

RUN = "20240229"
KEY = (0, 2, 20240229)
SYMBOL = "BTCUSDT"


def path(info, source):
    return bar_file_path(info["data_dir"], source, "Binance", "LinearSwap", SYMBOL, RUN, SMALL_INTERVAL)


def lines_of(info, source):
    """The clean file's header and its 24 hourly bars."""
    with open(path(info, source), "rb") as fh:
        lines = zstandard.ZstdDecompressor().decompressobj().decompress(fh.read()).splitlines(keepends=True)
    assert len(lines) == 25
    return lines


def whole(lines, checksum=False):
    return zstandard.ZstdCompressor(write_checksum=checksum).compress(b"".join(lines))


def cut_in(lines, k):
    """A recorder's stream killed with bar k half written, its frame never ended: bars 1 to k - 1 whole."""
    co = zstandard.ZstdCompressor().compressobj()
    out = b""
    for piece in lines[:k] + [lines[k][:len(lines[k]) // 2]]:
        out += co.compress(piece) + co.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
    return out


def corrupt(lines):
    """One checksummed frame whose checksum no longer matches: nothing of it can be trusted."""
    payload = bytearray(whole(lines, checksum=True))
    payload[-1] ^= 0xFF
    return bytes(payload)


def doubled(line):
    """A bar's row with every value doubled."""
    ts, *cells = line.rstrip(b"\n").split(b",")
    return b",".join([ts] + [repr(2 * float(c)).encode() if c else c for c in cells]) + b"\n"


def blank_row(line):
    """A bar's row with its stamp and no value."""
    return line.split(b",", 1)[0] + b"," * line.count(b",") + b"\n"


# case -> (combined, files by source from the clean lines (P primary, B backup; a missing source is absent),
#          the twin's lines, the entries' kinds with the source each names (None: no file))
CASES = {
    "fallback: whole primary": (
        False, lambda P, B: {"primary": whole(P), "backup": whole(B)}, lambda P, B: P, []),
    "fallback: cut primary, whole backup": (
        False, lambda P, B: {"primary": cut_in(P, 14), "backup": whole(B)}, lambda P, B: B,
        [("AlternativeDataWarning", None), ("TruncatedFileWarning", "primary")]),
    "fallback: cut primary, cut backup of more bars": (
        False, lambda P, B: {"primary": cut_in(P, 14), "backup": cut_in(B, 21)}, lambda P, B: B[:21],
        [("AlternativeDataWarning", None), ("TruncatedFileWarning", "primary"), ("TruncatedFileWarning", "backup")]),
    "fallback: cut primary of more bars, cut backup": (
        False, lambda P, B: {"primary": cut_in(P, 21), "backup": cut_in(B, 14)}, lambda P, B: P[:21],
        [("TruncatedFileWarning", "primary"), ("TruncatedFileWarning", "backup")]),
    "fallback: corrupt primary, cut backup": (
        False, lambda P, B: {"primary": corrupt(P), "backup": cut_in(B, 21)}, lambda P, B: B[:21],
        [("AlternativeDataWarning", None), ("TruncatedFileWarning", "backup")]),
    "fallback: corrupt primary only": (
        False, lambda P, B: {"primary": corrupt(P)}, None,
        [("ZstdError", "primary"), ("FileNotFoundError", "backup")]),
    "combined: cut primary, whole backup": (
        True, lambda P, B: {"primary": cut_in(P, 14), "backup": whole(B)}, lambda P, B: P[:14] + B[14:],
        [("TruncatedFileWarning", "primary")]),
    "combined: a primary bar without values, whole backup": (
        True, lambda P, B: {"primary": whole(P[:5] + [blank_row(P[5])] + P[6:]), "backup": whole(B)},
        lambda P, B: P[:5] + B[5:6] + P[6:], []),
    "combined: corrupt primary, cut backup": (
        True, lambda P, B: {"primary": corrupt(P), "backup": cut_in(B, 21)}, lambda P, B: B[:21],
        [("ZstdError", "primary"), ("TruncatedFileWarning", "backup")]),
}


@pytest.fixture
def recorded(tmp_path, hourly):
    info = small_data(tmp_path)
    P = lines_of(info, "primary")
    B = P[:1] + [doubled(line) for line in P[1:]]  # the backup recorder's values: a day tells its source
    params = data_params(info, look_back_days=0, look_ahead_days=0, feeds=info["feeds"][:1],
                         static_symbols=[SYMBOL], dynamic_symbols={"rule": None, "count": 0},
                         sources=["primary", "backup"])
    return info, params, P, B


def write(info, source, payload):
    p = path(info, source)
    os.makedirs(os.path.dirname(p), exist_ok=True)
    with open(p, "wb") as fh:
        fh.write(payload)


def read_quietly(params):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return data.read_data_to_features_map(params)


@pytest.mark.asan
@pytest.mark.parametrize("case", list(CASES))
def test_the_day_is_the_file_the_case_says(recorded, monkeypatch, case):
    """The day holds the bars of the file (or the filled base) the case names, on the date's reading and on the
    file's, read pair by pair too; the entries name what happened to each source, in source order."""
    info, params, P, B = recorded
    combined, files, twin_lines, kinds = CASES[case]
    params["is_sources_combined"] = combined
    for source in ("primary", "backup"):
        os.remove(path(info, source))
    for source, payload in files(P, B).items():
        write(info, source, payload)

    fm, issues = read_quietly(params)
    entries = [e for _, e in issues.get(SYMBOL, [])]
    assert [e.split(":", 1)[0] for e in entries] == [k for k, _ in kinds], entries
    for e, (kind, source) in zip(entries, kinds):
        if source is not None:
            assert path(info, source) in e
        elif kind == "AlternativeDataWarning":
            assert e == ("AlternativeDataWarning: Sources ['primary'] are not available for (Binance, LinearSwap, "
                         "20240229), using backup instead")
    assert all(key == KEY for key, _ in issues.get(SYMBOL, []))
    args = (info["data_dir"], params["sources"], combined, "Binance", "LinearSwap", SYMBOL, [RUN])
    raw, raw_issues = data.read_raw_features(*args, {})
    assert raw_issues == issues

    # the pair by pair reading (a replaced reader) agrees with the date's
    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    literal, literal_issues = read_quietly(params)
    monkeypatch.undo()
    assert literal_issues == issues

    twin_params = dict(params, sources=["twin"], is_sources_combined=False)
    if twin_lines is not None:
        write(info, "twin", whole(twin_lines(P, B)))
    twin, twin_issues = read_quietly(twin_params)
    twin_raw, _ = data.read_raw_features(info["data_dir"], ["twin"], False, "Binance", "LinearSwap", SYMBOL, [RUN], {})
    assert twin_issues == ({} if twin_lines is not None else {SYMBOL: [[KEY, twin_issues[SYMBOL][0][1]]]})
    assert list(fm) == list(twin) == list(literal)
    for k in fm:
        pd.testing.assert_frame_equal(fm[k], twin[k], check_exact=True)
        pd.testing.assert_frame_equal(literal[k], twin[k], check_exact=True)
    assert list(raw) == list(twin_raw)
    for k in raw:
        pd.testing.assert_series_equal(raw[k].sort_index(), twin_raw[k], check_exact=True)


def bars_warnings(params):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        data.read_data_to_features_map(params)
    return [str(w.message) for w in caught if "MissingBarsWarning" in str(w.message)]


LAST_FOUR = ("4 bars of 20240229, from the bar ending 2024-02-29 21:00:00 UTC (1709240400000000000) to the bar "
             "ending 2024-03-01 00:00:00 UTC (1709251200000000000)")


@pytest.mark.asan
@pytest.mark.parametrize("combined, backup, expected", [
    # the backup, never opened, holds the bars: only the files read are known to lack them
    (False, "whole", f"MissingBarsWarning: no bar file read of Binance_LinearSwap has {LAST_FOUR}; fallback mode "
                     "opens no source after the file it takes for a day"),
    (False, None, f"MissingBarsWarning: no bar file of Binance_LinearSwap has {LAST_FOUR}:"),
    (True, "short", f"MissingBarsWarning: no bar file of Binance_LinearSwap has {LAST_FOUR}:"),
])
def test_missing_bars_claim_only_what_was_read(recorded, monkeypatch, combined, backup, expected):
    """A whole primary that stopped at 20:00: in fallback mode the whole backup is never opened, so the warning
    never says no file has the last four bars; where every source was read (the only one, or every one in
    combined mode) it says so."""
    info, params, P, B = recorded
    params["is_sources_combined"] = combined
    write(info, "primary", whole(P[:21]))
    if backup is None:  # the only source
        params["sources"] = ["primary"]
    else:
        write(info, "backup", whole(B if backup == "whole" else B[:21]))
    native = bars_warnings(params)
    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    assert bars_warnings(params) == native
    [message] = native
    assert message.startswith(expected), message
