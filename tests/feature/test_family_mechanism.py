"""The family mechanism: the look-back forms of every declared family (keys in
the table form's order, values, failure points), the import-time check of the
family declarations, and the forms that are not built yet."""

import inspect
import subprocess

import pytest

from parvane._ext import feature
from support.cxx import build_driver
from support.reference.feature import look_back_start

from feature_tables import DAY0, INTERVAL, REF_SPOT, REF_SWAP, TRADE

LBC = feature.LookBackCalculator
START = DAY0 + INTERVAL  # the day's first row, 10 s after midnight
T, R, S = "Bi_Sw", "By_Sw", "Ok_Sp"


# The look-back values as the families define them, transcribed independently
# of the mechanism: C(s) is a window of s bars, N(a, b) a window of a bars over a
# quantity spanning b bars.
def C(s, m, start=START, merge=None):
    return start - look_back_start(start, m if merge is None else merge, s, True)


def N(a, b, m, start=START):
    return start - look_back_start(look_back_start(start, m, a, False), m, b, True)


def ss(st, m):
    return st // (INTERVAL * m)


def expect(family, m=None, st=None, em=TRADE, ref=""):
    """(key, value) pairs in the order the table form stores them."""
    if family == "time":
        return [(f"time|{k}", 0) for k in ("day_of_week", "time_of_day0", "time_of_day1")]
    short = {TRADE: T, REF_SWAP: R, REF_SPOT: S}
    s = ss(st, m) if st is not None else None
    e = f"{m}-{st}-{short[em]}"
    c = C(s, m) if s is not None else None
    if family in ("directional_volume", "count_volume", "price_hl_volume", "volume_spike_ohlcv"):
        names = {"directional_volume": ["imbalance"], "count_volume": ["imbalance0", "imbalance1"],
                 "price_hl_volume": ["imbalance0", "imbalance1"],
                 "volume_spike_ohlcv": ["open", "high", "low", "close", "vwap"]}[family]
        keys = [f"{family}|{n}|{e}" for n in names]
        if ref:
            r = f"{m}-{st}-{short[ref]}"
            ref_names = ["vwap"] if family == "volume_spike_ohlcv" else names
            keys += [f"{family}|{n}|{r}" for n in ref_names]
            keys += [f"{family}|{n}_diff|{e}-{short[ref]}" for n in ref_names]
        return [(k, c) for k in keys]
    table = {
        "price_move_range": [("range0", c), ("range1", max(c, C(m * s + 1, m, merge=1)))],
        "price_trend": [(n, N(s, s, m)) for n in ("slope", "r2", "prediction")],
        "price_volume_corr": [("corr0", c), ("corr1", N(s, 2, m))],
        "volatility": [("ret_std", N(s, 2, m)), ("std_norm_high", c), ("std_norm_low", c)],
        "high_low_time": [("high_time0", c), ("low_time0", c), ("high_low_time_diff", c),
                          ("high_time1", max(c, N(s, s, m))), ("low_time1", max(c, N(s, s, m)))],
        "bbo_idq": [("imbalance", c)],
        "bbo_count": [("imbalance", N(s, 2, m))],
        "bbo_move": [("net_ratio", N(s, 2, m)), ("move", c)],
    }
    if family in table:
        return [(f"{family}|{n}|{e}", v) for n, v in table[family]]
    if family in ("spread", "funding_rate", "index"):
        names = {"spread": ["spread0", "spread1", "spread2"], "funding_rate": ["rate0", "rate1", "rate2"],
                 "index": ["basis0", "basis1", "basis2"]}[family]
        return [(f"{family}|{names[0]}|{short[em]}", 0), (f"{family}|{names[1]}|{e}", c), (f"{family}|{names[2]}|{e}", c)]
    raise KeyError(family)


CASES = [
    ("price_move_range", 1, 300), ("price_move_range", 3, 300), ("price_move_range", 7, 700),
    ("price_trend", 1, 300), ("price_trend", 6, 600),
    ("price_volume_corr", 1, 300), ("price_volume_corr", 3, 20),
    ("volatility", 3, 600), ("volatility", 3, 20),
    ("high_low_time", 1, 300), ("high_low_time", 3, 300),
    ("bbo_idq", 1, 300), ("bbo_count", 6, 600), ("bbo_move", 1, 300), ("bbo_move", 6, 600),
    ("spread", 1, 600), ("spread", 2, 60), ("funding_rate", 6, 600), ("index", 1, 5),
]


