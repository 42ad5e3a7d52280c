// `calculate_return`: the label stage of one date. It chooses the horizons and
// the day window, prepares the date's paths once, computes one label per
// distinct integer horizon and writes the decay labels as copies.
#include "label/frames.hpp"
#include "py/arguments.hpp"
#include "py/dates.hpp"
#include "py/schema.hpp"
#include "py/keys.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace pv::label_glue;

// The label parameters by name, read in the order the reference lists them
// (the first missing key is the one the dictionary's KeyError names) and
// checked before anything is computed.
struct LabelParams {
    py::object pred_horizons, decay_multipliers;
    // how the date's paths are prepared (ReturnPreparedData)
    py::object return_type, is_inner_move, merge_step, is_internal_weighted;
    // how every label is computed (ReturnCalculator)
    py::object direction, horizon_limits, n_multi, multi_limits, half_life, duration_handling_method,
        duration_vlimits, duration_qlimits, is_duration_qlimits_shared, target_time_selection_method,
        candidate_significance, candidate_compression_side, deduplication_method, is_funding_adjusting,
        is_horizon_adjusting, is_neutral, is_discrete;
    py::object date;
};

using namespace pv::schema;
using P = LabelParams;

bool counts_moves(const Values& v) {
    return equals(v["return_type"], "range") || equals(v["return_type"], "duration");
}

// The sub-horizon i of n of the label of horizon `h`, as the calculator makes
// it: n evenly spaced fractions from lo to hi (both ends, as NumPy's linspace
// spaces them), times h, rounded half to even.
double sub_horizon(double lo, double hi, long long n, long long i, double h) {
    const long long div = n - 1;
    const double delta = hi - lo, step = div > 0 ? delta / static_cast<double>(div) : 0.0;
    double f = lo;
    if (div > 0) f = step != 0 ? static_cast<double>(i) * step + lo : static_cast<double>(i) / div * delta + lo;
    if (div > 0 && i == div) f = hi;
    return std::nearbyint(f * h);
}

std::string whole_text(double x) {
    if (std::fabs(x) < 1e18) return std::to_string(static_cast<long long>(x));
    return pv::ops::str_text(py::float_(x));
}

// Why no row can ever have a label of horizon `h` (empty: it can): a
// sub-horizon of 0 or less has no target, nor one past the 64-bit stamps the
// calculator counts in; with "time" a target lies exactly a sub-horizon ahead
// on the grid of dump intervals, so a sub-horizon off that grid has none either.
std::string unreachable(const Values& v, double h, double interval, bool time) {
    const long long n = static_cast<long long>(as_double(v["n_multi"]));
    const double lo = as_double(v["multi_limits"][py::int_(0)]), hi = as_double(v["multi_limits"][py::int_(1)]);
    bool bad = false;
    std::string list;
    long long i = 0;
    for (; i < n && !(bad && i >= 8); ++i) {
        const double s = sub_horizon(lo, hi, n, i, h);
        if (!(s > 0 && s < 9.2e18) || (time && interval > 0 && std::fmod(s, interval) != 0)) bad = true;
        if (i < 8) list += (i ? ", " : "") + whole_text(s);
    }
    if (!bad) return "";
    if (n > 8) list += ", ...";
    return "the label of horizon " + whole_text(h) + " has the sub-horizons [" + list + "] (\"n_multi\" " +
           shown(v["n_multi"]) + ", \"multi_limits\" " + shown(v["multi_limits"]) + ")";
}

// A request whose horizons are none of them whole: the stage then writes decay
// labels alone (every label int(h x m) it computes differs from each h, so it
// is removed again), but a dataset run keeps and trains its rows by the label
// columns "ret-<h>", and would end without rows.
void check_some_label(const Path& at, const Values& v) {
    py::object int_ = py::module_::import("builtins").attr("int");
    for (py::handle p : v["pred_horizons"])
        if (equals(int_(p), p)) return;
    fail(PyExc_ValueError, at.key("pred_horizons"),
         "a list holding at least one whole horizon (such as 60 or 60.0): only a whole horizon h keeps its label "
         "column \"ret-<h>\", a horizon that is not whole (12.5) keeps only its decay labels \"ret_decay-<h>,<m>\" "
         "(copies of the labels of int(h x m)), and a dataset run keeps and trains its rows by the label columns",
         v["pred_horizons"]);
}

