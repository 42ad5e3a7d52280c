"""Raw bar files: the native reader against pandas' read_csv, every kind of bad
file as a data issue entry, source fallback and combined sources."""

import io
import os
import pathlib
import shutil

import numpy as np
import pandas as pd
import pytest
import zstandard

from parvane._ext import data
from support.reference import data as ref
from support.sample import SMALL_INTERVAL, bar_file_path, data_params, small_data

DATES = ["20240228", "20240229", "20240301"]
RUN = "20240229"
T0 = pd.Timestamp(RUN).value


def stamp(k, interval=SMALL_INTERVAL):
    """The k-th row stamp of the run date (k = 1 is one interval after midnight)."""
    return T0 + k * interval * 10**9


def write_zst(path, text, frames=1):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    raw = text.encode()
    if frames == 1:
        payload = zstandard.ZstdCompressor().compress(raw)
    else:
        cut = len(raw) // 2
        payload = zstandard.ZstdCompressor().compress(raw[:cut]) + zstandard.ZstdCompressor().compress(raw[cut:])
    with open(path, "wb") as fh:
        fh.write(payload)


def assert_maps_equal(actual, expected):
    assert list(actual) == list(expected)
    for k in expected:
        pd.testing.assert_series_equal(actual[k], expected[k], check_exact=True)
        assert actual[k].index.name == expected[k].index.name


@pytest.mark.parametrize("exchange,market,symbol", [
    ("Binance", "LinearSwap", "BTCUSDT"),
    ("Bybit", "LinearSwap", "PEPEUSDT"),
    ("Okex", "Spot", "ETHUSDT"),
])
def test_reading_equals_pandas_read_csv(small_dir_10s, constants, exchange, market, symbol):
    """Every cell as pandas parses the 12-digit floats the generator writes, exactly."""
    d = small_dir_10s["data_dir"]
    raw, issues = data.read_raw_features(d, ["primary", "backup"], False, exchange, market, symbol, DATES, {})
    assert issues == {}
    frames = [pd.read_csv(bar_file_path(d, "primary", exchange, market, symbol, day)) for day in DATES]
    expected = pd.concat(frames, ignore_index=True).set_index("ts").astype("float64")
    assert list(raw) == list(expected.columns)
    assert len(raw) == (37 if market == "LinearSwap" else 34)
    for label, s in raw.items():
        assert s.name == label and s.dtype == np.float64
        pd.testing.assert_series_equal(s, expected[label], check_exact=True)
    idx = raw[next(iter(raw))].index
    assert idx.dtype == np.int64 and idx.name == "ts" and len(idx) == 3 * 8640
    assert idx[0] == pd.Timestamp("2024-02-28 00:00:10").value and idx[-1] == pd.Timestamp("2024-03-02").value


ALT = "AlternativeDataWarning: Sources ['primary'] are not available for (Binance, LinearSwap, 20240229), using backup instead"
PRIMARY = "/primary/binance/linearswap_qsl2/3600s/20240229/Binance_LinearSwap_BTCUSDT_20240229.csv.zst"
BACKUP = PRIMARY.replace("/primary/", "/backup/")


# fault on the trade feed's BTCUSDT file of the run date -> the entries recorded for that date
FAULT_CASES = [
    ("missing", False, [ALT]),
    ("missing", True, ["FileNotFoundError: [Errno 2] No such file or directory: '{d}" + PRIMARY + "'"]),
    (("missing", {"source": "*"}), False, [
        "FileNotFoundError: [Errno 2] No such file or directory: '{d}" + PRIMARY + "'",
        "FileNotFoundError: [Errno 2] No such file or directory: '{d}" + BACKUP + "'"]),
    ("corrupt", True, ["ZstdError: zstd decompress error: Unknown frame descriptor (file {d}" + PRIMARY + ")"]),
    ("corrupt", False, [ALT]),
    # an hour's file is one block, and a cut in it leaves no whole row (the 10-second one keeps its rows, below)
    ("truncated", True, ["ZstdError: decompression error: did not decompress full frame (file {d}" + PRIMARY + ")"]),
    ("empty", True, ["EmptyDataError: No columns to parse from file (file {d}" + PRIMARY + ")"]),
    ("header_only", True, ["EmptyDataError: No rows to parse from file (file {d}" + PRIMARY + ")"]),
    ("non_numeric", True, ["ValueError: could not convert string to float: 'abc' (file {d}" + PRIMARY + ")"]),
    ("non_numeric", False, [ALT]),
    ("short", False, []),
    ("gaps", True, []),
]


