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
    write_bytes(bar_file_path(d, "a", "Binance", "Spot", "X", RUN, SMALL_INTERVAL),
                zstandard.ZstdCompressor().compress(text))
    return data.read_raw_features(d, ["a"], False, "Binance", "Spot", "X", [RUN], {})


def claimed_size_frame(size, body=b"ts\n"):
    """A frame whose header claims `size` bytes of content, followed by one raw block of `body`."""
    header = struct.pack("<IB", 0xFD2FB528, 0xE0) + struct.pack("<Q", size)  # single segment, 8-byte size
    block = ((len(body) << 3) | 1).to_bytes(3, "little")  # last block, raw
    return header + block + body


@pytest.mark.parametrize("text,message", [
    (b"ts,a\xff\n1,2\n", "UnicodeDecodeError: 'utf-8' codec can't decode byte 0xff in position 4: invalid start byte"),
    (b"ts,\xe2\x82a\n1,2\n",
     "UnicodeDecodeError: 'utf-8' codec can't decode bytes in position 3-4: invalid continuation byte"),
    (b"ts,a\n1,2\xff\n", "ValueError: could not convert string to float: '2\\xff'"),
    (b"ts,a\n1,\xc3\xa9\x80\n", "ValueError: could not convert string to float: '\xe9\\x80'"),
])
def test_undecodable_bytes_are_escaped_in_entries(tmp_path, hourly, text, message):
    raw, issues = read_one(str(tmp_path), text)
    assert issues == {"X": [[KEY, message]]}
    # the interpreter's own decoding agrees on the header's fault
    if message.startswith("UnicodeDecodeError"):
        with pytest.raises(UnicodeDecodeError, match=message.split(": ", 1)[1]):
            text.split(b"\n")[0].decode()


def test_blank_only_lines_are_skipped(tmp_path, hourly):
    t1, t2 = stamp(1), stamp(2)
    raw, issues = read_one(str(tmp_path), b"  \nts,a\n%d,2\n   \n\t\n \r\n%d,3\n\t \n" % (t1, t2))
    assert issues == {}
    assert raw["a"].tolist() == [2.0, 3.0] and raw["a"].index.tolist() == [t1, t2]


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
        def rss():
            return int(next(l for l in open("/proc/self/status") if l.startswith("VmRSS:")).split()[1])
        base = rss()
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
    assert messages[3] == "ZstdError: decompressed data exceeds the reader's limit of 1073741824 bytes"
    if "libasan" not in os.environ.get("LD_PRELOAD", ""):  # the sanitizer's allocator copies on growth
        assert small_kib < 100 * 1024  # the claims allocated nothing like what they claimed
        assert peak_kib < 1300 * 1024  # the real bomb: the cap and no second copy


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


@pytest.mark.parametrize("combined", [False, True])
def test_mutated_files_end_as_entries(fuzz_dir, hourly, monkeypatch, combined):
    info = fuzz_dir
    params = data_params(info, look_back_days=0, look_ahead_days=0, feeds=info["feeds"][:1],
                         static_symbols=["BTCUSDT", "ETHUSDT"], dynamic_symbols={"rule": None, "count": 0},
                         is_sources_combined=combined)
    target = bar_file_path(info["data_dir"], "primary", "Binance", "LinearSwap", "BTCUSDT", RUN, SMALL_INTERVAL)
    with open(target, "rb") as fh:
        good = fh.read()
    text = zstandard.ZstdDecompressor().decompressobj().decompress(good)
    clean, _ = data.read_data_to_features_map(params)
    original = data.read_raw_features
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
            monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
            literal, literal_issues = data.read_data_to_features_map(params)
            monkeypatch.undo()
            assert literal_issues == issues
            for k in fm:
                pd.testing.assert_frame_equal(fm[k], literal[k], check_exact=True)
    finally:
        write_bytes(target, good)