@pytest.mark.parametrize("family, m, st", CASES)
def test_single_market_look_back(family, m, st):
    target = {"x|y|z": 1}
    out = getattr(LBC(START * 10**9), f"add_{family}_look_back")(target, m, st, TRADE)
    assert out is target
    assert list(out.items())[1:] == expect(family, m, st)


@pytest.mark.parametrize("family", ["directional_volume", "count_volume", "price_hl_volume", "volume_spike_ohlcv"])
@pytest.mark.parametrize("m, st, ref", [(1, 300, ""), (3, 600, REF_SPOT), (6, 610, REF_SWAP), (1, 5, TRADE)])
def test_trade_and_reference_look_back(family, m, st, ref):
    args = (m, st, TRADE, ref) if ref else (m, st, TRADE)
    out = getattr(LBC(START * 10**9), f"add_{family}_look_back")({}, *args)
    assert list(out.items()) == list(dict(expect(family, m, st, ref=ref)).items())


@pytest.mark.parametrize("family, args, pairs", [
    # Worked values of the families' own definitions (I = 10, day start 10 s after midnight).
    ("volume_spike_ohlcv", (3, 600, TRADE), {"volume_spike_ohlcv|open|3-600-Bi_Sw": 600}),
    ("count_volume", (2, 60, TRADE), {"count_volume|imbalance0|2-60-Bi_Sw": 60}),
    ("bbo_move", (6, 600, TRADE), {"bbo_move|net_ratio|6-600-Bi_Sw": 660, "bbo_move|move|6-600-Bi_Sw": 600}),
    ("high_low_time", (3, 300, TRADE), {"high_low_time|high_time0|3-300-Bi_Sw": 300,
                                         "high_low_time|low_time1|3-300-Bi_Sw": 570}),
    ("volatility", (3, 20, TRADE), {"volatility|ret_std|3-20-Bi_Sw": 30, "volatility|std_norm_low|3-20-Bi_Sw": 0}),
    ("kline_engulfing", (1, 3, 6, TRADE), {"kline_engulfing|oc_imbalance|1-3-6-Bi_Sw": 70,
                                            "kline_engulfing|hl_imbalance|1-3-6-Bi_Sw": 70}),
    ("kline_engulfing", (3, 2, 4, TRADE), {"kline_engulfing|oc_imbalance|3-2-4-Bi_Sw": 150,
                                            "kline_engulfing|hl_imbalance|3-2-4-Bi_Sw": 150}),
    ("kline_engulfing", (1, 1, 1, TRADE), {"kline_engulfing|oc_imbalance|1-1-1-Bi_Sw": 0,
                                            "kline_engulfing|hl_imbalance|1-1-1-Bi_Sw": 0}),
    ("rsi", (1, 14, TRADE), {"rsi|rsi0|1-14-Bi_Sw": 130, "rsi|rsi1|1-14-Bi_Sw": 130}),
    # macd: the averages span the longer step; the signal line a window over them.
    ("macd", (1, 12, 26, 9, TRADE), {"macd|macd0|1-12-26-9-Bi_Sw": 250, "macd|macd1|1-12-26-9-Bi_Sw": 330,
                                      "macd|macd2|1-12-26-9-Bi_Sw": 330}),
    ("macd", (3, 30, 10, 0, TRADE), {"macd|macd0|3-30-10-0-Bi_Sw": 900, "macd|macd1|3-30-10-0-Bi_Sw": 870,
                                      "macd|macd2|3-30-10-0-Bi_Sw": 900}),
    ("price_move_range", (1, 300, TRADE), {"price_move_range|range0|1-300-Bi_Sw": 290,
                                            "price_move_range|range1|1-300-Bi_Sw": 300}),
    ("price_move_range", (3, 300, TRADE), {"price_move_range|range0|3-300-Bi_Sw": 300,
                                            "price_move_range|range1|3-300-Bi_Sw": 300}),
    ("fixedstart", (1, TRADE), {f"fixedstart|{n}|1-Bi_Sw": (0 if n.endswith("0") else -10) for n in
                                ("open0", "open1", "high0", "high1", "low0", "low1", "imbalance0", "imbalance1",
                                 "imbalance2")}),
    ("fixedstart", (3, TRADE), {f"fixedstart|{n}|3-Bi_Sw": (30 if n.endswith("0") else 0) for n in
                                ("open0", "open1", "high0", "high1", "low0", "low1", "imbalance0", "imbalance1",
                                 "imbalance2")}),
    ("basis", (1, 300, TRADE, REF_SPOT), {"basis|basis0|Bi_Sw-Ok_Sp": 0, "basis|basis1|1-300-Bi_Sw-Ok_Sp": 290,
                                          "basis|basis2|1-300-Bi_Sw-Ok_Sp": 290}),
    ("basis", (6, 600, TRADE, REF_SWAP), {"basis|basis0|Bi_Sw-By_Sw": 0, "basis|basis1|6-600-Bi_Sw-By_Sw": 600,
                                          "basis|basis2|6-600-Bi_Sw-By_Sw": 600}),
    ("funding_time", (TRADE,), {"funding_time|time0|Bi_Sw": 0, "funding_time|time1|Bi_Sw": 0}),
    ("time", (), {"time|day_of_week": 0, "time|time_of_day0": 0, "time|time_of_day1": 0}),
    ("ob_volume", (1, 300, [1, 5, 15, 25], TRADE), {f"ob_volume|imbalance_l{lv}|1-300-Bi_Sw": 290
                                                    for lv in (1, 5, 15, 25)}),
    ("ob_center", (6, 600, [5, 1.0, "5"], TRADE), {"ob_center|center_l5|6-600-Bi_Sw": 600,
                                                   "ob_center|center_l1.0|6-600-Bi_Sw": 600}),
    ("ob_volume", (1, 300, [], TRADE), {}),
    ("high_low_quantile", (1, 300, [0.9, 0.99], TRADE), {
        "high_low_quantile|high_0.9|1-300-Bi_Sw": 290, "high_low_quantile|low_0.1|1-300-Bi_Sw": 290,
        "high_low_quantile|high_0.99|1-300-Bi_Sw": 290, "high_low_quantile|low_0.01|1-300-Bi_Sw": 290}),
    ("high_low_quantile", (6, 300.0, [0.95, 0.975, 0.5, 1.0, 0.25, 1], TRADE), {
        f"high_low_quantile|{k}|6-300.0-Bi_Sw": 300.0 for k in (
            "high_0.95", "low_0.05", "high_0.975", "low_0.025", "high_0.5", "low_0.5", "high_1.0", "low_0.0",
            "high_0.25", "low_0.75", "high_1", "low_0")}),
])
def test_look_back_worked_values(family, args, pairs):
    out = getattr(LBC(START * 10**9), f"add_{family}_look_back")({}, *args)
    assert [(k, out[k]) for k in pairs] == list(pairs.items())
    assert all(type(out[k]) is type(v) for k, v in pairs.items())
    if family not in ("volume_spike_ohlcv", "count_volume", "bbo_move", "high_low_time", "volatility"):
        assert list(out) == list(pairs)  # every key, in order