// A whole horizon written as a float (60.0): its label is "ret-60" (labels are
// named by the int horizons int(h x m)), but its decay labels keep the text it
// was given, "ret_decay-60.0,<m>", and the training run pairs a decay label
// with its label by that text. The run goes on as asked; a UserWarning per such
// horizon says what it will get.
void warn_whole_float_horizons(const Path& at, const Values& v) {
    py::object builtins = py::module_::import("builtins");
    py::list one;
    one.append(1);
    py::object multipliers = builtins.attr("sorted")(builtins.attr("set")(add(one, v["decay_multipliers"])));
    std::vector<std::string> warned;
    std::size_t i = 0;
    for (py::handle p : v["pred_horizons"]) {
        const Path here = at.key("pred_horizons").index(i++);
        const std::string given = pv::keys::whole_float_text(p);
        if (given.empty() || std::find(warned.begin(), warned.end(), given) != warned.end()) continue;
        warned.push_back(given);
        const std::string whole = pv::ops::str_text(builtins.attr("int")(p));
        std::string names;
        for (py::handle m : multipliers)
            names += (names.empty() ? "" : ", ") + ("\"" + pv::ops::str_text(pv::keys::decay_label(p, m)) + "\"");
        const std::string label = "\"ret-" + whole + "\"";
        const std::string text =
            here.text() + " = " + shown(p) + " is a whole horizon written as a float: its label is " + label +
            ", but its decay labels are named by the horizon as written (" + names +
            "), and a training run pairs a decay label with the label of the same horizon text, so they will not "
            "pair with " + label + " (its decay panels come out empty); write " + whole + " to have them pair";
        if (PyErr_WarnEx(PyExc_UserWarning, text.c_str(), 1) < 0) throw py::error_already_set();
    }
}

