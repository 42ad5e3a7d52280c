// How the `loss` submodule binds, in order; each function is declared beside
// its body. The custom losses' classes come from their table (loss/custom.cpp),
// each binding the methods its row declares.
#include "_ext/outline.hpp"

#include "loss/params.hpp"
#include "py/api.hpp"

#include <iterator>
#include <string>

namespace pv::outline {

namespace {

// The fixed opening of the list that loss() joins with the custom classes and kTail. Each Class
// entry is closed by its own EndClass, and Loss stands first because BuiltinLoss and the custom
// classes name it as their base.
const Entry kHead[] = {
    {Step::Import, "numpy", "np"},
    {Step::Import, "pandas", "pd"},
    {Step::Import, "lightgbm", "lgb"},
    {Step::ImportFrom, "scipy.optimize", "minimize"},
    {Step::Alias, "loss"},
    {Step::Class, "Loss"},
    {Step::Member, "Loss.__init__"},
    {Step::Member, "Loss.calculate_weighted_quantile"},
    {Step::Member, "Loss.calculate_init_score_analytical"},
    {Step::Member, "Loss.calculate_init_score_numerical"},
    {Step::Member, "Loss.calculate_init_score"},
    {Step::Member, "Loss.objective"},
    {Step::Member, "Loss.feval"},
    {Step::Member, "Loss.calculate_loss"},
    {Step::Member, "Loss.calculate_signals"},
    {Step::EndClass},
    {Step::Class, "BuiltinLoss", "Loss"},
    {Step::Member, "BuiltinLoss.__init__"},
    {Step::Member, "BuiltinLoss.calculate_init_score_analytical"},
    {Step::Member, "BuiltinLoss.calculate_loss"},
    {Step::EndClass},
};

// Kept apart from kHead because the custom classes, read from their table at run time, go between
// the two.
const Entry kTail[] = {
    {Step::Function, "setup_loss"},
};

}  // namespace

// Builds the list on the first call and keeps it for the life of the program, so the returned span
// stays valid; declarations added after that call are not picked up.
std::span<const Entry> loss() {
    static const std::vector<Entry> entries = [] {
        std::vector<Entry> all(std::begin(kHead), std::end(kHead));
        for (const pv::loss::CustomLoss& r : pv::loss::custom_losses()) {
            const std::string prefix = std::string(r.cls) + ".";
            all.push_back({Step::Class, r.cls, "Loss"});
            for (const Declaration& d : declarations()) {
                // The dot in the prefix keeps a class from taking members of one whose name merely
                // starts the same: "Loss." does not match "LossX.__init__". The entry borrows the
                // qualname's characters, so that string must outlive the list unchanged.
                if (d.qualname.compare(0, prefix.size(), prefix) == 0) all.push_back({Step::Member, d.qualname.c_str()});
            }
            all.push_back({Step::EndClass});
        }
        all.insert(all.end(), std::begin(kTail), std::end(kTail));
        return all;
    }();
    return entries;
}

}  // namespace pv::outline
