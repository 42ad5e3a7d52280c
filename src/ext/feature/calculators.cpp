// The feature framework: the calculator base with the family dispatch and the
// selection, the table calculator with its merged bars, the engine calculator,
// the look-back calculator and the feature stage entry.
//
// Tables are never changed in place anywhere in the framework, so the stage
// shares them between the calculators instead of deep-copying the date's map:
// every calculator gets its own dictionary, the tables in it are shared.
#include "py/api.hpp"
#include "py/arguments.hpp"
#include "py/dates.hpp"
#include "py/keys.hpp"

#include "feature/frame.hpp"
#include "feature/merged_inputs.hpp"
#include "feature/params.hpp"
#include "native/markets.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace pv::feature;

py::module_ pandas() { return pv::ops::pd(); }

using pv::constants;
using pv::ops::contains;
using pv::ops::equals;
using pv::ops::steal;
using pv::ops::floordiv;

py::object truediv(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }
// Truncates toward zero as Python's int() does: 2.9 becomes 2 and -2.9 becomes -2.
py::object to_int(py::handle a) { return steal(PyNumber_Long(a.ptr())); }

// The exchange-markets of a map: the text before the first "." of every key
// ending in ".price", in key order.
py::list exchange_markets(py::handle map) {
    py::list out;
    for (py::handle key : py::reinterpret_borrow<py::object>(map)) {
        // The bare key "price" has no dot before it and is passed over, while "a_b.price" yields
        // "a_b".
        if (pv::ops::truth(key.attr("endswith")(".price"))) out.append(key.attr("split")(".")[py::int_(0)]);
    }
    return out;
}

