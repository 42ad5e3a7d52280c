// One struct per loss, each holding everything about it: the gradient and
// hessian by the raw score (unweighted: row weights act on a custom loss only
// through its metric and initial score), the per-row metric values, the
// closed-form initial score and, for the two-output losses, the signals. The
// row formulas work on a block of rows at a time (at most kBlock), so exp, log
// and tanh go over the whole block through vmath. The drivers at the end run
// any of them over whole vectors. Python-free.
//
// Formulas are written in the order NumPy evaluates the losses'
// expressions, so results agree with a NumPy transcription up to the last bit
// of the transcendental functions.
#pragma once

#include "loss/native/rows.hpp"
#include "native/vmath.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>

namespace pv::loss {

// ---------------------------------------------------------------- one output

// Fee-adjusted profit of the position p itself. y[j] is row j's label, p
// its raw score, over the block's n rows.
struct Pnl {
    double fee;

    template <typename Y>
    void losses(Y y, const double* p, int64_t n, double* out) const {
        for (int64_t j = 0; j < n; ++j) out[j] = -(y[j] * p[j] - fee * std::fabs(p[j]));
    }
    template <typename Y, typename G>
    void grads(Y y, const double* p, int64_t n, G* out) const {
        for (int64_t j = 0; j < n; ++j) out[j] = static_cast<G>(-(y[j] - fee * sign_of(p[j])));
    }
    // The raw score whose position matches the ratio r of the weighted mean
    // label to the weighted mean absolute label.
    double score_of_ratio(double r) const { return r; }
};

// Profit of the position tanh(s * p), which stays within (-1, 1).
struct SoftPnl {
    double fee, s;

    // q = tanh(s * p) over the block
    void positions(const double* p, int64_t n, double* q) const {
        for (int64_t j = 0; j < n; ++j) q[j] = s * p[j];
        vmath::tanh(q, q, n);
    }
    template <typename Y>
    void losses(Y y, const double* p, int64_t n, double* out) const {
        double q[kBlock];
        positions(p, n, q);
        for (int64_t j = 0; j < n; ++j) out[j] = -(y[j] * q[j] - fee * std::fabs(q[j]));
    }
    template <typename Y, typename G>
    void grads(Y y, const double* p, int64_t n, G* out) const {
        double q[kBlock];
        positions(p, n, q);
        for (int64_t j = 0; j < n; ++j)
            out[j] = static_cast<G>((-(y[j] - fee * sign_of(q[j]))) * (s * (1.0 - q[j] * q[j])));
    }
    double score_of_ratio(double r) const {
        // r = +-1 (every weighted label of one sign) has no finite arctanh:
        // take the nearest ratio that has one, so the score stays finite and
        // keeps its sign (|score| = 18.7 / |s|, a position within 1e-16 of 1).
        constexpr double kBelowOne = 1.0 - DBL_EPSILON / 2.0;
        if (r >= 1.0) r = kBelowOne;
        if (r <= -1.0) r = -kBelowOne;
        return std::atanh(r) / s;
    }
};

// Profit of the position p divided by 1 + (s * p)^2: a row's reward peaks at
// |p| = 1 / s.
struct NormalizedPnl {
    double fee, s;

    template <typename Y>
    void losses(Y y, const double* p, int64_t n, double* out) const {
        for (int64_t j = 0; j < n; ++j) {
            const double sp = s * p[j];
            const double d = 1.0 + sp * sp;
            out[j] = -(y[j] * p[j] - fee * std::fabs(p[j])) / d;
        }
    }
    template <typename Y, typename G>
    void grads(Y y, const double* p, int64_t n, G* out) const {
        for (int64_t j = 0; j < n; ++j) {
            const double pj = p[j], yj = y[j];
            const double sp = s * pj;
            const double d = 1.0 + sp * sp;
            const double a = (yj - fee * sign_of(pj)) / d;
            const double b = (yj * pj - fee * std::fabs(pj)) * 2.0 * (s * s) * pj / (d * d);
            out[j] = static_cast<G>(-(a - b));
        }
    }
    double score_of_ratio(double r) const { return r / s; }
};

// LightGBM's own regression objectives: only their loss value and initial
// score are ours (LightGBM computes their gradients itself).
struct Builtin {
    enum Kind { Squared, Huber, Fair, Absolute, Quantile };
    Kind kind;
    double alpha, fair_c;

