"""Damaged and hostile bar files: every one ends as a data issue entry of its own
file, never as an exception, and the date goes on. The native reading of the
date agrees with the public functions run one pair at a time on each of them."""

import os
import struct
import subprocess
import sys
import textwrap

import numpy as np
import pandas as pd
import pytest
import zstandard

from parvane._ext import data
from support.sample import SMALL_INTERVAL, bar_file_path, data_params, small_data
from support.reference.data import sessions_written

RUN = "20240229"
KEY = (0, 2, 20240229)


def stamp(k, interval=SMALL_INTERVAL):
    """The k-th row stamp of the run date (k = 1 is one interval after midnight)."""
    return pd.Timestamp(RUN).value + k * interval * 10**9


def write_bytes(path, payload):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as fh:
        fh.write(payload)


def read_one(d, text):
    """Reads a Spot file holding `text` (bytes), compressed in one frame."""
    write_bytes(one_path(d), zstandard.ZstdCompressor().compress(text))
    return data.read_raw_features(d, ["a"], False, "Binance", "Spot", "X", [RUN], {})


def one_path(d):
    return bar_file_path(d, "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)


def claimed_size_frame(size, body=b"ts\n"):
    """A frame whose header claims `size` bytes of content, followed by one raw block of `body`."""
    header = struct.pack("<IB", 0xFD2FB528, 0xE0) + struct.pack("<Q", size)  # single segment, 8-byte size
    block = ((len(body) << 3) | 1).to_bytes(3, "little")  # last block, raw
    return header + block + body


@pytest.mark.asan
@pytest.mark.parametrize("text,message", [
    (b"ts,a\xff\n1,2\n", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 4: invalid start byte"),
    (b"ts,\xe2\x82a\n1,2\n",
     "UnicodeDecodeError: 'utf-8' codec can't decode bytes in position 3-4: invalid continuation byte"),
    (b"ts,a\n1,2\xff\n", "ValueError: could not convert string to float: '2\\xff'"),
    (b"ts,a\n1,\xc3\xa9\x80\n", "ValueError: could not convert string to float: '\xe9\\x80'"),
])
def test_undecodable_bytes_are_escaped_in_entries(tmp_path, hourly, text, message):
    raw, issues = read_one(str(tmp_path), text)
    assert issues == {"X": [[KEY, f"{message} (file {one_path(str(tmp_path))})"]]}
    # the interpreter's own decoding agrees on the header's fault
    if message.startswith("UnicodeDecodeError"):
        with pytest.raises(UnicodeDecodeError, match=message.split(": ", 1)[1]):
            text.split(b"\n")[0].decode()


@pytest.mark.asan
def test_blank_only_lines_are_skipped(tmp_path, hourly):
    t1, t2 = stamp(1), stamp(2)
    raw, issues = read_one(str(tmp_path), b"  \nts,a\n%d,2\n   \n\t\n \r\n%d,3\n\t \n" % (t1, t2))
    assert issues == {}
    assert raw["a"].tolist() == [2.0, 3.0] and raw["a"].index.tolist() == [t1, t2]


@pytest.mark.asan
def test_table_beyond_the_limit_is_an_entry(tmp_path, hourly):
    header = "ts," + ",".join(f"c{i}" for i in range(10000)) + "\n"
    raw, issues = read_one(str(tmp_path), header.encode() + b"1\n" * 30000)
    [[key, message]] = issues["X"]
    assert key == KEY and message.startswith("MemoryError: a table of 30000 rows and 10001 columns exceeds")


def test_size_bombs_stay_small(tmp_path):
    """Frames claiming gigabytes, and a real bomb past the decompression cap:
    entries, with the process's peak memory bounded by what was produced."""
    d = str(tmp_path)
    bomb = os.path.join(d, "bomb.zst")
    cctx = zstandard.ZstdCompressor(level=1)
    with open(bomb, "wb") as fh, cctx.stream_writer(fh) as w:
        chunk = b"1" * (1 << 20)
        for _ in range(1025):  # 1 GiB + 1 MiB of one byte
            w.write(chunk)
    script = textwrap.dedent(f"""
        import os, resource, shutil
        from parvane._ext import data, tools
        tools.Constants.DUMP_TIME_INTERVAL = {SMALL_INTERVAL}
        d = {d!r}
        def place(payload_or_path, symbol):
            path = "/".join([d, "a", "binance", "spot_qsl2", "{SMALL_INTERVAL}s", "{RUN}", "Binance_Spot_" + symbol + "_{RUN}.csv.zst"])
            os.makedirs(os.path.dirname(path), exist_ok=True)
            if isinstance(payload_or_path, bytes):
                open(path, "wb").write(payload_or_path)
            else:
                shutil.move(payload_or_path, path)
        place({claimed_size_frame(2 << 30)!r}, "A")
        place({claimed_size_frame(16 << 30) * 4!r}, "B")
        place({claimed_size_frame(1 << 62, b"ts,a\\n1,2\\n")!r}, "C")
        place({claimed_size_frame(1 << 20, b"ts,a\\n1,2\\n")!r}, "E")
        def rss():
            return int(next(l for l in open("/proc/self/status") if l.startswith("VmRSS:")).split()[1])
        # a small file read first: what the first reading loads and starts (its threads, modules loaded at
        # their first use) is not what the claims allocate
        data.read_raw_features(d, ["a"], False, "Binance", "Spot", "E", ["{RUN}"], {{}})
        base = max(rss(), resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
        out = []
        for s in "ABC":
            raw, issues = data.read_raw_features(d, ["a"], False, "Binance", "Spot", s, ["{RUN}"], {{}})
            out.append(issues[s][0][1])
        small = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
        place({bomb!r}, "D")
        raw, issues = data.read_raw_features(d, ["a"], False, "Binance", "Spot", "D", ["{RUN}"], {{}})
        out.append(issues["D"][0][1])
        print(repr((out, small - base, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base)))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    got = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    messages, small_kib, peak_kib = eval(got.stdout.strip().splitlines()[-1])
    assert all(m.startswith("ZstdError: ") for m in messages)
    assert messages[3].startswith("ZstdError: decompressed data exceeds the reader's limit of 1073741824 bytes (file ")
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's allocator copies on growth
        assert small_kib < 100 * 1024  # the claims allocated nothing like what they claimed
        assert peak_kib < 1300 * 1024  # the real bomb: the cap and no second copy


# ---- special files ----------------------------------------------------------------------

def make_fifo(path):
    os.mkfifo(path)


def make_socket(path):
    import socket
    sock = socket.socket(socket.AF_UNIX)
    cwd = os.getcwd()
    os.chdir(os.path.dirname(path))  # a socket's path is short: bound by its name alone
    try:
        sock.bind(os.path.basename(path))
    finally:
        os.chdir(cwd)
    return sock


def make_link(target):
    def make(path):
        os.symlink(target if target.startswith("/dev") else os.path.join(os.path.dirname(path), target), path)
    return make


def read_in_thread(fn, path):
    """fn() on a daemon thread: a FIFO the reader opened for reading would block it until a writer
    comes, so a writer is opened (and the test fails) when it does not come back."""
    import threading
    out = []
    th = threading.Thread(target=lambda: out.append(fn()), daemon=True)
    th.start()
    th.join(30)
    if th.is_alive():
        if os.path.exists(path):
            os.close(os.open(path, os.O_WRONLY | os.O_NONBLOCK))
        th.join(30)
        pytest.fail("the reader blocked on " + path)
    return out[0]


SPECIAL = [
    (make_fifo, "OSError: not a regular file (a FIFO): {p!r}"),
    (make_link("/dev/zero"), "OSError: not a regular file (a character device): {p!r}"),
    (make_link("/dev/null"), "OSError: not a regular file (a character device): {p!r}"),
    (make_socket, "OSError: not a regular file (a socket): {p!r}"),
    (os.mkdir, "IsADirectoryError: [Errno 21] Is a directory: {p!r}"),
    (make_link("nowhere"), "FileNotFoundError: [Errno 2] No such file or directory: {p!r}"),
]


@pytest.mark.asan
@pytest.mark.parametrize("make,message", SPECIAL)
def test_only_regular_files_are_read(tmp_path, hourly, make, message):
    d = str(tmp_path)
    path = bar_file_path(d, "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL)
    os.makedirs(os.path.dirname(path))
    keep = make(path)  # noqa: F841 (a socket exists while it is open)
    raw, issues = read_in_thread(
        lambda: data.read_raw_features(d, ["a"], False, "Binance", "Spot", "X", [RUN], {}), path)
    assert issues == {"X": [[KEY, message.format(p=path)]]}
    assert all(s.isna().all() for s in raw.values())


@pytest.mark.asan
def test_special_files_in_a_date(tmp_path, small_dir, hourly, monkeypatch):
    """A FIFO and a link to a device in place of bar files: entries, the next source, and the date
    read natively as the public functions read it pair by pair."""
    info = small_data(tmp_path)  # a copy of small_dir's files (never the cached directory itself)
    assert info["data_dir"] != small_dir["data_dir"]
    d = info["data_dir"]
    fifo = bar_file_path(d, "primary", "Binance", "LinearSwap", "BTCUSDT", RUN, SMALL_INTERVAL)
    zero = bar_file_path(d, "primary", "Bybit", "LinearSwap", "ETHUSDT", "20240228", SMALL_INTERVAL)
    os.remove(fifo)
    os.mkfifo(fifo)
    os.remove(zero)
    os.symlink("/dev/zero", zero)
    params = data_params(info)
    fm, issues = read_in_thread(lambda: data.read_data_to_features_map(params), fifo)
    alt = "AlternativeDataWarning: Sources ['primary'] are not available for ({}, LinearSwap, {}), using backup instead"
    assert issues == {"BTCUSDT": [[KEY, alt.format("Binance", RUN)]],
                      "ETHUSDT": [[(0, 2, 20240228), alt.format("Bybit", "20240228")]]}
    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    literal, literal_issues = read_in_thread(lambda: data.read_data_to_features_map(params), fifo)
    assert literal_issues == issues
    for k in fm:
        pd.testing.assert_frame_equal(fm[k], literal[k], check_exact=True)
    assert fm["price"]["BTCUSDT"].notna().all()  # the backup file


@pytest.mark.asan
def test_special_json_files(tmp_path, small_dir, hourly):
    """The daily symbol list as a FIFO is a data issue and the date goes on with the static symbols;
    the required symbol map as a link to a device stops the date with an error, never a hang."""
    info = small_data(tmp_path)  # a copy of small_dir's files (never the cached directory itself)
    assert info["data_dir"] != small_dir["data_dir"]
    d = info["data_dir"]
    daily = f"{d}/meta_info/20240228/Binance_20240228.json"
    os.remove(daily)
    os.mkfifo(daily)
    fm, issues = read_in_thread(lambda: data.read_data_to_features_map(data_params(info)), daily)
    assert issues == {"dynamic_symbols": [[(0, 0, 0), f"OSError: not a regular file (a FIFO): {daily!r}"]]}
    assert list(fm["price"].columns) == ["BTCUSDT"]
    overall = f"{d}/meta_info/overall/Binance_overall.json"
    os.remove(overall)
    os.symlink("/dev/zero", overall)
    with pytest.raises(OSError, match=r"not a regular file \(a character device\)"):
        data.read_symbol_names_map(d, "Binance", info["mapping"])
    os.remove(overall)
    os.mkdir(overall)
    with pytest.raises(IsADirectoryError, match="Is a directory"):
        data.read_data_to_features_map(data_params(info))


def test_many_lines_of_one_byte_stay_small(tmp_path, small_dir):
    """A header and five million lines of "1", compressed to a few kilobytes: unreadable, with the
    date's reading peaking at a few times the text's size."""
    info = small_data(tmp_path)  # a copy of small_dir's files (never the cached directory itself)
    assert info["data_dir"] != small_dir["data_dir"]
    d = info["data_dir"]
    path = bar_file_path(d, "primary", "Binance", "LinearSwap", "BTCUSDT", RUN, SMALL_INTERVAL)
    with open(path, "rb") as fh:
        header = zstandard.ZstdDecompressor().decompressobj().decompress(fh.read()).split(b"\n")[0]
    payload = zstandard.ZstdCompressor(level=19).compress(header + b"\n" + b"1\n" * 5_000_000)
    assert len(payload) < 4096
    write_bytes(path, payload)
    params = data_params(info, look_back_days=0, look_ahead_days=0, is_sources_combined=True)
    script = textwrap.dedent(f"""
        from parvane._ext import data, tools
        tools.Constants.DUMP_TIME_INTERVAL = {SMALL_INTERVAL}
        def rss(field):
            return int(next(l for l in open("/proc/self/status") if l.startswith(field + ":")).split()[1])
        data.read_data_to_features_map({params!r})  # every import and pool the reading needs
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")  # the peak so far is forgotten
        base = rss("VmRSS")
        fm, issues = data.read_data_to_features_map({params!r})
        print(repr((issues, rss("VmHWM") - base)))
    """)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    got = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, env=env, check=True)
    issues, peak_kib = eval(got.stdout.strip().splitlines()[-1])
    [[key, message]] = issues["BTCUSDT"]
    assert key == KEY and message.startswith("MemoryError: a table of 5000000 rows and 38 columns exceeds")
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):
        assert peak_kib < 100 * 1024  # the 10 MB text, never the table


# ---- fuzzing through the date's reader ------------------------------------------------

PALETTE = [b"\xff", b"\xc3", b"\x80", b"\xe2\x82", b" ", b"\t", b"\r", b"\n", b"  \n", b'"', b",", b"-", b"e",
           b".", b"0", b"9", b"nan", b"\x00"]


def mutate(rng, text, payload):
    """One damaged file from a good text and its compressed form."""
    kind = int(rng.integers(0, 7))
    if kind == 0:  # cut short
        return payload[: int(rng.integers(0, len(payload)))]
    if kind == 1:  # flipped bits in the compressed bytes
        b = bytearray(payload)
        for _ in range(int(rng.integers(1, 5))):
            b[int(rng.integers(0, len(b)))] ^= 1 << int(rng.integers(0, 8))
        return bytes(b)
    if kind == 2:  # a frame that claims far more than it holds, alone or before the real one
        claim = claimed_size_frame(int(2 ** rng.integers(20, 45)))
        return claim if rng.random() < 0.5 else claim + payload
    # damaged text, compressed in one or two frames
    b = bytearray(text)
    header_end = b.index(b"\n")
    for _ in range(int(rng.integers(1, 6))):
        pos = int(rng.integers(0, header_end + 1)) if kind == 3 else int(rng.integers(0, len(b) + 1))
        if kind == 4:  # blank-only lines between rows
            pos = b.index(b"\n", pos) + 1 if b.find(b"\n", pos) >= 0 else len(b)
            b[pos:pos] = [b" \n", b"\t\t\n", b"\r\n", b"   "][int(rng.integers(0, 4))]
        else:
            b[pos:pos + int(rng.integers(0, 3))] = PALETTE[int(rng.integers(0, len(PALETTE)))]
    cctx = zstandard.ZstdCompressor()
    if kind == 6:
        cut = int(rng.integers(0, len(b) + 1))
        return cctx.compress(bytes(b[:cut])) + cctx.compress(bytes(b[cut:]))
    return cctx.compress(bytes(b))


@pytest.fixture(scope="module")
def fuzz_dir(tmp_path_factory):
    return small_data(tmp_path_factory.mktemp("fuzz"))


def fuzz_target(info, combined):
    """The date's parameters (one feed, two symbols), the bar file the fuzz tests damage, its good bytes
    and decompressed text, and the clean date's features map."""
    params = data_params(info, look_back_days=0, look_ahead_days=0, feeds=info["feeds"][:1],
                         static_symbols=["BTCUSDT", "ETHUSDT"], dynamic_symbols={"rule": None, "count": 0},
                         is_sources_combined=combined)
    target = bar_file_path(info["data_dir"], "primary", "Binance", "LinearSwap", "BTCUSDT", RUN, SMALL_INTERVAL)
    with open(target, "rb") as fh:
        good = fh.read()
    text = zstandard.ZstdDecompressor().decompressobj().decompress(good)
    clean, _ = data.read_data_to_features_map(params)
    return params, target, good, text, clean


def assert_literal_path_agrees(monkeypatch, params, fm, issues):
    """The public functions run pair by pair (a replaced reader turns the native path off) give the
    same tables and entries as the native reading."""
    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    literal, literal_issues = data.read_data_to_features_map(params)
    monkeypatch.undo()
    assert literal_issues == issues
    for k in fm:
        pd.testing.assert_frame_equal(fm[k], literal[k], check_exact=True)


@pytest.mark.asan
@pytest.mark.parametrize("combined", [False, True])
def test_mutated_files_end_as_entries(fuzz_dir, hourly, monkeypatch, combined):
    params, target, good, text, clean = fuzz_target(fuzz_dir, combined)
    rng = np.random.default_rng(11 + combined)
    try:
        for _ in range(150):
            write_bytes(target, mutate(rng, text, good))
            fm, issues = data.read_data_to_features_map(params)
            assert set(issues) <= {"BTCUSDT"}
            for key, message in issues.get("BTCUSDT", []):
                assert key == KEY and isinstance(message, str)
            assert list(fm) == list(clean)
            assert all(t.dtypes.eq(np.float64).all() for t in fm.values())
            # the other symbol's column is untouched
            pd.testing.assert_series_equal(fm["price"]["ETHUSDT"].dropna(), clean["price"]["ETHUSDT"].dropna())
            assert_literal_path_agrees(monkeypatch, params, fm, issues)
    finally:
        write_bytes(target, good)


def mutate_rows(rng, text):
    """Rows repeated (as written, or with other values) and stamps moved off the grid, to another
    row of the day or to a neighbouring day."""
    lines = text.rstrip(b"\n").split(b"\n")
    header, rows = lines[0], lines[1:]
    h = SMALL_INTERVAL * 10**9
    for _ in range(int(rng.integers(1, 5))):
        i = int(rng.integers(0, len(rows)))
        ts, rest = rows[i].split(b",", 1)
        kind = int(rng.integers(0, 4))
        if kind == 0:  # written again, later on
            rows.insert(int(rng.integers(i + 1, len(rows) + 1)), rows[i])
        elif kind == 1:  # the same stamp with other values, right after
            cells = rest.split(b",")
            cells[int(rng.integers(0, len(cells)))] = b"%d" % int(rng.integers(1, 99))
            rows.insert(i + 1, ts + b"," + b",".join(cells))
        else:  # a stamp moved: off the grid by a few seconds, or by whole rows (other rows or days)
            shift = int(rng.integers(1, 60)) * 10**9 if kind == 2 else int(rng.integers(-30, 30)) * h
            rows[i] = b"%d," % (int(ts) + shift) + rest
    return b"\n".join([header] + rows) + b"\n"


@pytest.mark.asan
@pytest.mark.parametrize("combined", [False, True])
def test_mutated_rows_keep_the_layout(fuzz_dir, hourly, monkeypatch, combined):
    """Rows repeated or stamped anywhere: entries, the clean tables' rows, and the native reading of
    the date equal to the public functions run pair by pair."""
    params, target, good, text, clean = fuzz_target(fuzz_dir, combined)
    rng = np.random.default_rng(5 + combined)
    try:
        for _ in range(60):
            write_bytes(target, zstandard.ZstdCompressor().compress(mutate_rows(rng, text)))
            fm, issues = data.read_data_to_features_map(params)
            assert set(issues) <= {"BTCUSDT"}
            for key, message in issues.get("BTCUSDT", []):
                assert key == KEY and message.split(":")[0] in (
                    "OffGridRowsWarning", "RepeatedRowsWarning", "EmptyDataError")
            assert list(fm) == list(clean)
            for k in fm:
                assert fm[k].index.equals(clean[k].index)
            pd.testing.assert_series_equal(fm["price"]["ETHUSDT"], clean["price"]["ETHUSDT"])
            assert_literal_path_agrees(monkeypatch, params, fm, issues)
    finally:
        write_bytes(target, good)


# ---- cut files: a recorder that stopped mid-write ----------------------------------------

def flushed_stream(pieces):
    """One frame as a recorder writes it: each piece compressed and flushed as a block of its own. The
    payload (its frame closed) and where each piece's block ends in it."""
    cobj = zstandard.ZstdCompressor().compressobj()
    payload, ends = b"", []
    for piece in pieces:
        payload += cobj.compress(piece) + cobj.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
        ends.append(len(payload))
    return payload + cobj.flush(), ends


def bar_lines(n, interval=SMALL_INTERVAL):
    """The header and n rows of a file whose price "v" was being written as "3604.194476" and so on."""
    return [b"ts,v,w\n"] + [b"%d,%.6f,%d\n" % (stamp(k, interval), 3600 + k + 0.194476, k) for k in range(1, n + 1)]


def halves(lines):
    """Each line in two pieces, as a recorder that flushes mid-line writes it."""
    return [part for line in lines for part in (line[:len(line) // 2], line[len(line) // 2:])]


def one_frame(lines):
    return zstandard.ZstdCompressor().compress(b"".join(lines))


def cut_stream(at_piece, extra=0):
    """The half-line stream of 24 rows cut `extra` bytes past the end of piece `at_piece`'s block (the
    header's halves are pieces 0 and 1, row k's are 2k and 2k + 1)."""
    payload, ends = flushed_stream(halves(bar_lines(24)))
    return payload[:ends[at_piece] + extra]


def cut_multi_block():
    """A frame of 128 KiB blocks (a day of 10-second rows) cut inside its middle block; the rows the
    blocks before the cut hold whole, by zstandard's own stream decoder."""
    whole = b"".join(bar_lines(8640, 10))
    payload = zstandard.ZstdCompressor(level=1).compress(whole)
    payload = payload[: len(payload) // 2]
    text = zstandard.ZstdDecompressor().decompressobj().decompress(payload)
    assert 128 << 10 <= len(text) < len(whole) - (128 << 10)  # a whole block kept, and a whole block lost
    last = stamp(text.count(b"\n") - 1, 10)
    partial = f", {LINE_CUT}" if not text.endswith(b"\n") else ""
    return payload, 10, range(1, text.count(b"\n")), lambda p: cut_entry(p, FRAME_CUT + partial, last)


FRAME_CUT = "its zstd frame ends before its end"
LINE_CUT = "its unfinished last line left out"


def when(stamp_ns):
    return f"{stamp_ns} ({pd.Timestamp(stamp_ns):%Y-%m-%d %H:%M:%S} UTC)"


def cut_entry(path, what, last):
    return f"TruncatedFileWarning: {path!r} is cut: {what}; its last whole bar is stamped {when(last)}"


def malformed_entry(path, count, which, line, after):
    return (f"MalformedLinesWarning: {path!r}: {count} line{'s' if count > 1 else ''} with {which} cells than the "
            f"header left out, the first at line {line}, after the bar stamped {when(after)}")


# case -> (payload, interval, the rows the twin holds (None: no file reads), its entry (path -> text, or None))
CUT_CASES = {
    "cut last line, frame closed": lambda: (
        one_frame(bar_lines(13) + [b"%d,360" % stamp(14)]), SMALL_INTERVAL, range(1, 14),
        lambda p: cut_entry(p, LINE_CUT, stamp(13))),
    "last line without a line break, every cell": lambda: (
        zstandard.ZstdCompressor().compress(b"".join(bar_lines(24))[:-1]), SMALL_INTERVAL, range(1, 25), None),
    "short middle rows, one of no number": lambda: (
        one_frame([{7: b"%d,3607.19\n" % stamp(7), 9: b"%d,-\n" % stamp(9)}.get(k, line)
                   for k, line in enumerate(bar_lines(24))]),
        SMALL_INTERVAL, [k for k in range(1, 25) if k not in (7, 9)], lambda p: malformed_entry(p, 2, "fewer", 8, stamp(6))),
    "stream cut at a row's end": lambda: (
        cut_stream(2 * 13 + 1), SMALL_INTERVAL, range(1, 14), lambda p: cut_entry(p, FRAME_CUT, stamp(13))),
    "stream cut mid-row": lambda: (
        cut_stream(2 * 14), SMALL_INTERVAL, range(1, 14), lambda p: cut_entry(p, f"{FRAME_CUT}, {LINE_CUT}", stamp(13))),
    "stream cut inside a block": lambda: (
        cut_stream(2 * 14, 2), SMALL_INTERVAL, range(1, 14), lambda p: cut_entry(p, f"{FRAME_CUT}, {LINE_CUT}", stamp(13))),
    "stream cut before its frame's end": lambda: (
        flushed_stream(halves(bar_lines(24)))[0][:-1], SMALL_INTERVAL, range(1, 25),
        lambda p: cut_entry(p, FRAME_CUT, stamp(24))),
    "stream cut in its frame header": lambda: (cut_stream(0)[:3], SMALL_INTERVAL, None, None),
    "stream cut in its first line": lambda: (cut_stream(0), SMALL_INTERVAL, None, None),
    "multi-block frame cut inside": cut_multi_block,
}


@pytest.mark.asan
@pytest.mark.filterwarnings("ignore:MissingColumnsWarning")
@pytest.mark.parametrize("case", list(CUT_CASES))
def test_cut_files_read_as_their_twins(tmp_path, constants, case):
    """A file cut where its writer stopped reads as its twin without the cut rows (the whole rows of a
    stream that ends inside its frame, no line of fewer cells than the header), with one entry naming the
    file, what was cut and its last whole bar; a file without a whole row is unreadable as before."""
    from support.reference import data as ref

    payload, interval, rows, entry = CUT_CASES[case]()
    constants.DUMP_TIME_INTERVAL = interval
    cut_dir, twin_dir = str(tmp_path / "cut"), str(tmp_path / "twin")
    path = bar_file_path(cut_dir, "a", "Binance", "Spot", "X", RUN, interval)
    write_bytes(path, payload)
    args = (["a"], False, "Binance", "Spot", "X", [RUN])
    raw, issues = data.read_raw_features(cut_dir, *args, {})
    expected_raw, expected_issues = ref.read_raw_features(constants, cut_dir, *args, {})
    assert issues == expected_issues
    if rows is None:
        assert issues == {"X": [[KEY, f"ZstdError: decompression error: did not decompress full frame (file {path})"]]}
        assert all(s.isna().all() for s in raw.values())
        return
    lines = bar_lines(max(rows), interval)
    write_bytes(bar_file_path(twin_dir, "a", "Binance", "Spot", "X", RUN, interval),
                one_frame([lines[0]] + [lines[k] for k in rows]))
    twin, twin_issues = data.read_raw_features(twin_dir, *args, {})
    assert twin_issues == {}
    assert list(raw) == list(twin) == list(expected_raw)
    for k in twin:
        pd.testing.assert_series_equal(raw[k], twin[k], check_exact=True)
        pd.testing.assert_series_equal(expected_raw[k], twin[k], check_exact=True)
    assert issues == ({"X": [[KEY, entry(path)]]} if entry else {})
    assert 360.0 not in raw["v"].tolist()


@pytest.mark.asan
def test_a_date_cut_in_its_14th_hour_keeps_13(tmp_path, small_dir, hourly, monkeypatch):
    """The user's case: a recorder that died in the 14th hour of the run date, its frame never closed.
    The date's features map is the one of a file holding the 13 whole hours, with the file's entry, and the
    symbol stays in the run date."""
    info = small_data(tmp_path)  # a copy of small_dir's files (never the cached directory itself)
    assert info["data_dir"] != small_dir["data_dir"]
    params, target, good, text, _ = fuzz_target(info, False)
    params["sources"] = ["primary"]  # no backup recorder: the cut file is the day
    lines = text.splitlines(keepends=True)
    payload, ends = flushed_stream(halves(lines))
    write_bytes(target, payload[:ends[2 * 14]])  # the 14th row half written
    fm, issues = data.read_data_to_features_map(params)
    last = pd.Timestamp("2024-02-29 13:00").value
    assert issues == {"BTCUSDT": [[KEY, cut_entry(target, f"{FRAME_CUT}, {LINE_CUT}", last)]]}
    assert_literal_path_agrees(monkeypatch, params, fm, issues)
    write_bytes(target, zstandard.ZstdCompressor().compress(b"".join(lines[:14])))
    twin, twin_issues = data.read_data_to_features_map(params)
    assert twin_issues == {}
    assert list(fm) == list(twin)
    for k in fm:
        pd.testing.assert_frame_equal(fm[k], twin[k], check_exact=True)
    price = fm["price"]["BTCUSDT"]
    assert price.loc[:last].notna().all() and price.loc[last + 1:].isna().all()


# ---- a recorder's files: a backup behind a cut primary, restarts, one bad line -----------------------

def backup_lines(n):
    """The backup recorder's file: the same stamps, values of its own."""
    return [b"ts,v,w\n"] + [b"%d,%.6f,%d\n" % (stamp(k), 5000 + k + 0.5, -k) for k in range(1, n + 1)]


def frames(*texts, checksum=False):
    """Each text compressed as a frame of its own, one after the other (a recorder closing a frame each
    hour, or restarted and appending to its file)."""
    cctx = zstandard.ZstdCompressor(write_checksum=checksum)
    return b"".join(cctx.compress(b"".join(t)) for t in texts)


def damaged_hours(at):
    """Hourly frames, header in the first, frame `at` (from 1) damaged: its checksum no longer matches."""
    lines = bar_lines(24)
    payloads = [bytearray(frames(lines[:2], checksum=True))] + [bytearray(frames([x], checksum=True))
                                                                 for x in lines[2:]]
    payloads[at - 1][-1] ^= 0xFF
    return sessions_written(*map(bytes, payloads))


P, B = bar_lines(24), backup_lines(24)
PRIMARY_CUT = cut_stream(2 * 14)  # rows 1 to 13 whole, row 14 half written when the recorder died


def cut_in_row(lines, k):
    """A recorder's stream of `lines` that died with row k half written: rows 1 to k - 1 whole."""
    payload, ends = flushed_stream(halves(lines))
    return payload[:ends[2 * k]]


def other_columns(lines, names):
    """The header and rows of `lines` (columns ts, v, w; rows as bar_lines writes them) with the columns
    `names` in that order; a column "x" holds a value of its own."""
    out = [(",".join(names) + "\n").encode()]
    for line in lines:
        ts, v, w = line.rstrip(b"\n").split(b",")
        cells = {"ts": ts, "v": v, "w": w, "x": b"7.5"}
        out.append(b",".join(cells[n] for n in names) + b"\n")
    return out


def without_w(lines):
    """Rows of ts, v, w with w left empty (missing)."""
    return [line.rsplit(b",", 1)[0] + b",\n" for line in lines]


def alt_entry():
    return "AlternativeDataWarning: Sources ['primary'] are not available for (Binance, Spot, 20240229), using " \
           "backup instead"


def no_backup(p):
    return f"FileNotFoundError: [Errno 2] No such file or directory: {p['backup']!r}"



def interrupted(path, what):
    return f"InterruptedFileWarning: {path!r} is interrupted: {what}"


def frame_break(frame, how, before, after):
    return (f"its zstd frame {frame} {how}, after the bar stamped {when(stamp(before))}; the next frame starts with "
            f"the bar stamped {when(stamp(after))}")


def header_again(line, before, after):
    return (f"1 line repeating the header line left out, the first at line {line}, after the bar stamped "
            f"{when(stamp(before))} and before the bar stamped {when(stamp(after))}")


def restart_note(p):
    """The primary that died in row 14 and, restarted, wrote its header and rows 18 on."""
    return interrupted(p["primary"], frame_break(1, f"ends before its end, {LINE_CUT}", 13, 18) + "; "
                       + header_again(15, 13, 18))


RESTARTED = sessions_written(PRIMARY_CUT, frames(P[:1] + P[18:]))  # rows 14 to 17 never recorded by the primary
BACKUP_CUT = cut_in_row(B, 21)  # rows 1 to 20 whole


def changed_header(line, before, after, extra=(), lacking=()):
    text = (f"a header line of other columns at line {line}, after the bar stamped {when(stamp(before))} and before "
            f"the bar stamped {when(stamp(after))}, the lines after it read by its columns")
    if extra:
        text += f", its column {extra[0]!r} that the first header lacks left out"
    if lacking:
        text += f", the first header's column {lacking[0]!r} missing on its rows"
    return text


# case -> (files by source, combined, the twin's lines (None: no file reads), entries (paths by source -> texts))
RECORDER_CASES = {
    "cut primary, whole backup, fallback": (
        {"primary": PRIMARY_CUT, "backup": frames(B)}, False, B,
        lambda p: [alt_entry(), cut_entry(p["primary"], f"{FRAME_CUT}, {LINE_CUT}", stamp(13))]),
    "cut primary, whole backup, combined": (
        {"primary": PRIMARY_CUT, "backup": frames(B)}, True, P[:14] + B[14:],
        lambda p: [cut_entry(p["primary"], f"{FRAME_CUT}, {LINE_CUT}", stamp(13))]),
    "cut primary, cut backup, combined": (
        {"primary": PRIMARY_CUT, "backup": frames(B[:20])}, True, P[:14] + B[14:20],
        lambda p: [cut_entry(p["primary"], f"{FRAME_CUT}, {LINE_CUT}", stamp(13))]),
    "both cut, the backup later, fallback": (
        {"primary": PRIMARY_CUT, "backup": BACKUP_CUT}, False, B[:21],
        lambda p: [alt_entry(), cut_entry(p["primary"], f"{FRAME_CUT}, {LINE_CUT}", stamp(13)),
                   cut_entry(p["backup"], f"{FRAME_CUT}, {LINE_CUT}", stamp(20))]),
    "both cut, as many bars, fallback": (
        {"primary": PRIMARY_CUT, "backup": cut_in_row(B, 14)}, False, P[:14],
        lambda p: [cut_entry(p["primary"], f"{FRAME_CUT}, {LINE_CUT}", stamp(13)),
                   cut_entry(p["backup"], f"{FRAME_CUT}, {LINE_CUT}", stamp(13))]),
    "cut primary, no backup, fallback": (
        {"primary": PRIMARY_CUT}, False, P[:14],
        lambda p: [cut_entry(p["primary"], f"{FRAME_CUT}, {LINE_CUT}", stamp(13)), no_backup(p)]),
    "short whole primary, whole backup, combined": (
        {"primary": frames(P[:14]), "backup": frames(B)}, True, P[:14], lambda p: []),
    "restart, whole backup, fallback": (
        {"primary": RESTARTED, "backup": frames(B)}, False, B, lambda p: [alt_entry(), restart_note(p)]),
    "restart, whole backup, combined": (
        {"primary": RESTARTED, "backup": frames(B)}, True, P[:14] + B[14:18] + P[18:], lambda p: [restart_note(p)]),
    "restart, no backup": ({"primary": RESTARTED}, False, P[:14] + P[18:], lambda p: [restart_note(p), no_backup(p)]),
    "restart after a cut frame": (
        {"primary": sessions_written(PRIMARY_CUT, frames(P[16:]))}, False, P[:14] + P[16:],
        lambda p: [interrupted(p["primary"], frame_break(1, f"ends before its end, {LINE_CUT}", 13, 16)),
                   no_backup(p)]),
    "repeated header after a whole frame, whole backup": (
        {"primary": frames(P[:11], P[:1] + P[11:]), "backup": frames(B)}, False, P,
        lambda p: [interrupted(p["primary"], header_again(12, 10, 11))]),
    "restart with reordered columns, whole backup": (
        {"primary": frames(P[:11], other_columns(P[11:], ["w", "ts", "v"])), "backup": frames(B)}, False, P,
        lambda p: [interrupted(p["primary"], changed_header(12, 10, 11))]),
    "restart with a column added and one dropped": (
        {"primary": frames(P[:11], other_columns(P[11:], ["ts", "x", "v"]))}, False, P[:11] + without_w(P[11:]),
        lambda p: [interrupted(p["primary"], changed_header(12, 10, 11, extra=["x"], lacking=["w"]))]),
    "hourly frames, a damaged middle frame": (
        {"primary": damaged_hours(8)}, False, P[:8] + P[9:],
        lambda p: [interrupted(p["primary"], frame_break(8, "is damaged, its rows left out", 7, 9)), no_backup(p)]),
    "hourly frames, a damaged middle frame, combined": (
        {"primary": damaged_hours(8), "backup": frames(B)}, True, P[:8] + B[8:9] + P[9:],
        lambda p: [interrupted(p["primary"], frame_break(8, "is damaged, its rows left out", 7, 9))]),
    "hourly frames, the last damaged": ({"primary": damaged_hours(24)}, False, None, lambda p: [
        f"ZstdError: zstd decompress error: Restored data doesn't match checksum (file {p['primary']})",
        no_backup(p)]),
    "a long line": (
        {"primary": frames(P[:8] + [P[8][:-1] + b",\n"] + P[9:])}, False, P[:8] + P[9:],
        lambda p: [malformed_entry(p["primary"], 1, "more", 9, stamp(7)), no_backup(p)]),
    "a long line, whole backup, combined": (
        {"primary": frames(P[:8] + [P[8][:-1] + b",\n"] + P[9:]), "backup": frames(B)}, True, P[:8] + B[8:9] + P[9:],
        lambda p: [malformed_entry(p["primary"], 1, "more", 9, stamp(7))]),
    "a short and a long line": (
        {"primary": frames(P[:8] + [P[8][:-3] + b"\n"] + P[9:12] + [P[12][:-1] + b",7,7\n"] + P[13:])}, False,
        P[:8] + P[9:12] + P[13:], lambda p: [malformed_entry(p["primary"], 2, "more or fewer", 9, stamp(7)),
                                             no_backup(p)]),
}


@pytest.mark.asan
@pytest.mark.filterwarnings("ignore:MissingColumnsWarning")
@pytest.mark.parametrize("case", list(RECORDER_CASES))
def test_recorder_files_read_as_their_twins(tmp_path, hourly, case):
    """Files as recorders leave them read as a twin holding only the rows that should be read: a cut primary
    gives way to a whole backup (fallback) or has its missing bars filled by it (combined), a restart keeps
    both sessions, a damaged frame or a malformed line costs only its own rows; one entry per file, without
    a line break, and the pandas reference agrees."""
    from support.reference import data as ref

    files, combined, twin_lines, entries = RECORDER_CASES[case]
    d, twin_dir = str(tmp_path / "rec"), str(tmp_path / "twin")
    paths = {s: bar_file_path(d, s, "Binance", "Spot", "X", RUN, SMALL_INTERVAL) for s in ("primary", "backup")}
    for source, payload in files.items():
        write_bytes(paths[source], payload)
    args = (["primary", "backup"], combined, "Binance", "Spot", "X", [RUN])
    raw, issues = data.read_raw_features(d, *args, {})
    expected_raw, expected_issues = ref.read_raw_features(hourly, d, *args, {})
    assert issues == expected_issues
    assert issues.get("X", []) == [[KEY, e] for e in entries(paths)]
    assert not any("\n" in e for _, e in issues.get("X", []))
    if twin_lines is None:
        assert all(s.isna().all() for s in raw.values())
        return
    write_bytes(bar_file_path(twin_dir, "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL), frames(twin_lines))
    twin, twin_issues = data.read_raw_features(twin_dir, ["a"], False, "Binance", "Spot", "X", [RUN], {})
    assert twin_issues == {}
    assert list(raw) == list(twin) == list(expected_raw)
    for k in twin:
        # the bars filled from the backup follow the base's rows, as read; in time order they are the twin's
        pd.testing.assert_series_equal(raw[k], expected_raw[k], check_exact=True)
        pd.testing.assert_series_equal(raw[k].sort_index(), twin[k], check_exact=True)


@pytest.mark.asan
@pytest.mark.parametrize("combined", [False, True])
def test_a_cut_primary_gives_way_to_its_backup_in_a_date(tmp_path, small_dir, hourly, monkeypatch, combined):
    """The issue's date: the primary recorder died in the 14th hour, the backup recorded the whole day. The
    native reading of the date equals the public functions run pair by pair; the day has every bar (no
    MissingBarsWarning), the backup's after the cut in combined mode and all of them in fallback mode."""
    info = small_data(tmp_path)  # a copy of small_dir's files (never the cached directory itself)
    assert info["data_dir"] != small_dir["data_dir"]
    params, target, good, text, clean = fuzz_target(info, combined)
    backup = bar_file_path(info["data_dir"], "backup", "Binance", "LinearSwap", "BTCUSDT", RUN, SMALL_INTERVAL)
    with open(backup, "rb") as fh:
        backup_text = zstandard.ZstdDecompressor().decompressobj().decompress(fh.read())
    lines = text.splitlines(keepends=True)
    payload, ends = flushed_stream(halves(lines))
    write_bytes(target, payload[:ends[2 * 14]])  # the 14th row half written
    import warnings
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        fm, issues = data.read_data_to_features_map(params)
    assert not [w for w in caught if "MissingBarsWarning" in str(w.message)]
    last = pd.Timestamp("2024-02-29 13:00").value
    cut = cut_entry(target, f"{FRAME_CUT}, {LINE_CUT}", last)
    expected = [cut] if combined else [
        "AlternativeDataWarning: Sources ['primary'] are not available for (Binance, LinearSwap, 20240229), "
        "using backup instead", cut]
    assert issues == {"BTCUSDT": [[KEY, e] for e in expected]}
    assert_literal_path_agrees(monkeypatch, params, fm, issues)
    # the twin: the rows the day should hold, as one whole file
    b_lines = backup_text.splitlines(keepends=True)
    write_bytes(target, zstandard.ZstdCompressor().compress(
        b"".join(lines[:14] + b_lines[14:] if combined else b_lines)))
    twin, twin_issues = data.read_data_to_features_map(params)
    assert twin_issues == {}
    for k in fm:
        pd.testing.assert_frame_equal(fm[k], twin[k], check_exact=True)
    assert fm["price"]["BTCUSDT"].notna().all()


def damaged_hour(lines, at):
    """`lines` (a header and 24 hourly rows) in hourly frames with checksums, frame `at` (from 1) damaged."""
    payloads = [bytearray(frames(lines[:2], checksum=True))] + [bytearray(frames([x], checksum=True))
                                                                 for x in lines[2:]]
    payloads[at - 1][-1] ^= 0xFF
    return sessions_written(*map(bytes, payloads))


@pytest.mark.asan
@pytest.mark.parametrize("combined", [False, True])
def test_missing_bars_a_file_read_holds_are_said_so(tmp_path, small_dir, hourly, monkeypatch, combined):
    """Bars a file of the date read holds but the source mode did not take: the date's MissingBarsWarning says a
    file holds them, on both readings. Fallback: the primary cut in its 14th hour, the backup (more bars) with its
    8th hour in a damaged frame, which the primary holds. Combined: a whole primary of 13 hours before a whole
    backup; the bars after the primary's end are never added."""
    info = small_data(tmp_path)  # a copy of small_dir's files (never the cached directory itself)
    assert info["data_dir"] != small_dir["data_dir"]
    params, target, good, text, clean = fuzz_target(info, combined)
    params["static_symbols"] = ["BTCUSDT"]
    backup = bar_file_path(info["data_dir"], "backup", "Binance", "LinearSwap", "BTCUSDT", RUN, SMALL_INTERVAL)
    with open(backup, "rb") as fh:
        b_lines = zstandard.ZstdDecompressor().decompressobj().decompress(fh.read()).splitlines(keepends=True)
    lines = text.splitlines(keepends=True)
    if combined:
        write_bytes(target, zstandard.ZstdCompressor().compress(b"".join(lines[:14])))
        expected = ("MissingBarsWarning: the tables of Binance_LinearSwap lack 11 bars of 20240229, from the bar "
                    "ending 2024-02-29 14:00:00 UTC (1709215200000000000) to the bar ending 2024-03-01 00:00:00 UTC "
                    "(1709251200000000000); a bar file of the date read holds them")
    else:
        write_bytes(target, cut_in_row(lines, 14))
        write_bytes(backup, damaged_hour(b_lines, 8))
        expected = ("MissingBarsWarning: the tables of Binance_LinearSwap lack 1 bar of 20240229, the bar ending "
                    "2024-02-29 08:00:00 UTC (1709193600000000000); a bar file of the date read holds it")
    import warnings

    def bars_warnings():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            data.read_data_to_features_map(params)
        return [str(w.message) for w in caught if "MissingBarsWarning" in str(w.message)]

    native = bars_warnings()
    original = data.read_raw_features
    monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    assert bars_warnings() == native
    [message] = native
    assert message.startswith(expected), message


@pytest.mark.asan
def test_a_later_file_that_fails_after_its_notes_is_its_failure_alone(tmp_path, small_dir, hourly, monkeypatch):
    """Combined mode: a backup cut in its 14th hour whose rows all lie off the grid fails after its text was
    read; its entry is its failure alone, on the date's reading and on the public functions pair by pair."""
    info = small_data(tmp_path)  # a copy of small_dir's files (never the cached directory itself)
    assert info["data_dir"] != small_dir["data_dir"]
    params, target, good, text, clean = fuzz_target(info, True)
    backup = bar_file_path(info["data_dir"], "backup", "Binance", "LinearSwap", "BTCUSDT", RUN, SMALL_INTERVAL)
    with open(backup, "rb") as fh:
        b_lines = zstandard.ZstdDecompressor().decompressobj().decompress(fh.read()).splitlines(keepends=True)
    moved = [b_lines[0]] + [b"%d,%s" % (int(x.split(b",", 1)[0]) + 10**9, x.split(b",", 1)[1]) for x in b_lines[1:]]
    write_bytes(backup, cut_in_row(moved, 14))
    fm, issues = data.read_data_to_features_map(params)
    assert issues == {"BTCUSDT": [[KEY, f"EmptyDataError: No rows on the day's 3600-second grid: 13 rows stamped "
                                        f"off it (file {backup})"]]}
    assert_literal_path_agrees(monkeypatch, params, fm, issues)