@pytest.mark.parametrize("fault,combined,messages", FAULT_CASES)
def test_bad_files_become_entries(tmp_path, hourly, fault, combined, messages):
    info = small_data(tmp_path, faults=(fault,))
    d = info["data_dir"]
    args = (d, ["primary", "backup"], combined, "Binance", "LinearSwap", "BTCUSDT", DATES)
    raw, issues = data.read_raw_features(*args, {})
    expected_raw, expected_issues = ref.read_raw_features(hourly, *args, {})
    assert issues == expected_issues
    assert issues.get("BTCUSDT", []) == [[(0, 2, 20240229), m.format(d=d)] for m in messages]
    assert_maps_equal(raw, expected_raw)
    mclose = raw["Binance_LinearSwap_BTCUSDT.mclose_3600s"]
    day = mclose.loc[pd.Timestamp("2024-02-29 01:00").value:pd.Timestamp("2024-03-01").value]
    if fault == "short":
        assert len(mclose) == 72 - 12  # a well-formed short file stands as it is
    elif isinstance(fault, tuple):
        assert len(day) == 24 and day.isna().all()  # no source: the empty day table
    else:
        assert len(day) == 24 and day.notna().all()


def test_truncated_fault_keeps_its_whole_rows(tmp_path, small_dir_10s, constants):
    """The generator's truncated file of a day of 10-second rows, its frame cut at two thirds of its
    bytes: the rows of the blocks before the cut are read as the clean file's, the cut line left out, with
    one entry."""
    info = small_data(tmp_path, faults=("truncated",), dump_interval=10)
    d = info["data_dir"]
    path = bar_file_path(d, "primary", "Binance", "LinearSwap", "BTCUSDT", RUN, 10)
    clean = pd.read_csv(bar_file_path(small_dir_10s["data_dir"], "primary", "Binance", "LinearSwap", "BTCUSDT", RUN,
                                      10)).set_index("ts").astype("float64")
    args = ("Binance", "LinearSwap", "BTCUSDT", [RUN])
    raw, issues = data.read_raw_features(d, ["primary"], False, *args, {})
    kept = pd.DataFrame(raw)
    assert 0 < len(kept) < len(clean) - 1
    pd.testing.assert_frame_equal(kept, clean.iloc[:len(kept)], check_exact=True)
    last = kept.index[-1]
    assert issues == {"BTCUSDT": [[(0, 2, 20240229), f"TruncatedFileWarning: {path!r} is cut: its zstd frame ends "
                                                     "before its end, its unfinished last line left out; its last "
                                                     f"whole bar is stamped {last} "
                                                     f"({pd.Timestamp(last):%Y-%m-%d %H:%M:%S} UTC)"]]}


