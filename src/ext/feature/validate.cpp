// validate_and_save_features: after the dataset half, measure per feature key
// how closely the engine's values agree with the table form's, and save that
// comparison and the engine's feature plan.
//
// The two long tables are compared on what both have: rows are aligned on the
// union of their labels (a row missing from one table counts as missing values
// there) and a table-form key the engine did not return is compared against an
// all-missing column. So differing rows or a missing engine key are measured
// and reported instead of stopping the run, and the plan is saved whenever the
// engine is installed.
#include "py/api.hpp"
#include "py/ops.hpp"
#include "py/schema.hpp"

#include "feature/frame.hpp"

#include <string>
#include <utility>

namespace {

using namespace pv::feature;

// The two long tables, checked before anything is written. The engine's table
// has rows only when the engine computed the run's features, and then the
// table form's has rows too (a run without rows stops before): an empty table
// form's table beside an engine table with rows is the two given the other way
// round, which would compare no feature and write an empty comparison.
void check_tables(py::handle full_features_df, py::handle hqe_full_features_df) {
    py::object frame_type = py::module_::import("pandas").attr("DataFrame");
    const std::pair<const char*, py::handle> tables[] = {{"full_features_df", full_features_df},
                                                         {"hqe_full_features_df", hqe_full_features_df}};
    for (const auto& [name, table] : tables) {
        if (py::isinstance(table, frame_type)) continue;
        pv::ops::raise(PyExc_TypeError, std::string("validate_and_save_features: ") + name +
                                            " must be a pandas DataFrame (the dataset run's long table), got " +
                                            pv::schema::shown(table));
    }
    if (!pv::ops::truth(full_features_df.attr("empty")) || pv::ops::truth(hqe_full_features_df.attr("empty"))) return;
    pv::ops::raise(PyExc_ValueError,
                   "validate_and_save_features: full_features_df is empty but hqe_full_features_df has " +
                       std::to_string(py::len(hqe_full_features_df)) +
                       " rows: the table form's long table comes first (validate_and_save_features(output_dir, "
                       "model_name, full_features_df, hqe_full_features_df, hqe_feature_plan)); were the two "
                       "tables given the other way round?");
}

py::object validate_and_save_features(const pv::Args<5>& c) {
    const auto [output_dir, model_name, full_features_df, hqe_full_features_df, hqe_feature_plan] = c.bind();
    check_tables(full_features_df, hqe_full_features_df);
    const std::string root = pv::ops::str_text(output_dir) + "/" + pv::ops::str_text(model_name);
    py::object tools = pv::sub("tools");
    py::object comparison = py::none();

    if (!pv::ops::truth(hqe_full_features_df.attr("empty"))) {
        py::module_ np = py::module_::import("numpy");
        py::module_ pd = py::module_::import("pandas");
        py::object features = tools.attr("get_required_cols")(full_features_df.attr("columns"), "feature");
        py::list metrics;
        for (const char* m : {"corr", "rcorr", "is_nan_same", "max_abs_diff", "max_rel_diff"}) metrics.append(m);

        py::object a = full_features_df.attr("__getitem__")(features);
        py::object b = hqe_full_features_df.attr("reindex")(py::arg("columns") = features);
        py::tuple aligned = a.attr("align")(b, py::arg("join") = "outer", py::arg("axis") = 0);
        a = aligned[0];
        b = aligned[1];

        py::object errstate = np.attr("errstate")(py::arg("all") = "ignore");
        py::object warnings = py::module_::import("warnings").attr("catch_warnings")();
        errstate.attr("__enter__")();
        warnings.attr("__enter__")();
        py::module_::import("warnings").attr("simplefilter")("ignore");
        try {
            py::object abs_a = a.attr("abs")();
            py::object lower = abs_a.attr("quantile")(0.01, py::arg("interpolation") = "lower")
                                   .attr("clip")(py::arg("lower") = 1e-9);
            py::object cmp = pd.attr("DataFrame")(py::arg("index") = features, py::arg("columns") = metrics,
                                                  py::arg("dtype") = "float64");
            cmp["corr"] = a.attr("corrwith")(b);
            cmp["rcorr"] = a.attr("corrwith")(b, py::arg("method") = "spearman");
            cmp["is_nan_same"] =
                a.attr("isna")().attr("__eq__")(b.attr("isna")()).attr("all")().attr("astype")("float64");
            py::object diff = (a - b).attr("abs")();
            cmp["max_abs_diff"] = diff.attr("max")();
            cmp["max_rel_diff"] =
                (diff / abs_a.attr("clip")(py::arg("lower") = lower, py::arg("axis") = 1)).attr("max")();
            comparison = cmp.attr("to_dict")(py::arg("orient") = "index");
        } catch (...) {
            warnings.attr("__exit__")(py::none(), py::none(), py::none());
            errstate.attr("__exit__")(py::none(), py::none(), py::none());
            throw;
        }
        warnings.attr("__exit__")(py::none(), py::none(), py::none());
        errstate.attr("__exit__")(py::none(), py::none(), py::none());
    }
    tools.attr("save_data")(comparison, "features comparison", "json",
                            root + "/results/meta/feature_comparison.json");
    tools.attr("save_data")(hqe_feature_plan, "feature plan", "hqe", root + "/results/meta/feature_plan.json");
    return py::none();
}
PV_FUNCTION("validate_and_save_features(output_dir, model_name, full_features_df, hqe_full_features_df, hqe_feature_plan)",
            validate_and_save_features);

}  // namespace
