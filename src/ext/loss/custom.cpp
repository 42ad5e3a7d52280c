// The custom losses LightGBM trains with: the normal and Student t negative
// log-likelihoods (two outputs: mean and log variance) and the three
// profit-and-loss losses (one output read as a position). Each body reads the
// loss's fields, views its arrays in place and runs the loss's struct
// (loss/native/losses.hpp) with the interpreter lock released. The table at the
// end holds one row per loss; its bodies are registered from there.
#include "loss/common.hpp"
#include "loss/params.hpp"
#include "py/table.hpp"

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace {

using namespace pv::loss_glue;
namespace nat = pv::loss;
namespace pl = pv::loss;

// ---------------------------------------------------------------- constructors

const pl::CustomLoss& row_of(const pv::Call& c) { return *static_cast<const pl::CustomLoss*>(c.data()); }

// The constructor's arguments by name: its signature is made from the row
// (self, name, init_method, is_init_score_shared, then the row's keys in the
// row's order), so they are read here by the row, in one place.
struct InitArgs {
    py::handle self, name, init_method, is_init_score_shared;
    std::vector<py::handle> keys;  // the values of the row's keys, in its order
};

InitArgs init_args(const pv::Call& c) {
    const std::size_t count = row_of(c).fields.size();
    InitArgs a{c[0], c[1], c[2], c[3], {}};
    for (std::size_t i = 0; i < count; ++i) a.keys.push_back(c[static_cast<Py_ssize_t>(4 + i)]);
    return a;
}

// The value given for one of the row's keys.
py::handle key_value(const pl::CustomLoss& row, const std::vector<py::handle>& keys, const char* key) {
    for (std::size_t i = 0; i < row.fields.size(); ++i)
        if (std::string_view(row.fields[i]) == key) return keys[i];
    throw py::key_error(key);
}

// The search bounds of the initial scores, formed before anything is set.
using Bounds = py::list (*)(const pl::CustomLoss& row, const std::vector<py::handle>& keys);

template <int Outputs>
py::list unbounded(const pl::CustomLoss&, const std::vector<py::handle>&) {
    py::list bounds;
    for (int j = 0; j < Outputs; ++j) bounds.append(py::make_tuple(py::none(), py::none()));
    return bounds;
}

py::list unit_position(const pl::CustomLoss&, const std::vector<py::handle>&) {
    py::list bounds;
    bounds.append(py::make_tuple(-1, 1));
    return bounds;
}

// (-reach / sensitivity, reach / sensitivity): a zero sensitivity fails with
// the interpreter's division error.
template <int Reach>
py::list scaled_position(const pl::CustomLoss& row, const std::vector<py::handle>& keys) {
    py::handle s = key_value(row, keys, "sensitivity");
    py::object lo = steal(PyNumber_TrueDivide(py::int_(-Reach).ptr(), s.ptr()));
    py::object hi = steal(PyNumber_TrueDivide(py::int_(Reach).ptr(), s.ptr()));
    py::list bounds;
    bounds.append(py::make_tuple(lo, hi));
    return bounds;
}

// Loss.__init__ with the row's outputs, then the row's keys stored by name.
template <Bounds B>
py::object custom_init(const pv::Call& c) {
    const auto [self, name, init_method, is_init_score_shared, keys] = init_args(c);
    const pl::CustomLoss& row = row_of(c);
    py::list bounds = B(row, keys);
    pv::super_of(c).attr("__init__")(name, init_method, bounds, is_init_score_shared, row.outputs, row.outputs);
    for (std::size_t i = 0; i < row.fields.size(); ++i) self.attr(row.fields[i]) = keys[i];
    return py::none();
}

// Raw predictions as the loss's drivers take them, with the shape of the
// gradients they give. One output: a contiguous float64 vector (LightGBM's own
// buffer; anything else converted).
struct OneOutput {
    static constexpr int kOutputs = 1;
    using Vector = py::array_t<double, py::array::c_style | py::array::forcecast>;
    Vector a;
    static Vector vector_of(py::handle y_pred) {
        // an unaligned buffer is read through an aligned copy
        if (Vector::check_(y_pred)) return pv::table::aligned(py::reinterpret_borrow<Vector>(y_pred));
        return pv::table::aligned(Vector(pv::arrays::real_array(y_pred, "float64", "y_pred")));
    }
    explicit OneOutput(py::handle y_pred) : a(vector_of(y_pred)) {
        if (a.ndim() != 1) throw py::value_error("y_pred must be one-dimensional for a one-output loss");
    }
    int64_t rows() const { return a.shape(0); }
    std::vector<py::ssize_t> shape() const { return {a.shape(0)}; }
    const double* native() const { return a.data(); }
};

// Two outputs: LightGBM's F-ordered rows x 2 matrix, read in place.
struct TwoOutputs {
    static constexpr int kOutputs = 2;
    RealMatrix m;
    explicit TwoOutputs(py::handle y_pred) : m(two_output_predictions(y_pred, "y_pred")) {}
    int64_t rows() const { return m.rows(); }
    std::vector<py::ssize_t> shape() const { return {m.rows(), 2}; }
    Matrix native() const { return matrix(m); }
};

// ---------------------------------------------------------------- the loss structs from the fields

// A loss struct holds its row's keys as doubles, in the row's order.
template <typename L>
constexpr std::size_t kArity = std::is_empty_v<L> ? 0 : sizeof(L) / sizeof(double);

template <typename L, std::size_t... I>
L from_fields(py::handle self, const pl::CustomLoss& row, std::index_sequence<I...>) {
    return L{as_double(self.attr(row.fields[I]))...};  // read in order, left to right
}

template <typename L>
L from_fields(py::handle self, const pv::Call& c) {
    return from_fields<L>(self, row_of(c), std::make_index_sequence<kArity<L>>());
}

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
py::object objective(const pv::Args<3>& c) {
    const auto [self, y_pred, dataset] = c.bind();
    const L loss = from_fields<L>(self, c);
    Reals label = dataset_label(dataset);
    const P pred(y_pred);
    require_rows(pred.rows(), label.size(), "y_pred", "the dataset's label");
    const Column y = column(label);
    if (label.is_f32()) return gradients<float>(loss, pred, y);
    return gradients<double>(loss, pred, y);
}

template <typename L, typename P>
py::object feval(const pv::Args<3>& c) {
    const auto [self, y_pred, dataset] = c.bind();
    const L loss = from_fields<L>(self, c);
    py::object name = self.attr("name");
    const DatasetRows rows(dataset);
    const P pred(y_pred);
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
py::object pnl_init_score(const pv::Args<3>& c) {
    const auto [self, y_true, weight] = c.bind();
    const L loss = from_fields<L>(self, c);
    const Targets t(y_true, weight);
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


// ---------------------------------------------------------------- two outputs

// [weighted mean, log variance] (log squared scale for the t loss; 0 when
// the t distribution has no variance).
template <typename L>
py::object nll_init_score(const pv::Args<3>& c) {
    const auto [self, y_true, weight] = c.bind();
    const L loss = from_fields<L>(self, c);
    const Targets t(y_true, weight);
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

py::object nll_signals(const pv::Args<2>& c) {
    const auto [self, y_preds_raw] = c.bind();
    RealMatrix pred = two_output_predictions(y_preds_raw, "y_preds_raw");
    const Matrix p = matrix(pred);
    auto out = pv::arrays::new_matrix(p.rows, 2);
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        nat::spread_signals(p, o);
    }
    return std::move(out);
}

// ---------------------------------------------------------------- the table

// What a loss's outputs and signals are, as the parameter reference says it
// after the names of the losses that read their outputs so.
constexpr const char* kMeanAndLogVariance =
    "two outputs: mean and log variance, two signals: mean and mean / spread";
constexpr const char* kPosition = "one output read as a position";

// One row: the loss struct L, its prediction shape P and bounds B; what its
// outputs are; the keys it takes (as many as L holds numbers); its
// closed-form initial score and, where its signals are not the raw
// predictions, its signals.
template <typename L, typename P, Bounds B, typename... Key>
pl::CustomLoss row(const char* name, const char* cls, const char* reads, pv::TypedBody init_score,
                   pv::TypedBody signals, Key... keys) {
    static_assert(std::is_aggregate_v<L> && sizeof...(Key) == kArity<L> &&
                      (kArity<L> == 0 || sizeof(L) == kArity<L> * sizeof(double)),
                  "a loss struct holds the keys of its row as doubles, in order");
    // The constructor binds self, name, init_method, is_init_score_shared and the row's keys.
    return {name,
            cls,
            reads,
            {keys...},
            P::kOutputs,
            {custom_init<B>, 4 + sizeof...(Key)},
            init_score,
            pv::typed<&objective<L, P>>(),
            pv::typed<&feval<L, P>>(),
            signals};
}

// Each method of each row declared as "<class>.<method>", with the row as the
// body's data: the constructor takes the row's keys after is_init_score_shared.
const bool kRegistered = [] {
    for (const pl::CustomLoss& r : pl::custom_losses()) {
        const std::string cls = r.cls;
        std::string init = cls + ".__init__(self, name, init_method, is_init_score_shared";
        for (const char* key : r.fields) init += std::string(", ") + key;
        auto add = [&](std::string signature, pv::TypedBody body) {
            if (body.body) pv::declare(pv::Kind::Method, std::move(signature), body, &r);
        };
        add(init + ")", r.init);
        add(cls + ".calculate_init_score_analytical(self, y_true, weight)", r.init_score_analytical);
        add(cls + ".objective(self, y_pred, dataset)", r.objective);
        add(cls + ".feval(self, y_pred, dataset)", r.feval);
        add(cls + ".calculate_signals(self, y_preds_raw)", r.signals);
    }
    return true;
}();

}  // namespace

namespace pv::loss {

const std::vector<CustomLoss>& custom_losses() {
    static const std::vector<CustomLoss> rows{
        row<NormalNll, TwoOutputs, unbounded<2>>("normal_nll", "NormalDistributionNLLLoss", kMeanAndLogVariance,
                                                 pv::typed<&nll_init_score<NormalNll>>(), pv::typed<&nll_signals>()),
        row<TNll, TwoOutputs, unbounded<2>>("t_nll", "TDistributionNLLLoss", kMeanAndLogVariance,
                                            pv::typed<&nll_init_score<TNll>>(), pv::typed<&nll_signals>(), "dof"),
        row<Pnl, OneOutput, unit_position>("pnl", "PNLLoss", kPosition, pv::typed<&pnl_init_score<Pnl>>(), {}, "fee"),
        row<SoftPnl, OneOutput, scaled_position<5>>("soft_pnl", "SoftPNLLoss", kPosition, pv::typed<&pnl_init_score<SoftPnl>>(),
                                                    {}, "fee", "sensitivity"),
        row<NormalizedPnl, OneOutput, scaled_position<1>>("normalized_pnl", "NormalizedPNLLoss", kPosition,
                                                          pv::typed<&pnl_init_score<NormalizedPnl>>(), {}, "fee",
                                                          "sensitivity"),
    };
    return rows;
}

// By the text itself, as the name's check compares it, so every name the
// check lets through has its row.
const CustomLoss* find_custom_loss(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) return nullptr;
    std::string text;  // a text without a UTF-8 form names no loss
    if (!pv::ops::utf8_form(name, text)) return nullptr;
    for (const CustomLoss& r : custom_losses())
        if (text == r.name) return &r;
    return nullptr;
}

}  // namespace pv::loss