def test_combined_sources_fill_gaps_by_stamp(tmp_path, hourly):
    """The second file's rows come in another order and carry an extra row and column."""
    d = str(tmp_path)
    base = bar_file_path(d, "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    other = bar_file_path(d, "b", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    t0 = pd.Timestamp("2024-02-29").value
    h = 3600 * 10**9
    write_zst(base, "ts,Binance_Spot_X.a_3600s,Binance_Spot_X.b_3600s\n"
                    f"{t0 + h},1,\n{t0 + 2 * h},,5\n{t0 + 3 * h},,\n")
    write_zst(other, "ts,Binance_Spot_X.b_3600s,Binance_Spot_X.a_3600s,Binance_Spot_X.z_3600s\n"
                     f"{t0 + 3 * h},30,31,9\n{t0 + 9 * h},90,91,9\n{t0 + 2 * h},20,21,9\n{t0 + h},10,11,9\n")
    raw, issues = data.read_raw_features(d, ["a", "b"], True, "Binance", "Spot", "X", [RUN], {})
    assert issues == {}
    # the file's columns, then the market's raw columns that no file has, all missing
    market = [f"Binance_Spot_X.{r}" for r in hourly.get_raw_features("Spot")]
    assert list(raw) == ["Binance_Spot_X.a_3600s", "Binance_Spot_X.b_3600s"] + market
    assert all(raw[k].isna().all() for k in market)
    assert raw["Binance_Spot_X.a_3600s"].tolist() == [1.0, 21.0, 31.0]
    assert raw["Binance_Spot_X.b_3600s"].tolist() == [10.0, 5.0, 30.0]
    assert raw["Binance_Spot_X.a_3600s"].index.tolist() == [t0 + h, t0 + 2 * h, t0 + 3 * h]
    expected, _ = ref.read_raw_features(hourly, d, ["a", "b"], True, "Binance", "Spot", "X", [RUN], {})
    assert_maps_equal(raw, expected)


def test_combined_fill_takes_the_last_of_repeated_stamps(tmp_path, hourly):
    """A later source that repeats a stamp fills from the last row written of it."""
    d = str(tmp_path)
    t = stamp(1)
    write_zst(bar_file_path(d, "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL), f"ts,Binance_Spot_X.a_3600s\n{t},\n")
    other = bar_file_path(d, "b", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    write_zst(other, f"ts,Binance_Spot_X.a_3600s\n{t},1\n{t},2\n")
    raw, issues = data.read_raw_features(d, ["a", "b"], True, "Binance", "Spot", "X", [RUN], {})
    assert issues == {"X": [[(0, 2, 20240229), f"RepeatedRowsWarning: 1 row of {other!r} repeating a time stamp "
                                               "dropped, the last row written of each stamp kept"]]}
    assert raw["Binance_Spot_X.a_3600s"].tolist() == [2.0]


S = 10**9  # one second


def off_grid(n, path, interval=SMALL_INTERVAL):
    return f"OffGridRowsWarning: {n} row{'s' if n > 1 else ''} of {path!r} stamped off the day's {interval}-second grid dropped"


def repeated(n, path):
    return (f"RepeatedRowsWarning: {n} row{'s' if n > 1 else ''} of {path!r} repeating a time stamp dropped, "
            "the last row written of each stamp kept")


# rows of source a as written -> the rows read (stamps, values) and the date's entries; source b
# holds one row at stamp(5) and is read only when a has no row on the grid
ROW_CASES = [
    ([(stamp(1), 1), (stamp(2), 2), (stamp(2), 5), (stamp(3), 3)], ([1, 2, 3], [1, 5, 3]), [repeated(1, "{a}")]),
    # a restart rewrites a run: the rewritten copies stand, in their places
    ([(stamp(k), k) for k in range(1, 5)] + [(stamp(k), 10 * k) for k in range(2, 7)],
     ([1, 2, 3, 4, 5, 6], [1, 20, 30, 40, 50, 60]), [repeated(3, "{a}")]),
    # the last copy of a stamp is kept where it was written
    ([(stamp(1), 1), (stamp(2), 2), (stamp(1), 7)], ([2, 1], [2, 7]), [repeated(1, "{a}")]),
    ([(stamp(1), 1), (stamp(1) + 3 * S, 9), (stamp(2), 2)], ([1, 2], [1, 2]), [off_grid(1, "{a}")]),
    # the neighbouring days' rows (midnight closes the day before) and a stamp one nanosecond off
    ([(T0, 0), (stamp(1), 1), (stamp(25), 9), (stamp(2) + 1, 8), (stamp(24), 24)], ([1, 24], [1, 24]),
     [off_grid(3, "{a}")]),
    ([(stamp(1), 1), (stamp(1), 4), (stamp(1) + 1, 9)], ([1], [4]), [off_grid(1, "{a}"), repeated(1, "{a}")]),
    # no row on the grid: the file is unreadable and the next source supplies the day
    ([(T0, 0), (stamp(1) - 3 * S, 1)], ([5], [50]), [
        "AlternativeDataWarning: Sources ['a'] are not available for (Binance, Spot, 20240229), using b instead"]),
]


@pytest.mark.parametrize("rows,expected,messages", ROW_CASES)
def test_bad_rows_are_dropped_with_an_entry(tmp_path, hourly, rows, expected, messages):
    d = str(tmp_path)
    a, b = (bar_file_path(d, s, "Binance", "Spot", "X", RUN, SMALL_INTERVAL) for s in "ab")
    write_zst(a, "ts,Binance_Spot_X.v_3600s\n" + "".join(f"{t},{v}\n" for t, v in rows))
    write_zst(b, f"ts,Binance_Spot_X.v_3600s\n{stamp(5)},50\n")
    raw, issues = data.read_raw_features(d, ["a", "b"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {"X": [[(0, 2, 20240229), m.format(a=a)] for m in messages]}
    v = raw["Binance_Spot_X.v_3600s"]
    assert v.index.tolist() == [stamp(k) for k in expected[0]] and v.tolist() == expected[1]


def test_rows_per_file_are_bounded(tmp_path, hourly):
    """More lines than four days of rows: unreadable before a table is built."""
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    write_zst(path, "ts,a\n" + f"{stamp(1)},1\n" * 97)
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {"X": [[(0, 2, 20240229), "ParserError: the file holds 97 lines of rows, more than the 96 the "
                                               f"reader takes from one day's file (file {path})"]]}
    write_zst(path, "ts,a\n" + f"{stamp(1)},1\n" * 96)  # at the bound: read, and the repeats dropped
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {"X": [[(0, 2, 20240229), repeated(95, path)]]} and raw["a"].tolist() == [1.0]


def test_cell_formats_parse_like_pandas(tmp_path, hourly):
    text = ("ts,v,w\n"
            "1,1e5,7\n2,+3,-0\n3, 4 ,.5\n4,inf,1E-3\n5,-Infinity,\n6,NA,nan\n7,,N/A\n"
            "8,123456.789012,0.1\n9,-1.5e-7,1e400\n\n10,\"2.5\",3\r\n11,4\n12,5,\n")
    # row k stamped on the day's grid
    text = "\n".join(line if i == 0 or not line else f"{stamp(int(line.split(',')[0]))}," + line.split(",", 1)[1]
                     for i, line in enumerate(text.split("\n")))
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    write_zst(path, text)
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    # every row as pandas reads it but the line of fewer cells than the header (row 11), whose last cell may
    # be cut: it is left out with an entry, where pandas pads it; an empty last cell (row 12) is a cell
    assert issues == {"X": [[(0, 2, 20240229), f"MalformedLinesWarning: {path!r}: 1 line with fewer cells than the "
                                               f"header left out, the first at line 13, after the bar stamped "
                                               f"{stamp(10)} (2024-02-29 10:00:00 UTC)"]]}
    expected = pd.read_csv(io.StringIO(text)).set_index("ts").astype("float64").drop(index=stamp(11))
    for c in ["v", "w"]:
        pd.testing.assert_series_equal(raw[c], expected[c], check_exact=True)


# Spellings at the edges of a number cell: what float() makes of the text,
# bit for bit (signs of zeros and NaNs, subnormals, decimals beyond double's
# range), or the error entry. Only spaces and tabs are blanks around a cell.
@pytest.mark.parametrize("cell", ["+0.5", "-1e400", "1e-400", "-1e-400", "5e-324", "-2.5e-310",
                                  "1.7976931348623159e308", "INFINITY", "+nan", "-NAN",
                                  "123456789012345678901234567890"])
def test_edge_cells_read_as_float_reads_them(tmp_path, hourly, cell):
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    write_zst(path, f"ts,v\n{stamp(1)},{cell}\n")
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {}
    assert raw["v"].to_numpy().tobytes() == np.array([float(cell)]).tobytes()


@pytest.mark.parametrize("cell", ["++1", "+-1", "-+1", "--1", "+", "1e", "infinit", "1_000", "\v3"])
def test_edge_cells_that_are_no_numbers_are_entries(tmp_path, hourly, cell):
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    write_zst(path, f"ts,v\n{stamp(1)},{cell}\n")
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {"X": [[(0, 2, 20240229), f"ValueError: could not convert string to float: {cell!r} (file {path})"]]}
    assert all(s.isna().all() for s in raw.values())


@pytest.mark.parametrize("seed", range(3))
def test_random_cells_read_as_float_reads_them(tmp_path, constants, seed):
    """Cells in every number form, blanks and missing markers, CRLF and blank lines:
    each value is what the interpreter's float() makes of the cell's text."""
    rng = np.random.default_rng(seed)

    def cell():
        x = float(rng.normal() * 10.0 ** rng.integers(-9, 10))
        forms = [format(x, ".12g"), format(x, ".17g"), format(x, "f"), str(int(x)), "", "nan",
                 " " + format(x, ".6g") + " ", "+" + format(abs(x), ".3g"), format(x, ".4e"), "-0", "1.", ".5"]
        return forms[int(rng.integers(0, len(forms)))]

    rows = [[str(stamp(i, 10))] + [cell() for _ in range(5)] for i in range(1, 400)]
    lines = ["ts,a,b,c,d,e"]
    for r in rows:
        lines.append(",".join(r) + ("\r" if rng.random() < 0.1 else ""))
        if rng.random() < 0.05:
            lines.append("" if rng.random() < 0.5 else "  \t")
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, 10)
    write_zst(path, "\n".join(lines) + ("\n" if seed else ""))
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {}
    for j, name in enumerate("abcde", start=1):
        expected = [float(r[j]) if r[j].strip() not in ("", "nan") else np.nan for r in rows]
        np.testing.assert_array_equal(raw[name].to_numpy(), expected)
        assert raw[name].index.tolist() == [stamp(i, 10) for i in range(1, 400)]


@pytest.mark.parametrize("text,message", [
    ("ts,a\n2,3,4\n2,3,\n", "EmptyDataError: No rows to parse from file: 2 lines with more cells than the header"),
    ("ts,a\n1,0x10\n", "ValueError: could not convert string to float: '0x10'"),
    ("ts,a\n1.5,2\n", "ValueError: invalid literal for int() with base 10: '1.5'"),
    # a header without "ts" is named by what its line holds instead
    ("\n" + "a," * 50 + "b\n1,2\n", "KeyError: 'ts': the header line has no column 'ts'; it begins '" + "a," * 40 + "'..."),
    ("\ufefftz,a\n1,2\n", "KeyError: 'ts': the header line has no column 'ts' (a byte-order mark precedes it, so its "
                          "first label is the mark and the name: write the file as UTF-8 without one); it begins 'tz,a'"),
    ("ts;a\n1;2\n", "KeyError: 'ts': the header line has no column 'ts' (its labels are separated by \";\": a bar file "
                   "is comma-separated); it begins 'ts;a'"),
    ("\n\n", "EmptyDataError: No columns to parse from file"),
])
def test_malformed_files_are_entries(tmp_path, hourly, text, message):
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    write_zst(path, text)
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {"X": [[(0, 2, 20240229), f"{message} (file {path})"]]}
    assert len(raw) == 34 and all(s.isna().all() for s in raw.values())


def test_every_frame_is_read(tmp_path, constants):
    text = "ts,a\n" + "".join(f"{stamp(i, 10)},{i * 0.5}\n" for i in range(1, 200))
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, 10)
    write_zst(path, text, frames=2)
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert issues == {} and raw["a"].tolist() == [i * 0.5 for i in range(1, 200)]


def test_no_sources_gives_empty_days(hourly):
    raw, issues = data.read_raw_features("/nonexistent", [], False, "Binance", "LinearSwap", "X", DATES, {})
    assert issues == {}
    assert len(raw) == 37 and all(len(s) == 72 and s.isna().all() for s in raw.values())


def test_no_dates_raises(hourly):
    with pytest.raises(ValueError):
        data.read_raw_features("/nonexistent", [], False, "Binance", "LinearSwap", "X", [], {})


def test_issues_are_extended_in_place(tmp_path, hourly):
    issues = {"X": ["earlier"]}
    _, out = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], issues)
    assert out is issues and len(issues["X"]) == 2 and issues["X"][1][0] == (0, 2, 20240229)


@pytest.mark.parametrize("market,n_cols", [("LinearSwap", 37), ("Spot", 34)])
def test_create_empty_dataframe(constants, market, n_cols):
    df = data.create_empty_dataframe("20240229", "Binance", market, "BTCUSDT")
    assert list(df.columns) == ["ts"] + [f"Binance_{market}_BTCUSDT.{r}" for r in constants.get_raw_features(market)]
    assert len(df.columns) == 1 + n_cols and len(df) == 8640
    assert df["ts"].dtype == np.int64
    assert df["ts"].iloc[0] == pd.Timestamp("2024-02-29 00:00:10").value
    assert df["ts"].iloc[-1] == pd.Timestamp("2024-03-01").value
    assert df.drop(columns="ts").isna().all().all()
    pd.testing.assert_frame_equal(df, ref.create_empty_dataframe(constants, "20240229", "Binance", market, "BTCUSDT"))


@pytest.mark.parametrize("seed", range(6))
def test_mangled_files_never_break_the_reader(tmp_path, hourly, seed):
    """Random damage to the text and to the compressed bytes: an entry or a table, never a crash."""
    rng = np.random.default_rng(seed)
    text = bytearray(b"ts,a,b\n" + b"".join(b"%d,%d.25,\"%d\"\n" % (i, i, i) for i in range(1, 40)))
    for _ in range(12):
        pos = int(rng.integers(0, len(text)))
        text[pos:pos + int(rng.integers(0, 3))] = bytes(rng.choice(list(b'",\n\r x0.-e'), int(rng.integers(0, 4))))
    payload = bytearray(zstandard.ZstdCompressor().compress(bytes(text)))
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    os.makedirs(os.path.dirname(path))
    for damage in range(3):
        if damage == 1:
            payload[int(rng.integers(4, len(payload)))] ^= 0xFF
        if damage == 2:
            payload = payload[: int(rng.integers(1, len(payload)))]
        with open(path, "wb") as fh:
            fh.write(payload)
        raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
        assert issues == {} or [e[0] for e in issues["X"]] == [(0, 2, 20240229)]
        assert all(s.dtype == np.float64 for s in raw.values())


# ---- cells no market can hold

IMPOSSIBLE = ("ImpossibleValuesWarning: 5 cells of '{d}" + PRIMARY + "' read as missing: "
              "3 in 'Binance_LinearSwap_BTCUSDT.mclose_3600s' (a price not above 0 or not finite), "
              "1 in 'Binance_LinearSwap_BTCUSDT.ask_p_3600s' (a price not above 0 or not finite), "
              "1 in 'Binance_LinearSwap_BTCUSDT.bid_q_3600s' (a volume, quantity, notional or count below 0 "
              "or not finite)")


@pytest.fixture(scope="module")
def impossible_dir(tmp_path_factory):
    """The small profile whose trade file of BTCUSDT on the run date holds prices of 0, -60000, inf and -inf, a
    quantity of -5 and a finite price of 1e12 (rows 8 to 10 of the day)."""
    return small_data(tmp_path_factory.mktemp("impossible"), faults=("impossible_values",))


@pytest.mark.parametrize("combined", [False, True])
@pytest.mark.parametrize("reading", ["date", "date pair by pair", "feed symbol"])
def test_impossible_cells_are_missing_with_one_entry(impossible_dir, small_dir, hourly, monkeypatch, combined,
                                                     reading):
    d = impossible_dir["data_dir"]
    if reading == "feed symbol":
        def read(data_dir):
            raw, issues = data.read_raw_features(data_dir, ["primary", "backup"], combined, "Binance", "LinearSwap",
                                                 "BTCUSDT", DATES, {})
            return pd.DataFrame(raw), issues
    else:
        if reading == "date pair by pair":  # a replaced function takes the public functions' way
            real = data.read_raw_features
            monkeypatch.setattr(data, "read_raw_features", lambda *args: real(*args))

        def read(data_dir):
            fm, issues = data.read_data_to_features_map(
                data_params(impossible_dir, data_dir=data_dir, is_sources_combined=combined))
            return pd.DataFrame({k: t["BTCUSDT"] for k, t in fm.items() if k.startswith("Binance_LinearSwap.")}), issues

    got, issues = read(d)
    clean, _ = read(small_dir["data_dir"])
    assert issues == {"BTCUSDT": [[(0, 2, 20240229), IMPOSSIBLE.format(d=d)]]}
    # the cells that differ from the clean data: the impossible ones, missing, unless the backup fills them;
    # the extreme but possible price stays
    changed = (got != clean) & ~(got.isna() & clean.isna())
    columns = {c.split(".")[-1]: c for c in got.columns}
    rows = got.index[24 + 8:24 + 11]
    missing = {"mclose_3600s": rows, "ask_p_3600s": rows[:1], "bid_q_3600s": rows[:1]}
    if reading != "feed symbol":  # the derived keys of these columns change too
        missing["cmclose_3600s"], missing["cask_p_3600s"], missing["cbid_q_3600s"] = (
            missing["mclose_3600s"], rows[:1], rows[:1])
    expected = pd.DataFrame(False, index=got.index, columns=got.columns)
    if not combined:
        for name, at in missing.items():
            expected.loc[at, columns[name]] = True
            assert got.loc[at, columns[name]].isna().all()
    expected.loc[rows[0], columns["mhigh_3600s"]] = True
    if reading != "feed symbol":
        expected.loc[rows[0], columns["cmhigh_3600s"]] = True
        filled = got[columns["price"]] != clean[columns["price"]]  # forward-filled over the missing prices
        expected[columns["price"]] = filled
    pd.testing.assert_frame_equal(changed, expected)
    assert got.loc[rows[0], columns["mhigh_3600s"]] == 1e12


def test_possible_cells_and_a_shorter_file_are_read_as_written(tmp_path, hourly):
    """A negative funding rate, a zero quantity, a huge finite price; a file lacking a column and rows: no entry."""
    path = bar_file_path(str(tmp_path), "a", "Binance", "LinearSwap", "X", RUN, SMALL_INTERVAL)
    head = "ts," + ",".join(f"Binance_LinearSwap_X.{c}_3600s" for c in ["mclose", "bid_q", "funding_rate"])
    write_zst(path, f"{head}\n{stamp(1)},1e300,0,-0.0007\n{stamp(2)},,-0.0,\n")
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "LinearSwap", "X", [RUN], {})
    assert issues == {}
    assert raw["Binance_LinearSwap_X.mclose_3600s"].tolist()[:1] == [1e300]
    assert raw["Binance_LinearSwap_X.bid_q_3600s"].tolist() == [0.0, -0.0]
    assert raw["Binance_LinearSwap_X.funding_rate_3600s"].tolist()[:1] == [-0.0007]
    assert raw["Binance_LinearSwap_X.ask_p_3600s"].isna().all() and len(raw["Binance_LinearSwap_X.ask_p_3600s"]) == 2


PRICE = "a price not above 0 or not finite"
AMOUNT = "a volume, quantity, notional or count below 0 or not finite"
SIGNED = "a queue change, funding rate, move or time not finite"
NAN = np.nan

# raw column, cells written, cells read (NaN where refused), the rule an entry names
CELL_RULES = [
    ("mclose", [0.0, -1.0, np.inf, 1e300], [NAN, NAN, NAN, 1e300], PRICE),
    ("index_price", [-0.5, 2.5], [NAN, 2.5], PRICE),
    ("bid_q", [-5.0, 0.0], [NAN, 0.0], AMOUNT),
    ("sq", [np.inf, 3.0], [NAN, 3.0], AMOUNT),
    ("spq", [-1.0, 7.5], [NAN, 7.5], AMOUNT),
    ("mc", [-1.0, 2.0], [NAN, 2.0], AMOUNT),
    ("ask_l25_pq", [-2.0, 0.0], [NAN, 0.0], AMOUNT),
    ("bid_idq", [-12.5, 7.0, -0.0], [-12.5, 7.0, -0.0], None),
    ("ask_idq", [-3.0, -np.inf], [-3.0, NAN], SIGNED),
    ("funding_rate", [-0.0007, np.inf], [-0.0007, NAN], SIGNED),
    ("bbo_mid_move", [-3e-4, 2e-4], [-3e-4, 2e-4], None),
    ("funding_time_sec", [1709193600.0, np.inf], [1709193600.0, NAN], SIGNED),
    ("extra", [-np.inf, -1.0], [-np.inf, -1.0], None),  # no known meaning: left as written
]


@pytest.mark.parametrize("tables", ["as shipped", "reordered"])
@pytest.mark.parametrize("column, written, read, rule", CELL_RULES, ids=[case[0] for case in CELL_RULES])
def test_each_raw_column_keeps_what_it_can_mean(tmp_path, hourly, tables, column, written, read, rule):
    """Cells by what the column means, not by the list that rescales it or where it stands."""
    if tables == "reordered":  # the queue change stands among the prices, the ask price among the quantities
        bbo = list(hourly.RAW_BBO_FEATURES)
        i, j = bbo.index("ask_p"), bbo.index("ask_idq")
        bbo[i], bbo[j] = bbo[j], bbo[i]
        hourly.RAW_BBO_FEATURES = bbo
        assert "ask_idq" in hourly.get_multiplied_and_divided_features()[0]
    path = bar_file_path(str(tmp_path), "a", "Binance", "LinearSwap", "X", RUN, SMALL_INTERVAL)
    label = f"Binance_LinearSwap_X.{column}_3600s"
    write_zst(path, f"ts,{label}\n" + "".join(f"{stamp(k + 1)},{v!r}\n" for k, v in enumerate(written)))
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "LinearSwap", "X", [RUN], {})
    np.testing.assert_array_equal(raw[label].to_numpy(), read)
    assert np.signbit(raw[label].to_numpy()).tolist() == np.signbit(read).tolist()
    refused = int(np.isnan(read).sum())
    if rule is None:
        assert issues == {}
    else:
        cells = f"{refused} cell" + ("s" if refused > 1 else "")
        assert issues == {"X": [[(0, 2, 20240229), f"ImpossibleValuesWarning: {cells} of '{path}' read as missing: "
                                                   f"{refused} in '{label}' ({rule})"]]}