// A new dict of map's entries, each table cut by the label slice [lo:hi].
py::dict cut_tables(py::handle map, py::handle lo, py::handle hi) {
    py::dict out;
    py::object sl = py::reinterpret_steal<py::object>(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    // A pandas label slice includes both ends, so a row stamped exactly lo or hi is kept; None
    // leaves that end open.
    for (const auto& [key, table] : pv::ops::mapping_items(map, "features_map")) out[key] = table.attr("loc")[sl];
    return out;
}

// The entries of map whose key is a basic feature, in map order (tables shared).
py::dict basic_entries(py::handle map) {
    py::object basic = constants().attr("get_basic_features")();
    py::dict out;
    for (const auto& [key, table] : pv::ops::mapping_items(map, "features_map"))
        if (contains(basic, key)) out[key] = table;
    return out;
}

// ---------------------------------------------------------------- FeatureCalculator

py::object fc_init(const pv::Args<2>& c) {
    // The suffix is what tells the calculators apart: process_features combines it with a family's
    // name to find the method to call, so one request can yield tables, expressions or look-back
    // lengths.
    const auto [self, func_suffix] = c.bind();
    self.attr("func_suffix") = func_suffix;
    return py::none();
}
PV_METHOD("FeatureCalculator.__init__(self, func_suffix)", fc_init);

// The name must split at "_" into exactly two parts; the two errors below use the wording of
// Python's own failed unpacking. The result joins the two briefs with "_" again.
py::object fc_short_name(const pv::Args<1>& c) {
    const auto [exchange_market] = c.bind();
    py::object parts = exchange_market.attr("split")("_");
    const Py_ssize_t n = py::len(parts);
    if (n > 2) throw py::value_error("too many values to unpack (expected 2)");
    if (n < 2) throw py::value_error("not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    // exchanges and markets in one dict: each part is looked up among both
    py::dict table;
    for (const pv::markets::Known& k : pv::markets::kExchanges) table[py::str(k.name)] = py::str(k.brief);
    // The markets are written after the exchanges, so a name present in both lists would take its
    // market brief.
    for (const pv::markets::Known& k : pv::markets::kMarkets) table[py::str(k.name)] = py::str(k.brief);
    try {
        py::object exchange = pv::ops::getitem(table, parts[py::int_(0)]);
        py::object market = pv::ops::getitem(table, parts[py::int_(1)]);
        return exchange + py::str("_") + market;
    } catch (py::error_already_set& e) {
        // The note is added to the exception in flight and the same exception goes on, so callers
        // still catch a KeyError. Other errors pass without a note.
        if (e.matches(PyExc_KeyError)) {
            std::string ex, mk;
            for (const std::string& n : pv::markets::exchanges()) ex += (ex.empty() ? "" : ", ") + n;
            for (const std::string& n : pv::markets::markets()) mk += (mk.empty() ? "" : ", ") + n;
            pv::schema::add_note(e, "the exchange-market " + pv::schema::shown(exchange_market) +
                                        " is not known: exchanges " + ex + "; markets " + mk);
        }
        throw;
    }
}
PV_STATIC("FeatureCalculator.get_exchange_market_short_name(exchange_market)", fc_short_name);

// The first argument of a request is its merge step. Requests with steps 5 and 1 in one family and
// 3 and 5 in another give [3, 5]: distinct, ascending and without 1, which needs no merged bars.
// The two time families are skipped whole, so their arguments are not read as steps.
py::object fc_get_merge_steps(const pv::Args<1>& c) {
    const auto [features] = c.bind();
    py::list steps;
    py::object one = py::int_(1);
    for (const auto& [family, requests] : pv::ops::mapping_items(features, "features")) {
        if (equals(family, "time") || equals(family, "funding_time")) continue;
        // A family switched off with None or an empty list is passed over before the loop, which
        // could not iterate None.
        if (!pv::ops::truth(requests)) continue;
        for (py::handle args : requests) {
            py::object m = pv::ops::getitem(args, py::int_(0));
            if (!m.not_equal(one)) continue;
            if (!contains(steps, m)) steps.append(m);
        }
    }
    return py::module_::import("builtins").attr("sorted")(steps);
}
PV_STATIC("FeatureCalculator.get_merge_steps(features)", fc_get_merge_steps);

// Scales a running total inside an unfinished bar up to a full bar by dividing it by the share of
// the bar that has elapsed. With a bar length of 100, a stamp 25 past the origin has the factor
// 0.25, so a running total of 10 becomes 40. The stamps are in nanoseconds and the interval in
// seconds, hence the 1e9.
py::object fc_adjust(const pv::Args<4>& c) {
    const auto [ts, ts0, merge_step, features] = c.bind();
    py::object interval = dump_interval_obj();
    py::object length = py::reinterpret_borrow<py::object>(merge_step) * interval * py::float_(1e9);
    // Rounding ts0 down to a multiple of the length ties the bar edges to the clock and not to the
    // first row, so data starting in mid-bar still gets the right share.
    py::object origin = floordiv(ts0, length) * length;
    py::object norm_ts = py::reinterpret_borrow<py::object>(ts) - origin;
    // Subtracting 1 before the floor makes a stamp on a bar's edge count as the end of that bar.
    // At 100 of 100 the factor is 1 - floor(99 / 100) = 1; without it the factor would be 0 and
    // the division below would break. At 125 it is 1.25 - 1 = 0.25.
    py::object factor = truediv(norm_ts, length) - floordiv(norm_ts - py::int_(1), length);
    py::list out;
    for (py::handle f : features) out.append(truediv(f, factor));
    return out;
}
PV_STATIC("FeatureCalculator.adjust_cummulative_current_features(ts, ts0, merge_step, features)", fc_adjust);

// Works in two passes: get_required_cols narrows the map to feature columns, then the selector
// keeps or drops by pattern. For the keys "vol_5" and "ret_5" and the pattern "vol", "keep" leaves
// "vol_5" and "drop" leaves "ret_5". The tables are shared with the input map and its order is
// preserved.
py::object fc_select_features(const pv::Args<2>& c) {
    const auto [results_map, selector] = c.bind();
    py::object method = pv::ops::getitem(selector, "method");
    // Read before method is looked at, so a selector has to carry both entries even when it asks
    // for no filtering.
    py::object patterns = pv::ops::getitem(selector, "patterns");
    py::object keys = py::list(results_map.attr("keys")());
    py::object wanted = py::module_::import("builtins").attr("set")(
        pv::sub("tools").attr("get_required_cols")(keys, "feature"));
    py::dict selected;
    for (const auto& [key, table] : pv::ops::mapping_items(results_map, "results_map"))
        if (contains(wanted, key)) selected[key] = table;
    // An empty or None method ends here with the first pass's result, and the patterns have no
    // effect.
    if (!pv::ops::truth(method)) return selected;
    const bool keep = equals(method, "keep");
    if (!keep && !equals(method, "drop")) throw py::value_error("only support keep and drop");
    py::dict out;
    for (auto kv : selected) {
        bool hit = false;
        for (py::handle p : patterns) {
            // The pattern is searched for inside the key, so it may match anywhere in the name.
            // One match settles the key.
            if (contains(kv.first, p)) { hit = true; break; }
        }
        // One test serves both methods. With no patterns nothing hits, so "keep" returns an empty
        // map and "drop" returns the whole selection.
        if (hit == keep) out[kv.first] = kv.second;
    }
    return out;
}
PV_STATIC("FeatureCalculator.select_features(results_map, selector)", fc_select_features);

// Runs the requests in the order given and threads one map through them: a request [5, 10] becomes
// method(map, 5, 10), and what it returns is the input of the next. A later request can therefore
// see the entries of earlier ones, and the order of families matters. Selection comes last, so
// intermediate entries are available until then.
py::object fc_process_features(const pv::Args<4>& c) {
    const auto [self, results_map, features, selector] = c.bind();
    // Each family method returns the map the next one extends.
    py::object map = py::reinterpret_borrow<py::object>(results_map);
    const py::object suffix = self.attr("func_suffix");
    for (const auto& [family, requests] : pv::ops::mapping_items(features, "features")) {
        if (!pv::ops::truth(requests)) continue;
        py::object method;
        // Just the lookup sits in the try. An AttributeError raised while a family computes must
        // not be reported as an unknown family.
        try {
            method = self.attr(pv::feature_params::family_method(family, suffix));
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_AttributeError))
                pv::schema::add_note(e, "the feature request names the family " + pv::schema::shown(family) +
                                            "; known families: " + pv::feature_params::known_families());
            throw;
        }
        for (py::handle args : requests) {
            // Slot 0 is reserved for the map; the request's own arguments follow it in order.
            py::tuple call_args(1 + py::len(args));
            call_args[0] = map;
            Py_ssize_t i = 1;
            for (py::handle a : args) call_args[i++] = a;
            // The call gives back a new reference, or null with the Python error already set. The
            // steal below takes that reference over, so it must not be counted again.
            PyObject* r = PyObject_Call(method.ptr(), call_args.ptr(), nullptr);
            if (!r) throw py::error_already_set();
            map = py::reinterpret_steal<py::object>(r);
        }
    }
    return self.attr("select_features")(map, selector);
}
PV_METHOD("FeatureCalculator.process_features(self, results_map, features, selector)", fc_process_features);

