"""exp, log and tanh over runs of values (the losses' and the tanh scaler's
transcendental functions): every value's result is the same wherever it sits
in a run (the losses split rows into blocks and threads at will), the special
values come out as the scalar functions give them, and the rest agree with the
scalar functions to within a few units in the last place."""
import ctypes.util
import subprocess

import numpy as np
import pytest

from support.cxx import build_driver

DRIVER = r"""
#include "native/vmath.hpp"
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

int main() {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::nan("");
    std::vector<double> x = {0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3e-300, 5e-324, -5e-324, 1e-8, 19.0, -19.0,
                             20.0, 700.0, 709.7, 710.0, -745.0, -746.0, 87.3365, -87.3365, 1e300, -1e300,
                             inf, -inf, nan, 2.0, 0.75, 1.25, 40.0, -0.3, 6.0, 1e-3, 123.456};
    const int n = static_cast<int>(x.size());
    using Fn = void (*)(const double*, double*, int64_t);
    const Fn fns[3] = {pv::vmath::exp, pv::vmath::log, pv::vmath::tanh};
    const char* names[3] = {"exp", "log", "tanh"};
    for (int f = 0; f < 3; ++f) {
        std::vector<double> whole(n), part(n);
        fns[f](x.data(), whole.data(), n);
        // every sub-run [s, s + len) gives each value's result bit for bit
        for (int s = 0; s < n; ++s)
            for (int len = 1; s + len <= n && len <= 9; ++len) {
                fns[f](x.data() + s, part.data(), len);
                if (std::memcmp(part.data(), whole.data() + s, len * sizeof(double)) != 0)
                    std::printf("%s: run [%d, %d) differs\n", names[f], s, s + len);
            }
        // in place, as the callers use it
        std::vector<double> in_place = x;
        fns[f](in_place.data(), in_place.data(), n);
        if (std::memcmp(in_place.data(), whole.data(), n * sizeof(double)) != 0)
            std::printf("%s: in place differs\n", names[f]);
        for (int i = 0; i < n; ++i) std::printf("%s %.17g %.17g\n", names[f], x[i], whole[i]);
    }
}
"""

VARIANTS = [pytest.param((), id="scalar")]
if ctypes.util.find_library("mvec"):
    VARIANTS.append(pytest.param(("-DPARVANE_LIBMVEC=1", "-lmvec"), id="libmvec"))


@pytest.mark.parametrize("flags", VARIANTS)
def test_runs_of_values(tmp_path, flags):
    exe = build_driver(tmp_path, DRIVER, units=["native/vmath.cpp"], flags=flags)
    out = subprocess.run([exe], check=True, capture_output=True, text=True).stdout.splitlines()
    assert not [line for line in out if "differs" in line]
    reference = {"exp": np.exp, "log": np.log, "tanh": np.tanh}
    for line in out:
        name, x, got = line.split()
        x, got = float(x), float(got)
        with np.errstate(all="ignore"):
            want = reference[name](x)
        if not np.isfinite(want) or want == 0.0 or x == 0.0:
            # special values and exact results: exactly, sign of zero included (a NaN's sign is not: the
            # C library's log(-1) and NumPy's differ in it between releases and processors)
            assert np.array_equal([got], [want], equal_nan=True), line
            assert np.isnan(want) or np.signbit(got) == np.signbit(want), line
        else:
            assert got == pytest.approx(want, rel=4e-16, abs=0.0), line
