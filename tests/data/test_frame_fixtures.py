"""Bar files that a search for the next frame by its magic number alone misreads, each beside its control
(one cut point or one bit apart): every one reads exactly what was recorded, each session's whole lines as
zstandard's own stream decoder gives them from that session's bytes, and the pandas reference agrees."""

import os

import pandas as pd
import pytest
import zstandard

from parvane._ext import data
from support.sample import bar_file_path

FIXTURES = os.path.join(os.path.dirname(__file__), "fixtures", "frames")


def stream_text(payload):
    return zstandard.ZstdDecompressor().decompressobj().decompress(payload)


def whole_lines(text):
    return text[: text.rfind(b"\n") + 1]


# file -> (where the restart's frame starts, None for one session; whether the first session's rows are read;
#          what the entry says of the frames, None when it says nothing)
CASES = {
    # a cut stream whose compressed bytes hold the magic number by chance before the cut, and its control cut
    # before those bytes
    "chance_magic_cut_after_magic_SOLUSDT_20240105": (None, True, None),
    "chance_magic_control_cut_before_magic_SOLUSDT_20240105": (None, True, None),
    # a stream cut at a byte from which a plain decoder reads on into the restart's frame, and one byte earlier
    "restart_decodes_on_restart_cut_at_18311_BTCUSDT_20240102": (18311, True, "its zstd frame 1 ends before its end"),
    "restart_decodes_on_control_cut_at_18310_BTCUSDT_20240102": (18310, True, "its zstd frame 1 ends before its end"),
    # a checksummed frame with one bit flipped, which turns a block into a raw one that runs on into the restart
    # (cut there, it runs out of input without a decoding error: its bytes must never be read as text), before a
    # whole restart; and the undamaged file
    "damaged_frame_damaged_first_frame_BTCUSDT_20240102": (20107, False, "its zstd frame 1 is damaged"),
    "damaged_frame_control_undamaged_BTCUSDT_20240102": (20107, True, None),
}


@pytest.mark.asan
@pytest.mark.parametrize("name", list(CASES))
def test_fixture_files_read_what_was_recorded(tmp_path, constants, name):
    from support.reference import data as ref

    restart, first_kept, frames_entry = CASES[name]
    symbol, date = name.split("_")[-2:]
    constants.DUMP_TIME_INTERVAL = 10
    with open(os.path.join(FIXTURES, name + ".csv.zst"), "rb") as fh:
        payload = fh.read()
    if restart is None:
        recorded = whole_lines(stream_text(payload))
    else:
        recorded = (whole_lines(stream_text(payload[:restart])) if first_kept else b"") + stream_text(payload[restart:])
    lines = recorded.splitlines(keepends=True)
    twin_text = b"".join(lines[:1] + [line for line in lines[1:] if line != lines[0]])

    d, twin_dir = str(tmp_path / "rec"), str(tmp_path / "twin")
    for folder, content in ((d, payload), (twin_dir, zstandard.ZstdCompressor().compress(twin_text))):
        path = bar_file_path(folder, "a", "Binance", "LinearSwap", symbol, date, 10)
        os.makedirs(os.path.dirname(path))
        with open(path, "wb") as fh:
            fh.write(content)
    args = (["a"], False, "Binance", "LinearSwap", symbol, [date])
    raw, issues = data.read_raw_features(d, *args, {})
    twin, twin_issues = data.read_raw_features(twin_dir, *args, {})
    expected_raw, expected_issues = ref.read_raw_features(constants, d, *args, {})
    assert twin_issues == {} and issues == expected_issues
    entries = " ".join(e for _, e in issues.get(symbol, []))
    assert "Error" not in entries
    assert frames_entry in entries if frames_entry else "zstd frame 1" not in entries
    assert list(raw) == list(twin) == list(expected_raw)
    assert raw[next(iter(raw))].notna().any()
    for k in twin:
        pd.testing.assert_series_equal(raw[k], twin[k], check_exact=True)
        pd.testing.assert_series_equal(expected_raw[k], twin[k], check_exact=True)
