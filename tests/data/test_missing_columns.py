"""A bar file that reads without error but lacks raw columns of its market is taken as it is, without a data
issue entry, its columns missing on its rows. That used to lose a symbol without a word: a recorder that renamed
"mclose" left the symbol's "price" all missing, and the dataset run dropped it. A warning now names each such file
and its missing columns, and another the trade symbol that ends the date without any price, on both readings of
a date (native, and pair by pair through the public functions)."""

import io
import os
import warnings

import numpy as np
import pandas as pd
import pytest
import zstandard

from parvane._ext import data
from support.sample import bar_file_path, data_params, small_data

EXCHANGE, MARKET = "Binance", "LinearSwap"
# a day's file is read for every run date whose window holds it: its warning names the one it was read for
WINDOW = " (in the window of the run date 20240229)"


@pytest.fixture
def damaged(tmp_path, hourly):
    """A copy of the small profile whose bar files can be rewritten without some columns."""
    info = small_data(tmp_path / "raw")

    def drop(symbol, bare_names, dates=None, source="primary"):
        paths = []
        for date in dates or ["20240228", "20240229", "20240301"]:
            path = bar_file_path(info["data_dir"], source, EXCHANGE, MARKET, symbol, date, hourly.DUMP_TIME_INTERVAL)
            with open(path, "rb") as fh:
                table = pd.read_csv(io.BytesIO(zstandard.ZstdDecompressor().decompressobj().decompress(fh.read())))
            table = table.drop(columns=[c for c in table.columns if c.rsplit(".", 1)[-1].rsplit("_", 1)[0]
                                        in bare_names])
            with open(path, "wb") as fh:
                fh.write(zstandard.ZstdCompressor().compress(table.to_csv(index=False).encode()))
            paths.append(path)
        return paths

    info["drop"] = drop
    return info


def read(info, literal, monkeypatch):
    """The date's map, issues and the texts of the warnings, by the native reading or pair by pair."""
    if literal:
        original = data.read_raw_features
        monkeypatch.setattr(data, "read_raw_features", lambda *a: original(*a))
    with warnings.catch_warnings(record=True) as seen:
        warnings.simplefilter("always")
        fm, issues = data.read_data_to_features_map(data_params(info))
    return fm, issues, [str(w.message) for w in seen if w.category is UserWarning]


@pytest.mark.parametrize("literal", [False, True], ids=["native", "pair by pair"])
def test_a_symbol_whose_files_lack_the_price_column_is_named_and_not_lost_silently(damaged, monkeypatch,
                                                                                     literal):
    paths = damaged["drop"]("ETHUSDT", {"mclose"})
    fm, issues, said = read(damaged, literal, monkeypatch)
    assert fm["price"]["ETHUSDT"].isna().all() and fm["price"]["BTCUSDT"].notna().any()
    assert "ETHUSDT" not in issues  # the file is accepted without a data issue entry, as before
    assert said == [f"MissingColumnsWarning: {p!r} lacks the raw column 'mclose_3600s' of its market "
                    f"(Constants.get_raw_features), read as missing on its rows{WINDOW}" for p in paths] + [
        "NoPriceWarning: the trade symbol 'ETHUSDT' has no price on 20240229: its bar files of the date were "
        "read, yet every row of the day misses 'mclose_3600s' (Constants.PRICE_SOURCE), so the later stages drop "
        "the symbol"]


@pytest.mark.parametrize("literal", [False, True], ids=["native", "pair by pair"])
def test_a_file_lacking_other_columns_is_named_once_and_the_price_stays(damaged, monkeypatch, literal):
    clean, _, _ = read(damaged, literal, monkeypatch)
    [path] = damaged["drop"]("BTCUSDT", {"bc", "sc"}, dates=["20240228"])
    fm, issues, said = read(damaged, literal, monkeypatch)
    assert said == [f"MissingColumnsWarning: {path!r} lacks the raw columns 'bc_3600s', 'sc_3600s' of its market "
                    f"(Constants.get_raw_features), read as missing on its rows{WINDOW}"]
    pd.testing.assert_frame_equal(fm["price"], clean["price"])
    assert "BTCUSDT" not in issues


def test_a_symbol_without_price_whose_files_are_missing_is_said_by_its_entries_alone(damaged, monkeypatch):
    """Missing files are data issue entries of their date already: no warning repeats them."""
    for source in ("primary", "backup"):
        for date in ("20240228", "20240229", "20240301"):
            path = bar_file_path(damaged["data_dir"], source, EXCHANGE, MARKET, "ETHUSDT", date, 3600)
            os.remove(path)
    fm, issues, said = read(damaged, False, monkeypatch)
    assert fm["price"]["ETHUSDT"].isna().all()
    assert [e[0] for e in issues["ETHUSDT"]].count((0, 2, 20240229)) == 2
    assert said == []


def test_a_clean_date_warns_nothing(damaged, monkeypatch):
    fm, _, said = read(damaged, False, monkeypatch)
    assert said == [] and np.isfinite(fm["price"].to_numpy()).any()


