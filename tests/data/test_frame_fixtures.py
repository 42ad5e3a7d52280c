"""Recordings of crashed and restarted recorders, each read as a twin holding what was recorded: every
session's whole lines as zstandard's own stream decoder gives them from that session's bytes alone (a damaged
session: nothing). The truth is what the test wrote, never a second copy of the reader's rule. The files of
fixtures/frames are recordings that a search for the next frame by its magic number misreads, each beside its
control (one cut point or one bit apart)."""

import datetime as dt
import os
import random

import pandas as pd
import pytest
import zstandard

from parvane._ext import data
from support.reference.data import sessions_written
from support.sample import bar_file_path

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures", "frames")
SYMBOL, DATE = "BTCUSDT", "20240102"
LIMIT_ENTRY = "ZstdError: decompressed data exceeds the reader's limit of 1073741824 bytes"


def stream_text(payload):
    return zstandard.ZstdDecompressor().decompressobj().decompress(payload)


def whole_lines(text):
    return text[: text.rfind(b"\n") + 1]


def fixture(name):
    with open(os.path.join(FIXTURES, name + ".csv.zst"), "rb") as fh:
        return fh.read()


def stamp(k):
    return (int(dt.datetime(2024, 1, 2, tzinfo=dt.timezone.utc).timestamp()) + 10 * k) * 10**9


def rows(first, count):
    return [b"ts,v,w\n"] + [b"%d,%.6f,%d\n" % (stamp(k), 1000 + k * 0.37, k * 7919 % 1000)
                            for k in range(first, first + count)]


def recorder(lines, every, level=1, checksum=False):
    """A recorder's stream of `lines`, a block flushed every `every` lines: its bytes and where each block
    it flushed ends."""
    cobj = zstandard.ZstdCompressor(level=level, write_checksum=checksum).compressobj()
    payload, ends = b"", []
    for i in range(0, len(lines), every):
        payload += cobj.compress(b"".join(lines[i:i + every])) + cobj.flush(zstandard.COMPRESSOBJ_FLUSH_BLOCK)
        ends.append(len(payload))
    return payload + cobj.flush(), ends


def cut_in(where, payload, ends):
    """The stream cut inside its frame header, a block header, a block or its last 4 bytes (its checksum)."""
    m = len(ends) // 2
    return payload[:{"frame header": 5, "block header": ends[m] + 1, "block": (ends[m] + ends[m + 1]) // 2,
                     "checksum": len(payload) - 2}[where]]


def sessions_cut(count, where, checksum):
    """`count` sessions, each cut at `where` but the last, cut in a block (one row at least is recorded)."""
    return [cut_in(where if i + 1 < count else "block", *recorder(rows(1 + 400 * i, 300), 30, checksum=checksum))
            for i in range(count)]


