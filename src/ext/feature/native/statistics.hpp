// The rolling statistics, one row each: the name the rolling-statistics
// calculator accepts, how the value is formed from its window kernel (the
// recipe's table form), and the engine call of its expression form. The
// calculator's names, its dispatch and its error text, the recipe's graph of a
// statistic and the expression form's engine calls are all read from here.
//
// Python-free.
#pragma once

#include "feature/native/rolling.hpp"

#include <cstddef>
#include <string>

namespace pv::feature {

// The statistics as recipe values; lr contributes its three parts. The order
// numbers them (a test probe passes them by number), not the table's rows.
enum class RollStat {
    Ewm, Mean, Max, Min, Quantile,
    MaxTime, MinTime,    // the extreme's time: seconds since it in the recipe, its stamp in the calculator
    Std, Corr,
    LrSlope, LrIntercept, LrR2,
    MaxRef, MinRef,      // the value at the bar where a second series is largest/smallest
};

// How a statistic's value is formed from its kernel's windows.
enum class Form {
    Kernel,     // the kernel's value (the calculator's basic statistics)
    Elapsed,    // the kernel's stamp of the extreme: in the recipe the seconds since it (the engine's unit)
    Deviation,  // the square root of the variance from the window means of x and x², clamped at 0
    Corr,       // covariance over the product of the deviations, from the window moments of x and y
    Lr,         // one part of the least-squares line of y on x, from the same moments
    AtExtreme,  // the value of x (cx) at the row where the window extreme of y (cy) was reached
};

// The engine call's arguments: m the merge step, n the window, t the
// interpolation flag; x, y the series, cx, cy their running values.
enum class EngineArgs {
    Window,    // (x, m, n, t[, cx])
    Quantile,  // (x, m, n, q, t, cx)
    Time,      // (x, m, n, t, "ts", cx)
    Pair,      // (x, y, m, n, t, cx, cy)
    Located,   // (y, m, n, t, x, cy, cx): the located series first
};

struct Statistic {
    RollStat stat;
    const char* name;  // the calculator's stat_type (lr's three parts share "lr")
    const char* part;  // the part of a statistic of several values, else nullptr
    Stat kernel;       // the window kernel the value is formed from
    Form form;
    const char* engine_op;
    EngineArgs engine_args;

    // A basic statistic of the calculator: one series, the kernel's own value.
    constexpr bool basic() const { return form == Form::Kernel || form == Form::Elapsed; }
    // Read over a second series y (cy).
    constexpr bool two_series() const { return form == Form::Corr || form == Form::Lr || form == Form::AtExtreme; }
};

// In the order the calculator tests its names.
inline constexpr Statistic kStatistics[] = {
    {RollStat::Ewm, "ewm", nullptr, Stat::Ewm, Form::Kernel, "merge_ewm", EngineArgs::Window},
    {RollStat::Mean, "mean", nullptr, Stat::Mean, Form::Kernel, "merge_mean", EngineArgs::Window},
    {RollStat::Max, "max", nullptr, Stat::Max, Form::Kernel, "merge_max", EngineArgs::Window},
    {RollStat::Min, "min", nullptr, Stat::Min, Form::Kernel, "merge_min", EngineArgs::Window},
    {RollStat::Quantile, "quantile", nullptr, Stat::Quantile, Form::Kernel, "merge_quantile", EngineArgs::Quantile},
    {RollStat::MaxTime, "maxtime", nullptr, Stat::MaxTime, Form::Elapsed, "merge_maxtime", EngineArgs::Time},
    {RollStat::MinTime, "mintime", nullptr, Stat::MinTime, Form::Elapsed, "merge_mintime", EngineArgs::Time},
    {RollStat::Std, "std", nullptr, Stat::Mean, Form::Deviation, "merge_std", EngineArgs::Window},
    {RollStat::LrSlope, "lr", "slope", Stat::Mean, Form::Lr, "merge_lr_slope", EngineArgs::Pair},
    {RollStat::LrIntercept, "lr", "intercept", Stat::Mean, Form::Lr, "merge_lr_intercept", EngineArgs::Pair},
    {RollStat::LrR2, "lr", "r2", Stat::Mean, Form::Lr, "merge_lr_r2", EngineArgs::Pair},
    {RollStat::Corr, "corr", nullptr, Stat::Mean, Form::Corr, "merge_corr", EngineArgs::Pair},
    {RollStat::MaxRef, "maxref", nullptr, Stat::MaxTime, Form::AtExtreme, "merge_loc_max", EngineArgs::Located},
    {RollStat::MinRef, "minref", nullptr, Stat::MinTime, Form::AtExtreme, "merge_loc_min", EngineArgs::Located},
};
inline constexpr size_t kStatisticCount = sizeof(kStatistics) / sizeof(kStatistics[0]);

constexpr const Statistic& statistic(RollStat s) {
    for (const Statistic& row : kStatistics) {
        if (row.stat == s) return row;
    }
    return kStatistics[0];  // unreachable: every statistic has its row (checked below)
}

namespace statistics_check {
constexpr bool one_row_each() {
    for (int s = 0; s <= static_cast<int>(RollStat::MinRef); ++s) {
        int rows = 0;
        for (const Statistic& row : kStatistics) rows += row.stat == static_cast<RollStat>(s);
        if (rows != 1) return false;
    }
    return kStatisticCount == static_cast<size_t>(RollStat::MinRef) + 1;
}
static_assert(one_row_each(), "every statistic has exactly one row");
}  // namespace statistics_check

// Whether row i opens its name (the calculator tests each name once, at its first row).
constexpr bool opens_name(size_t i) {
    if (i == 0) return true;
    const char* a = kStatistics[i].name;
    const char* b = kStatistics[i - 1].name;
    while (*a && *a == *b) ++a, ++b;
    return *a != *b;
}

// The calculator's basic statistic computed by a kernel ("mean" for Mean).
constexpr const Statistic* basic_of(Stat kernel) {
    for (const Statistic& row : kStatistics) {
        if (row.basic() && row.kernel == kernel) return &row;
    }
    return nullptr;
}

// "lr slope", "mean": a statistic as messages name it.
inline std::string label(RollStat s) {
    const Statistic& row = statistic(s);
    return row.part ? std::string(row.name) + " " + row.part : std::string(row.name);
}

// The calculator's error for a name it does not know:
// "only support ewm, mean, ..., maxref and minref".
inline std::string unsupported_text() {
    std::string names;
    size_t count = 0;
    for (size_t i = 0; i < kStatisticCount; ++i) count += opens_name(i);
    size_t seen = 0;
    for (size_t i = 0; i < kStatisticCount; ++i) {
        if (!opens_name(i)) continue;
        if (seen > 0) names += seen + 1 == count ? " and " : ", ";
        names += kStatistics[i].name;
        ++seen;
    }
    return "only support " + names;
}

}  // namespace pv::feature
