"""`Constants`: its settings, changes through `set_constants`, and the column
lists and roles derived from the raw tables."""

import pytest

from parvane._ext import tools

TRADE = ["open", "high", "low", "close", "bc", "sc", "bq", "sq", "bpq", "spq"]
BBO = ["mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p", "bid_q", "ask_q", "bid_idq", "ask_idq", "mc",
       "bbo_mid_move"]
BOOK = ["bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q", "bid_l25_q", "ask_l25_q", "bid_l5_pq", "ask_l5_pq",
        "bid_l15_pq", "ask_l15_pq", "bid_l25_pq", "ask_l25_pq"]
FUNDING = ["funding_rate", "funding_time_sec"]
INDEX = ["index_price"]
ALL_RAW = TRADE + BBO + BOOK + FUNDING + INDEX

DEFAULTS = [
    ("INDEX_NAME", "ts"),
    ("RAW_TRADE_FEATURES", TRADE),
    ("RAW_BBO_FEATURES", BBO),
    ("RAW_ORDERBOOK_FEATURES", BOOK),
    ("RAW_FUNDING_FEATURES", FUNDING),
    ("RAW_INDEX_FEATURES", INDEX),
    ("PRICE_SOURCE", "mclose"),
    ("MOVE_SOURCE", "bbo_mid_move"),
    ("FUNDING_TIME_SOURCE", "funding_time_sec"),
    ("DUMP_TIME_INTERVAL", 10),
    ("ROLLING_WINDOW_NAN_LIMIT", 0.1),
    ("FEATURE_NAN_LIMIT", 0.05),
    ("DATES", []),
]


# ---- settings and set_constants ------------------------------------------------

def test_settings_at_import_in_order():
    settings = [(k, v) for k, v in vars(tools.Constants).items() if k.isupper()]
    assert settings == DEFAULTS
    assert type(tools.Constants.DUMP_TIME_INTERVAL) is int


def test_set_constants_empty_changes_nothing(constants):
    assert tools.set_constants({}) is None
    assert [(k, getattr(constants, k)) for k, _ in DEFAULTS] == DEFAULTS


def test_dates_is_the_callers_list(constants):
    dates = ["20240101", "20240102"]
    tools.set_constants({"DATES": dates})
    assert constants.DATES is dates
    dates.append("20240103")
    assert constants.DATES[-1] == "20240103"


def test_unknown_key_adds_an_attribute(constants):
    with pytest.warns(UserWarning, match="no setting 'NEW_SETTING'"):
        assert constants.set({"NEW_SETTING": {1, 2}}) is None
    assert constants.NEW_SETTING == {1, 2}
    assert constants.DUMP_TIME_INTERVAL == 10


@pytest.mark.parametrize("name, closest", [
    ("DATE", "DATES"), ("dates", "DATES"), ("FEATURE_NAN_LIMT", "FEATURE_NAN_LIMIT"),
    ("DUMP_INTERVAL", "DUMP_TIME_INTERVAL"), ("price_source", "PRICE_SOURCE"),
])
def test_a_name_that_is_no_setting_is_stored_with_a_warning_naming_the_closest(constants, name, closest):
    with pytest.warns(UserWarning) as record:
        tools.set_constants({name: ["20240101"], "PRICE_SOURCE": "close"})
    assert [str(w.message) for w in record] == [
        f"Constants has no setting {name!r}: it is stored, but nothing reads it (the closest setting is {closest})"]
    assert record[0].filename == __file__      # points at the caller's line
    assert getattr(constants, name) == ["20240101"] and constants.PRICE_SOURCE == "close"
    assert constants.DATES == []


def test_a_name_of_an_operation_warns_that_it_replaces_it(constants):
    own = vars(constants)["get_basic_features"]
    try:
        with pytest.warns(UserWarning, match="^Constants has no setting 'get_basic_features': the value now stands "
                                             "in place of the class's own operation of that name$"):
            tools.set_constants({"get_basic_features": 5})
        assert constants.get_basic_features == 5
    finally:
        setattr(constants, "get_basic_features", own)


def test_the_settings_themselves_set_without_a_warning(constants, recwarn):
    tools.set_constants({k: getattr(constants, k) for k, _ in DEFAULTS})
    assert not recwarn.list


