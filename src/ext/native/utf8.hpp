// One step of strict UTF-8 decoding as the interpreter's decoder reads it: no
// overlong forms, no surrogates, nothing above U+10FFFF. Python-free.
#pragma once

#include <cstddef>

namespace pv {

// The sequence that starts at p (`left` bytes remain): its length when valid;
// when not, the length of the longest prefix that could still begin a valid
// sequence (at least 1), with the decoder's word for the failure.
struct Utf8Step {
    std::size_t len;
    bool ok;
    const char* reason;
};

inline Utf8Step utf8_step(const unsigned char* p, std::size_t left) {
    const unsigned c = p[0];
    if (c < 0x80) return {1, true, nullptr};
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) need = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 3;
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return {1, false, "invalid start byte"};
    }
    std::size_t k = 1;
    while (k < need && k < left) {
        const unsigned b = p[k];
        const unsigned l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) return {k, false, "invalid continuation byte"};
        ++k;
    }
    if (k < need) return {k, false, "unexpected end of data"};
    return {need, true, nullptr};
}

}  // namespace pv
