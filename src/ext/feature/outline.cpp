// How the `feature` submodule binds, in order; each function is declared
// beside its body, and each family's three methods beside its declaration
// (feature/family.hpp), so the calculators' family members are listed here by
// family name only.
#include "_ext/outline.hpp"

#include "feature/native/family_check.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <string>
#include <utility>

namespace pv::outline {

namespace {

// The families in the order the expression and look-back calculators bind
// their methods; the table calculator binds price_hl_volume before
// volume_spike_ohlcv.
const char* const kFamilies[] = {
    "time",           "macd",          "rsi",         "price_move_range",   "price_trend",
    "price_volume_corr", "ohlcv",      "high_low_quantile", "volatility",   "high_low_time",
    "volume",         "directional_volume", "count_volume", "volume_spike_ohlcv", "price_hl_volume",
    "kline_engulfing", "spread",       "bbo_idq",     "bbo_count",          "bbo_move",
    "ob_volume",      "ob_center",     "basis",       "fixedstart",         "funding_rate",
    "funding_time",   "index",
};

// Ends inside PYFeatureCalculator on purpose: no EndClass follows, because that class's family
// members are appended straight after this table and kHqe closes it. FeatureCalculator comes
// before the three classes that give it as their third field, so that entry precedes each use of
// it.
const Entry kHead[] = {
    {Step::Import, "copy", "copy"},
    {Step::Import, "numpy", "np"},
    {Step::Import, "pandas", "pd"},
    {Step::ImportFrom, "collections", "deque"},
    {Step::ImportFrom, "importlib.util", "find_spec"},
    {Step::Alias, "engine"},
    {Step::Alias, "feature"},
    {Step::Alias, "tools"},
    {Step::Class, "MergedIntervalFeatureCalculator"},
    {Step::Member, "MergedIntervalFeatureCalculator.__init__"},
    {Step::Member, "MergedIntervalFeatureCalculator.calculate_non_current_features"},
    {Step::Member, "MergedIntervalFeatureCalculator.calculate_current_features"},
    {Step::Member, "MergedIntervalFeatureCalculator.calculate"},
    {Step::EndClass},
    {Step::Class, "RollingStatisticsCalculator"},
    {Step::Member, "RollingStatisticsCalculator.__init__"},
    {Step::Member, "RollingStatisticsCalculator.get_sign"},
    {Step::Member, "RollingStatisticsCalculator.find_rolling_extreme_position"},
    {Step::Member, "RollingStatisticsCalculator.calculate_without_interpolate"},
    {Step::Member, "RollingStatisticsCalculator.calculate_with_interpolate"},
    {Step::Member, "RollingStatisticsCalculator.calculate_basic_statistics"},
    {Step::Member, "RollingStatisticsCalculator.calculate_derived_statistics"},
    {Step::Member, "RollingStatisticsCalculator.calculate"},
    {Step::EndClass},
    {Step::Class, "FeatureCalculator"},
    {Step::Member, "FeatureCalculator.__init__"},
    {Step::Member, "FeatureCalculator.get_exchange_market_short_name"},
    {Step::Member, "FeatureCalculator.get_merge_steps"},
    {Step::Member, "FeatureCalculator.adjust_cummulative_current_features"},
    {Step::Member, "FeatureCalculator.select_features"},
    {Step::Member, "FeatureCalculator.process_features"},
    {Step::EndClass},
    {Step::Class, "PYFeatureCalculator", "FeatureCalculator"},
    {Step::Member, "PYFeatureCalculator.__init__"},
    {Step::Member, "PYFeatureCalculator.add_merged_interval_features"},
};

// Picks up after the first run of family members: add_features is the last member of the class
// kHead left open, then HQEFeatureCalculator is opened and left open in turn for the second run.
const Entry kHqe[] = {
    {Step::Member, "PYFeatureCalculator.add_features"},
    {Step::EndClass},
    {Step::Class, "HQEFeatureCalculator", "FeatureCalculator"},
    {Step::Member, "HQEFeatureCalculator.__init__"},
};

// The same seam once more: finishes HQEFeatureCalculator, then leaves LookBackCalculator open
// after its two leading members for the third run of families.
const Entry kLookBack[] = {
    {Step::Member, "HQEFeatureCalculator.add_features"},
    {Step::EndClass},
    {Step::Class, "LookBackCalculator", "FeatureCalculator"},
    {Step::Member, "LookBackCalculator.__init__"},
    {Step::Member, "LookBackCalculator.calculate_start_time"},
};

// Closes the last open class before the two free functions, so that neither is listed inside
// LookBackCalculator.
const Entry kTail[] = {
    {Step::Member, "LookBackCalculator.check_look_back"},
    {Step::EndClass},
    {Step::Function, "add_features"},
    {Step::Function, "validate_and_save_features"},
};

}  // namespace

// Splices the four fixed tables around three runs of the family list. With 27 families that gives
// 35 + 27 + 4 + 27 + 5 + 27 + 4 = 129 entries. The list is built on the first call and the same
// storage is returned afterwards.
std::span<const Entry> feature() {
    static const std::vector<Entry> entries = [] {
        // A deque leaves its elements in place as it grows at the end, so each c_str() taken below
        // stays valid; a vector could move its strings and leave earlier entries dangling. It is
        // static so that the texts outlive this lambda.
        static std::deque<std::string> names;  // the entries point into these
        std::vector<Entry> all;
        auto add = [&](std::span<const Entry> t) { all.insert(all.end(), t.begin(), t.end()); };
        auto families = [&](const feature::family_check::Form& form) {
            // A fresh copy for each form, so the swap below does not carry over to the other two
            // calculators.
            std::vector<std::string> order(std::begin(kFamilies), std::end(kFamilies));
            if (std::string(form.suffix) == "features") {
                // Exchanges the fourteenth and fifteenth names. Neither search result is tested,
                // so both names must stay in kFamilies: swapping through end() is undefined.
                std::iter_swap(std::find(order.begin(), order.end(), "price_hl_volume"),
                               std::find(order.begin(), order.end(), "volume_spike_ohlcv"));
            }
            for (const std::string& family : order) {
                all.push_back({Step::Member, names.emplace_back(feature::family_check::method_name(form, family)).c_str()});
            }
        };
        // The forms are taken by position, so their order in kForms must match the class open at
        // each point: PYFeatureCalculator, HQEFeatureCalculator, then LookBackCalculator.
        const auto& forms = feature::family_check::kForms;
        add(kHead);
        families(forms[0]);
        add(kHqe);
        families(forms[1]);
        add(kLookBack);
        families(forms[2]);
        add(kTail);
        return all;
    }();
    // The span only refers to the static vector, which nothing changes once it is built, so
    // callers may keep it.
    return entries;
}

}  // namespace pv::outline
