// `BuiltinLoss`: one of LightGBM's own regression objectives. LightGBM computes
// its gradient and metric itself; this loss supplies the initial score that
// suits the objective and the weighted loss value used to score predictions.
#include "loss/common.hpp"
#include "loss/params.hpp"

#include <string>

namespace {

using namespace pv::loss_glue;
using pv::loss::Builtin;

const char* const kSquared[] = {"regression", "regression_l2",           "l2",  "mean_squared_error",
                                "mse",        "l2_root", "root_mean_squared_error", "rmse"};
const char* const kAbsolute[] = {"regression_l1", "l1", "mean_absolute_error", "mae"};

bool is_one_of(py::handle name, const char* const* names, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if (equals(name, names[i])) return true;
    return false;
}

// The objective family of a lower-cased name; anything unknown scores as the
// quantile loss.
Builtin::Kind kind_of(py::handle name) {
    if (is_one_of(name, kSquared, std::size(kSquared))) return Builtin::Squared;
    if (equals(name, "huber")) return Builtin::Huber;
    if (equals(name, "fair")) return Builtin::Fair;
    if (is_one_of(name, kAbsolute, std::size(kAbsolute))) return Builtin::Absolute;
    return Builtin::Quantile;
}

py::object builtin_init(const pv::Call& c) {
    py::handle self = c[0], params = c[1], shared = c[2];
    py::object objective = getitem(params, "objective");
    py::object alpha = getitem(params, "alpha");
    py::object fair_c = getitem(params, "fair_c");
    py::object objective_again = getitem(params, "objective");
    py::list bounds;
    bounds.append(py::make_tuple(py::none(), py::none()));
    pv::super_of(c).attr("__init__")(objective.attr("lower")(), "analytical", bounds, shared, 1, 1);
    self.attr("alpha") = alpha;
    self.attr("fair_c") = fair_c;
    // Plain values in place of the hooks: LightGBM receives the objective's
    // name as the caller wrote it and evaluates only its own metrics.
    self.attr("objective") = objective_again;
    self.attr("feval") = py::none();
    return py::none();
}
PV_BODY("BuiltinLoss.__init__", builtin_init);

py::object builtin_init_score_analytical(const pv::Call& c) {
    py::handle self = c[0], y_true = c[1], weight = c[2];
    py::object name = self.attr("name");
    py::object alpha = self.attr("alpha");
    py::object value;
    const Builtin::Kind kind = kind_of(name);
    if (kind == Builtin::Squared || kind == Builtin::Huber || kind == Builtin::Fair) {
        const Targets t(y_true, weight);
        const Column yc = t.yc();
        const std::optional<Column> wc = t.wc();
        const auto m = pv::loss::visit(yc, [&](auto yv) {
            return pv::loss::weighted_mean(yc.size, [&](int64_t i) { return yv[i]; }, wc ? &*wc : nullptr);
        });
        if (m.zero_weights) zero_weights();
        value = py::float_(m.first);
    } else if (kind == Builtin::Absolute) {
        value = self.attr("calculate_weighted_quantile")(y_true, weight, 0.5);
    } else if (equals(name, "quantile")) {
        value = self.attr("calculate_weighted_quantile")(y_true, weight, alpha);
    } else {
        throw py::value_error(pv::loss::kBuiltinObjectives);
    }
    py::list out;
    out.append(value);
    return std::move(out);
}
PV_BODY("BuiltinLoss.calculate_init_score_analytical", builtin_init_score_analytical);

py::object builtin_calculate_loss(const pv::Call& c) {
    py::handle self = c[0], y_pred = c[1], dataset = c[2];
    py::object name = self.attr("name");
    py::object alpha = self.attr("alpha");
    py::object fair_c = self.attr("fair_c");
    const DatasetRows rows(dataset);
    Reals pred(y_pred, "y_pred");
    rows.require_rows_of(pred.size());

    Builtin loss{kind_of(name), 0.0, 0.0};
    // only the parameter the formula uses is read as a number
    if (loss.kind == Builtin::Huber || loss.kind == Builtin::Quantile) loss.alpha = as_double(alpha);
    if (loss.kind == Builtin::Fair) loss.fair_c = as_double(fair_c);
    const Column y = rows.y(), p = column(pred);
    const std::optional<Column> w = rows.w();
    pv::loss::Mean2 m;
    {
        py::gil_scoped_release nogil;
        m = pv::loss::visit(y, [&](auto yv) {
            return pv::loss::visit(p, [&](auto pv_) {
                return pv::loss::weighted_mean(y.size, [&](int64_t i) { return loss.loss(yv[i], pv_[i]); },
                                               w ? &*w : nullptr);
            });
        });
    }
    if (m.zero_weights) zero_weights();
    return py::float_(m.first);
}
PV_BODY("BuiltinLoss.calculate_loss", builtin_calculate_loss);

}  // namespace

namespace pv::loss {

const char* const kBuiltinObjectives =
    "only support regression, regression_l2, l2, mean_squared_error, mse, l2_root, root_mean_squared_error, rmse, "
    "huber, fair, regression_l1, l1, mean_absolute_error, mae and quantile";

std::optional<Builtin::Kind> builtin_objective_kind(py::handle lowered) {
    const Builtin::Kind k = kind_of(lowered);
    if (k == Builtin::Quantile && !pv::ops::equals(lowered, "quantile")) return std::nullopt;
    return k;
}

}  // namespace pv::loss