    double loss(double y, double p) const {
        const double r = y - p;
        switch (kind) {
            case Squared: return r * r;
            case Huber: {
                const double a = std::fabs(r);
                return a <= alpha ? r * r / 2.0 : alpha * a - alpha * alpha / 2.0;
            }
            case Fair: {
                const double a = std::fabs(r) / fair_c;
                return fair_c * fair_c * (a - std::log(1.0 + a));
            }
            case Absolute: return std::fabs(r);
            case Quantile: break;
        }
        return r <= 0.0 ? (alpha - 1.0) * r : alpha * r;
    }
};

// ---------------------------------------------------------------- two outputs
// Output 0 is the mean (location) mu, output 1 the log variance (log squared
// scale) z; m1 = y - mu, m2 = exp(z).

// The closed-form log variance of a group whose labels do not vary is ln 0:
// it is clamped to +-87.3 (the log of the smallest normal float32), so that
// both exp(z) and 1 / exp(z) stay representable in the float32 gradients
// LightGBM trains on.
inline double finite_log_variance(double z) {
    constexpr double kBound = 87.33654475055310898657;  // -ln(FLT_MIN)
    if (z == -INFINITY) return -kBound;
    if (z == INFINITY) return kBound;
    return z;
}

// The gradients and hessians are a row's formulas of m1 and m2 (the driver
// forms exp(z) over a block); the metric sees a block as y[j], mu[j], z[j].
struct NormalNll {
    void derivatives(double m1, double m2, double* g, double* h) const {
        const double sq = m1 * m1;
        g[0] = -m1 / m2;
        g[1] = (1.0 - sq / m2) / 2.0;
        h[0] = 1.0 / m2;
        h[1] = sq / m2 / 2.0;
    }
    template <typename Y>
    void losses(Y y, const double* mu, const double* z, int64_t n, double* out) const {
        double m2[kBlock], log_m2[kBlock];
        vmath::exp(z, m2, n);
        vmath::log(m2, log_m2, n);
        for (int64_t j = 0; j < n; ++j) {
            const double m1 = y[j] - mu[j];
            out[j] = (m1 * m1 / m2[j] + log_m2[j]) / 2.0;
        }
    }
    // z of the group from its weighted variance V about the weighted mean.
    bool has_log_variance() const { return true; }
    double log_variance(double v) const { return finite_log_variance(std::log(v)); }
};

struct TNll {
    double dof;

