// `Loss`: the six settings every loss carries, the weighted quantile of the
// analytical initial scores, the initial-score operations (zero, closed-form,
// or an L-BFGS-B search from the closed form, shared or per symbol), the loss
// value of a prediction and the default signals; and `setup_loss`, the one
// name-to-class factory, with the loss parameters' schema. The names, classes
// and keys of the custom losses come from their table (loss/custom.cpp).
#include "loss/common.hpp"
#include "loss/params.hpp"

#include "engine/native/kernels.hpp"

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace pv::loss_glue;

// Position i here names argument i + 1 of `Loss.__init__`, so the order must follow the registered
// signature. Swapping two names would store values under the wrong attributes with no error.
const char* const kLossFields[] = {"name",          "init_method", "init_score_bounds", "is_init_score_shared",
                                   "pred_count",    "signal_count"};

py::object loss_init(const pv::Args<7>& c) {
    // Every argument after self is stored under its own name (kLossFields, in parameter order).
    const auto args = c.bind();
    // args[0] is self, hence the shift by one: i = 0 stores args[1] as `name`, i = 5 stores
    // args[6] as `signal_count`. Values are stored as given, without conversion or checks.
    for (int i = 0; i < 6; ++i) args[0].attr(kLossFields[i]) = args[i + 1];
    return py::none();
}
PV_METHOD("Loss.__init__(self, name, init_method, init_score_bounds, is_init_score_shared, pred_count, signal_count)",
          loss_init);

// One body serves the three hooks registered below. Callers in this class reach them through
// `self.attr`, so a subclass's own method, or an attribute set on the instance, takes the place of
// this None.
py::object absent(const pv::Args<3>&) { return py::none(); }
PV_METHOD("Loss.calculate_init_score_analytical(self, y_true, weight)", absent);
PV_METHOD("Loss.objective(self, y_pred, dataset)", absent);
PV_METHOD("Loss.feval(self, y_pred, dataset)", absent);

// The kernel works on raw double buffers, so the inputs are first brought to contiguous float64,
// then checked for equal length and for at least one value. Those checks must come before the
// kernel call, which is given a single length for both arrays.
py::object weighted_quantile(const pv::Args<3>& c) {
    const auto [values, weight, quantile] = c.bind();
    // contiguous float64 copies only where the caller's arrays are not already
    py::object value_array = np().attr("ascontiguousarray")(values, py::arg("dtype") = "float64");
    py::object weight_array = np().attr("ascontiguousarray")(weight, py::arg("dtype") = "float64");
    const double q = as_double(quantile);
    Reals v(value_array, "values"), w(weight_array, "weight");
    require_rows(w.size(), v.size(), "weight", "values");
    if (v.size() == 0) throw py::index_error("calculate_weighted_quantile needs at least one value");
    // A step of 1 between elements and the cast to double hold because `ascontiguousarray` with
    // float64 produced both arrays. A strided or integer array must not reach this lambda.
    auto as_vector = [](const Reals& r) {
        const auto b = r.view<double>();
        return pv::VectorView<double>{reinterpret_cast<const double*>(b.data), b.size, 1};
    };
    double result;
    {
        // No Python object is touched while the lock is released. `value_array` and `weight_array`
        // stay in scope until the function returns, so the buffers outlive the kernel call; the
        // Python float is made after the lock is held again.
        py::gil_scoped_release nogil;
        result = pv::engine::weighted_quantile_at_threshold(as_vector(v), as_vector(w), v.size(), q);
    }
    return py::float_(result);
}
PV_STATIC("Loss.calculate_weighted_quantile(values, weight, quantile)", weighted_quantile);

// ---------------------------------------------------------------- numerical initial score

