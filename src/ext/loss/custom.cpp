// The custom losses LightGBM trains with: the normal and Student t negative
// log-likelihoods (two outputs: mean and log variance) and the three
// profit-and-loss losses (one output read as a position). Each body reads the
// loss's fields, views its arrays in place and runs the loss's struct
// (loss/native/losses.hpp) with the interpreter lock released.
#include "loss/common.hpp"

namespace {

using namespace pv::loss_glue;
namespace nat = pv::loss;

// ---------------------------------------------------------------- constructors

py::object normal_init(const pv::Call& c) {
    py::list bounds;
    for (int j = 0; j < 2; ++j) bounds.append(py::make_tuple(py::none(), py::none()));
    pv::super_of(c).attr("__init__")(c[1], c[2], bounds, c[3], 2, 2);
    return py::none();
}
PV_BODY("NormalDistributionNLLLoss.__init__", normal_init);

py::object t_init(const pv::Call& c) {
    py::list bounds;
    for (int j = 0; j < 2; ++j) bounds.append(py::make_tuple(py::none(), py::none()));
    pv::super_of(c).attr("__init__")(c[1], c[2], bounds, c[3], 2, 2);
    c[0].attr("dof") = c[4];
    return py::none();
}
PV_BODY("TDistributionNLLLoss.__init__", t_init);

py::object pnl_init(const pv::Call& c) {
    py::list bounds;
    bounds.append(py::make_tuple(-1, 1));
    pv::super_of(c).attr("__init__")(c[1], c[2], bounds, c[3], 1, 1);
    c[0].attr("fee") = c[4];
    return py::none();
}
PV_BODY("PNLLoss.__init__", pnl_init);

// Bounds (-reach / sensitivity, reach / sensitivity), formed before anything
// is set: a zero sensitivity fails with the interpreter's division error.
template <int Reach>
py::object scaled_pnl_init(const pv::Call& c) {
    py::handle s = c[5];
    py::object lo = steal(PyNumber_TrueDivide(py::int_(-Reach).ptr(), s.ptr()));
    py::object hi = steal(PyNumber_TrueDivide(py::int_(Reach).ptr(), s.ptr()));
    py::list bounds;
    bounds.append(py::make_tuple(lo, hi));
    pv::super_of(c).attr("__init__")(c[1], c[2], bounds, c[3], 1, 1);
    c[0].attr("fee") = c[4];
    c[0].attr("sensitivity") = s;
    return py::none();
}
PV_BODY("SoftPNLLoss.__init__", scaled_pnl_init<5>);
PV_BODY("NormalizedPNLLoss.__init__", scaled_pnl_init<1>);

// Raw predictions as the loss's drivers take them, with the shape of the
// gradients they give. One output: a contiguous float64 vector (LightGBM's own
// buffer; anything else converted).
struct OneOutput {
    py::array_t<double, py::array::c_style | py::array::forcecast> a;
    explicit OneOutput(py::handle y_pred)
        : a(py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(y_pred)) {
        if (!a) throw py::error_already_set();
        if (a.ndim() != 1) throw py::value_error("y_pred must be one-dimensional for a one-output loss");
    }
    int64_t rows() const { return a.shape(0); }
    std::vector<py::ssize_t> shape() const { return {a.shape(0)}; }
    const double* native() const { return a.data(); }
};

// Two outputs: LightGBM's F-ordered rows x 2 matrix, read in place.
struct TwoOutputs {
    RealMatrix m;
    explicit TwoOutputs(py::handle y_pred) : m(two_output_predictions(y_pred, "y_pred")) {}
    int64_t rows() const { return m.rows(); }
    std::vector<py::ssize_t> shape() const { return {m.rows(), 2}; }
    Matrix native() const { return matrix(m); }
};

// ---------------------------------------------------------------- the loss structs from the fields

template <typename L>
L from_fields(py::handle self);
template <>
nat::Pnl from_fields(py::handle self) { return {as_double(self.attr("fee"))}; }
template <>
nat::SoftPnl from_fields(py::handle self) {
    const double fee = as_double(self.attr("fee"));
    return {fee, as_double(self.attr("sensitivity"))};
}
template <>
nat::NormalizedPnl from_fields(py::handle self) {
    const double fee = as_double(self.attr("fee"));
    return {fee, as_double(self.attr("sensitivity"))};
}
template <>
nat::NormalNll from_fields(py::handle) { return {}; }
template <>
nat::TNll from_fields(py::handle self) { return {as_double(self.attr("dof"))}; }

// ---------------------------------------------------------------- one output

// grad and hess in the label's precision (float32 for LightGBM's own labels,
// the type it trains on; float64 otherwise), shaped as the predictions.
template <typename G, typename L, typename P>
py::object gradients(const L& loss, const P& pred, const Column& y) {
    py::array_t<G, py::array::f_style> grad(pred.shape()), hess(pred.shape());
    G *g = grad.mutable_data(), *h = hess.mutable_data();
    const auto p = pred.native();
    {
        py::gil_scoped_release nogil;
        nat::objective(loss, p, y, g, h);
    }
    return py::make_tuple(grad, hess);
}

template <typename L, typename P>
py::object objective(const pv::Call& c) {
    const L loss = from_fields<L>(c[0]);
    Reals label = dataset_label(c[2]);
    const P pred(c[1]);
    require_rows(pred.rows(), label.size(), "y_pred", "the dataset's label");
    const Column y = column(label);
    if (label.is_f32()) return gradients<float>(loss, pred, y);
    return gradients<double>(loss, pred, y);
}

template <typename L, typename P>
py::object feval(const pv::Call& c) {
    py::handle self = c[0];
    const L loss = from_fields<L>(self);
    py::object name = self.attr("name");
    const DatasetRows rows(c[2]);
    const P pred(c[1]);
    rows.require_rows_of(pred.rows());
    const Column y = rows.y();
    const auto p = pred.native();
    const std::optional<Column> w = rows.w();
    nat::Mean2 m;
    {
        py::gil_scoped_release nogil;
        m = nat::metric(loss, p, y, w ? &*w : nullptr);
    }
    return metric_triples(name, m);
}

// ---------------------------------------------------------------- one output

// [r], [arctanh(r) / s] or [r / s] when the weighted mean label lies beyond
// +-fee, otherwise the integer [0].
template <typename L>
py::object pnl_init_score(const pv::Call& c) {
    const L loss = from_fields<L>(c[0]);
    const Targets t(c[1], c[2]);
    const Column yc = t.yc();
    const std::optional<Column> wc = t.wc();
    nat::PnlStart s;
    {
        py::gil_scoped_release nogil;
        s = nat::pnl_start(yc, wc ? &*wc : nullptr, loss.fee);
    }
    if (s.zero_weights) zero_weights();
    py::list out;
    if (s.beyond_fee) out.append(py::float_(loss.score_of_ratio(s.ratio)));
    else out.append(py::int_(0));
    return std::move(out);
}

PV_BODY("PNLLoss.objective", (objective<nat::Pnl, OneOutput>));
PV_BODY("PNLLoss.feval", (feval<nat::Pnl, OneOutput>));
PV_BODY("PNLLoss.calculate_init_score_analytical", pnl_init_score<nat::Pnl>);
PV_BODY("SoftPNLLoss.objective", (objective<nat::SoftPnl, OneOutput>));
PV_BODY("SoftPNLLoss.feval", (feval<nat::SoftPnl, OneOutput>));
PV_BODY("SoftPNLLoss.calculate_init_score_analytical", pnl_init_score<nat::SoftPnl>);
PV_BODY("NormalizedPNLLoss.objective", (objective<nat::NormalizedPnl, OneOutput>));
PV_BODY("NormalizedPNLLoss.feval", (feval<nat::NormalizedPnl, OneOutput>));
PV_BODY("NormalizedPNLLoss.calculate_init_score_analytical", pnl_init_score<nat::NormalizedPnl>);

// ---------------------------------------------------------------- two outputs

// [weighted mean, log variance] (log squared scale for the t loss; 0 when
// the t distribution has no variance).
template <typename L>
py::object nll_init_score(const pv::Call& c) {
    const L loss = from_fields<L>(c[0]);
    const Targets t(c[1], c[2]);
    const Column yc = t.yc();
    const std::optional<Column> wc = t.wc();
    nat::MeanVariance mv;
    {
        py::gil_scoped_release nogil;
        mv = nat::mean_variance(yc, wc ? &*wc : nullptr);
    }
    if (mv.zero_weights) zero_weights();
    py::list out;
    out.append(py::float_(mv.mean));
    if (loss.has_log_variance()) out.append(py::float_(loss.log_variance(mv.variance)));
    else out.append(py::int_(0));
    return std::move(out);
}

py::object nll_signals(const pv::Call& c) {
    RealMatrix pred = two_output_predictions(c[1], "y_preds_raw");
    const Matrix p = matrix(pred);
    auto out = pv::arrays::new_matrix(p.rows, 2);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        nat::spread_signals(p, o);
    }
    return std::move(out);
}

PV_BODY("NormalDistributionNLLLoss.objective", (objective<nat::NormalNll, TwoOutputs>));
PV_BODY("NormalDistributionNLLLoss.feval", (feval<nat::NormalNll, TwoOutputs>));
PV_BODY("NormalDistributionNLLLoss.calculate_init_score_analytical", nll_init_score<nat::NormalNll>);
PV_BODY("NormalDistributionNLLLoss.calculate_signals", nll_signals);
PV_BODY("TDistributionNLLLoss.objective", (objective<nat::TNll, TwoOutputs>));
PV_BODY("TDistributionNLLLoss.feval", (feval<nat::TNll, TwoOutputs>));
PV_BODY("TDistributionNLLLoss.calculate_init_score_analytical", nll_init_score<nat::TNll>);
PV_BODY("TDistributionNLLLoss.calculate_signals", nll_signals);

}  // namespace
