// The per-date task and its five timed stages. The stages are reached through
// their submodules at call time, so a caller (or a test) may replace any of them.
#include "parallel/common.hpp"

#include <vector>

namespace {

using namespace pv::parallel;

// prepare_daily_full_features_df_impl(data_params_dict, feature_params_dict,
//     return_params_dict, sampler_params_dict)
py::object run_stages(const pv::Call& c, const char*& stage) {
    py::handle data_params = c[0], feature_params = c[1], return_params = c[2], sampler_params = c[3];
    py::object recorder = pv::sub("parallel").attr("DurationRecorder")();

    stage = "data";
    auto r = unpack(pv::sub("data").attr("read_data_to_features_map")(data_params), 2);
    py::object features_map = r[0], data_issues = r[1];
    recorder.attr("record")("data");

    stage = "feature";
    r = unpack(pv::sub("feature").attr("add_features")(features_map, data_issues, feature_params), 4);
    features_map = r[0];
    py::object hqe_features_map = r[1], hqe_feature_plan = r[2];
    data_issues = r[3];
    recorder.attr("record")("feature");

    stage = "label";
    r = unpack(pv::sub("label").attr("calculate_return")(features_map, data_issues, return_params), 2);
    features_map = r[0];
    data_issues = r[1];
    recorder.attr("record")("label");

    stage = "sampler";
    // the engine map gets the very label tables, so both maps are sampled on the same labels
    py::list keys(py::reinterpret_steal<py::object>(PySequence_List(features_map.attr("keys")().ptr())));
    py::object ret_cols = pv::sub("tools").attr("get_required_cols")(keys, "label");
    py::dict engine_map = copy_dict(hqe_features_map);
    for (py::handle ret_col : ret_cols) setitem(engine_map, ret_col, getitem(features_map, ret_col));
    py::object sampler = pv::sub("sampler");
    features_map = sampler.attr("sample_data")(features_map, sampler_params);
    hqe_features_map = sampler.attr("sample_data")(engine_map, sampler_params);
    recorder.attr("record")("sampler");

    stage = "transform";
    py::object data = pv::sub("data");
    py::object full_features_df = data.attr("transform_features_map_to_full_features_df")(features_map);
    py::object hqe_full_features_df = data.attr("transform_features_map_to_full_features_df")(hqe_features_map);
    recorder.attr("record")("transform");

    return py::make_tuple(full_features_df, hqe_full_features_df, hqe_feature_plan, data_issues,
                          recorder.attr("durations"));
}
// The run date of a task, for messages: "date" of its data parameters, if any.
std::string task_date(py::handle data_params) {
    PyObject* d = PyMapping_Check(data_params.ptr()) ? PyObject_GetItem(data_params.ptr(), py::str("date").ptr())
                                                     : nullptr;
    if (!d) {
        PyErr_Clear();
        return "?";
    }
    py::object date = py::reinterpret_steal<py::object>(d);
    return py::str(date);
}

py::object prepare_daily_full_features_df_impl(const pv::Call& c) {
    const char* stage = "data";
    try {
        return run_stages(c, stage);
    } catch (py::error_already_set& err) {
        // The original error, type and text, reaches the caller through the
        // worker pool; the note says which date and stage raised it.
        py::object value = err.value();
        if (value && py::hasattr(value, "add_note"))
            value.attr("add_note")("raised by the dataset task of date " + task_date(c[0]) + ", stage \"" +
                                   stage + "\"");
        throw;
    }
}
PV_FUNCTION("prepare_daily_full_features_df_impl(data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict)",
            prepare_daily_full_features_df_impl);

// A caller's parameter dictionary with "date" set to the task's date ("date"
// keeps its place when the caller's dictionary already holds it).
py::dict dated(py::handle params, py::handle date) {
    py::dict out = unpack_mapping(params);
    out["date"] = date;
    return out;
}

// prepare_daily_full_features_df(date, data_params_dict, feature_params_dict,
//     return_params_dict, sampler_params_dict, task_runs, progress_lock,
//     progress_update_event)
py::object prepare_daily_full_features_df(const pv::Call& c) {
    const auto [date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs, lock, event] =
        c.bind<8>();
    py::dict data_params = dated(c[1], date);
    py::dict feature_params = dated(c[2], date);
    py::dict return_params = dated(c[3], date);
    py::dict sampler_params = dated(c[4], date);

    py::object parallel = pv::sub("parallel");
    parallel.attr("update_task_runs_before_running")(date, task_runs, lock);
    py::object recorder = parallel.attr("DurationRecorder")();
    auto r = unpack(parallel.attr("prepare_daily_full_features_df_impl")(data_params, feature_params,
                                                                         return_params, sampler_params),
                    5);
    recorder.attr("record")("total");
    py::object total = getitem(recorder.attr("durations"), "total");
    parallel.attr("update_task_runs_after_running")(date, task_runs, total, r[4], lock, event);

    py::dict issues;
    issues[date] = r[3];
    return py::make_tuple(r[0], r[1], r[2], issues);
}
PV_FUNCTION("prepare_daily_full_features_df(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event)",
            prepare_daily_full_features_df);

}  // namespace
