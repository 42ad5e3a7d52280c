// `calculate_return`: the label stage of one date. It chooses the horizons and
// the day window, prepares the date's paths once, computes one label per
// distinct integer horizon and writes the decay labels as copies.
#include "label/frames.hpp"

namespace {

using namespace pv::label_glue;

const char* const kKeys[] = {"pred_horizons",
                             "decay_multipliers",
                             "return_type",
                             "is_inner_move",
                             "merge_step",
                             "is_internal_weighted",
                             "direction",
                             "horizon_limits",
                             "n_multi",
                             "multi_limits",
                             "half_life",
                             "duration_handling_method",
                             "duration_vlimits",
                             "duration_qlimits",
                             "is_duration_qlimits_shared",
                             "target_time_selection_method",
                             "candidate_significance",
                             "candidate_compression_side",
                             "deduplication_method",
                             "is_funding_adjusting",
                             "is_horizon_adjusting",
                             "is_neutral",
                             "is_discrete",
                             "date"};

py::str text(py::handle o) { return py::str(steal(PyObject_Format(o.ptr(), nullptr))); }

void setitem(py::handle m, py::handle key, py::handle value) {
    if (PyObject_SetItem(m.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

py::object calculate_return(const pv::Call& c) {
    py::object features_map = py::reinterpret_borrow<py::object>(c[0]);
    py::object data_issues = py::reinterpret_borrow<py::object>(c[1]);
    py::handle params = c[2];

    py::object consts = constants();
    py::object interval = consts.attr("DUMP_TIME_INTERVAL");
    py::object basic_features = consts.attr("get_basic_features")();

    py::object v[24];
    for (int i = 0; i < 24; ++i) v[i] = getitem(params, py::str(kKeys[i]));
    py::object pred_horizons = v[0];

    py::object builtins = py::module_::import("builtins");
    py::object sorted = builtins.attr("sorted"), set = builtins.attr("set"), int_ = builtins.attr("int");
    py::list one;
    one.append(1);
    // 1 is always a multiplier; an equal 1.0 given by the caller counts once
    py::object multipliers = sorted(set(add(one, v[1])));
    py::set distinct;
    for (py::handle p : pred_horizons)
        for (py::handle m : multipliers) distinct.add(int_(mul(p, m)));
    py::object horizons = sorted(distinct);

    py::object date = pd().attr("to_datetime")(v[23]);
    // the day window: one dump interval after midnight to the next midnight
    py::object timedelta = pd().attr("Timedelta");
    py::object start_time = add(date, timedelta(interval, py::arg("unit") = "s")).attr("value");
    py::object end_time = add(date, timedelta(1, py::arg("unit") = "D")).attr("value");

    py::dict basic_features_map;
    for (py::handle key : features_map) {
        const int in = PySequence_Contains(basic_features.ptr(), key.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) basic_features_map[key] = getitem(features_map, key);
    }

    py::object label = pv::sub("label");
    py::object prepared = label.attr("ReturnPreparedData")(
        v[2], v[3], v[4], v[5], start_time, end_time, getitem(features_map, py::str("price")),
        getitem(features_map, py::str("move")), getitem(features_map, py::str("funding_rate")),
        getitem(features_map, py::str("funding_time")));
    prepared.attr("prepare_all")();
    py::object calculator = label.attr("ReturnCalculator")(v[6], v[7], v[8], v[9], v[10], v[11], v[12], v[13], v[14],
                                                           v[15], v[16], v[17], v[18], v[19], v[20], v[21], v[22]);

    for (py::handle h : horizons) {
        py::object r = calculator.attr("calculate_return")(features_map, data_issues, prepared, h);
        py::object it = steal(PyObject_GetIter(r.ptr()));
        py::object items = py::reinterpret_steal<py::object>(PySequence_Tuple(it.ptr()));
        if (!items) throw py::error_already_set();
        if (py::len(items) != 2)
            throw py::value_error(py::len(items) < 2
                                      ? "not enough values to unpack (expected 2, got " + std::to_string(py::len(items)) + ")"
                                      : std::string("too many values to unpack (expected 2)"));
        features_map = getitem(items, 0);
        data_issues = getitem(items, 1);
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