// ---------------------------------------------------------------- PYFeatureCalculator

py::object py_init(const pv::Args<1>& c) {
    pv::super_of(c).attr("__init__")("features");
    return py::none();
}
PV_METHOD("PYFeatureCalculator.__init__(self)", py_init);

// Has two modes. A merged-inputs map just records the steps, while a plain map gets a pair built
// for each market, interval feature and step right away. Both hand back the same map object they
// were given.
py::object py_add_merged_interval_features(const pv::Args<3>& c) {
    const auto [self, features_map, merge_steps] = c.bind();
    if (is_merged_inputs(features_map)) {
        // The table calculator's own map: inputs are built when first read.
        register_merge_steps(features_map, merge_steps);
        return py::reinterpret_borrow<py::object>(features_map);
    }
    py::object cls = constants();
    // exchange_markets finishes its list before the loop body runs, so keys added while pairs are
    // built cannot disturb the walk over the map.
    for (py::handle em : exchange_markets(features_map)) {
        const std::string em_text = pv::ops::str_text(em);
        py::object market = em.attr("split")("_")[py::int_(1)];
        py::object interval_features = cls.attr("get_interval_features")(market);
        for (py::handle feature : interval_features) {
            for (py::handle m : merge_steps) build_merged_pair(features_map, em_text, feature, m);
        }
    }
    return py::reinterpret_borrow<py::object>(features_map);
}
PV_METHOD("PYFeatureCalculator.add_merged_interval_features(self, features_map, merge_steps)",
          py_add_merged_interval_features);