@pytest.mark.parametrize("literal", [False, True], ids=["native", "pair by pair"])
def test_no_source_to_read_is_what_the_no_price_warning_names(damaged, monkeypatch, literal):
    damaged["data_params"]["sources"] = []
    fm, issues, said = read(damaged, literal, monkeypatch)
    assert fm["price"].isna().all().all() and not any(k in issues for k in damaged["symbols"])
    assert said == [f"NoPriceWarning: the trade symbol {s!r} has no price on 20240229: data_params[\"sources\"] is "
                    "empty, so no bar file was read and every row of the day misses 'mclose_3600s' "
                    "(Constants.PRICE_SOURCE), so the later stages drop the symbol"
                    for s in sorted(damaged["symbols"])]


DAYS = {"look-back day": "20240228", "run date": "20240229", "look-ahead day": "20240301"}
FOREIGN = {
    # a copy of another symbol's file of the same market and day, as after a copy or rename in a recorder
    "another symbol's file": lambda own, other: other,
    "only ts": lambda own, other: own[["ts"]],
    # the price column its own, every other label another symbol's
    "all but one label foreign": lambda own, other: own[["ts", f"{EXCHANGE}_{MARKET}_ETHUSDT.mclose_3600s"]].join(
        other.drop(columns=["ts", f"{EXCHANGE}_{MARKET}_BTCUSDT.mclose_3600s"])),
}


def bar_table(path):
    with open(path, "rb") as fh:
        return pd.read_csv(io.BytesIO(zstandard.ZstdDecompressor().decompressobj().decompress(fh.read())))


@pytest.mark.parametrize("literal", [False, True], ids=["native", "pair by pair"])
@pytest.mark.parametrize("day", DAYS)
@pytest.mark.parametrize("damage", FOREIGN)
def test_a_file_whose_labels_name_another_symbol_spoils_only_its_own_rows(damaged, hourly, monkeypatch, damage,
                                                                          day, literal):
    """The labels of another symbol are ignored and count as missing on the file's own rows, with the file named;
    the symbol's other files are read as they stand, wherever in the window the damaged file lies. They used to
    take over the symbol: the intact days were dropped, and the run date blamed."""
    date = DAYS[day]
    path = bar_file_path(damaged["data_dir"], "primary", EXCHANGE, MARKET, "ETHUSDT", date, 3600)
    # the day has no second source, so that the same read with the damaged file absent leaves it empty
    os.remove(bar_file_path(damaged["data_dir"], "backup", EXCHANGE, MARKET, "ETHUSDT", date, 3600))
    clean, _, _ = read(damaged, literal, monkeypatch)
    own = bar_table(path)
    written = FOREIGN[damage](own, bar_table(bar_file_path(damaged["data_dir"], "primary", EXCHANGE, MARKET,
                                                             "BTCUSDT", date, 3600)))
    with open(path, "wb") as fh:
        fh.write(zstandard.ZstdCompressor().compress(written.to_csv(index=False).encode()))
    fm, issues, said = read(damaged, literal, monkeypatch)
    monkeypatch.undo()
    os.remove(path)
    absent, _, _ = read(damaged, literal, monkeypatch)

    kept = [c for c in written.columns if c.startswith(f"{EXCHANGE}_{MARKET}_ETHUSDT.")]
    lacking = [f"{EXCHANGE}_{MARKET}_ETHUSDT.{r}" for r in hourly.get_raw_features(MARKET)]
    lacking = [f"'{c.split('.', 1)[1]}'" for c in lacking if c not in kept]
    expected = [f"MissingColumnsWarning: {path!r} lacks the raw column{'s' if len(lacking) > 1 else ''} "
                f"{', '.join(lacking)} of its market (Constants.get_raw_features), read as missing on its rows{WINDOW}"]
    if date == "20240229" and not kept:
        expected.append("NoPriceWarning: the trade symbol 'ETHUSDT' has no price on 20240229: its bar files of "
                        "the date were read, yet every row of the day misses 'mclose_3600s' "
                        "(Constants.PRICE_SOURCE), so the later stages drop the symbol")
    assert said == expected
    assert "ETHUSDT" not in issues  # the file was read: no data issue entry
    start = pd.Timestamp(date).value
    on_day = (fm["price"].index > start) & (fm["price"].index <= start + 86400 * 10**9)
    assert list(fm) == list(absent)
    for key in absent:  # the other days, every symbol, as if the damaged file were absent
        pd.testing.assert_frame_equal(fm[key][~on_day], absent[key][~on_day], check_exact=True, obj=key)
    assert fm["price"]["ETHUSDT"][~on_day].notna().sum() > 0
    merged = fm[f"{EXCHANGE}_{MARKET}.mclose_3600s"]
    if kept:  # its own column is read, on its own rows
        pd.testing.assert_series_equal(merged["ETHUSDT"][on_day], clean[f"{EXCHANGE}_{MARKET}.mclose_3600s"][
            "ETHUSDT"][on_day], check_exact=True)
    else:
        assert merged["ETHUSDT"][on_day].isna().all()
    pd.testing.assert_frame_equal(fm[f"{EXCHANGE}_{MARKET}.bid_p_3600s"][on_day].drop(columns="ETHUSDT"),
                                  clean[f"{EXCHANGE}_{MARKET}.bid_p_3600s"][on_day].drop(columns="ETHUSDT"),
                                  check_exact=True)
    assert fm[f"{EXCHANGE}_{MARKET}.bid_p_3600s"]["ETHUSDT"][on_day].isna().all()