def test_signed_queue_changes_are_read_as_written_and_make_their_imbalance(small_dir, hourly):
    """The generated queue changes shrink as well as grow: the date's reading keeps every one, with no entry,
    and the imbalance of their window means, of both signs, is the one the files' own values give."""
    from parvane._ext import feature
    from support.reference.bbo_idq import bbo_idq

    fm, issues = data.read_data_to_features_map(data_params(small_dir))
    assert issues == {}
    em, d = "Binance_LinearSwap", small_dir["data_dir"]
    symbols = list(fm[f"{em}.price"].columns)
    files = {sym: pd.concat([pd.read_csv(bar_file_path(d, "primary", "Binance", "LinearSwap", sym, day,
                                                       SMALL_INTERVAL)) for day in DATES],
                            ignore_index=True).set_index("ts") for sym in symbols}
    written = {}
    for side in ("bid", "ask"):
        table = pd.DataFrame({sym: f[f"{em}_{sym}.{side}_idq_3600s"] for sym, f in files.items()})
        pd.testing.assert_frame_equal(fm[f"{em}.{side}_idq_3600s"], table, check_names=False, check_exact=True)
        pd.testing.assert_frame_equal(fm[f"{em}.c{side}_idq_3600s"], table, check_names=False, check_exact=True)
        means = table.rolling(3).mean()
        assert (means < 0).any().any() and (means > 0).any().any()
        written[f"{em}.{side}_idq_3600s"] = written[f"{em}.c{side}_idq_3600s"] = table
    key = "bbo_idq|imbalance|1-10800-Bi_Sw"
    got = feature.PYFeatureCalculator().add_bbo_idq_features(dict(fm), 1, 3 * 3600, em)[key]
    expected = bbo_idq(written, 1, 3 * 3600, em, interval=3600)[key]
    pd.testing.assert_frame_equal(got, expected, check_names=False, rtol=1e-12)
    assert (got < 0).any().any() and (got > 0).any().any()