// Cuts the end first, computes on the remaining rows including those before start_time, and cuts
// the start last. The early rows are the history that look-back windows at start_time need;
// cutting them sooner would change the first results.
py::object py_add_features(const pv::Args<6>& c) {
    const auto [self, features_map, features, selector, start_time, end_time] = c.bind();
    // Taken from the map before any cut, so these tables keep their full range of rows.
    py::dict basic = basic_entries(features_map);
    py::object cut = merged_inputs_type()(cut_tables(features_map, py::none(), end_time));
    if (!start_time.is_none()) register_kept_from(cut, start_time);  // the rows before are cut below
    py::object merge_steps = self.attr("get_merge_steps")(features);
    // Has to precede process_features, because the families read the merged inputs that this step
    // registers or builds.
    cut = self.attr("add_merged_interval_features")(cut, merge_steps);
    py::object selected = self.attr("process_features")(cut, features, selector);
    py::dict out = cut_tables(selected, start_time, py::none());
    // Written last on purpose: a basic feature that also passed the selection is replaced here by
    // its uncut table.
    for (auto kv : basic) out[kv.first] = kv.second;
    return out;
}
PV_METHOD("PYFeatureCalculator.add_features(self, features_map, features, selector, start_time, end_time)",
          py_add_features);

// ---------------------------------------------------------------- HQEFeatureCalculator

py::object hqe_init(const pv::Args<1>& c) {
    const auto [self] = c.bind();
    pv::super_of(c).attr("__init__")("exprs");
    // find_spec answers None when the package is not installed, without raising. Only then is the
    // engine marked unavailable; an installed package that fails to import, or lacks one of the
    // names below, raises an error instead of passing for an absent one.
    py::object spec = py::module_::import("importlib.util").attr("find_spec")("hqe");
    if (pv::ops::truth(spec)) {
        py::object mod = py::module_::import("importlib").attr("import_module")("hqe.feature");
        for (const char* name : {"expr", "FeatureFactory", "make_feature_plan", "run_interval_sim"}) {
            if (!pv::errors::has_attr(mod, name)) {
                throw py::import_error(std::string("cannot import name '") + name + "' from 'hqe.feature'");
            }
            // The engine's entry points are stored on the object, and add_features reaches them
            // through self.
            self.attr(name) = mod.attr(name);
        }
        self.attr("is_available") = true;
    } else {
        self.attr("is_available") = false;
    }
    return py::none();
}
PV_METHOD("HQEFeatureCalculator.__init__(self)", hqe_init);

// Returns a pair of map and plan, in three depths. Without the engine it is the basic tables and
// None; with the engine but no validation, the same tables and the plan; with validation, the plan
// is also run on the date's data and its feature tables join the map.
py::object hqe_add_features(const pv::Args<8>& c) {
    const auto [self, features_map, features, selector, is_validating, look_back_days, start_time, end_time] =
        c.bind();
    py::dict new_map = basic_entries(features_map);
    // The cut comes first, with or without the engine: a map that cannot be cut fails either way.
    py::dict cut = cut_tables(features_map, py::none(), end_time);
    if (!pv::ops::truth(self.attr("is_available"))) return py::make_tuple(new_map, py::none());

    py::object cls = constants();
    py::object interval = cls.attr("DUMP_TIME_INTERVAL");
    py::list ems = exchange_markets(cut);
    py::object merge_steps = self.attr("get_merge_steps")(features);
    // Starts from an empty map because the "exprs" methods describe the features and need no
    // tables. The selector applies to these descriptions as it does to computed tables.
    py::object exprs_map = self.attr("process_features")(py::dict(), features, selector);
    py::object exprs = self.attr("FeatureFactory").attr("exprs")(exprs_map);
    py::object plan = self.attr("make_feature_plan")(py::arg("features") = exprs, py::arg("base_interval_secs") = interval,
                                                     py::arg("symbols") = ems, py::arg("merge_steps") = merge_steps,
                                                     py::arg("lookback_days") = look_back_days);
    if (!pv::ops::flag_truth("is_validating", is_validating)) return py::make_tuple(new_map, plan);

    py::object index_name = cls.attr("INDEX_NAME");
    py::object symbols = pv::ops::getitem(cut, "price").attr("columns");
    py::module_ pd = pandas();
    py::dict tmp;
    // Open at the end, since the tables were already cut at end_time. It is applied to the results
    // and not to the inputs, so the simulation still sees the history before start_time.
    py::object sl = py::reinterpret_steal<py::object>(PySlice_New(start_time.ptr(), Py_None, nullptr));
    // The engine is run once per symbol and gets one table per market. For the market "a_b", the
    // symbol "S" and the raw feature "price", the column is named "a_b_S.price".
    for (py::handle symbol : symbols) {
        const std::string sym = pv::ops::str_text(symbol);
        py::list data;
        for (py::handle em : ems) {
            const std::string em_text = pv::ops::str_text(em);
            py::object market = em.attr("split")("_")[py::int_(1)];
            py::dict cols;
            for (py::handle raw : cls.attr("get_raw_features")(market)) {
                const std::string raw_text = pv::ops::str_text(raw);
                cols[py::str(em_text + "_" + sym + "." + raw_text)] =
                    pv::ops::getitem(pv::ops::getitem(cut, em_text + "." + raw_text), symbol);
            }
            py::object table = pd.attr("DataFrame")(cols);
            // Turns the time index into an ordinary column named "ts", whatever name the index
            // had, so the stamps travel with the data.
            table = table.attr("rename_axis")("ts").attr("reset_index")();
            data.append(table);
        }
        py::object res = self.attr("run_interval_sim")(py::arg("feature_plan") = plan, py::arg("data") = data)
                             .attr("to_df")()
                             .attr("set_index")(index_name)
                             .attr("loc")[sl];
        for (py::handle feature : res.attr("columns")) {
            // Results come per symbol with a column per feature, while the map wants per feature a
            // column per symbol. Renaming each column to its symbol and collecting the columns by
            // feature makes that turn.
            py::object column = pv::ops::getitem(res, feature).attr("rename")(symbol);
            if (!contains(tmp, feature)) tmp[feature] = py::list();
            tmp[feature].cast<py::list>().append(column);
        }
    }
    for (auto kv : tmp) {
        // Columns are aligned on their time index; a stamp that one symbol lacks becomes NaN in
        // its column.
        py::object table = pd.attr("concat")(kv.second, py::arg("axis") = 1);
        table.attr("columns").attr("name") = "symbol";
        new_map[kv.first] = table;
    }
    return py::make_tuple(new_map, plan);
}
PV_METHOD("HQEFeatureCalculator.add_features(self, features_map, features, selector, is_validating, look_back_days, start_time, end_time)",
          hqe_add_features);