// The constant prediction x on n rows: a vector for one output, otherwise an
// n x k matrix whose every row is x.
py::object constant_prediction(py::handle x, int64_t n, int64_t k) {
    Reals xs(x, "x");
    // Without this check a candidate shorter than k would be read past its end in the column loop
    // below.
    if (xs.size() != k) throw py::value_error("the candidate must have one entry per output");
    const Column cx = column(xs);
    if (k == 1) {
        auto out = pv::arrays::new_vector(n);
        std::fill(out.mutable_data(), out.mutable_data() + n, at(cx, 0));
        return std::move(out);
    }
    auto out = pv::arrays::new_matrix(n, k);
    double* o = out.mutable_data();
    // The matrix is filled column by column: output j owns the n consecutive doubles from o + j *
    // n. With n = 3 and x = [0.1, -2] the buffer becomes 0.1, 0.1, 0.1, -2, -2, -2, which is three
    // rows of (0.1, -2) in column-major order.
    for (int64_t j = 0; j < k; ++j) std::fill(o + j * n, o + (j + 1) * n, at(cx, j));
    return std::move(out);
}

// The weighted column means of a gradient (one value for a vector): the exact
// gradient of the weighted mean loss under a constant prediction.
py::object weighted_gradient_mean(py::handle grad, py::handle weight, int64_t k) {
    // Weights are optional: without them `wc` stays empty and `weighted_mean` receives a null
    // pointer, giving the plain mean. The gradient must not already contain the weights, since
    // they are applied here. Gradients 1 and 3 with weights 1 and 3 give (1 * 1 + 3 * 3) / 4 =
    // 2.5.
    std::optional<Reals> w = optional_reals(weight, "weight");
    std::optional<Column> wc;
    if (w) wc = column(*w);
    // Shared by the vector and the matrix path, so each column goes through the same length check
    // and the same handling of zero weights.
    auto mean_of = [&](const Column& g) {
        if (w) require_rows(wc->size, g.size, "weight", "the gradient");
        const auto m = pv::loss::visit(g, [&](auto gv) {
            return pv::loss::weighted_mean(g.size, [&](int64_t i) { return gv[i]; }, wc ? &*wc : nullptr);
        });
        if (m.zero_weights) zero_weights();
        return m.first;
    };
    // Both conditions matter: a one-output loss may still return its gradient as an n x 1 matrix,
    // which takes the matrix path and yields an array of one entry instead of a float.
    if (k == 1 && pv::arrays::ndim_of(grad) == 1) {
        Reals g(grad, "the gradient");
        return py::float_(mean_of(column(g)));
    }
    RealMatrix g(grad, "the gradient");
    const Matrix m = matrix(g);
    py::array_t<double> out(m.cols);
    for (int64_t j = 0; j < m.cols; ++j) {
        // Column j starts j * ld doubles into the data. The step is the leading dimension, not the
        // row count, because the two may differ.
        Column cj{m.data + j * m.ld, m.rows, false};
        out.mutable_data()[j] = mean_of(cj);
    }
    return std::move(out);
}

// The value of the first (name, value, is_higher_better) triple feval returns.
py::object first_value(py::handle triples) { return getitem(getitem(triples, 0), 1); }

