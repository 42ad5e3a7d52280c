// `calculate_return`: the label stage of one date. It chooses the horizons and
// the day window, prepares the date's paths once, computes one label per
// distinct integer horizon and writes the decay labels as copies.
#include "label/frames.hpp"
#include "py/dates.hpp"

namespace {

using namespace pv::label_glue;

// The label parameters by name. Members are read from the dictionary in the
// order declared (member initialisation order), so the first missing key is the
// one the dictionary's KeyError names.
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

    explicit LabelParams(py::handle p)
        : pred_horizons(getitem(p, "pred_horizons")),
          decay_multipliers(getitem(p, "decay_multipliers")),
          return_type(getitem(p, "return_type")),
          is_inner_move(getitem(p, "is_inner_move")),
          merge_step(getitem(p, "merge_step")),
          is_internal_weighted(getitem(p, "is_internal_weighted")),
          direction(getitem(p, "direction")),
          horizon_limits(getitem(p, "horizon_limits")),
          n_multi(getitem(p, "n_multi")),
          multi_limits(getitem(p, "multi_limits")),
          half_life(getitem(p, "half_life")),
          duration_handling_method(getitem(p, "duration_handling_method")),
          duration_vlimits(getitem(p, "duration_vlimits")),
          duration_qlimits(getitem(p, "duration_qlimits")),
          is_duration_qlimits_shared(getitem(p, "is_duration_qlimits_shared")),
          target_time_selection_method(getitem(p, "target_time_selection_method")),
          candidate_significance(getitem(p, "candidate_significance")),
          candidate_compression_side(getitem(p, "candidate_compression_side")),
          deduplication_method(getitem(p, "deduplication_method")),
          is_funding_adjusting(getitem(p, "is_funding_adjusting")),
          is_horizon_adjusting(getitem(p, "is_horizon_adjusting")),
          is_neutral(getitem(p, "is_neutral")),
          is_discrete(getitem(p, "is_discrete")),
          date(getitem(p, "date")) {}
};

py::object calculate_return(const pv::Call& c) {
    py::object features_map = py::reinterpret_borrow<py::object>(c[0]);
    py::object data_issues = py::reinterpret_borrow<py::object>(c[1]);
    py::handle params = c[2];

    py::object consts = constants();
    py::object interval = consts.attr("DUMP_TIME_INTERVAL");
    py::object basic_features = consts.attr("get_basic_features")();

    const LabelParams o(params);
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

    // the day window: one dump interval after midnight to the next midnight; the
    // date is any text the table library reads as one
    py::object date = pd().attr("to_datetime")(o.date);
    py::object timedelta = pd().attr("Timedelta");
    const int64_t interval_ns = timedelta(interval, py::arg("unit") = "s").attr("value").cast<int64_t>();
    const int64_t midnight = add(date, timedelta(0)).attr("value").cast<int64_t>();
    const pv::DayWindow window = pv::dates::day_window(midnight, interval_ns);
    const py::int_ start_time(window.start), end_time(window.end);

    py::dict basic_features_map;
    for (py::handle key : features_map) {
        const int in = PySequence_Contains(basic_features.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) basic_features_map[key] = getitem(features_map, key);
    }

    py::object label = pv::sub("label");
    py::object prepared = label.attr("ReturnPreparedData")(
        o.return_type, o.is_inner_move, o.merge_step, o.is_internal_weighted, start_time, end_time, getitem(features_map, py::str("price")),
        getitem(features_map, py::str("move")), getitem(features_map, py::str("funding_rate")),
        getitem(features_map, py::str("funding_time")));
    prepared.attr("prepare_all")();
    py::object calculator = label.attr("ReturnCalculator")(
        o.direction, o.horizon_limits, o.n_multi, o.multi_limits, o.half_life, o.duration_handling_method,
        o.duration_vlimits, o.duration_qlimits, o.is_duration_qlimits_shared, o.target_time_selection_method,
        o.candidate_significance, o.candidate_compression_side, o.deduplication_method, o.is_funding_adjusting,
        o.is_horizon_adjusting, o.is_neutral, o.is_discrete);

    for (py::handle h : horizons) {
        std::vector<py::object> r =
            unpack(calculator.attr("calculate_return")(features_map, data_issues, prepared, h), 2);
        features_map = r[0];
        data_issues = r[1];
    }
    for (py::handle p : pred_horizons) {
        for (py::handle m : multipliers) {
            py::object key = add(add(add(py::str("ret_decay-"), text(p)), py::str(",")), text(m));
            py::object source = add(py::str("ret-"), text(int_(mul(p, m))));
            setitem(features_map, key, getitem(features_map, source).attr("copy")());
        }
    }
    for (py::handle h : horizons) {
        const int in = PySequence_Contains(pred_horizons.ptr(), h.ptr());
        if (in < 0) throw py::error_already_set();
        if (!in) {
            py::object key = add(py::str("ret-"), text(h));
            if (PyObject_DelItem(features_map.ptr(), key.ptr()) < 0) throw py::error_already_set();
        }
    }
    for (auto item : basic_features_map) setitem(features_map, item.first, item.second);
    return py::make_tuple(features_map, data_issues);
}
PV_BODY("calculate_return", calculate_return);

}  // namespace