def test_look_back_of_unaligned_bars_depends_on_the_date():
    for offset, value in ((-1, 690), (0, 710), (1, 730)):
        start = START + offset * 86400
        out = LBC(start * 10**9).add_count_volume_look_back({}, 7, 700, TRADE)
        assert set(out.values()) == {value}


def test_look_back_failure_points():
    calc = LBC(START * 10**9)
    # A bad trade market fails before anything is stored; merge step 0 in the window.
    for args, error in (((3, 300, "Huobi_Spot"), KeyError), ((0, 300, TRADE), ZeroDivisionError)):
        target = {}
        with pytest.raises(error):
            calc.add_count_volume_look_back(target, *args)
        assert target == {}
    # A bad reference market fails after the trade keys are stored.
    target = {}
    with pytest.raises(KeyError, match="Huobi"):
        calc.add_count_volume_look_back(target, 3, 300, TRADE, "Huobi_Spot")
    assert list(target) == ["count_volume|imbalance0|3-300-Bi_Sw", "count_volume|imbalance1|3-300-Bi_Sw"]
    # basis always names both markets: an empty reference is a malformed name.
    target = {}
    with pytest.raises(ValueError, match="not enough values to unpack"):
        calc.add_basis_look_back(target, 1, 300, TRADE)
    assert target == {}
    # A quantile that is not a number ends the call after the earlier quantiles' keys.
    target = {}
    with pytest.raises(TypeError):
        calc.add_high_low_quantile_look_back(target, 1, 300, [0.9, "x", 0.8], TRADE)
    assert list(target) == ["high_low_quantile|high_0.9|1-300-Bi_Sw", "high_low_quantile|low_0.1|1-300-Bi_Sw"]