// Minimises the loss over one constant prediction per output, starting from `init_guess`. Value
// and slope come from the loss's own `feval` and `objective`, so a subclass needs both hooks as
// callables to use this search. `calculate_init_score` supplies the closed-form scores as the
// guess.
py::object init_score_numerical(const pv::Args<4>& c) {
    const auto [self, y_true, weight, init_guess] = c.bind();
    py::object pred_count = self.attr("pred_count");
    py::object bounds = self.attr("init_score_bounds");
    const int64_t k = py::cast<int64_t>(pred_count);
    const int64_t n = py::len(y_true);
    // The dataset has no features. It carries the labels and weights in the form that `feval` and
    // `objective` take as their second argument, and both closures below share this one object.
    py::object dataset = py::module_::import("lightgbm").attr("Dataset")(
        py::none(), py::arg("label") = y_true, py::arg("weight") = weight);

    // The two functions hold references of their own: the optimiser may keep them.
    py::object fun = py::cpp_function(
        [self = py::reinterpret_borrow<py::object>(self), dataset, n, k](py::object x) {
            return first_value(self.attr("feval")(constant_prediction(x, n, k), dataset));
        },
        py::name("fun"));
    py::object jac = py::cpp_function(
        [self = py::reinterpret_borrow<py::object>(self), dataset, weight = py::reinterpret_borrow<py::object>(weight),
         n, k](py::object x) {
            // `objective` returns the gradient first; whatever follows it is not used, as L-BFGS-B
            // builds its own curvature estimate from successive gradients. The per-row gradient is
            // then reduced to one slope per output.
            py::object gh = self.attr("objective")(constant_prediction(x, n, k), dataset);
            return weighted_gradient_mean(getitem(gh, 0), weight, k);
        },
        py::name("jac"));

    py::object minimize = py::module_::import("scipy.optimize").attr("minimize");
    py::object result = minimize(fun, py::arg("x0") = init_guess, py::arg("method") = "L-BFGS-B",
                                 py::arg("jac") = jac, py::arg("bounds") = bounds);
    // A search that does not report success is discarded whole: its last point is not used and the
    // starting guess is returned. Both outcomes are Python lists, so callers see the same type
    // either way.
    if (truth(result.attr("success"))) return result.attr("x").attr("tolist")();
    // `PySequence_List` returns a new reference, which `steal` takes over without adding another.
    // The result is a fresh list, separate from the caller's guess.
    return steal(PySequence_List(init_guess.ptr()));
}
PV_METHOD("Loss.calculate_init_score_numerical(self, y_true, weight, init_guess)", init_score_numerical);

// ---------------------------------------------------------------- initial scores

py::object init_score(const pv::Args<4>& c) {
    const auto [self, y_true, symbol, weight] = c.bind();
    py::object method = self.attr("init_method");
    py::object shared = self.attr("is_init_score_shared");
    py::object pred_count = self.attr("pred_count");

    py::dict out;
    // Without a method the sharing flag is not consulted: the zeros go under "overall" even when
    // scores per symbol were asked for. List repetition gives one zero per output, so a
    // `pred_count` of 2 yields [0, 0].
    if (!truth(method)) {
        py::list zero;
        zero.append(py::int_(0));
        out["overall"] = mul(zero, pred_count);  // integer zeros
        return std::move(out);
    }
    const bool analytical = equals(method, "analytical");
    // `setup_loss` makes the same check for custom losses, but a loss object built directly gets
    // here without it. Refusing now also keeps an unknown method from being treated as numerical
    // by `scores`.
    if (!analytical && !equals(method, "numerical")) throw py::value_error("only support analytical and numerical");

    // The closed form is computed for both methods: it is the answer for "analytical" and the
    // starting point for "numerical". Calls go through `self.attr`, so a subclass's versions are
    // used.
    auto scores = [&](py::handle y, py::handle w) -> py::object {
        py::object guess = self.attr("calculate_init_score_analytical")(y, w);
        if (analytical) return guess;
        return self.attr("calculate_init_score_numerical")(y, w, guess);
    };
    if (pv::ops::flag_truth("is_init_score_shared", shared)) {
        out["overall"] = scores(y_true, weight);
        return std::move(out);
    }

    // One group per symbol, in ascending symbol order, each from its own rows
    // in their input order (rows without a symbol belong to no group).
    py::object y = np().attr("asarray")(y_true);
    // Weights stay None when absent, so that each group passes None on rather than an indexed
    // array.
    py::object w = weight.is_none() ? py::object(py::none()) : np().attr("asarray")(weight);
    // With `sort`, pandas numbers the symbols in ascending order and `uniques` lists them in that
    // order. A missing symbol gets the code -1, which the `>= 0` tests below leave out.
    const auto [symbol_codes, uniques] = unpack<2>(pd().attr("factorize")(symbol, py::arg("sort") = true));
    pv::arrays::Int64s codes(symbol_codes, "symbol codes");
    const int64_t groups = py::len(uniques), n = codes.size();
    // The row numbers gathered from `symbol` are used to index `y` and `w`, so differing lengths
    // would pick wrong rows or fail midway through the groups.
    require_rows(py::len(y), n, "y_true", "symbol");
    if (!w.is_none()) require_rows(py::len(w), n, "weight", "y_true");
    // Counting sort of row numbers by symbol code. Counts are stored one place to the right, so
    // that the running sum turns entry g into the start of group g and entry g + 1 into its end.
    // Codes [1, 0, -1, 1] give counts [0, 1, 2], then offsets [0, 1, 3].
    std::vector<int64_t> counts(static_cast<size_t>(groups) + 1, 0);
    auto cv = codes.view();
    for (int64_t i = 0; i < n; ++i)
        if (cv[i] >= 0) ++counts[cv[i] + 1];
    for (int64_t g = 0; g < groups; ++g) counts[g + 1] += counts[g];
    // The last offset is the number of rows that have a symbol, which may be less than n.
    py::array_t<int64_t> rows(counts[groups]);
    {
        // The write positions are a copy of the group starts, because `counts` must stay intact
        // for the slices taken below. For codes [1, 0, -1, 1] they begin at [0, 1] and `rows` ends
        // as [1, 0, 3]: group 0 holds row 1, group 1 holds rows 0 and 3.
        std::vector<int64_t> next(counts.begin(), counts.end() - 1);
        int64_t* r = rows.mutable_data();
        // Going through i in ascending order is what keeps each group's rows in input order.
        for (int64_t i = 0; i < n; ++i)
            if (cv[i] >= 0) r[next[cv[i]]++] = i;
    }
    for (int64_t g = 0; g < groups; ++g) {
        py::object idx = getitem(rows, py::slice(counts[g], counts[g + 1], 1));
        py::object yg = getitem(y, idx);
        py::object wg = w.is_none() ? py::object(py::none()) : getitem(w, idx);
        // The key is the symbol itself, not its code. If no row has a symbol there are no groups,
        // and the result is an empty dict without an "overall" entry.
        out[getitem(uniques, g)] = scores(yg, wg);
    }
    return std::move(out);
}
PV_METHOD("Loss.calculate_init_score(self, y_true, symbol, weight)", init_score);

