// A column of doubles held compactly and given back bit for bit. Market data
// cells are decimals parsed from text (prices with a few decimals, sizes,
// counts, stamps), often missing or repeated, so a column can usually be held
// as integers m with one power of ten k for the column (each value is exactly
// m / 10^k: both are exact doubles for |m| < 2^51 and k <= 22, and the
// division is correctly rounded, as the parse was), each stored as its
// difference from the one before in the fewest bytes (0 to 7) that hold every
// difference, with missing cells marked in a bitmap. Every value is checked
// when the column is packed, by the very expression that unpacks it: a column
// that would not come back identical (an infinity, -0.0, a subnormal, 17
// significant digits, a decimal whose integer reaches 2^51, NaNs of more than
// one payload) is held as it is. Packing and unpacking run on vector lanes where
// the processor has AVX2 (the same IEEE operations).
//
// Python-free; thread-safe (no shared state).
#pragma once

#include <cstddef>
#include <cstdint>

namespace pv::data::packed {

// The most bytes a column of n values packs into.
std::size_t bound(std::size_t n);

// Writes the packed form of values[0, n) at out (room for bound(n) bytes, all
// of which it may use while packing); returns the bytes it takes.
std::size_t pack(const double* values, std::size_t n, std::uint8_t* out);

// Writes the n values of the packed column at p into dest; returns the
// position just past the column.
const std::uint8_t* unpack(const std::uint8_t* p, std::size_t n, double* dest);

}  // namespace pv::data::packed