def test_look_back_goes_through_the_calculator():
    """Start times come from the calculator's own calculate_start_time, each computed once."""
    calls = []

    class Recording(LBC):
        @staticmethod
        def calculate_start_time(time, merge_step, signal_step, is_to_raw_features):
            calls.append((time - START, merge_step, signal_step, is_to_raw_features))
            return LBC.calculate_start_time(time, merge_step, signal_step, is_to_raw_features)

    out = Recording(START * 10**9).add_bbo_move_look_back({}, 1, 300, TRADE)
    assert list(out.values()) == [300, 290]
    assert calls == [(0, 1, 30, False), (-290, 1, 2, True), (0, 1, 30, True)]
    calls.clear()
    Recording(START * 10**9).add_high_low_quantile_look_back({}, 1, 300, [], TRADE)
    assert calls == [(0, 1, 30, True)]  # computed even with no quantile to store


def test_every_family_is_declared_in_all_three_forms():
    families = [n[len("add_"):-len("_look_back")] for n in vars(LBC) if n.startswith("add_") and n.endswith("_look_back")]
    assert len(families) == 27
    for family in families:
        assert callable(getattr(feature.PYFeatureCalculator, f"add_{family}_features"))
        assert callable(getattr(feature.HQEFeatureCalculator, f"add_{family}_exprs"))


# Runs the import-time rule of the family declarations on lines read from
# standard input, tab-separated, lists comma-separated:
#   family <name> <parameters: name, name? (default '' in every form),
#          name! (default '' in the look-back form)> <unknown look-back names>
#   method <qualified name> <parameter names> <default reprs>
#   attrs <attribute names of the look-back calculator>
# and prints its verdict ("" when sound).
FAMILY_DRIVER = r"""
#include "feature/native/family_check.hpp"
#include <iostream>
#include <sstream>

namespace fc = pv::feature::family_check;

static std::vector<std::string> split(const std::string& text, char sep) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    std::stringstream in(text);
    for (std::string n; std::getline(in, n, sep);) out.push_back(n);
    return out;
}

int main() {
    std::vector<fc::Declaration> families;
    std::map<std::string, fc::Signature> methods;
    std::vector<std::string> attrs;
    for (std::string line; std::getline(std::cin, line);) {
        std::vector<std::string> f = split(line, '\t');
        f.resize(4);
        if (f[0] == "family") {
            fc::Declaration d{f[1], {}, split(f[3], ',')};
            for (std::string p : split(f[2], ',')) {
                fc::Default dflt = fc::Default::None;
                if (p.back() == '?') dflt = fc::Default::Empty;
                if (p.back() == '!') dflt = fc::Default::EmptyInLookBack;
                if (dflt != fc::Default::None) p.pop_back();
                d.params.emplace_back(p, dflt);
            }
            families.push_back(d);
        } else if (f[0] == "method") {
            methods[f[1]] = fc::Signature{split(f[2], ','), split(f[3], ',')};
        } else if (f[0] == "attrs") {
            attrs = split(f[1], ',');
        }
    }
    std::cout << fc::fault(families, methods, attrs);
}
"""


@pytest.fixture(scope="module")
def family_check(tmp_path_factory):
    exe = build_driver(tmp_path_factory.mktemp("family_check"), FAMILY_DRIVER)

    def run(families, methods, attrs):
        lines = [f"family\t{name}\t{','.join(params)}\t{','.join(unknown)}" for name, params, unknown in families]
        lines += [f"method\t{name}\t{','.join(names)}\t{','.join(defaults)}"
                  for name, (names, defaults) in methods.items()]
        lines.append("attrs\t" + ",".join(attrs))
        return subprocess.run([exe], input="\n".join(lines) + "\n", capture_output=True, text=True,
                              check=True).stdout
    return run


FORMS = [(feature.PYFeatureCalculator, "features"), (feature.HQEFeatureCalculator, "exprs"), (LBC, "look_back")]
BEFORE_REF = ["merge_step", "signal_time", "trade_exchange_market"]  # the parameters before the reference market
OHLCV = ("ohlcv", BEFORE_REF + ["ref_exchange_market?"], [])
VOLUME = ("volume", BEFORE_REF + ["ref_exchange_market?"], [])
BASIS = ("basis", BEFORE_REF + ["ref_exchange_market!"], [])
HEAD = "feature families do not match their signature lines:"


def module_methods(*families):
    """The signature lines the module defines for the three forms of each family."""
    out = {}
    for family in families:
        for cls, suffix in FORMS:
            params = inspect.signature(vars(cls)[f"add_{family}_{suffix}"]).parameters.values()
            out[f"{cls.__name__}.add_{family}_{suffix}"] = (
                [p.name for p in params], [repr(p.default) for p in params if p.default is not p.empty])
    return out