// Takes the value from the loss's own `feval`, so the score equals the metric reported during
// training. A loss whose `feval` is None must supply its own version, as `BuiltinLoss` does.
py::object calculate_loss(const pv::Args<3>& c) {
    const auto [self, y_pred, dataset] = c.bind();
    return first_value(self.attr("feval")(y_pred, dataset));
}
PV_METHOD("Loss.calculate_loss(self, y_pred, dataset)", calculate_loss);

py::object calculate_signals(const pv::Args<2>& c) {
    const auto [self, y_preds_raw] = c.bind();
    // The explicit copy lets the caller change the signals without altering the raw predictions.
    return np().attr("array")(y_preds_raw, py::arg("copy") = true);
}
PV_METHOD("Loss.calculate_signals(self, y_preds_raw)", calculate_signals);

// ---------------------------------------------------------------- factory

py::object setup_loss(const pv::Args<2>& c) {
    const auto [training_sub_params, loss_sub_params] = c.bind();
    namespace pl = pv::loss;
    // Both dicts are bound and checked before any loss object is built, so a refused parameter
    // leaves nothing half constructed.
    const pl::LossParams p = pl::kLossParams.bind(loss_sub_params);
    const pl::TrainingParams t = pl::kTrainingParams.bind(training_sub_params);
    pl::check_loss_choice(p, t, pv::schema::Path(pl::kLossParams.dict().id),
                          pv::schema::Path(pl::kTrainingParams.dict().id));
    pl::check_lightgbm_values(pv::schema::Path(pl::kTrainingParams.dict().id), training_sub_params);

    // `objective` and `num_class` are written further down; working on a copy keeps the caller's
    // dict as it was.
    py::object training_params = training_sub_params.attr("copy")();
    py::object module = pv::sub("loss");
    // The built-in loss is always built first, so its keys are required
    // whatever loss is named.
    py::object loss = module.attr("BuiltinLoss")(training_params, p.is_init_score_shared);
    if (truth(p.name)) {
        const pl::CustomLoss& row = *pl::find_custom_loss(p.name);  // check_loss_choice left only the table's names
        py::list args;
        // The arguments are positional: name, `init_method` and the sharing flag, then the keys in
        // the order of the row's `fields`. A custom class's constructor must take them in exactly
        // this order.
        for (py::handle a : {p.name, p.init_method, p.is_init_score_shared}) args.append(a);
        for (const char* key : row.fields) args.append(pl::loss_field(p, key));
        loss = module.attr(row.cls)(*args);
    }
    // For a custom loss this puts its gradient function where the objective's name stood; for the
    // built-in loss it writes back the name as the caller spelled it. `num_class` follows the
    // number of raw outputs per row.
    setitem(training_params, "objective", loss.attr("objective"));
    setitem(training_params, "num_class", loss.attr("pred_count"));
    // Callers unpack this tuple by position. The functions are bound to the loss and keep it
    // alive; `feval` is None for the built-in loss.
    return py::make_tuple(training_params, loss.attr("signal_count"), loss.attr("calculate_init_score"),
                          loss.attr("feval"), loss.attr("calculate_loss"), loss.attr("calculate_signals"));
}
PV_FUNCTION("setup_loss(training_sub_params, loss_sub_params)", setup_loss);

}  // namespace

