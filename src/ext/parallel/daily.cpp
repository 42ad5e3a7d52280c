// The per-date task and its five timed stages. The stages are reached through
// their submodules at call time, so a caller (or a test) may replace any of them.
#include "data/grid.hpp"
#include "parallel/common.hpp"
#include "py/keys.hpp"
#include "py/settings.hpp"

#include <vector>

namespace {

using namespace pv::parallel;

// The day's grid as the sampled map's "price" table has it (the basic features
// cut to the day): its rows and symbols, and where it holds a price.
struct DayPrices {
    py::object np = py::module_::import("numpy");
    py::object index, columns, has_price;

    explicit DayPrices(py::handle cut) {
        py::object price = getitem(cut, "price");
        index = price.attr("index");
        columns = price.attr("columns");
        has_price = price.attr("notna")().attr("to_numpy")();
    }
    // where the table of `key` in `map` holds a value, on the day's grid
    py::object held(py::handle map, py::handle key) const {
        return getitem(map, key)
            .attr("reindex")(py::arg("index") = index, py::arg("columns") = columns)
            .attr("notna")()
            .attr("to_numpy")();
    }
};

// Where the cells of a day without rows went, counted on the day's grid (the
// rows and symbols of the day's cut "price" table): cells with a price, of
// those the cells where some feature has a value, of those the cells with
// some label (which only gate the sampling when invalid cells are skipped).
// `before` is the features map as the label stage left it, `cut` the same map
// after sampling, whose basic features the sampler cut to the day. A map this
// cannot read (replaced stages) gives no counts: they only explain.
py::object rows_by_stage(py::handle before, py::handle cut, py::handle sampler_params) {
    if (before.is_none()) return py::none();
    try {
        const DayPrices day(cut);
        const py::object& np = day.np;
        const py::object& has_price = day.has_price;
        py::list keys(py::reinterpret_steal<py::object>(PySequence_List(before.attr("keys")().ptr())));
        py::object tools = pv::sub("tools");
        auto any_value = [&](py::handle wanted) {
            py::object acc = np.attr("zeros")(has_price.attr("shape"), py::arg("dtype") = "bool");
            for (py::handle key : wanted) acc = acc.attr("__or__")(day.held(before, key));
            return acc;
        };
        py::object feature_keys = tools.attr("get_required_cols")(keys, "feature");
        py::object label_keys = tools.attr("get_required_cols")(keys, "label");
        auto count = [&](py::handle mask) { return py::int_(np.attr("count_nonzero")(mask)); };
        py::object featured = has_price.attr("__and__")(any_value(feature_keys));
        PyObject* skip = PyMapping_Check(sampler_params.ptr())
                             ? PyObject_GetItem(sampler_params.ptr(), py::str("is_invalid_skipped").ptr())
                             : nullptr;
        if (!skip) pv::errors::clear_ordinary();
        const bool labels_gate = skip ? truth(py::reinterpret_steal<py::object>(skip)) : true;
        py::object labelled = labels_gate ? featured.attr("__and__")(any_value(label_keys)) : featured;
        py::dict out;
        out["priced"] = count(has_price);
        out["featured"] = count(featured);
        out["labelled"] = count(labelled);
        out["labels_gate"] = py::bool_(labels_gate);
        out["feature_keys"] = py::int_(py::len(feature_keys));
        out["label_keys"] = py::int_(py::len(label_keys));
        return out;
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return py::none();
    }
}

// How much of the day its labels cover, per symbol, counted on the day's grid
// (the rows of the day's cut "price" table) over the symbols with a price on
// some row of it: the day's rows, and per symbol the rows with a price and per
// label key (decay labels included) those with a price and a label, before
// the sampler chose any. A label measured along the path (barrier, range,
// duration) cannot reach across a bar without a price, so a few gaps can leave
// most of its rows without a value, and the sampler then drops them without a
// word. Lists of plain ints, one entry per symbol: they travel back from a
// worker with the day's table. A map this cannot read (replaced stages) gives
// no counts.
py::object label_cover(py::handle before, py::handle cut) {
    if (before.is_none()) return py::none();
    try {
        const DayPrices day(cut);
        const py::object& np = day.np;
        const py::object& has_price = day.has_price;
        const py::object priced = np.attr("count_nonzero")(has_price, py::arg("axis") = 0);
        const py::object listed = np.attr("flatnonzero")(priced);
        auto per_symbol = [&](py::handle counts) { return getitem(counts, listed).attr("tolist")(); };
        py::dict labels;
        for (py::handle key : before) {
            if (!pv::keys::is_label(key) && !(PyUnicode_Check(key.ptr()) && starts_with(key, pv::keys::kDecayLabelPrefix)))
                continue;
            labels[key] = per_symbol(
                np.attr("count_nonzero")(has_price.attr("__and__")(day.held(before, key)), py::arg("axis") = 0));
        }
        py::dict out;
        out["rows"] = getitem(has_price.attr("shape"), py::int_(0));
        out["symbols"] = py::list(getitem(day.columns.attr("to_numpy")(py::arg("dtype") = "object"), listed).attr("tolist")());
        out["priced"] = per_symbol(priced);
        out["labels"] = labels;
        return out;
    } catch (py::error_already_set& e) {
        pv::errors::only_ordinary(e);
        return py::none();
    }
}

// A day whose features map is empty (no trade symbol listed, or every one
// delisted) has nothing to compute: the system's own feature stage would stop
// on its missing "price", and with it the whole run, for one day's data (a
// feature stage the caller put in its place is called as given). It gives no rows,
// marked as such, so the run leaves it out as any date without rows (or, when
// no date has any, names it in its no-rows error).
py::tuple no_symbol_day(py::handle recorder, py::handle data_issues) {
    for (const char* s : {"feature", "label", "sampler", "transform"}) recorder.attr("record")(s);
    py::object pd = py::module_::import("pandas");
    py::object table = pd.attr("DataFrame")();
    py::dict counts;
    for (const char* key : {"priced", "featured", "labelled", "feature_keys", "label_keys"}) counts[key] = 0;
    counts["labels_gate"] = py::bool_(false);
    counts["no_symbol"] = py::bool_(true);
    setitem(table.attr("attrs"), kRowsByStage, counts);
    return py::make_tuple(table, pd.attr("DataFrame")(), py::none(), data_issues, recorder.attr("durations"));
}

// The five stages of one date's task; `stage` names the one running.
py::object run_stages(py::handle data_params, py::handle feature_params, py::handle return_params,
                      py::handle sampler_params, const char*& stage) {
    py::object recorder = pv::sub("parallel").attr("DurationRecorder")();
    py::object features_map, data_issues, hqe_features_map, hqe_feature_plan;

    stage = "data";
    // The later stages count merged bars, windows and the interpolation inside
    // a bar by row: a bar that every file of a market lacks must be a row,
    // missing, or every later bar of the loaded window would close one row
    // late. The system's own reading is asked for tables on every row; a map
    // read otherwise (a reading the caller put in its place) is laid on them.
    py::object data = pv::sub("data");
    unpack_into(pv::is_own(data, "read_data_to_features_map", "read_data_to_features_map")
                    ? pv::data_glue::read_features_map(data_params, pv::data_glue::WindowRows::every_row)
                    : data.attr("read_data_to_features_map")(data_params),
                {&features_map, &data_issues});
    features_map = pv::data_glue::on_window_rows(features_map, data_params);
    recorder.attr("record")("data");
    if (PyDict_Check(features_map.ptr()) && PyDict_Size(features_map.ptr()) == 0 &&
        pv::is_own(pv::sub("feature").attr("add_features"), "add_features"))
        return no_symbol_day(recorder, data_issues);

    stage = "feature";
    unpack_into(pv::sub("feature").attr("add_features")(features_map, data_issues, feature_params),
                {&features_map, &hqe_features_map, &hqe_feature_plan, &data_issues});
    recorder.attr("record")("feature");

    stage = "label";
    unpack_into(pv::sub("label").attr("calculate_return")(features_map, data_issues, return_params),
                {&features_map, &data_issues});
    recorder.attr("record")("label");

    stage = "sampler";
    // the engine map gets the very label tables, so both maps are sampled on the same labels
    py::list keys(py::reinterpret_steal<py::object>(PySequence_List(features_map.attr("keys")().ptr())));
    py::object ret_cols = pv::sub("tools").attr("get_required_cols")(keys, "label");
    py::dict engine_map = copy_dict(hqe_features_map);
    for (py::handle ret_col : ret_cols) setitem(engine_map, ret_col, getitem(features_map, ret_col));
    py::object sampler = pv::sub("sampler");
    // the tables as the label stage left them (the sampler replaces entries of
    // the map it is given, never a table's values), for the counts below
    py::object labelled_map = features_map;
    py::object before = py::none();
    if (PyDict_Check(features_map.ptr())) before = copy_dict(features_map);
    features_map = sampler.attr("sample_data")(features_map, sampler_params);
    hqe_features_map = sampler.attr("sample_data")(engine_map, sampler_params);
    recorder.attr("record")("sampler");

    stage = "transform";
    py::object full_features_df = data.attr("transform_features_map_to_full_features_df")(features_map);
    py::object hqe_full_features_df = data.attr("transform_features_map_to_full_features_df")(hqe_features_map);
    recorder.attr("record")("transform");

    const Py_ssize_t rows = PyObject_Length(full_features_df.ptr());
    if (rows < 0) pv::errors::clear_ordinary();  // not sized: the driver's join says what is wrong with it
    if (rows == 0 && pv::errors::has_attr(full_features_df, "attrs")) {
        py::object counts = rows_by_stage(before, labelled_map, sampler_params);
        if (!counts.is_none()) setitem(full_features_df.attr("attrs"), kRowsByStage, counts);
    }
    if (pv::errors::has_attr(full_features_df, "attrs") && PyDict_Check(full_features_df.attr("attrs").ptr())) {
        py::object cover = label_cover(before, labelled_map);
        if (!cover.is_none()) setitem(full_features_df.attr("attrs"), kLabelCover, cover);
    }

    return py::make_tuple(full_features_df, hqe_full_features_df, hqe_feature_plan, data_issues,
                          recorder.attr("durations"));
}
// The run date of a task, for messages: "date" of its data parameters, if any.
std::string task_date(py::handle data_params) {
    PyObject* d = PyMapping_Check(data_params.ptr()) ? PyObject_GetItem(data_params.ptr(), py::str("date").ptr())
                                                     : nullptr;
    if (!d) {
        pv::errors::clear_ordinary();
        return "?";
    }
    py::object date = py::reinterpret_steal<py::object>(d);
    return py::str(date);
}

py::object prepare_daily_full_features_df_impl(const pv::Args<4>& c) {
    const auto [data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict] = c.bind();
    const char* stage = "data";
    try {
        return run_stages(data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, stage);
    } catch (py::error_already_set& err) {
        // The original error, type and text, reaches the caller through the
        // worker pool; the note says which date and stage raised it.
        py::object value = err.value();
        if (value && pv::errors::has_attr(value, "add_note")) {
            // a missing input the funding-time setting explains names it
            if (err.matches(PyExc_KeyError) && py::len(value.attr("args")) == 1) {
                const std::string note = pv::settings::funding_source_note(value.attr("args")[py::int_(0)]);
                if (!note.empty()) value.attr("add_note")(note);
            }
            value.attr("add_note")("raised by the dataset task of date " + task_date(data_params_dict) + ", stage \"" +
                                   stage + "\"");
        }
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

py::object prepare_daily_full_features_df(const pv::Args<8>& c) {
    const auto [date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event] =
        c.bind();
    py::dict data_params = dated(data_params_dict, date);
    py::dict feature_params = dated(feature_params_dict, date);
    py::dict return_params = dated(return_params_dict, date);
    py::dict sampler_params = dated(sampler_params_dict, date);

    py::object parallel = pv::sub("parallel");
    parallel.attr("update_task_runs_before_running")(date, task_runs, progress_lock);
    py::object recorder = parallel.attr("DurationRecorder")();
    py::object full_features_df, hqe_full_features_df, hqe_feature_plan, data_issues, durations;
    unpack_into(parallel.attr("prepare_daily_full_features_df_impl")(data_params, feature_params, return_params,
                                                                     sampler_params),
                {&full_features_df, &hqe_full_features_df, &hqe_feature_plan, &data_issues, &durations});
    recorder.attr("record")("total");
    py::object total = getitem(recorder.attr("durations"), "total");
    parallel.attr("update_task_runs_after_running")(date, task_runs, total, durations, progress_lock,
                                                    progress_update_event);

    py::dict issues;
    issues[date] = data_issues;
    return py::make_tuple(full_features_df, hqe_full_features_df, hqe_feature_plan, issues);
}
PV_FUNCTION("prepare_daily_full_features_df(date, data_params_dict, feature_params_dict, return_params_dict, sampler_params_dict, task_runs, progress_lock, progress_update_event)",
            prepare_daily_full_features_df);

}  // namespace