def look_back_attrs(*families):
    return ["__module__", "__init__", "calculate_start_time"] + [f"add_{f}_look_back" for f in families]


def test_family_declarations_that_agree_with_the_signature_lines_pass(family_check):
    families = ("ohlcv", "volume", "basis")
    assert family_check([OHLCV, VOLUME, BASIS], module_methods(*families), look_back_attrs(*families)) == ""


def test_a_family_that_disagrees_with_its_signature_line_fails_the_import(family_check):
    extra = ("ohlcv", OHLCV[1] + ["unexpected"], [])
    out = family_check([extra, VOLUME], module_methods("ohlcv", "volume"), look_back_attrs("ohlcv", "volume"))
    lines = out.split("\n")
    assert lines[0] == HEAD
    assert lines[1] == (
        "  family ohlcv declares (self, features_map, merge_step, signal_time, trade_exchange_market, "
        "ref_exchange_market, unexpected) with defaults (''), "
        "but PYFeatureCalculator.add_ohlcv_features has (self, features_map, merge_step, signal_time, "
        "trade_exchange_market, ref_exchange_market) with defaults ('')")
    # one line per form, each naming its method; the sound family is not named
    assert [line.split(", but ")[1].split(" has ")[0] for line in lines[1:]] == [
        "PYFeatureCalculator.add_ohlcv_features", "HQEFeatureCalculator.add_ohlcv_exprs",
        "LookBackCalculator.add_ohlcv_look_back"]
    assert "volume" not in out


@pytest.mark.parametrize("families, drop, attrs, expected", [
    # a form without its method
    ([OHLCV, VOLUME], "HQEFeatureCalculator.add_volume_exprs", (),
     ["  family volume: no method HQEFeatureCalculator.add_volume_exprs"]),
    # a required reference market declared as an optional one: the table and
    # expression forms have no default for it, the look-back form has
    ([OHLCV, ("basis", BEFORE_REF + ["ref_exchange_market?"], [])], None, (),
     [f"  family basis declares (self, {m}, merge_step, signal_time, trade_exchange_market, ref_exchange_market) "
      f"with defaults (''), but {cls}.add_basis_{suffix} has (self, {m}, merge_step, signal_time, "
      f"trade_exchange_market, ref_exchange_market) with defaults ()"
      for cls, suffix, m in (("PYFeatureCalculator", "features", "features_map"),
                             ("HQEFeatureCalculator", "exprs", "exprs_map"))]),
    # a look-back rule over a parameter the family does not have
    ([OHLCV, ("volume", VOLUME[1], ["kline_step", "levels"])], None, (),
     ["  family volume: its look-back rule names unknown parameters (kline_step, levels)"]),
    # a family method of the look-back calculator without a declaration
    ([OHLCV, VOLUME], None, ("add_spread_look_back",),
     ["  family spread is not declared on the family mechanism"]),
])
def test_family_declaration_faults_are_named(family_check, families, drop, attrs, expected):
    names = [f[0] for f in families]
    methods = module_methods(*names)
    methods.pop(drop, None)
    out = family_check(families, methods, look_back_attrs(*names) + list(attrs))
    assert out.split("\n") == [HEAD] + expected


def test_recipes_follow_the_dump_interval_and_the_parameters(constants):
    """A recipe is reused only for the same parameters and dump interval."""
    from feature_tables import make_features_map
    import numpy as np

    fm = make_features_map(np.random.default_rng(2), n_days=1, symbols=("AAA",))
    fm = feature.PYFeatureCalculator().add_merged_interval_features(fm, [3])
    calc = feature.PYFeatureCalculator()
    assert "volume|imbalance|3-300-Bi_Sw" in calc.add_volume_features(dict(fm), 3, 300, TRADE)
    constants.DUMP_TIME_INTERVAL = 5  # the same parameters now read 15-second bars
    with pytest.raises(KeyError, match=f"{TRADE}.bpq_15s"):
        calc.add_volume_features(dict(fm), 3, 300, TRADE)
    out = LBC(START * 10**9).add_ob_volume_look_back({}, 3, 300, [5], TRADE)
    assert out == {"ob_volume|imbalance_l5|3-300-Bi_Sw": START - look_back_start(START, 3, 20, True, interval=5)}
    out = LBC(START * 10**9).add_ob_volume_look_back({}, 3, 300, [5, 15], TRADE)
    assert list(out) == ["ob_volume|imbalance_l5|3-300-Bi_Sw", "ob_volume|imbalance_l15|3-300-Bi_Sw"]