namespace pv::loss {

using namespace pv::schema;

namespace {

// "only support normal_nll, t_nll, pnl, soft_pnl and normalized_pnl": the
// custom losses' names in the table's order.
std::string only_support_text() {
    const auto& rows = custom_losses();
    std::string text = "only support ";
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The last name is joined by " and ", earlier ones by a comma: a, b and c. A single name
        // gets no separator.
        if (i > 0) text += i + 1 == rows.size() ? " and " : ", ";
        text += rows[i].name;
    }
    return text;
}

// The custom losses as the reference lists them: the names of each run of
// rows that read their outputs alike, then what they read, in parentheses:
// "\"pnl\", \"soft_pnl\" (one output read as a position)".
std::string custom_losses_text() {
    const auto& rows = custom_losses();
    std::string text;
    for (std::size_t i = 0; i < rows.size();) {
        if (i > 0) text += "; ";
        std::size_t j = i;
        // The scan starts at i itself, so each run has at least one row and the outer loop moves
        // forward. Texts are compared by content, not by pointer. Rows with equal text that are
        // not adjacent form separate runs.
        for (; j < rows.size() && std::string_view(rows[j].reads) == rows[i].reads; ++j)
            text += std::string(j > i ? ", " : "") + "\"" + rows[j].name + "\"";
        text += std::string(" (") + rows[i].reads + ")";
        i = j;
    }
    return text;
}

std::vector<std::string> custom_names() {
    std::vector<std::string> names;
    for (const CustomLoss& r : custom_losses()) names.push_back(r.name);
    return names;
}

// The keys a custom loss may take: where the bound value sits and what the
// loss needs of it (checked only for a loss that takes the key).
struct LossKey {
    const char* key;
    // A pointer to member lets one table entry serve both `loss_field`, which reads the value, and
    // `check_loss_choice`, which validates it.
    py::object LossParams::*member;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*check)(const Path& at, py::handle value);
};