// ---------------------------------------------------------------- LookBackCalculator

py::object lb_init(const pv::Args<2>& c) {
    const auto [self, start_time] = c.bind();
    pv::super_of(c).attr("__init__")("look_back");
    // Nanoseconds in, whole seconds kept, with any fraction cut off.
    self.attr("start_time") = to_int(truediv(start_time, py::float_(1e9)));
    return py::none();
}
PV_METHOD("LookBackCalculator.__init__(self, start_time)", lb_init);

// Finds the earliest stamp needed for signal_step merged bars up to time. Were the interval 10,
// then time 1030, merge_step 5 and signal_step 3 give 103 // 5 * 50 = 1000 as the last bar end,
// and 1000 - 50 * 2 = 900 as the start. With raw features it is 900 - 10 * 4 = 860.
py::object lb_calculate_start_time(const pv::Args<4>& c) {
    const auto [time, merge_step, signal_step, is_to_raw_features] = c.bind();
    py::object interval = dump_interval_obj();
    py::object last = floordiv(to_int(truediv(time, interval)), merge_step) * (interval * merge_step);
    // The last bar counts as one of the signal_step bars, so only signal_step - 1 more are stepped
    // back.
    py::object start = last - interval * merge_step * (signal_step - py::int_(1));
    if (pv::ops::flag_truth("is_to_raw_features", is_to_raw_features))
        start = start - interval * (merge_step - py::int_(1));
    return start;
}
PV_STATIC("LookBackCalculator.calculate_start_time(time, merge_step, signal_step, is_to_raw_features)",
          lb_calculate_start_time);