def test_calls_accumulate_and_replace(constants):
    tools.set_constants({"PRICE_SOURCE": "close"})
    constants.set({"MOVE_SOURCE": "x"})
    tools.set_constants({"PRICE_SOURCE": "mopen"})
    assert (constants.PRICE_SOURCE, constants.MOVE_SOURCE) == ("mopen", "x")


def test_set_constants_goes_through_the_tools_submodule(constants, monkeypatch):
    seen = []

    class Other:
        @classmethod
        def set(cls, d):
            seen.append(d)
            return "ignored"

    monkeypatch.setattr(tools, "Constants", Other)
    assert tools.set_constants({"A": 1}) is None
    assert seen == [{"A": 1}] and not hasattr(constants, "A")


@pytest.mark.parametrize(
    "argument, error",
    [
        (None, TypeError),                       # not iterable
        (["DATES"], TypeError),                  # a list of names is not a mapping
        ({"INDEX_NAME": "t", 5: 1, "PRICE_SOURCE": "p"}, TypeError),  # non-text name, mid-way
    ],
)
def test_set_failures_keep_what_was_applied(constants, argument, error):
    with pytest.raises(error):
        tools.set_constants(argument)
    if isinstance(argument, dict):
        assert constants.INDEX_NAME == "t"          # applied before the failing key
        assert constants.PRICE_SOURCE == "mclose"   # not reached
    else:
        assert constants.INDEX_NAME == "ts"


# ---- raw-column lists --------------------------------------------------------------

def suffixed(names, suffix="_10s"):
    return [n + suffix for n in names]


@pytest.mark.parametrize(
    "settings, call, expected",
    [
        ({}, lambda c: c.get_raw_features(), suffixed(ALL_RAW)),
        ({}, lambda c: c.get_raw_features("Spot"), suffixed(TRADE + BBO + BOOK)),
        ({}, lambda c: c.get_raw_features(market="linearswap"), suffixed(TRADE + BBO + BOOK)),
        ({"DUMP_TIME_INTERVAL": 5}, lambda c: c.get_raw_features(), suffixed(ALL_RAW, "_5s")),
        ({"DUMP_TIME_INTERVAL": 10.0}, lambda c: c.get_raw_features(), suffixed(ALL_RAW, "_10.0s")),
        ({"RAW_INDEX_FEATURES": []}, lambda c: c.get_raw_features(), suffixed(ALL_RAW[:-1])),
        ({}, lambda c: c.get_interval_features(), TRADE + BBO + BOOK + ["funding_rate", "index_price"]),
        ({}, lambda c: c.get_interval_features("Spot"), TRADE + BBO + BOOK),
        ({"DUMP_TIME_INTERVAL": 5}, lambda c: c.get_interval_features(), TRADE + BBO + BOOK + ["funding_rate",
                                                                                               "index_price"]),
        ({"FUNDING_TIME_SOURCE": "funding_rate"}, lambda c: c.get_interval_features(),
         TRADE + BBO + BOOK + ["funding_time_sec", "index_price"]),
        ({}, lambda c: c.get_non_interval_features(), ["price", "funding_rate", "funding_time", "index_price"]),
        ({}, lambda c: c.get_non_interval_features("Spot"), ["price"]),
        ({}, lambda c: c.get_non_interval_features("LinearSwap "), ["price"]),
        ({"FUNDING_TIME_SOURCE": "funding_rate"}, lambda c: c.get_non_interval_features(),
         ["price", "funding_time", "funding_time_sec", "index_price"]),
        ({"RAW_INDEX_FEATURES": []}, lambda c: c.get_non_interval_features(),
         ["price", "funding_rate", "funding_time"]),
        ({}, lambda c: c.get_basic_features(), ["price", "move", "funding_rate", "funding_time"]),
        ({"FUNDING_TIME_SOURCE": "funding_rate"}, lambda c: c.get_basic_features(),
         ["price", "move", "funding_time", "funding_time_sec"]),
        ({}, lambda c: c.get_basic_features(False), []),
        ({}, lambda c: c.get_basic_features(0), []),
        ({}, lambda c: c.get_basic_features(is_trade=None), []),
    ],
)
def test_column_lists(constants, settings, call, expected):
    tools.set_constants(settings)
    assert call(constants) == expected


