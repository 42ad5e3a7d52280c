// One step of strict UTF-8 decoding as the interpreter's decoder reads it: no
// overlong forms, no surrogates, nothing above U+10FFFF; and texts cut short
// for a message, never inside a character. Python-free.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

// The length of the longest start of `text` of at most `limit` bytes that ends
// between two characters: a message holding half of a UTF-8 character cannot
// be raised (its text does not decode).
inline std::size_t whole_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit) return text.size();
    std::size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return end;
}

// `text` as a message shows a value: cut to at most `limit` bytes with "..." in
// place of the rest, never inside a character. Every value a message shows cut
// short goes through here.
inline std::string cut_text(std::string_view text, std::size_t limit = 80) {
    if (text.size() <= limit) return std::string(text);
    return std::string(text.substr(0, whole_prefix(text, limit > 3 ? limit - 3 : 0))) + "...";
}

}  // namespace pv