// Each key named in a custom loss's `fields` needs an entry here; `loss_key` throws for one that
// is missing.
const LossKey kLossKeys[] = {
    {"dof", &LossParams::dof,
     [](const Path& at, py::handle v) { number("a number of degrees of freedom", {.lo = 0, .lo_open = true}).check(at, v); }},
    {"fee", &LossParams::fee, [](const Path& at, py::handle v) { number("a number").check(at, v); }},
    {"sensitivity", &LossParams::sensitivity,
     [](const Path& at, py::handle v) {
         // The number check comes first, so that `as_double` is reached with a number. Negative
         // values pass; -0.0 compares equal to 0.0 and is refused.
         number("a number").check(at, v);
         // the position's scale: the loss divides by it
         if (pv::ops::as_double(v) == 0.0) fail(PyExc_ZeroDivisionError, at, "a number other than 0", v);
     }},
};

const LossKey& loss_key(const char* key) {
    for (const LossKey& k : kLossKeys)
        if (std::string_view(k.key) == key) return k;
    // A gap between two tables in the program, not bad user input, hence a `logic_error` instead
    // of a parameter error.
    throw std::logic_error(std::string("a custom loss takes the key \"") + key + "\", which kLossKeys lacks");
}

}  // namespace

// Returns a reference into `p`, valid no longer than `p` itself.
const py::object& loss_field(const LossParams& p, const char* key) { return p.*loss_key(key).member; }

// Most rules here are loose because what is acceptable depends on the chosen loss;
// `check_loss_choice` applies the strict ones once the name is known. The help text calls
// `custom_losses()` while this constant is initialised, so that function must work before other
// files' globals are certain to be set up.
const Schema<LossParams> kLossParams{
    "loss_sub_params",
    "loss.setup_loss",
    {{{"name", any("text or a false value"),
       {.meaning = "the loss",
        .allowed = "false: LightGBM's built-in objective named in `training_sub_params`; " + custom_losses_text() +
                   "; anything else fails with \"" + only_support_text() + "\"",
        .example = "`\"pnl\"`"}},
      &LossParams::name},
     {{"init_method", any("text or a false value"),
       {.meaning = "initial scores of a custom loss",
        .allowed = "false: zeros; \"analytical\": the loss's closed form; \"numerical\": an L-BFGS-B search of the "
                   "weighted mean loss from the closed form, within the loss's bounds (pnl ±1, soft_pnl "
                   "±5/sensitivity, normalized_pnl ±1/sensitivity); with a custom loss anything else fails with "
                   "\"only support analytical and numerical\". The built-in loss always uses its closed form",
        .example = "`\"numerical\"`"}},
      &LossParams::init_method},
     {{"is_init_score_shared", flag(),
       {.meaning = "one set of initial scores (\"overall\") or one per training symbol",
        .allowed = "`True`, `False`; the training driver sets it to true when the out-of-sample rows hold a symbol "
                   "without training rows",
        .example = "`True`"}},
      &LossParams::is_init_score_shared},
     {{"dof", any("number"),
       {.meaning = "degrees of freedom of \"t_nll\" (read always)",
        .allowed = "a number > 0 (checked for \"t_nll\"); > 2 for a finite variance; at most 2 gives the initial "
                   "log scale 0",
        .example = "`4`"}},
      &LossParams::dof},
     {{"fee", any("number"),
       {.meaning = "cost per unit of absolute position, in label units: basis points when the labels are (a fee "
                   "of 5 is 0.05 %) (\"pnl\" family, read always)",
        .allowed = "a number (checked for the \"pnl\" family); 0 or negative (a rebate) allowed",
        .example = "`5.0`"}},
      &LossParams::fee},
     {{"sensitivity", any("number"),
       {.meaning = "scale of the raw score inside the position (\"soft_pnl\", \"normalized_pnl\"; read always)",
        .allowed = "a number other than 0 (checked for those two; 0 fails with `ZeroDivisionError`)",
        .example = "`2.0`"}},
      &LossParams::sensitivity}}};

namespace {

// `objective` must be text: it is lower-cased (any other value fails there, as
// an attribute error).
Rule objective_text() {
    // `check_loss_choice` and `BuiltinLoss` both call `lower()` on this value and count on it
    // being text. Whether the name is a known objective is decided later, since that matters just
    // for the built-in loss.
    return custom("text", "a LightGBM objective name", [](const Path& at, py::handle v) {
        if (PyUnicode_Check(v.ptr())) return;
        PyErr_SetString(PyExc_AttributeError,
                        (at.text() + " must be a text (the name of a LightGBM objective, lower-cased by the built-in "
                                     "loss), got " + shown(v))
                            .c_str());
        throw py::error_already_set();
    });
}


}  // namespace