@pytest.mark.parametrize(
    "operation",
    ["get_raw_features", "get_interval_features", "get_non_interval_features", "get_basic_features"],
)
def test_lists_are_new_on_every_call(constants, operation):
    first = getattr(constants, operation)()
    first.append("extra")
    assert getattr(constants, operation)() == first[:-1]
    assert ALL_RAW == constants.RAW_TRADE_FEATURES + constants.RAW_BBO_FEATURES + \
        constants.RAW_ORDERBOOK_FEATURES + constants.RAW_FUNDING_FEATURES + constants.RAW_INDEX_FEATURES


def test_unsuitable_raw_table_fails_with_the_interpreters_error(constants):
    tools.set_constants({"RAW_BBO_FEATURES": 5})
    with pytest.raises(TypeError):
        constants.get_raw_features()


# ---- scaling lists and aggregation types ----------------------------------------------

MULTIPLIED = ["open", "high", "low", "close", "mopen", "mhigh", "mlow", "mclose", "bid_p", "ask_p"]
DIVIDED = ["bq", "sq", "bid_q", "ask_q", "bid_idq", "ask_idq", "bid_l5_q", "ask_l5_q", "bid_l15_q", "ask_l15_q",
           "bid_l25_q", "ask_l25_q"]


@pytest.mark.parametrize(
    "args, multiplied",
    [((), MULTIPLIED + ["index_price"]), (("LinearSwap",), MULTIPLIED + ["index_price"]),
     (("Spot",), MULTIPLIED), (("linearswap",), MULTIPLIED), ((None,), MULTIPLIED)],
)
def test_multiplied_and_divided(constants, args, multiplied):
    result = constants.get_multiplied_and_divided_features(*args)
    assert type(result) is tuple and result == (multiplied, DIVIDED)
    result[0].append("x")
    result[1].clear()
    assert constants.get_multiplied_and_divided_features(*args) == (multiplied, DIVIDED)


AGG = {
    "first": ["open", "mopen"],
    "max": ["high", "mhigh"],
    "min": ["low", "mlow"],
    "last": ["close", "mclose", "bid_p", "ask_p", "bid_q", "ask_q"] + BOOK + FUNDING + INDEX,
    "sum": ["bc", "sc", "bq", "sq", "bpq", "spq", "bid_idq", "ask_idq", "mc", "bbo_mid_move"],
}


@pytest.mark.parametrize("feature, agg", [(f, a) for a, names in AGG.items() for f in names])
def test_agg_type_of_every_raw_column(feature, agg):
    assert tools.Constants.get_agg_type(feature) == agg


def test_agg_type_covers_all_raw_names():
    assert sorted(f for names in AGG.values() for f in names) == sorted(ALL_RAW)


@pytest.mark.parametrize("feature", ["close_10s", "Close", "", None])
def test_agg_type_unknown_name(feature):
    with pytest.raises(ValueError) as info:
        tools.Constants.get_agg_type(feature)
    assert str(info.value) == "only support " + str(ALL_RAW)


def test_agg_type_follows_positions_of_the_tables(constants):
    reordered = ["sq", "open", "high", "low", "close", "bc", "sc", "bq", "bpq", "spq"]
    tools.set_constants({"RAW_TRADE_FEATURES": reordered})
    assert constants.get_agg_type("sq") == "first"
    assert constants.get_agg_type("close") == "sum"      # now at position 4
    # a name in two groups: the group tested first wins
    tools.set_constants({"RAW_BBO_FEATURES": ["high"] + BBO[1:]})
    assert constants.get_agg_type("high") == "first"
    with pytest.raises(ValueError, match="'sq', 'open'"):
        constants.get_agg_type("nope")


def test_shortened_tables_never_fail(constants):
    tools.set_constants({"RAW_TRADE_FEATURES": ["open", "high"], "RAW_BBO_FEATURES": []})
    assert constants.get_multiplied_and_divided_features("Spot") == (["open", "high"], BOOK[:6])
    assert constants.get_agg_type("high") == "max"
    assert constants.get_agg_type("bid_l5_q") == "last"
