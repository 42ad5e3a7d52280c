// The compressors of raw log returns that the path selection hands to the
// raw-return step: the identity (one function object for the process) and the
// ones that clip or zero moves smaller than the significant one.
#pragma once

#include "py/api.hpp"

namespace pv::label_glue {

// The identity compressor: one function object for the process, so that the
// raw-return step can tell it from any other (calling it changes nothing).
py::handle identity_compressor_object();
inline py::object identity_compressor() { return py::reinterpret_borrow<py::object>(identity_compressor_object()); }

// What a compressor does to a move: the valid side clips it to within the
// significant move, the invalid side zeroes it when smaller than that, both
// does both.
enum class Side { Valid, Invalid, Both };

// Compressor of the raw log returns against the smallest significant move.
// Clipping follows the table library's scalar clip: a NaN bound clips
// nothing and crossed bounds are put in order.
py::object make_compressor(Side side, double min_ret);

}  // namespace pv::label_glue
