// Declarations of the `loss` submodule, in binding order.
#include "_ext/signatures.hpp"

namespace pv::signatures {

namespace {

const Entry kEntries[] = {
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
    {Step::Class, "loss", "NormalDistributionNLLLoss", "Loss"},
    {Step::Method, "loss", "NormalDistributionNLLLoss.__init__(self, name, init_method, is_init_score_shared)", nullptr},
    {Step::Method, "loss", "NormalDistributionNLLLoss.calculate_init_score_analytical(self, y_true, weight)", nullptr},
    {Step::Method, "loss", "NormalDistributionNLLLoss.objective(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "NormalDistributionNLLLoss.feval(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "NormalDistributionNLLLoss.calculate_signals(self, y_preds_raw)", nullptr},
    {Step::EndClass, "loss", "NormalDistributionNLLLoss", nullptr},
    {Step::Class, "loss", "TDistributionNLLLoss", "Loss"},
    {Step::Method, "loss", "TDistributionNLLLoss.__init__(self, name, init_method, is_init_score_shared, dof)", nullptr},
    {Step::Method, "loss", "TDistributionNLLLoss.calculate_init_score_analytical(self, y_true, weight)", nullptr},
    {Step::Method, "loss", "TDistributionNLLLoss.objective(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "TDistributionNLLLoss.feval(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "TDistributionNLLLoss.calculate_signals(self, y_preds_raw)", nullptr},
    {Step::EndClass, "loss", "TDistributionNLLLoss", nullptr},
    {Step::Class, "loss", "PNLLoss", "Loss"},
    {Step::Method, "loss", "PNLLoss.__init__(self, name, init_method, is_init_score_shared, fee)", nullptr},
    {Step::Method, "loss", "PNLLoss.calculate_init_score_analytical(self, y_true, weight)", nullptr},
    {Step::Method, "loss", "PNLLoss.objective(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "PNLLoss.feval(self, y_pred, dataset)", nullptr},
    {Step::EndClass, "loss", "PNLLoss", nullptr},
    {Step::Class, "loss", "SoftPNLLoss", "Loss"},
    {Step::Method, "loss", "SoftPNLLoss.__init__(self, name, init_method, is_init_score_shared, fee, sensitivity)", nullptr},
    {Step::Method, "loss", "SoftPNLLoss.calculate_init_score_analytical(self, y_true, weight)", nullptr},
    {Step::Method, "loss", "SoftPNLLoss.objective(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "SoftPNLLoss.feval(self, y_pred, dataset)", nullptr},
    {Step::EndClass, "loss", "SoftPNLLoss", nullptr},
    {Step::Class, "loss", "NormalizedPNLLoss", "Loss"},
    {Step::Method, "loss", "NormalizedPNLLoss.__init__(self, name, init_method, is_init_score_shared, fee, sensitivity)", nullptr},
    {Step::Method, "loss", "NormalizedPNLLoss.calculate_init_score_analytical(self, y_true, weight)", nullptr},
    {Step::Method, "loss", "NormalizedPNLLoss.objective(self, y_pred, dataset)", nullptr},
    {Step::Method, "loss", "NormalizedPNLLoss.feval(self, y_pred, dataset)", nullptr},
    {Step::EndClass, "loss", "NormalizedPNLLoss", nullptr},
    {Step::Function, "loss", "setup_loss(training_sub_params, loss_sub_params)", nullptr},
};

}  // namespace

std::span<const Entry> loss() { return kEntries; }

}  // namespace pv::signatures