// The "look_back" methods fill a map from feature to the seconds of history it needs, and each
// need beyond look_back_days is reported. With 2 days the limit is 172800, so a feature needing
// 200000 seconds is reported as requiring 3 days. The caller's data_issues is extended in place
// and handed back.
py::object lb_check_look_back(const pv::Args<5>& c) {
    const auto [self, data_issues, features, selector, look_back_days] = c.bind();
    py::object lbm = self.attr("process_features")(py::dict(), features, selector);
    py::object limit = look_back_days * py::int_(86400);
    py::object ceil = py::module_::import("math").attr("ceil");
    long issue_count = 0;
    for (const auto& [key, value] : pv::ops::mapping_items(lbm, "the look-back map that process_features returned")) {
        // A need exactly equal to the limit is met and gives no warning.
        if (!(value > limit)) continue;
        py::object needed = ceil(truediv(value, py::int_(86400)));
        // The list is created on the first issue, so a run without issues leaves data_issues as it
        // was; an existing list is appended to.
        if (!contains(data_issues, py::str("all_symbols"))) pv::ops::setitem(data_issues, "all_symbols", py::list());
        py::list entry;
        // The last number counts the issues of this call from 0, whatever the list already held.
        entry.append(py::make_tuple(1, 0, issue_count));
        entry.append(py::str("DataInsufficientWarning: Feature " + pv::ops::str_text(key) +
                             " requires look_back_days >= " +
                             pv::ops::str_text(needed)));
        pv::ops::getitem(data_issues, "all_symbols").attr("append")(entry);
        ++issue_count;
    }
    return py::reinterpret_borrow<py::object>(data_issues);
}
PV_METHOD("LookBackCalculator.check_look_back(self, data_issues, features, selector, look_back_days)",
          lb_check_look_back);

// ---------------------------------------------------------------- the feature stage

py::object add_features(const pv::Args<3>& c) {
    const auto [features_map, data_issues, feature_params_dict] = c.bind();
    pv::arguments::features_map(features_map);
    pv::arguments::data_issues(data_issues);
    py::object interval = dump_interval_obj();
    // the request, the selector and the engine are checked before any feature is computed
    const pv::feature_params::FeatureParams p = pv::feature_params::bind(feature_params_dict);
    const py::object &features = p.features, &selector = p.selector, &is_validating = p.is_validating,
                     &date = p.date;
    const pv::dates::RunDay day = pv::dates::params_day(date, "feature_params");
    const pv::DayWindow window = day.window(interval);
    py::object start_time = py::int_(window.start), end_time = py::int_(window.end);
    pv::arguments::not_swapped(features_map, data_issues, "add_features");
    py::object price = pv::keys::basic_feature(features_map, "price");
    py::object data_start = price.attr("index")[py::int_(0)];
    // Whole days of history before the window, rounded down so that a partial day is not counted
    // as available. Data starting 2.5 days early gives 2, and a feature needing 2.2 days is then
    // reported as requiring 3. An empty price table has already failed above, having no first
    // stamp.
    py::object look_back_days =
        to_int(truediv(truediv(start_time - data_start, py::float_(1e9)), py::int_(86400)));

    py::object feature = pv::sub("feature");
    py::object table_result;
    try {
        table_result = feature.attr("PYFeatureCalculator")().attr("add_features")(
            py::dict(py::reinterpret_borrow<py::object>(features_map)), features, selector, start_time, end_time);
    } catch (py::error_already_set& e) {
        // a family asked for an input the date's data does not hold (a market
        // without a feed, an index price of a spot market, a book level not recorded)
        if (e.matches(PyExc_KeyError)) {
            std::string markets;
            for (py::handle em : exchange_markets(features_map))
                markets += (markets.empty() ? "" : ", ") + pv::ops::str_text(em);
            py::object args = e.value().attr("args");
            // The note is meant for a missing table name, so it requires a single string argument;
            // a KeyError of another form is passed on as it is.
            if (py::len(args) == 1 && PyUnicode_Check(py::object(args[py::int_(0)]).ptr()))
                pv::schema::add_note(e, "the feature request needs the input " +
                                            pv::schema::shown(args[py::int_(0)]) +
                                            ", which the date's data does not hold; its markets: " + markets);
        }
        throw;
    }
    py::tuple engine_result = feature.attr("HQEFeatureCalculator")().attr("add_features")(
        py::dict(py::reinterpret_borrow<py::object>(features_map)), features, selector, is_validating, look_back_days,
        start_time, end_time);
    py::object issues = feature.attr("LookBackCalculator")(start_time).attr("check_look_back")(
        data_issues, features, selector, look_back_days);
    py::object engine_map = engine_result[0], feature_plan = engine_result[1];
    // The two maps stay separate, so a feature computed both ways can be compared. The plan is
    // None when the engine is not installed.
    return py::make_tuple(table_result, engine_map, feature_plan, issues);
}
PV_FUNCTION("add_features(features_map, data_issues, feature_params_dict)", add_features);

}  // namespace
