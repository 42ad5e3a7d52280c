// The parameters that decide predictions (prediction_parameters.hpp).
#include "model/driver/prediction_parameters.hpp"

#include "loss/params.hpp"
#include "model/store/run_record.hpp"
#include "model/store_text.hpp"
#include "py/schema.hpp"

#include <string>

namespace pv::model {

namespace {

// These names must match the keys prediction_parameters writes, because check_reuse_parameters
// looks each of them up in the given parameters. The feature columns are compared separately.
constexpr const char* kGroups[] = {"X_scaler_sub_params", "y_scaler_sub_params", "loss_sub_params"};

// A scaler's name, then the limits it fits ("vlimits", or "qlimits" when there
// are none) and, for "tanh", its two factors; the identity scaler reads nothing.
py::dict scaler_keys(py::handle p) {
    py::dict out;
    py::object name = getitem(p, "name");
    out["name"] = name;
    if (!truth(name)) return out;
    out["vlimits"] = getitem(p, "vlimits");
    // qlimits is recorded just when vlimits is false. With vlimits set, a change of qlimits
    // therefore cannot make a stored model be refused.
    if (!truth(getitem(p, "vlimits"))) out["qlimits"] = getitem(p, "qlimits");
    if (is_text(name, "tanh")) {
        out["inner_scale"] = getitem(p, "inner_scale");
        out["outer_scale"] = getitem(p, "outer_scale");
    }
    return out;
}

// A loss's name and, for a custom loss, the settings its object carries.
py::dict loss_keys(py::handle p) {
    py::dict out;
    py::object name = getitem(p, "name");
    out["name"] = name;
    // A name that is not a custom loss yields a null row, and the result then holds the name
    // alone.
    if (const pv::loss::CustomLoss* row = pv::loss::find_custom_loss(name))
        for (const char* f : row->fields) out[f] = getitem(p, f);
    return out;
}

std::string shown(py::handle v) { return pv::schema::shown(v, 200); }

}  // namespace

py::dict prediction_parameters(py::handle x_params, py::handle y_params, py::handle loss_params,
                               py::handle feature_cols, py::handle ret_cols) {
    py::dict out;
    out["X_scaler_sub_params"] = scaler_keys(x_params);
    out["y_scaler_sub_params"] = scaler_keys(y_params);
    out["loss_sub_params"] = loss_keys(loss_params);
    py::dict features;
    // Copied into a list so that the column order is kept and a tuple compares equal to the list
    // in a stored record.
    for (py::handle rc : ret_cols) features[rc] = py::list(getitem(feature_cols, rc));
    out["feature_cols"] = features;
    // Brought into JSON form because it is compared with a record that is stored as such.
    // reinterpret_borrow does not check the type, so the conversion must give a dict for a dict.
    return py::reinterpret_borrow<py::dict>(as_json_value(out));
}

// Returns quietly when there is no record or it has no parameters; otherwise the first difference
// found raises a ValueError. given must have the form prediction_parameters returns.
void check_reuse_parameters(py::handle record, py::handle model_dir, py::handle given) {
    if (record.is_none()) return;
    py::object stored = getitem(record, "parameters");
    if (stored.is_none()) return;
    py::str where = record_path(model_dir);
    // Does not return: it sets the Python error and throws, so the loops below need no exit after
    // calling it.
    auto refuse = [&](const std::string& key, const std::string& stored_text, const std::string& given_text) {
        PyErr_Format(PyExc_ValueError,
                     "%s is %s, but the model in '%S' was trained with %s (its record '%S'): a reused model "
                     "predicts only with what it was trained with",
                     key.c_str(), given_text.c_str(), text(model_dir).ptr(), stored_text.c_str(), where.ptr());
        throw py::error_already_set();
    };
    const char* absent = "no such key (its kind does not read it)";
    for (const char* group : kGroups) {
        py::object s = stored.attr("get")(group);
        // A group the record lacks counts as empty, so the first key of the given group is then
        // refused as absent from the record.
        if (!is_dict(s)) s = py::dict();
        py::object g = getitem(given, group);
        // The union of both key sets, stored keys first, so a setting present on one side alone is
        // found too.
        py::list keys;
        for (py::handle k : s) keys.append(k);
        for (py::handle k : g) if (!contains(s, k)) keys.append(k);
        for (py::handle k : keys) {
            // Presence is kept apart from the value, since a key stored as None is not the same as
            // an absent key.
            const bool in_s = contains(s, k), in_g = contains(g, k);
            py::object sv = in_s ? getitem(s, k) : py::object(py::none());
            py::object gv = in_g ? getitem(g, k) : py::object(py::none());
            // every false name means "none" (the identity scaler, the built-in loss)
            if (is_text(k, "name") && in_s && in_g && !truth(sv) && !truth(gv)) continue;
            if (in_s && in_g && equals(sv, gv)) continue;
            refuse("model_params_dict[\"" + std::string(group) + "\"]" + key_text(k),
                   in_s ? shown(sv) : absent, in_g ? shown(gv) : absent);
        }
    }
    py::object stored_cols = stored.attr("get")("feature_cols");
    if (!is_dict(stored_cols)) return;
    for (auto [rc, cols] : py::reinterpret_borrow<py::dict>(getitem(given, "feature_cols"))) {
        // A label column the record does not list has nothing to be compared with and is passed
        // over.
        if (!contains(stored_cols, rc)) continue;
        py::object s = getitem(stored_cols, rc);
        // Lists compare in order, so stored features a, b against given b, a are refused although
        // the names are the same.
        if (!equals(s, cols))
            refuse("the feature columns of " + py::repr(rc).cast<std::string>(), shown(s), shown(cols));
    }
}

// Compares the loss's output count with the length of the stored initial scores, and skips label
// columns whose scores are missing, empty or not lists.
void check_loss_outputs(py::handle info, py::handle model_dir, py::handle ret_cols, py::handle outputs,
                        py::handle loss_name) {
    py::object init = getitem(getitem(getitem(info, "results"), "meta"), "init_score");
    if (!is_dict(init)) return;
    for (py::handle rc : ret_cols) {
        py::object scores = py::reinterpret_borrow<py::dict>(init).attr("get")(rc);
        if (!is_dict(scores) || py::len(scores) == 0) continue;
        // Listing a dict gives its keys; the first one stands for the label column. If its scores
        // are a list of three and outputs is 1, the model is refused with "gives 3".
        py::object first = getitem(py::list(scores), 0);
        py::object values = getitem(scores, first);
        if (!is_list(values) || equals(py::int_(py::len(values)), outputs)) continue;
        const std::string name = truth(loss_name) ? "the loss " + py::repr(loss_name).cast<std::string>()
                                                  : std::string("the built-in loss");
        // %zd expects a Py_ssize_t, hence the cast of the length.
        PyErr_Format(PyExc_ValueError,
                     "%s gives %S output(s) per row, but the model in '%S' gives %zd (its initial scores of %S): the "
                     "loss's outputs don't match the stored model; reuse it with the loss it was trained with",
                     name.c_str(), outputs.ptr(), text(model_dir).ptr(), static_cast<Py_ssize_t>(py::len(values)),
                     rc.ptr());
        throw py::error_already_set();
    }
}

}  // namespace pv::model
