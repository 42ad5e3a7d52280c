"""A recorder that writes plain text (compressed at the day's end), killed mid-line and restarted: its new
header starts right after the unfinished line, glued to it. Each file is read through the public reader
and compared, cell by cell, with what its sessions recorded: the test writes every session's lines itself,
so it knows which whole rows each session wrote under which columns."""

import os

import numpy as np
import pandas as pd
import pytest
import zstandard

from parvane._ext import data
from support.sample import SMALL_INTERVAL, bar_file_path

RUN = "20240229"
T0 = pd.Timestamp(RUN).value
BOM = "\ufeff"
FIRST = ["ts", "v", "w", "y"]


def stamp(k):
    return T0 + k * SMALL_INTERVAL * 10**9


def cells(k):
    """Row k's cells by column, each column's values apart from every other's (a row read by the wrong
    columns cannot pass)."""
    return {"ts": str(stamp(k)), "v": f"{3600 + k + 0.194476:.6f}", "w": f"{k}", "y": f"{-0.5 - k:.4f}",
            "x": f"{7000 + k}.25", "z": f"{9000 + k}.5"}


def session(rows, columns=FIRST, cut=None, bom=False, header=None):
    """One recorder session: its header (`header` as written, else its `columns`; a byte-order mark before
    it when `bom`), its whole rows (`rows`, stamps' numbers, written in `columns`' order) and, with `cut`,
    the row it died in: ("comma", k, j) cut just after its j-th cell's comma, ("cell", k, j, n) inside
    its j-th cell after n characters; or ("header", n): it died in its header line after n characters (a
    byte-order mark one of them), so it wrote no row."""
    return {"rows": list(rows), "columns": columns, "cut": cut, "bom": bom, "header": header}


def written(sessions):
    """The file's text as the sessions wrote it, one after the other."""
    text = ""
    for s in sessions:
        header = (BOM if s["bom"] else "") + (s["header"] or ",".join(s["columns"]))
        if s["cut"] and s["cut"][0] == "header":
            assert not s["rows"]
            text += header[:s["cut"][1]]
            continue
        text += header + "\n"
        text += "".join(",".join(cells(k)[c] for c in s["columns"]) + "\n" for k in s["rows"])
        if s["cut"]:
            kind, k, j = s["cut"][:3]
            row = [cells(k)[c] for c in s["columns"]]
            text += ",".join(row[:j + 1]) + "," if kind == "comma" else ",".join(row[:j] + [row[j][:s["cut"][3]]])
    return text


def recorded(sessions):
    """The twin: each whole row as its session recorded it, under the first header's columns (a column
    the first header lacks is no column of the day; one the session lacks is missing on its rows)."""
    out = {c: [] for c in FIRST[1:]}
    stamps = []
    for s in sessions:
        for k in s["rows"]:
            stamps.append(stamp(k))
            for c in out:
                out[c].append(float(cells(k)[c]) if c in s["columns"] else np.nan)
    return stamps, out


