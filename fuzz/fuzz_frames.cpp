// A text compressed into frames by the harness, as recorders leave them: the
// reader's text of the file against what was recorded.
//   split:   whole frames at any split points read as the text in one frame;
//   cut:     a stream cut anywhere keeps exactly the whole lines zstd's own
//            streaming decoder gives from the bytes before the cut (or before
//            a magic number's first bytes at its end);
//   sessions: 1 to 4 sessions, each cut at any byte or whole, keep exactly
//            each session's whole lines as zstd's own streaming decoder gives
//            them from that session's bytes alone (a cut session whose own
//            bytes end in a magic number's first two or three bytes may be
//            read as cut before them: a restart cut inside its magic number
//            leaves the same bytes);
//   damage:  a checksummed frame with one bit flipped, before a whole frame,
//            costs only its own rows: what it keeps is a prefix of what was
//            written, whole lines.
#include "fuzz_common.hpp"

#include <cstring>

namespace {

constexpr char kMagic[] = "\x28\xb5\x2f\xfd";  // a Zstandard frame's first bytes

// A cut stream's bytes before any first two or three bytes of a magic number
// at its end, one after the other: restarts cut inside their magic numbers
// leave the same bytes, so a reader may take the stream as cut there.
std::string_view before_magic_bytes(std::string_view bytes) {
    for (bool more = true; more;) {
        more = false;
        for (std::size_t m = 2; m < 4 && m < bytes.size(); ++m)
            if (std::memcmp(bytes.data() + bytes.size() - m, kMagic, m) == 0) {
                bytes.remove_suffix(m);
                more = true;
                break;
            }
    }
    return bytes;
}

void split(fuzz::Input& in, const std::string& text, int level, bool checksum) {
    std::string file;
    std::size_t from = 0;
    const std::size_t pieces = 1 + in.byte() % 4;
    for (std::size_t k = 0; k < pieces; ++k) {
        const std::size_t to = k + 1 == pieces ? text.size() : from + in.upto(text.size() - from);
        const std::string_view piece = std::string_view(text).substr(from, to - from);
        file += in.byte() & 1 ? fuzz::whole_frame(piece, level, checksum) : fuzz::stream_frame(piece, level, 3, checksum);
        from = to;
    }
    const fuzz::Read r = fuzz::read_bytes(file);
    FUZZ_CHECK(r.ok && r.text == text && !r.cut.frame && r.cut.breaks.empty());
}

void cut(fuzz::Input& in, const std::string& text, int level, std::size_t flush_lines, bool checksum) {
    const std::string stream = fuzz::stream_frame(text, level, flush_lines, checksum);
    const std::size_t at = in.upto(stream.size());
    const std::string_view file = std::string_view(stream).substr(0, at);
    const fuzz::Read r = fuzz::read_bytes(file);
    FUZZ_CHECK(r.ok && r.cut.breaks.empty());
    if (at == stream.size()) {
        FUZZ_CHECK(r.text == text && !r.cut.frame);
        return;
    }
    FUZZ_CHECK(r.cut.frame == (at > 0));
    FUZZ_CHECK(r.text == fuzz::whole_lines(fuzz::plain_decode(file).text) ||
               r.text == fuzz::whole_lines(fuzz::plain_decode(before_magic_bytes(file)).text));
}

// 1 to 4 sessions, each written as a recorder writes (its own level of
// flushing, with or without a checksum) and cut at any byte, or not at all:
// every session keeps exactly the whole lines zstd's own streaming decoder
// gives from that session's bytes alone.
void sessions(fuzz::Input& in, const std::string& text, const std::string& again, int level, std::size_t flush_lines,
              bool checksum) {
    const std::size_t count = 1 + in.byte() % 4;
    // `alternative`: the same, but each cut session read as cut before any
    // magic number's first bytes at its end (before_magic_bytes)
    std::string file, expected, alternative;
    bool any_cut = false;
    for (std::size_t k = 0; k < count; ++k) {
        const std::string& t = k % 2 ? again : text;
        const std::uint8_t how = in.byte();
        const std::string stream = how & 1 ? fuzz::whole_frame(t, level, checksum)
                                           : fuzz::stream_frame(t, level, 1 + (flush_lines + k) % 32, checksum);
        std::size_t at = how & 2 ? in.upto(stream.size()) : stream.size();
        // A session cut after its first byte left one byte, 0x28, that no
        // reader can tell from a byte of the session before: none is written.
        if (at == 1) at = 0;
        any_cut = any_cut || at < stream.size();
        const std::string_view session = std::string_view(stream).substr(0, at);
        file += session;
        expected += fuzz::whole_lines(fuzz::plain_decode(session).text);
        const std::string_view own = at < stream.size() ? before_magic_bytes(session) : session;
        alternative += fuzz::whole_lines(fuzz::plain_decode(own).text);
    }
    const fuzz::Read r = fuzz::read_bytes(file);
    if (expected.empty() && !r.ok) return;  // no session recorded a whole line: unreadable, nothing lost
    FUZZ_CHECK(r.ok);
    if (!any_cut) {
        FUZZ_CHECK(r.text == fuzz::plain_decode(file).text && r.cut.breaks.empty() && !r.cut.frame);
        return;
    }
    FUZZ_CHECK(r.text == expected || r.text == alternative);
}

void damage(fuzz::Input& in, const std::string& text, const std::string& again, int level, std::size_t flush_lines) {
    std::string stream = fuzz::stream_frame(text, level, flush_lines, true);
    const std::size_t flip = in.upto(stream.size() - 1);
    stream[flip] ^= static_cast<char>(1u << (in.byte() % 8));
    const std::string file = stream + fuzz::whole_frame(again, level, in.byte() & 1);
    const fuzz::Read r = fuzz::read_bytes(file);
    FUZZ_CHECK(r.ok && !r.cut.frame);
    const fuzz::Plain plain = fuzz::plain_decode(file);
    if (plain.whole) {  // the flipped bit changed nothing the checksum covers
        FUZZ_CHECK(r.text == plain.text && r.cut.breaks.empty());
        return;
    }
    // the restart whole after what is kept of the damaged frame: a prefix of what was written, whole lines
    FUZZ_CHECK(r.text.size() >= again.size() && r.text.compare(r.text.size() - again.size(), again.size(), again) == 0);
    const std::string_view kept = std::string_view(r.text).substr(0, r.text.size() - again.size());
    FUZZ_CHECK(fuzz::whole_lines(kept).size() == kept.size());
    // no break only where the frame decodes, block by block, to what was written with its checksum matching
    // (a flipped bit in its header that zstd's one-shot decoder refuses and its streaming one does not)
    FUZZ_CHECK(!r.cut.breaks.empty() || r.text == text + again);
    if (text.compare(0, kept.size(), kept) == 0) return;
    // Not a prefix: only where the damaged frame's bytes, as they stand, are
    // a frame cut where the restart begins (a block header's flipped bit
    // turned its blocks from there on into one that runs past the restart,
    // with no block failing and the checksum never reached), kept as zstd's
    // own decoder reads them: no reader can tell those bytes from a cut.
    const fuzz::Plain own = fuzz::plain_decode(stream);
    FUZZ_CHECK(!own.error && !own.whole && kept == fuzz::whole_lines(own.text));
    FUZZ_CHECK(r.cut.breaks.size() == 1 && !r.cut.breaks[0].damaged);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in{data, size};
    const int mode = in.byte() % 4;
    const int level = static_cast<int>(in.byte() % 9) - 5;  // -5 .. 3, the recorders' fast levels
    const std::size_t flush_lines = 1 + in.byte() % 32;
    const bool checksum = in.byte() & 1;
    const std::size_t reps = 1 + in.byte() % 48;
    const std::string_view material = in.take(in.upto(in.n));
    const std::string text = fuzz::make_text(material.substr(0, material.size() / 2), reps);
    const std::string again = fuzz::make_text(material.substr(material.size() / 2), 1 + reps / 2);
    switch (mode) {
        case 0: split(in, text, level, checksum); break;
        case 1: cut(in, text, level, flush_lines, checksum); break;
        case 2: sessions(in, text, again, level, flush_lines, checksum); break;
        default: damage(in, text, again, level, flush_lines); break;
    }
    return 0;
}