    void derivatives(double m1, double m2, double* g, double* h) const {
        const double sq = m1 * m1;
        const double d = sq + dof * m2;
        g[0] = -(dof + 1.0) * m1 / d;
        g[1] = dof * (m2 - sq) / d / 2.0;
        h[0] = (dof + 1.0) * (dof * m2 - sq) / (d * d);
        h[1] = dof * (dof + 1.0) * sq * m2 / (d * d) / 2.0;
    }
    template <typename Y>
    void losses(Y y, const double* mu, const double* z, int64_t n, double* out) const {
        double m2[kBlock], log_d[kBlock], log_m2[kBlock];
        vmath::exp(z, m2, n);
        for (int64_t j = 0; j < n; ++j) {
            const double m1 = y[j] - mu[j];
            log_d[j] = m1 * m1 + dof * m2[j];
        }
        vmath::log(log_d, log_d, n);
        vmath::log(m2, log_m2, n);
        for (int64_t j = 0; j < n; ++j) out[j] = ((dof + 1.0) * log_d[j] - dof * log_m2[j]) / 2.0;
    }
    // Without a variance (dof <= 2) the initial z is 0.
    bool has_log_variance() const { return dof > 2.0; }
    double log_variance(double v) const { return finite_log_variance(std::log(v * (dof - 2.0) / dof)); }
};

// ---------------------------------------------------------------- drivers

// grad and hess of a one-output loss over the rows (hess is 1 throughout),
// stored as G: the label's precision, so LightGBM's float32 labels give the
// float32 arrays it trains on without another conversion pass.
template <typename L, typename G>
void objective(const L& loss, const double* pred, const Column& label, G* grad, G* hess) {
    visit(label, [&](auto y) {
        for_blocks(label.size, [&](int64_t lo, int64_t n) {
            loss.grads(y.from(lo), pred + lo, n, grad + lo);
            for (int64_t j = 0; j < n; ++j) hess[lo + j] = G(1);
        });
    });
}

// The metric of a one-output loss: (weighted mean loss, weighted mean (y - p)^2).
template <typename L>
Mean2 metric(const L& loss, const double* pred, const Column& label, const Column* weight) {
    return visit(label, [&](auto y) {
        return weighted_means(label.size, [&](int64_t lo, int64_t n, double* l, double* sq) {
            loss.losses(y.from(lo), pred + lo, n, l);
            for (int64_t j = 0; j < n; ++j) {
                const double r = y[lo + j] - pred[lo + j];
                sq[j] = r * r;
            }
        }, weight);
    });
}

// grad and hess of a two-output loss, each an F-ordered rows x 2 array of G.
template <typename L, typename G>
void objective(const L& loss, const Matrix& pred, const Column& label, G* grad, G* hess) {
    const int64_t n = label.size;
    visit(label, [&](auto y) {
        const double *mu = pred.column(0), *z = pred.column(1);
        for_blocks(n, [&](int64_t lo, int64_t len) {
            double m2[kBlock];
            vmath::exp(z + lo, m2, len);
            for (int64_t j = 0; j < len; ++j) {
                const int64_t i = lo + j;
                double g[2], h[2];
                loss.derivatives(y[i] - mu[i], m2[j], g, h);
                grad[i] = static_cast<G>(g[0]);
                grad[n + i] = static_cast<G>(g[1]);
                hess[i] = static_cast<G>(h[0]);
                hess[n + i] = static_cast<G>(h[1]);
            }
        });
    });
}

// The metric of a two-output loss: (weighted mean loss, weighted mean (y - mu)^2).
template <typename L>
Mean2 metric(const L& loss, const Matrix& pred, const Column& label, const Column* weight) {
    const double *mu = pred.column(0), *z = pred.column(1);
    return visit(label, [&](auto y) {
        return weighted_means(label.size, [&](int64_t lo, int64_t n, double* l, double* sq) {
            loss.losses(y.from(lo), mu + lo, z + lo, n, l);
            for (int64_t j = 0; j < n; ++j) {
                const double r = y[lo + j] - mu[lo + j];
                sq[j] = r * r;
            }
        }, weight);
    });
}

// The two signals of the two-output losses: mu, and mu in units of the
// predicted spread, mu / sqrt(exp(z)). out is an F-ordered rows x 2 array.
inline void spread_signals(const Matrix& pred, double* out) {
    const int64_t n = pred.rows;
    const double *mu = pred.column(0), *z = pred.column(1);
    for_blocks(n, [&](int64_t lo, int64_t len) {
        double* spread = out + n + lo;
        vmath::exp(z + lo, spread, len);
        for (int64_t j = 0; j < len; ++j) {
            out[lo + j] = mu[lo + j];
            spread[j] = mu[lo + j] / std::sqrt(spread[j]);
        }
    });
}

// Closed-form initial score of the profit-and-loss losses. `score` is set and
// true returned when the weighted mean label m lies beyond +-fee; false leaves
// the score at the integer 0. A zero weighted mean absolute label under a
// passing test (only with a negative fee, all weighted labels 0) gives r = 0.
struct PnlStart {
    bool zero_weights = false;
    bool beyond_fee = false;
    double ratio = 0.0;
};
inline PnlStart pnl_start(const Column& label, const Column* w, double fee) {
    PnlStart s;
    const Mean2 m = visit(label, [&](auto y) {
        return weighted_means(label.size, [&](int64_t lo, int64_t n, double* a, double* b) {
            for (int64_t j = 0; j < n; ++j) {
                const double v = y[lo + j];
                a[j] = v;
                b[j] = std::fabs(v);
            }
        }, w);
    });
    if (m.zero_weights) {
        s.zero_weights = true;
        return s;
    }
    if (m.first > fee || m.first < -fee) {
        s.beyond_fee = true;
        s.ratio = m.second == 0.0 ? 0.0 : m.first / m.second;
    }
    return s;
}

// Weighted mean and weighted variance about it (no small-sample correction).
struct MeanVariance {
    bool zero_weights = false;
    double mean = kNaN, variance = kNaN;
};
inline MeanVariance mean_variance(const Column& label, const Column* w) {
    MeanVariance r;
    visit(label, [&](auto y) {
        const Mean2 m = weighted_mean(label.size, [&](int64_t i) { return y[i]; }, w);
        if (m.zero_weights) {
            r.zero_weights = true;
            return;
        }
        r.mean = m.first;
        const double mu = m.first;
        const Mean2 v = weighted_mean(label.size, [&](int64_t i) {
            const double d = y[i] - mu;
            return d * d;
        }, w);
        r.variance = v.first;
    });
    return r;
}

}  // namespace pv::loss
