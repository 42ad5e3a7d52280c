// One number field of a text file read the way the interpreter's float() reads
// a text, shared by the raw bar file reader and the model text reader. Each
// caller first takes off the blanks it allows around a field (and, for a bar
// file, recognises its missing-value markers); what remains is read here.
// Header-only: a unit that reads a number field needs nothing else linked.
// Python-free.
#pragma once

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pv {

// An optional sign ('+' or '-', one only), then decimal or exponent notation
// or "inf"/"infinity"/"nan" in any case, and nothing after it. A decimal
// beyond the range of double gives what float() gives: infinity, or the
// nearest tiny value or zero. Hexadecimal notation, digit separators and an
// empty text are refused. Returns false, leaving `out` alone, for any text it
// refuses.
inline bool parse_float_field(std::string_view text, double& out) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
    }
    if (text.empty()) return false;
    const char* const end = text.data() + text.size();
    double v = 0.0;
    const auto [stop, ec] = std::from_chars(text.data(), end, v, std::chars_format::general);
    if (stop != end) return false;
    if (ec == std::errc::result_out_of_range) {
        // from_chars refuses a decimal whose value double cannot hold; strtod
        // rounds it as float() does (to infinity, to a subnormal or to zero)
        const std::string copy(text);
        v = std::strtod(copy.c_str(), nullptr);
    } else if (ec != std::errc()) {
        return false;
    }
    out = negative ? -v : v;
    return true;
}

}  // namespace pv