const Schema<LabelParams> kReturnParams{
    "return_params",
    "label.calculate_return",
    {{{"pred_horizons", list_of(number("a positive number", {.lo = 0, .lo_open = true}), "a list of numbers", true),
       {.meaning = "prediction horizons: seconds for \"time\", basis points of log price for the other return types",
        .allowed = "numbers > 0; a label is named by its int horizon, a decay label by the horizon as written, so "
                   "60.0 gives `ret-60` but `ret_decay-60.0,1`, which a training run pairs with no label (write 60; "
                   "a dataset run warns); a horizon that is not whole (60.5) has no \"ret-\" label of its own: it "
                   "keeps only its decay labels, copies of the labels of int(h x m)",
        .example = "`[60, 300]`"}},
      &P::pred_horizons},
     {{"decay_multipliers", list_of(number("a positive number", {.lo = 0, .lo_open = true}), "a list of numbers"),
       {.meaning = "for each horizon h and multiplier m a decay label copies the label of horizon int(h x m); the "
                   "multiplier 1 is always added, so `ret_decay-60,1` (a copy of `ret-60`) is there too",
        .allowed = "a list of numbers > 0 (may be empty: the multiplier 1 alone)",
        .example = "`[0.5]`"}},
      &P::decay_multipliers},
     {{"return_type", choice({"time", "barrier", "range", "duration"}, NoFalse,
                             "only support time, barrier, range and duration"),
       {.meaning = "how a horizon is measured, and what the label is",
        .allowed = "\"time\" (elapsed seconds), \"barrier\" (first touch of a log-price distance), \"range\" "
                   "(cumulated absolute moves): the label is 10000 x the log return to the target, in basis "
                   "points; \"duration\" (measured as \"range\"): the label is the seconds the price takes to "
                   "cover the horizon, per basis point of horizon (20 basis points covered in 350 s give 17.5), "
                   "with no adjustment, neutralising or sign",
        .example = "`\"time\"`"}},
      &P::return_type},
     {{"is_inner_move", flag(),
       {.meaning = "\"range\"/\"duration\": measure on the recorded move series instead of bar-to-bar price moves",
        .example = "`False`"}},
      &P::is_inner_move},
     {{"merge_step", any("whole number"),
       {.meaning = "\"range\"/\"duration\" without inner move: dump intervals per merged bar of the price path",
        .allowed = ">= 1 (taken as 1 for \"time\", \"barrier\" and with inner move)",
        .example = "`1`"}},
      &P::merge_step},
     {{"is_internal_weighted", flag(),
       {.meaning = "\"range\"/\"duration\" without inner move: spread a bar's move over its rows by their own moves "
                   "instead of evenly",
        .example = "`False`"}},
      &P::is_internal_weighted},
     {{"direction", choice({"forward", "backward", "nearest"}, NoFalse, "only support forward, backward and nearest"),
       {.meaning = "on which side of the horizon a target may fall",
        .allowed = "\"forward\", \"backward\", \"nearest\"",
        .example = "`\"forward\"`"}},
      &P::direction},
     {{"horizon_limits", any("two numbers"),
       {.meaning = "multiples of the horizon that a realised horizon may span (\"range\"/\"duration\"; \"time\" uses "
                   "[1, 1], \"barrier\" [1, inf]); the direction keeps one side at 1: \"forward\" uses [1, upper], "
                   "\"backward\" [lower, 1], \"nearest\" [min(lower, 1), max(upper, 1)]",
        .allowed = "[lower, upper], each >= 0 (upper may be `math.inf`: no upper limit); \"forward\" reads only "
                   "upper, which must be >= 1, \"backward\" only lower, which must be <= 1; \"nearest\" takes any "
                   "(limits [1.5, 0.8] give [1, 1])",
        .example = "`[0.5, 2]`"}},
      &P::horizon_limits},
     {{"n_multi", whole("a whole number", {.lo = 1}, Width::Int32),
       {.meaning = "number of sub-horizons averaged into one label", .allowed = ">= 1", .example = "`3`"}},
      &P::n_multi},
     {{"multi_limits", pair(number(), "two numbers [lower, upper]", false),
       {.meaning = "the sub-horizons run evenly from lower x h to upper x h (rounded to whole seconds); with \"time\" "
                   "each sub-horizon of a prediction horizon must be a whole number of dump intervals (10-second "
                   "bars, h 30: [0.5, 1.5] gives 15, 30, 45 s and is refused; [2/3, 4/3] gives 20, 30, 40 s), and so must "
                   "each sub-horizon of the horizon int(h x m) a decay label copies (its multiplier is refused)",
        .allowed = "[lower, upper]",
        .example = "`[0.5, 1.5]`"}},
      &P::multi_limits},
     {{"half_life", or_false(number("a number of seconds", {.lo = 0})),
       {.meaning = "weight 2^(-duration / half_life) of each sub-horizon return; false: equal weights",
        .type = "seconds or a false value",
        .allowed = ">= 0",
        .example = "`0`"}},
      &P::half_life},
     {{"duration_handling_method", choice({"clip", "drop"}, OrFalse, "only support clip and drop"),
       {.meaning = "what happens to realised durations outside their limits",
        .allowed = "\"clip\", \"drop\", or a false value (nothing)",
        .example = "`None`"}},
      &P::duration_handling_method},
     {{"duration_vlimits",
       or_false(pair(number("a number of seconds", {.infinite_ok = true}), "two numbers [lower, upper] in seconds")),
       {.meaning = "value limits of the duration",
        .allowed = "[lower, upper] in seconds (an infinite limit leaves that side open)",
        .example = "`None`"}},
      &P::duration_vlimits},
     {{"duration_qlimits", any("two numbers"),
       {.meaning = "quantile limits of the duration",
        .allowed = "[lower, upper] in [0, 1] (read when a duration handling method is set and \"duration_vlimits\" "
                   "is false)",
        .example = "`[0.05, 0.95]`"}},
      &P::duration_qlimits},
     {{"is_duration_qlimits_shared", flag(),
       {.meaning = "quantile limits over all symbols together instead of per symbol", .example = "`False`"}},
      &P::is_duration_qlimits_shared},
     {{"target_time_selection_method",
       choice({"hitting", "first", "last", "dominant", "endpoint"}, OrFalse,
              "only support hitting, first, last, dominant and endpoint"),
       {.meaning = "choice of the target along the price path",
        .allowed = "\"hitting\", \"first\", \"last\", \"dominant\", \"endpoint\", or a false value (the horizon's own "
                   "target)",
        .example = "`None`"}},
      &P::target_time_selection_method},
     {{"candidate_significance", any("number"),
       {.meaning = "scale of the smallest significant move on the path: significance x merge_step^0.25 x "
                   "horizon^0.5 / 10000",
        .allowed = ">= 0 (read when a target selection method is set); with 0 any move is significant, and "
                   "\"hitting\" takes a move of 0 too, so the row itself is its target",
        .example = "`1.0`"}},
      &P::candidate_significance},
     {{"candidate_compression_side", choice({"valid", "invalid", "both"}, OrFalse, "only support valid, invalid and both"),
       {.meaning = "which returns are compressed against that smallest move",
        .allowed = "\"valid\", \"invalid\", \"both\", or a false value",
        .example = "`None`"}},
      &P::candidate_compression_side},
     {{"deduplication_method",
       choice({"first", "last"}, OrFalse, "keep must be either \"first\", \"last\" or False"),
       {.meaning = "keep one sample per distinct target time: among the valid rows of a symbol that share a target, "
                   "\"first\" keeps the earliest, \"last\" the latest",
        .allowed = "\"first\", \"last\", or a false value (no deduplication); anything else fails with "
                   "`keep must be either \"first\", \"last\" or False`",
        .example = "`None`"}},
      &P::deduplication_method},
     {{"is_funding_adjusting", flag(), {.meaning = "subtract the funding paid over the horizon", .example = "`False`"}},
      &P::is_funding_adjusting},
     {{"is_horizon_adjusting", flag(),
       {.meaning = "rescale a return by horizon / realised horizon", .example = "`False`"}},
      &P::is_horizon_adjusting},
     {{"is_neutral", flag(),
       {.meaning = "subtract each row's mean over the symbols (a missing return makes the row missing)",
        .example = "`False`"}},
      &P::is_neutral},
     {{"is_discrete", flag(),
       {.meaning = "the sign of the return (-1, 0, 1) instead of 10000 x the return", .example = "`False`"}},
      &P::is_discrete},
     {{"date", any("text"), {.hidden = true}}, &P::date}},
    {{"every label and decay label can be made: each sub-horizon of int(h) and of int(h x m), for every prediction "
      "horizon h and decay multiplier m, is above 0 and, with \"time\", a whole multiple of "
      "`Constants.DUMP_TIME_INTERVAL` (a target lies on the grid of dump intervals)",
      [](const Path& at, const Values& v) {
          const bool time = equals(v["return_type"], "time");
          py::object interval_obj = constants().attr("DUMP_TIME_INTERVAL");
          // an interval that is no positive number is the settings' fault, named where they are read
          double interval = 0;
          if (PyNumber_Check(interval_obj.ptr()) && !PyBool_Check(interval_obj.ptr())) interval = as_double(interval_obj);
          if (!std::isfinite(interval) || interval <= 0) interval = 0;
          const std::string grid = time ? " positive whole multiples of the dump interval (" +
                                              pv::ops::str_text(interval_obj) + " s)"
                                        : " above 0";
          std::size_t i = 0;
          for (py::handle p : v["pred_horizons"]) {
              // the horizon's own label (also what its decay label of multiplier 1 copies)
              const double own = std::trunc(as_double(p));
              const std::string why = unreachable(v, own, interval, time);
              if (!why.empty())
                  fail(PyExc_ValueError, at.key("pred_horizons").index(i),
                       "a horizon whose sub-horizons are all" + grid + ": " + why, p);
              ++i;
          }
          // every other decay label copies the label of int(h x m), which would be missing on every row
          // (a product beyond the floats stays infinite here, and is refused as beyond the stamps)
          for (py::handle p : v["pred_horizons"]) {
              std::size_t j = 0;
              for (py::handle m : v["decay_multipliers"]) {
                  const double copied = std::trunc(as_double(mul(p, m)));
                  const std::string why = unreachable(v, copied, interval, time);
                  if (!why.empty())
                      fail(PyExc_ValueError, at.key("decay_multipliers").index(j),
                           "a multiplier whose decay labels have sub-horizons that are all" + grid + ": " +
                               std::string(py::str(pv::keys::decay_label(p, m))) + " copies the label of int(" +
                               shown(p) + " x " + shown(m) + "), and " + why,
                           m);
                  ++j;
              }
          }
      }},
     {"\"range\" and \"duration\" without inner move need a whole \"merge_step\" >= 1; their \"horizon_limits\" "
      "leave room for the horizon on the side the direction reads (\"forward\": upper >= 1, \"backward\": lower <= 1)",
      [](const Path& at, Values& v) {
          if (!counts_moves(v)) return;
          if (!truth(v["is_inner_move"]))
              v.take(at, "merge_step", whole("a whole number", {.lo = 1}));
          const Path limits = at.key("horizon_limits");
          py::handle hl = v["horizon_limits"];
          pair(number("a multiple of the horizon", {.lo = 0, .infinite_ok = true}), "two multiples [lower, upper]",
               false)
              .check(limits, hl);
          // The direction keeps one side at 1 ("forward" [1, upper], "backward" [lower, 1], "nearest"
          // [min(lower, 1), max(upper, 1)]), so reversed limits still mean something; only a side read
          // that leaves out the horizon itself admits no target, and no row would have a label.
          if (equals(v["direction"], "forward") && as_double(hl[py::int_(1)]) < 1)
              fail(PyExc_ValueError, limits.index(1),
                   "an upper limit >= 1 with direction \"forward\" (realised horizons from 1 to upper x the horizon)",
                   hl[py::int_(1)]);
          if (equals(v["direction"], "backward") && as_double(hl[py::int_(0)]) > 1)
              fail(PyExc_ValueError, limits.index(0),
                   "a lower limit <= 1 with direction \"backward\" (realised horizons from lower x the horizon to it)",
                   hl[py::int_(0)]);
      }},
     {"a duration handling method without \"duration_vlimits\" needs \"duration_qlimits\" in [0, 1]",
      [](const Path& at, const Values& v) {
          if (!truth(v["duration_handling_method"]) || truth(v["duration_vlimits"])) return;
          pair(quantile(), "two quantile levels [lower, upper] in [0, 1]")
              .check(at.key("duration_qlimits"), v["duration_qlimits"]);
      }},
     {"a target selection method needs a \"candidate_significance\" >= 0",
      [](const Path& at, const Values& v) {
          if (!truth(v["target_time_selection_method"])) return;
          // 0 is a threshold of no move: every move, a zero one too, is significant
          number("a number", {.lo = 0}).check(at.key("candidate_significance"), v["candidate_significance"]);
      }},
     {"at least one prediction horizon is whole (60 or 60.0): only a whole horizon h keeps its label \"ret-<h>\"; "
      "one that is not whole (12.5) keeps only its decay labels",
      check_some_label, true},
     {"a whole horizon written as a float (60.0) is named by a UserWarning: its label is \"ret-60\" but its decay "
      "labels \"ret_decay-60.0,<m>\" keep the text it was given, and pair with no label in a training run (write 60)",
      warn_whole_float_horizons, true}}};