# ---- the dump interval's folder

@pytest.mark.parametrize("interval, layout, note", [
    (600, "data of 3600 s", "; no folder 600s for Constants.DUMP_TIME_INTERVAL = 600 in {d}/primary/binance/"
                            "linearswap_qsl2, which holds 3600s: does the setting match the data's interval?"),
    (3600, "data of 3600 s", ""),          # the folder is there, the file is not
    (600, "no market folder", ""),         # the source lacks the market: not a question of the interval
])
@pytest.mark.parametrize("as_given", [str, pathlib.Path])  # the data folder as a text or as a path
def test_a_missing_interval_folder_names_the_setting(tmp_path, constants, interval, layout, note, as_given):
    d = str(tmp_path)
    if layout == "data of 3600 s":
        os.makedirs(os.path.dirname(bar_file_path(d, "primary", "Binance", "LinearSwap", "X", "20240228", 3600)))
    constants.DUMP_TIME_INTERVAL = interval
    _, issues = data.read_raw_features(as_given(d), ["primary"], False, "Binance", "LinearSwap", "X", [RUN], {})
    path = bar_file_path(d, "primary", "Binance", "LinearSwap", "X", RUN, interval)
    assert issues == {"X": [[(0, 2, 20240229), f"FileNotFoundError: [Errno 2] No such file or directory: '{path}'"
                                               + note.format(d=d)]]}
