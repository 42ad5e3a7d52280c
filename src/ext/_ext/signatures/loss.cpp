// Declarations of the `loss` submodule, in binding order; the custom losses'
// classes come from their table (loss/custom.cpp).
#include "_ext/signatures.hpp"

#include "loss/params.hpp"

#include <deque>
#include <iterator>
#include <string>
#include <vector>

namespace pv::signatures {

namespace {

// Builds the list of declarations for the loss module from three parts: the fixed rows in kHead, a
// block of rows generated for each custom loss, and the fixed rows in kTail. loss() joins them in
// that order on its first call and returns a view of the same stored list on later calls. The
// fourth field depends on the step: an import's local name, the name taken from a module, or a
// class's base. Class and EndClass rows bracket the methods of one class, so a method row has to
// stay between its own pair.
const Entry kHead[] = {
    {Step::Import, "loss", "numpy", "np"},
    {Step::Import, "loss", "pandas", "pd"},
    {Step::Import, "loss", "lightgbm", "lgb"},
    {Step::ImportFrom, "loss", "scipy.optimize", "minimize"},
    {Step::Alias, "loss", "loss", nullptr},
    {Step::Class, "loss", "Loss", nullptr},
    {Step::Method, "loss", "Loss.__init__(self, name, init_method, init_score_bounds, is_init_score_shared, pred_count, signal_count)", nullptr},
    {Step::Static, "loss", "Loss.calculate_weighted_quantile(values, weight, quantile)", nullptr},
    {Step::Method, "loss", "Loss.calculate_init_score_analytical(self, y_true, weight)", nullptr},
    {Step::Method, "loss", "Loss.calculate_init_score_numerical(self, y_true, weight, init_guess)", nullptr},
    {Step::Method, "loss", "Loss.calculate_init_score(self, y_true, symbol, weight)", nullptr},
    {Step::Method, "loss", "Loss.objective(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "Loss.feval(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "Loss.calculate_loss(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "Loss.calculate_signals(self, y_preds_raw)", nullptr},
    {Step::EndClass, "loss", "Loss", nullptr},
    {Step::Class, "loss", "BuiltinLoss", "Loss"},
    {Step::Method, "loss", "BuiltinLoss.__init__(self, training_params, is_init_score_shared)", nullptr},
    {Step::Method, "loss", "BuiltinLoss.calculate_init_score_analytical(self, y_true, weight)", nullptr},
    {Step::Method, "loss", "BuiltinLoss.calculate_loss(self, y_pred, dataset)", nullptr},
    {Step::EndClass, "loss", "BuiltinLoss", nullptr},
};

// Kept apart from kHead so that setup_loss lands after the generated custom classes.
const Entry kTail[] = {
    {Step::Function, "loss", "setup_loss(training_sub_params, loss_sub_params)", nullptr},
};

// Each custom loss's class, declared from its row: the constructor takes its
// keys after is_init_score_shared; the methods it overrides follow.
std::vector<Entry> custom_loss_classes() {
    // A deque leaves existing elements in place when it grows at the end, whereas a growing vector
    // would move short strings and leave the returned pointers dangling. It is static because the
    // entries outlive this call.
    static std::deque<std::string> texts;  // the entries point into these
    auto keep = [](std::string t) { return texts.emplace_back(std::move(t)).c_str(); };
    std::vector<Entry> out;
    for (const pv::loss::CustomLoss& r : pv::loss::custom_losses()) {
        const std::string cls = r.cls;
        std::string init = cls + ".__init__(self, name, init_method, is_init_score_shared";
        // Keys follow in row order: fields a and b give "is_init_score_shared, a, b", and an empty
        // list adds nothing. The closing parenthesis is added when the text is kept.
        for (const char* key : r.fields) init += std::string(", ") + key;
        // This entry holds r.cls itself, not a kept copy, so the table's names must outlive the
        // entries.
        out.push_back({Step::Class, "loss", r.cls, "Loss"});
        out.push_back({Step::Method, "loss", keep(init + ")"), nullptr});
        out.push_back({Step::Method, "loss", keep(cls + ".calculate_init_score_analytical(self, y_true, weight)"), nullptr});
        out.push_back({Step::Method, "loss", keep(cls + ".objective(self, y_pred, dataset)"), nullptr});
        out.push_back({Step::Method, "loss", keep(cls + ".feval(self, y_pred, dataset)"), nullptr});
        // Rows without signals get no entry here, which leaves Loss's own declaration as the only
        // one.
        if (r.signals) out.push_back({Step::Method, "loss", keep(cls + ".calculate_signals(self, y_preds_raw)"), nullptr});
        out.push_back({Step::EndClass, "loss", r.cls, nullptr});
    }
    return out;
}

}  // namespace

std::span<const Entry> loss() {
    // Built once, even with concurrent first calls, and never changed afterwards, so returned
    // spans stay valid. Two custom rows, one with signals, give 21 + 6 + 7 + 1 = 35 entries.
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> all(std::begin(kHead), std::end(kHead));
        for (const Entry& e : custom_loss_classes()) all.push_back(e);
        all.insert(all.end(), std::begin(kTail), std::end(kTail));
        return all;
    }();
    return entries;
}

}  // namespace pv::signatures