def tiny_sessions(count):
    """Sessions of a header and two rows, each cut in its second block (the row after the header)."""
    out = []
    for i in range(count):
        payload, ends = recorder(rows(1 + 3 * i, 2), 2, level=-5)
        out.append(payload[:(ends[0] + ends[1]) // 2])
    return out


def damaged_block_size():
    """A checksummed stream whose first block's size lost its lowest bit, then a restart's whole frame."""
    payload, _ = recorder(rows(1, 100), 9, level=-3, checksum=True)
    damaged = bytearray(payload)
    damaged[6] ^= 0x08
    return [(bytes(damaged), b"".join(rows(1, 100))),
            (zstandard.ZstdCompressor().compress(b"".join(rows(500, 50))), None)]


def fake_frames(count, byte):
    """Frames whose RLE blocks claim 128 KiB each of `byte`, 1 GiB a frame, 4 bytes a block."""
    block = ((128 << 10) << 3 | 1 << 1).to_bytes(3, "little") + byte
    last = ((128 << 10) << 3 | 1 << 1 | 1).to_bytes(3, "little") + byte
    frame = b"\x28\xb5\x2f\xfd\x00\x38" + block * 8191 + last
    return frame * count


def cut_block_reads_restart(keep):
    """A stream cut 2 bytes before a block's end, whose block then decodes to text from the first 2 bytes of
    a restart the file's end cut after `keep` bytes of its magic number (found by trying this recorder's
    block ends; the hazard is checked, not assumed)."""
    payload, ends = recorder(rows(1, 400), 2, level=-1)
    cut, restart = payload[:ends[20] - 2], b"\x28\xb5\x2f\xfd"[:keep]
    assert len(stream_text(cut + restart)) > len(stream_text(cut))
    return [(cut, None), (restart, None)]


def one_session(payload):
    return [(payload, None)]


def split(payload, *at, written=None):
    """The sessions of a file that starts each at `at`; the first damaged where `written` is its text."""
    bounds = [0, *at, len(payload)]
    return [(payload[a:b], written if i == 0 else None) for i, (a, b) in enumerate(zip(bounds, bounds[1:]))]


# case -> (the sessions written, each (its bytes, None; or, damaged, the text it was written with: the reader
#          may keep a prefix of its whole lines, never anything else); the symbol and date of the file; what the
#          entries say of its frames: "restart" (an InterruptedFileWarning), "none" (no word of a frame that broke), or
#          an entry's start)
CASES = {
    **{f"{count} sessions each cut in its {where}{', checksummed' if checksum else ''}": (
        [(s, None) for s in sessions_cut(count, where, checksum)], SYMBOL, DATE, "restart")
       for count in (2, 3, 4) for where in ("frame header", "block header", "block", "checksum")
       for checksum in (False, True)},
    **{f"a cut block that decodes to text from a restart cut after {keep} bytes": (
        cut_block_reads_restart(keep), SYMBOL, DATE, "TruncatedFileWarning") for keep in (2, 3, 4)},
    "300 tiny sessions each cut in its second block": (
        [(s, None) for s in tiny_sessions(300)], SYMBOL, DATE, "restart"),
    # a cut stream whose compressed bytes hold the magic number by chance at byte 597,183: cut far after it,
    # cut 7 bytes after it, and the control cut before it
    "chance magic number, cut after it": (
        one_session(fixture("chance_magic_cut_after_magic_SOLUSDT_20240105")), "SOLUSDT", "20240105", "none"),
    "chance magic number, cut just after it": (
        one_session(fixture("chance_magic_cut_after_magic_SOLUSDT_20240105")[:597_190]), "SOLUSDT", "20240105",
        "none"),
    "chance magic number, control": (
        one_session(fixture("chance_magic_control_cut_before_magic_SOLUSDT_20240105")), "SOLUSDT", "20240105",
        "none"),
    # a stream cut at a byte from which a plain decoder reads on into the restart's frame, and one byte earlier
    "cut frame read on into the restart's": (
        split(fixture("restart_decodes_on_restart_cut_at_18311_BTCUSDT_20240102"), 18311), SYMBOL, DATE,
        "restart"),
    "cut frame read on into the restart's, control": (
        split(fixture("restart_decodes_on_control_cut_at_18310_BTCUSDT_20240102"), 18310), SYMBOL, DATE,
        "restart"),
    # raw blocks without a checksum, cut 6 bytes before a block's end: a plain decoder takes the restart's frame
    # header as the rest of the block and ends at the file's end
    "cut raw block read on into an unchecksummed restart": (
        split(fixture("raw_block_reads_on_restart_cut_at_77835_BTCUSDT_20240102"), 77835), SYMBOL, DATE,
        "restart"),
    "cut raw block read on into an unchecksummed restart, control": (
        split(fixture("raw_block_reads_on_control_cut_at_77834_BTCUSDT_20240102"), 77834), SYMBOL, DATE,
        "restart"),
    # a checksummed frame with one bit flipped before a whole restart, and the undamaged file
    "damaged checksummed frame before a restart": (
        split(fixture("damaged_frame_damaged_first_frame_BTCUSDT_20240102"), 20107,
              written=stream_text(fixture("damaged_frame_control_undamaged_BTCUSDT_20240102")[:20107])), SYMBOL,
        DATE, "its zstd frame 1"),
    "damaged checksummed frame before a restart, control": (
        split(fixture("damaged_frame_control_undamaged_BTCUSDT_20240102"), 20107), SYMBOL, DATE, "none"),
    "damaged checksummed block size before a restart": (damaged_block_size(), SYMBOL, DATE,
                                                        "its zstd frame 1 is damaged"),
    # fake frames that claim a gigabyte each between two sessions: the file's output budget ends at them
    "fake frames claiming 1 GiB of bytes no text holds": (
        [(zstandard.ZstdCompressor().compress(b"".join(rows(1, 20))), None), (fake_frames(25, b"\0"), b""),
         (zstandard.ZstdCompressor().compress(b"".join(rows(100, 20))), None)], SYMBOL, DATE, LIMIT_ENTRY),
    "fake frames claiming 1 GiB of text": (
        [(zstandard.ZstdCompressor().compress(b"".join(rows(1, 20))), None), (fake_frames(25, b"1"), b"")],
        SYMBOL, DATE, LIMIT_ENTRY),
}


@pytest.mark.asan
@pytest.mark.filterwarnings("ignore:MissingColumnsWarning")
@pytest.mark.parametrize("case", list(CASES))
def test_recordings_read_what_was_recorded(tmp_path, constants, case):
    from support.reference import data as ref

    sessions, symbol, date, frames_entry = CASES[case]
    constants.DUMP_TIME_INTERVAL = 10
    payload = sessions_written(*(s for s, _ in sessions))
    d, twin_dir = str(tmp_path / "rec"), str(tmp_path / "twin")
    args = (["a"], False, "Binance", "LinearSwap", symbol, [date])

    def write_and_read(folder, content):
        path = bar_file_path(folder, "a", "Binance", "LinearSwap", symbol, date, 10)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as fh:
            fh.write(content)
        return data.read_raw_features(folder, *args, {})

    raw, issues = write_and_read(d, payload)
    entries = " ".join(e for _, e in issues.get(symbol, []))
    if frames_entry == LIMIT_ENTRY:  # unreadable, its entry saying why
        assert entries.startswith(LIMIT_ENTRY)
        assert all(s.isna().all() for s in raw.values())
        return
    read_stamps = set(pd.concat(raw.values(), axis=1).dropna(how="all").index)
    recorded = b""
    for s, written in sessions:
        if written is None:
            recorded += whole_lines(stream_text(s))
            continue
        # a damaged session: the reader keeps no more than a prefix of what it wrote
        body = written.splitlines(keepends=True)[1:]
        kept = next((k for k, line in enumerate(body) if int(line.split(b",")[0]) not in read_stamps), len(body))
        recorded += written.splitlines(keepends=True)[0] + b"".join(body[:kept])
    lines = recorded.splitlines(keepends=True)
    twin_text = b"".join(lines[:1] + [line for line in lines[1:] if line != lines[0]])
    twin, twin_issues = write_and_read(twin_dir, zstandard.ZstdCompressor().compress(twin_text))
    assert twin_issues == {}
    assert "Error" not in entries
    if frames_entry == "restart":
        assert "InterruptedFileWarning" in entries
    elif frames_entry == "none":
        assert "zstd frame 1" not in entries
    else:
        assert frames_entry in entries
    assert list(raw) == list(twin)
    assert raw[next(iter(raw))].notna().any()
    for k in twin:
        pd.testing.assert_series_equal(raw[k], twin[k], check_exact=True)
    if len(sessions) < 20 and all(w is None for _, w in sessions):
        # the reference reads each session on its own bytes: it agrees
        expected_raw, expected_issues = ref.read_raw_features(constants, d, *args, {})
        assert list(expected_raw) == list(twin)
        for k in twin:
            pd.testing.assert_series_equal(expected_raw[k], twin[k], check_exact=True)


def day_text(at=None, piece=b""):
    """A day's rows with a cell of noise (more than one piece of input however compressed), `piece` put at
    the start of row `at`'s second cell."""
    noise = random.Random(7)
    lines = [line[:-1] + b",%d\n" % noise.getrandbits(60) for line in rows(1, 8000)]
    lines[0] = b"ts,v,w,x\n"
    if at is not None:
        head, rest = lines[at].split(b",", 1)
        lines[at] = head + b"," + piece + rest
    return b"".join(lines)


# text -> what it holds: a file whose frame claims its size is decoded in one pass, its text checked piece by
# piece (32 KiB of input each); the same text in a frame that does not claim it goes by the frame walk
ONE_PASS = {
    "text": day_text(),
    "a two-byte character deep inside": day_text(at=6000, piece="é".encode()),
    "a NUL deep inside": day_text(at=6000, piece=b"\0"),
    "a byte in no character deep inside": day_text(at=6000, piece=b"\xff"),
    "a character cut by a line break deep inside": day_text(at=6000, piece=b"\xc3\n"),
    "a restart's frame inside a cell": day_text(at=6000, piece=b"\x28\xb5\x2f\xfd"),
}


@pytest.mark.asan
@pytest.mark.filterwarnings("ignore::UserWarning")
@pytest.mark.parametrize("case", list(ONE_PASS))
def test_one_pass_reads_as_the_frame_walk(tmp_path, constants, case):
    constants.DUMP_TIME_INTERVAL = 10
    text = ONE_PASS[case]
    one_pass = zstandard.ZstdCompressor(level=1).compress(text)
    cobj = zstandard.ZstdCompressor(level=1).compressobj()
    walked = cobj.compress(text) + cobj.flush()
    assert zstandard.get_frame_parameters(one_pass).content_size == len(text)
    assert zstandard.get_frame_parameters(walked).content_size == zstandard.CONTENTSIZE_UNKNOWN
    assert len(one_pass) > 64 << 10  # more than one piece

    def read(folder, content):
        path = bar_file_path(str(tmp_path / folder), "a", "Binance", "LinearSwap", SYMBOL, DATE, 10)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as fh:
            fh.write(content)
        raw, issues = data.read_raw_features(str(tmp_path / folder), ["a"], False, "Binance", "LinearSwap",
                                             SYMBOL, [DATE], {})
        return raw, [e.replace(str(tmp_path / folder), "") for _, e in issues.get(SYMBOL, [])]

    raw, entries = read("one", one_pass)
    twin, twin_entries = read("walk", walked)
    assert entries == twin_entries
    assert list(raw) == list(twin)
    for k in twin:
        pd.testing.assert_series_equal(raw[k], twin[k], check_exact=True)