def read(tmp_path, text):
    path = bar_file_path(str(tmp_path), "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(zstandard.ZstdCompressor().compress(text.encode()))
    raw, issues = data.read_raw_features(str(tmp_path), ["a"], False, "Binance", "Spot", "X", [RUN], {})
    return raw, [e for _, e in issues.get("X", [])]


REORDERED = ["ts", "y", "w", "v"]
# case -> (sessions, kinds of the file's entries)
CASES = {
    "glued after a comma, same columns": (
        [session(range(1, 8), cut=("comma", 8, 1)), session(range(10, 25))],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "glued inside a cell, same columns": (
        [session(range(1, 8), cut=("cell", 8, 1, 6)), session(range(10, 25))],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "glued inside the last cell, every cell there": (
        [session(range(1, 8), cut=("cell", 8, 3, 3)), session(range(10, 25))],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "glued after a comma, reordered columns": (
        [session(range(1, 8), cut=("comma", 8, 2)), session(range(10, 25), REORDERED)],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "glued inside a cell, reordered columns": (
        [session(range(1, 8), cut=("cell", 8, 1, 4)), session(range(10, 25), REORDERED)],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "glued inside the stamp, reordered columns": (
        [session(range(1, 8), cut=("cell", 8, 0, 9)), session(range(10, 25), REORDERED)],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "glued to a cut minus sign, a column added and one dropped": (
        [session(range(1, 8), cut=("cell", 8, 3, 1)), session(range(10, 25), ["ts", "x", "v", "y"])],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    # the cut line's cells where the header starts stand in columns the day leaves out
    "glued inside columns the first header lacks, fewer columns": (
        [session(range(1, 8)), session(range(9, 14), ["ts", "x", "z", "w"], cut=("cell", 14, 1, 3)),
         session(range(16, 25), ["ts", "w"])],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "three sessions, two glued headers": (
        [session(range(1, 5), cut=("cell", 5, 2, 1)), session(range(7, 12), REORDERED, cut=("comma", 12, 0)),
         session(range(15, 25))],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    # a writer killed in its header line, the restart's header glued to it: on the first line the whole
    # header after it is the file's first header
    "first line: a header cut after a comma": (
        [session([], cut=("header", 5)), session(range(1, 25))], ["MalformedLinesWarning"]),
    "first line: a header cut inside a name, reordered columns": (
        [session([], REORDERED, cut=("header", 4)), session(range(1, 25))], ["MalformedLinesWarning"]),
    "first line: a header cut right before its line break": (
        [session([], cut=("header", 8)), session(range(1, 25))], ["MalformedLinesWarning"]),
    "first line: a header cut inside ts": (
        [session([], cut=("header", 1)), session(range(1, 25))], ["MalformedLinesWarning"]),
    "first line: two headers cut, byte-order marks": (
        [session([], bom=True, cut=("header", 2)), session([], REORDERED, bom=True, cut=("header", 7)),
         session(range(1, 25), bom=True)], ["MalformedLinesWarning"]),
    "a restart cut in its header after a comma, same columns": (
        [session(range(1, 8)), session([], cut=("header", 5)), session(range(10, 25))],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "a restart cut in its header inside a name, reordered columns": (
        [session(range(1, 8)), session([], REORDERED, cut=("header", 4)), session(range(10, 25), REORDERED)],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "a restart cut inside ts, reordered columns": (
        [session(range(1, 8)), session([], cut=("header", 1)), session(range(10, 25), REORDERED)],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "a restart cut in its header, byte-order marks": (
        [session(range(1, 8)), session([], REORDERED, bom=True, cut=("header", 6)),
         session(range(10, 25), bom=True)],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "a row cut, then a header cut, then a whole header": (
        [session(range(1, 8), cut=("cell", 8, 1, 4)), session([], REORDERED, cut=("header", 6)),
         session(range(10, 25), ["ts", "x", "v", "y"])],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    "a byte-order mark before the first header": ([session(range(1, 25), bom=True)], []),
    "a byte-order mark before a restart's header": (
        [session(range(1, 8)), session(range(10, 25), bom=True)], ["InterruptedFileWarning"]),
    "a byte-order mark before a restart's header, reordered": (
        [session(range(1, 8), bom=True), session(range(10, 25), REORDERED, bom=True)], ["InterruptedFileWarning"]),
    "a byte-order mark before a glued header": (
        [session(range(1, 8), cut=("cell", 8, 1, 2)), session(range(10, 25), REORDERED, bom=True)],
        ["InterruptedFileWarning", "MalformedLinesWarning"]),
    # a line whose cells after "ts" are numbers is no header: the lines after it were written in the first
    # header's columns and are read by them
    "a header of numbers glued to a cut line": (
        [session(range(1, 8), cut=("comma", 8, 1)), session(range(10, 25), header="ts,1.5,2.5,-3")],
        ["MalformedLinesWarning"]),
    "a whole header of numbers": (
        [session(range(1, 8)), session(range(10, 25), header="ts,1,2,3,4")],
        ["MalformedLinesWarning"]),
}


@pytest.mark.asan
@pytest.mark.filterwarnings("ignore:MissingColumnsWarning")
@pytest.mark.parametrize("case", list(CASES))
def test_recordings_read_as_their_sessions_wrote_them(tmp_path, hourly, case):
    sessions, kinds = CASES[case]
    text = written(sessions)
    raw, entries = read(tmp_path, text)
    stamps, values = recorded(sessions)
    assert list(raw)[:len(values)] == FIRST[1:]  # the market's other columns follow, all missing
    for column, expected in values.items():
        assert raw[column].index.tolist() == stamps
        np.testing.assert_array_equal(raw[column].to_numpy(), expected, err_msg=column)
    assert [e.split(":")[0] for e in entries] == kinds
    # an entry names columns by their names, never a cell that was written as a value
    for e in entries:
        assert not any(f"'{c}'" in e for k in range(1, 25) for c in cells(k).values()), e


@pytest.mark.filterwarnings("ignore:MissingColumnsWarning")
def test_a_glued_header_is_named_where_it_stands(tmp_path, hourly):
    """The cut line is one line of fewer cells, the header after it on its line starts its section."""
    sessions = [session(range(1, 8), cut=("cell", 8, 1, 4)), session(range(10, 25), ["ts", "x", "v", "y"])]
    _, entries = read(tmp_path, written(sessions))
    assert "a header line of other columns at line 9, after the bar stamped " + str(stamp(7)) in entries[0]
    assert "its column 'x' that the first header lacks left out, the first header's column 'w' missing" in entries[0]
    assert "1 line with fewer cells than the header left out, the first at line 9, after the bar stamped " \
           + str(stamp(7)) in entries[1]
