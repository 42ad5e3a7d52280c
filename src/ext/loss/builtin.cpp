// `BuiltinLoss`: one of LightGBM's own regression objectives. LightGBM computes
// its gradient and metric itself; this loss supplies the initial score that
// suits the objective and the weighted loss value used to score predictions.
#include "loss/common.hpp"
#include "loss/params.hpp"

#include <string>

namespace {

using namespace pv::loss_glue;
using pv::loss::Builtin;

// LightGBM's objectives the built-in loss knows, each with its family, in the
// order the refusal text names them.
struct Objective {
    const char* name;
    Builtin::Kind kind;
};
const Objective kObjectives[] = {
    {"regression", Builtin::Squared},    {"regression_l2", Builtin::Squared},
    {"l2", Builtin::Squared},            {"mean_squared_error", Builtin::Squared},
    {"mse", Builtin::Squared},           {"l2_root", Builtin::Squared},
    {"root_mean_squared_error", Builtin::Squared}, {"rmse", Builtin::Squared},
    {"huber", Builtin::Huber},           {"fair", Builtin::Fair},
    {"regression_l1", Builtin::Absolute}, {"l1", Builtin::Absolute},
    {"mean_absolute_error", Builtin::Absolute}, {"mae", Builtin::Absolute},
    {"quantile", Builtin::Quantile},
};

const Objective* find_objective(py::handle name) {
    for (const Objective& o : kObjectives)
        if (equals(name, o.name)) return &o;
    return nullptr;
}

// The objective family of a lower-cased name; anything unknown scores as the
// quantile loss.
Builtin::Kind kind_of(py::handle name) {
    const Objective* o = find_objective(name);
    return o ? o->kind : Builtin::Quantile;
}

py::object builtin_init(const pv::Args<3>& c) {
    const auto [self, training_params, is_init_score_shared] = c.bind();
    py::object objective = getitem(training_params, "objective");
    py::object alpha = getitem(training_params, "alpha");
    py::object fair_c = getitem(training_params, "fair_c");
    py::object objective_again = getitem(training_params, "objective");
    py::list bounds;
    bounds.append(py::make_tuple(py::none(), py::none()));
    pv::super_of(c).attr("__init__")(objective.attr("lower")(), "analytical", bounds, is_init_score_shared, 1, 1);
    self.attr("alpha") = alpha;
    self.attr("fair_c") = fair_c;
    // Plain values in place of the hooks: LightGBM receives the objective's
    // name as the caller wrote it and evaluates only its own metrics.
    self.attr("objective") = objective_again;
    self.attr("feval") = py::none();
    return py::none();
}
PV_METHOD("BuiltinLoss.__init__(self, training_params, is_init_score_shared)", builtin_init);

py::object builtin_init_score_analytical(const pv::Args<3>& c) {
    const auto [self, y_true, weight] = c.bind();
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
    } else if (find_objective(name)) {  // the quantile objective itself
        value = self.attr("calculate_weighted_quantile")(y_true, weight, alpha);
    } else {
        throw py::value_error(pv::loss::builtin_objectives_text());
    }
    py::list out;
    out.append(value);
    return std::move(out);
}
PV_METHOD("BuiltinLoss.calculate_init_score_analytical(self, y_true, weight)", builtin_init_score_analytical);

py::object builtin_calculate_loss(const pv::Args<3>& c) {
    const auto [self, y_pred, dataset] = c.bind();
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
PV_METHOD("BuiltinLoss.calculate_loss(self, y_pred, dataset)", builtin_calculate_loss);

}  // namespace

namespace pv::loss {

const std::string& builtin_objectives_text() {
    static const std::string text = [] {
        std::string t = "only support ";
        const std::size_t n = std::size(kObjectives);
        for (std::size_t i = 0; i < n; ++i) {
            if (i > 0) t += i + 1 == n ? " and " : ", ";
            t += kObjectives[i].name;
        }
        return t;
    }();
    return text;
}

std::optional<Builtin::Kind> builtin_objective_kind(py::handle lowered) {
    const Objective* o = find_objective(lowered);
    if (!o) return std::nullopt;
    return o->kind;
}

}  // namespace pv::loss