py::object calculate_return(const pv::Args<3>& c) {
    const auto [features_map, data_issues, return_params_dict] = c.bind();
    pv::arguments::features_map(features_map);
    pv::arguments::data_issues(data_issues);
    // Each horizon's calculation returns the map and issues the next one extends.
    py::object map = py::reinterpret_borrow<py::object>(features_map);
    py::object issues = py::reinterpret_borrow<py::object>(data_issues);

    py::object consts = constants();
    py::object interval = consts.attr("DUMP_TIME_INTERVAL");
    py::object basic_features = consts.attr("get_basic_features")();

    const LabelParams o = kReturnParams.bind(return_params_dict);
    py::object pred_horizons = o.pred_horizons;

    py::object builtins = py::module_::import("builtins");
    py::object sorted = builtins.attr("sorted"), set = builtins.attr("set"), int_ = builtins.attr("int");
    py::list one;
    one.append(1);
    // 1 is always a multiplier; an equal 1.0 given by the caller counts once
    py::object multipliers = sorted(set(add(one, o.decay_multipliers)));
    py::set distinct;
    for (py::handle p : pred_horizons)
        for (py::handle m : multipliers) distinct.add(int_(mul(p, m)));
    py::object horizons = sorted(distinct);

    // the day window: one dump interval after midnight to the next midnight of
    // the run date, read by the rule every stage reads it with
    const pv::DayWindow window = pv::dates::params_day(o.date, "return_params").window(interval);
    const py::int_ start_time(window.start), end_time(window.end);

    py::dict basic_features_map;
    for (py::handle key : map) {
        const int in = PySequence_Contains(basic_features.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) basic_features_map[key] = getitem(map, key);
    }

    py::object label = pv::sub("label");
    pv::arguments::not_swapped(map, issues, "label.calculate_return");
    // read one by one: the first missing path is the one the map's KeyError names
    py::object price = pv::keys::basic_feature(map, "price");
    py::object move = pv::keys::basic_feature(map, "move");
    py::object funding_rate = pv::keys::basic_feature(map, "funding_rate");
    py::object funding_time = pv::keys::basic_feature(map, "funding_time");
    py::object prepared = label.attr("ReturnPreparedData")(o.return_type, o.is_inner_move, o.merge_step,
                                                           o.is_internal_weighted, start_time, end_time, price, move,
                                                           funding_rate, funding_time);
    prepared.attr("prepare_all")();
    py::object calculator = label.attr("ReturnCalculator")(
        o.direction, o.horizon_limits, o.n_multi, o.multi_limits, o.half_life, o.duration_handling_method,
        o.duration_vlimits, o.duration_qlimits, o.is_duration_qlimits_shared, o.target_time_selection_method,
        o.candidate_significance, o.candidate_compression_side, o.deduplication_method, o.is_funding_adjusting,
        o.is_horizon_adjusting, o.is_neutral, o.is_discrete);

    for (py::handle h : horizons) {
        auto [next_map, next_issues] = unpack<2>(calculator.attr("calculate_return")(map, issues, prepared, h));
        map = std::move(next_map);
        issues = std::move(next_issues);
    }
    for (py::handle p : pred_horizons) {
        for (py::handle m : multipliers) {
            py::object key = pv::keys::decay_label(p, m);
            py::object source = pv::keys::label(int_(mul(p, m)));
            setitem(map, key, getitem(map, source).attr("copy")());
        }
    }
    for (py::handle h : horizons) {
        const int in = PySequence_Contains(pred_horizons.ptr(), h.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) {
            py::object key = pv::keys::label(h);
            if (PyObject_DelItem(map.ptr(), key.ptr()) < 0) throw py::error_already_set();
        }
    }
    for (auto item : basic_features_map) setitem(map, item.first, item.second);
    return py::make_tuple(map, issues);
}
PV_FUNCTION("calculate_return(features_map, data_issues, return_params_dict)", calculate_return);

}  // namespace
