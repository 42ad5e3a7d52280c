// Whole numbers as callers write them: the named rules every conversion of a
// parameter to an integer goes through.
//
// A caller writes a count, a step or a day number as 3, np.int64(3), 3.0 or
// np.float64(3.0): all four are the number 3. What is not a whole number is a
// bool (a flag, never a count), a text, NaN, an infinity or a fraction.
//
// At the door:
//
//   real(v)        an int, a float or a NumPy integer or floating scalar (not a bool)
//   python_int(v)  the int a whole value holds, or nothing
//   checked(v, w)  "checked int": that int, or why it is refused (not a
//                  number, not whole, too large for the native integer `w`)
//
// Past the door a value is converted as a Python body would convert it, with
// the interpreter's own errors:
//
//   int_call(v)    "Python int" of any number: int(v) (a float truncates)
//   int64_call(v)  int(v) as a C++ int64 (OverflowError beyond)
//   index64(v)     "C++ int64" of an integer: operator.index(v) as an int64
//                  (the interpreter's TypeError for a float or a text)
//   index32(v)     the same within a C int, for the kernels' int parameters
//
// A value whose text enters a key or a file name (a horizon, a multiplier, a
// feature window) is not converted: its text is the caller's.
#pragma once

#include "py/api.hpp"

#include <cstdint>

namespace pv::whole_numbers {

// The native integer a whole number becomes: it must fit it.
enum class Width { Int32, Int64 };

bool is_bool(py::handle v);    // bool or numpy.bool_
bool real(py::handle v);       // int, float, NumPy integer or floating; never a bool
bool is_array(py::handle v);   // a NumPy array (its truth is no "false value")

// The Python int of a whole value (an integer, or a finite float with a whole
// value); a null object for anything else.
py::object python_int(py::handle v);

// Whether a Python int fits the native integer `w`.
bool fits(py::handle i, Width w);

enum class Fault { None, NotNumber, NotWhole, TooLarge };
struct Checked {
    Fault fault = Fault::None;
    py::object value;  // the Python int when no fault
};
Checked checked(py::handle v, Width w);

py::object int_call(py::handle v);
std::int64_t int64_call(py::handle v);
std::int64_t index64(py::handle v);
int index32(py::handle v);

}  // namespace pv::whole_numbers