// `alpha` and `fair_c` have no range here, because the range depends on the objective: an `alpha`
// of 1.5 suits "huber" but not "quantile". `check_loss_choice` applies it.
const Schema<TrainingParams> kTrainingParams{
    "training_sub_params",
    "loss.setup_loss (the built-in loss); every other key goes to lightgbm.train",
    {{{"objective", objective_text(),
       {.meaning = "LightGBM's objective; with a custom loss it is replaced by the loss's gradient",
        .allowed = "with no custom loss one of the built-in objectives below (any letter case); anything else fails "
                   "with \"only support regression, ..., mae and quantile\"",
        .example = "`\"regression\"`"}},
      &TrainingParams::objective},
     {{"alpha", any("number"),
       {.meaning = "the quantile of \"quantile\" and the threshold of \"huber\" (read always, also passed to LightGBM)",
        .allowed = "a number in (0, 1) for \"quantile\", > 0 for \"huber\" (checked for those objectives)",
        .example = "`0.9`"}},
      &TrainingParams::alpha},
     {{"fair_c", any("number"),
       {.meaning = "the scale of \"fair\" (read always, also passed to LightGBM)",
        .allowed = "a number > 0 (checked for \"fair\")",
        .example = "`1.0`"}},
      &TrainingParams::fair_c}},
    {lightgbm_keys_relation()}};

// Holds the checks that span several keys. Either the built-in branch checks the objective and its
// one parameter, or the custom branch checks the name, the method and the keys that loss takes.
void check_loss_choice(const LossParams& p, const TrainingParams& t, const Path& loss_at, const Path& training_at) {
    const Path name_at = loss_at.key("name");
    if (!pv::ops::truth(p.name)) {
        // the built-in loss: its objective, and the parameter that objective reads
        py::object lowered = t.objective.attr("lower")();
        // The lookup needs the lower-cased name, while the error text shows the value as the
        // caller wrote it.
        const std::optional<Builtin::Kind> kind = builtin_objective_kind(lowered);
        if (!kind)
            fail_noted(PyExc_ValueError, builtin_objectives_text(),
                       training_at.key("objective").text() + " = " + shown(t.objective));
        if (*kind == Builtin::Huber)
            number("a number", {.lo = 0, .lo_open = true}).check(training_at.key("alpha"), t.alpha);
        // Both ends are open, so 0 and 1 are refused. The squared and absolute families read
        // neither `alpha` nor `fair_c` and match none of these three tests.
        if (*kind == Builtin::Quantile)
            quantile("a quantile level", {.lo = 0, .hi = 1, .lo_open = true, .hi_open = true})
                .check(training_at.key("alpha"), t.alpha);
        if (*kind == Builtin::Fair)
            number("a number", {.lo = 0, .lo_open = true}).check(training_at.key("fair_c"), t.fair_c);
        // The built-in loss does not use `init_method` or the custom keys, so odd values there are
        // not refused.
        return;
    }
    // This must come before the loop at the end, which dereferences the result of
    // `find_custom_loss` without a null test. False values were handled above, hence `NoFalse`.
    choice(custom_names(), NoFalse, only_support_text()).check(name_at, p.name);
    choice({"analytical", "numerical"}, OrFalse, "only support analytical and numerical")
        .check(loss_at.key("init_method"), p.init_method);
    // Checks just the keys this loss takes: a `sensitivity` of 0 is accepted for a loss whose
    // `fields` do not list it.
    for (const char* key : find_custom_loss(p.name)->fields) loss_key(key).check(loss_at.key(key), loss_field(p, key));
}

}  // namespace pv::loss
