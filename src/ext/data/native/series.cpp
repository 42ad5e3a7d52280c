// The series operations of raw feature processing, as pandas computes them.
// Python-free.
#include "data/native/reader.hpp"
#include "native/nan.hpp"

#include <cmath>
#include <limits>

namespace pv::data {

void forward_fill(const double* in, double* out, std::size_t n) {
    double last = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isnan(in[i])) last = in[i];
        out[i] = last;
    }
}

void running_sum(const double* in, double* out, std::size_t n) {
    // As pandas does it: missing rows count as 0 in a plain cumulative sum and
    // are set back to missing afterwards (the first row starts the sum as is).
    double total = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool missing = std::isnan(in[i]);
        const double v = missing ? 0.0 : in[i];
        total = i == 0 ? v : total + v;
        out[i] = missing ? kNaN : total;
    }
}

void scale_mul(const double* in, double* out, std::size_t n, double m) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * m;
}

void scale_div(const double* in, double* out, std::size_t n, double m) {
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] / m;
}

void funding_hours(const double* next_funding_sec, const std::int64_t* ts_ns, double* out, std::size_t n,
                   bool fill) {
    double last = kNaN;
    for (std::size_t i = 0; i < n; ++i) {
        double nft = next_funding_sec[i];
        if (fill) {
            if (!std::isnan(nft)) last = nft;
            nft = last;
        }
        // the row time is the double quotient of the stamp, so a row stamped at
        // its funding instant gives exactly 0 hours
        const double row_sec = static_cast<double>(ts_ns[i]) / 1e9;
        const double h = (nft - row_sec) / 3600.0;
        out[i] = h < 0 ? kNaN : h;
    }
}

}  // namespace pv::data
