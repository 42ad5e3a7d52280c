// A text compressed into frames by the harness, as recorders leave them: the
// reader's text of the file against what was recorded.
//   split:   whole frames at any split points read as the text in one frame;
//   cut:     a stream cut anywhere keeps exactly the whole lines zstd's own
//            streaming decoder gives from the bytes before the cut;
//   restart: a cut stream followed by a restart's whole frame keeps both
//            sessions, whatever the cut point;
//   damage:  a checksummed frame with one bit flipped, before a whole frame,
//            costs only its own rows and never yields bytes that are no text.
#include "fuzz_common.hpp"

namespace {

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
    FUZZ_CHECK(r.text == fuzz::whole_lines(fuzz::plain_decode(file).text));
}

void restart(fuzz::Input& in, const std::string& text, const std::string& again, int level, std::size_t flush_lines,
             bool checksum) {
    const std::string stream = fuzz::stream_frame(text, level, flush_lines, checksum);
    const std::size_t at = in.upto(stream.size());
    const bool at_once = in.byte() & 1;
    const std::string next = at_once ? fuzz::whole_frame(again, level, checksum)
                                     : fuzz::stream_frame(again, level, flush_lines, checksum);
    const std::string file = stream.substr(0, at) + next;
    const fuzz::Read r = fuzz::read_bytes(file);
    FUZZ_CHECK(r.ok && !r.cut.frame);
    const fuzz::Plain plain = fuzz::plain_decode(file);
    if (plain.whole) {  // a stream of whole frames as it stands (nothing cut, or the cut frame ends in the restart's)
        FUZZ_CHECK(r.text == plain.text && r.cut.breaks.empty());
        return;
    }
    const std::string first(fuzz::whole_lines(fuzz::plain_decode(std::string_view(stream).substr(0, at)).text));
    FUZZ_CHECK(r.text == first + again);
    FUZZ_CHECK(r.cut.breaks.size() == 1);
    const pv::data::FrameBreak& b = r.cut.breaks[0];
    FUZZ_CHECK(b.frame == 1 && !b.damaged && b.text_at == first.size());
}

void damage(fuzz::Input& in, const std::string& text, const std::string& again, int level, std::size_t flush_lines) {
    std::string stream = fuzz::stream_frame(text, level, flush_lines, true);
    stream[in.upto(stream.size() - 1)] ^= static_cast<char>(1u << (in.byte() % 8));
    const std::string file = stream + fuzz::whole_frame(again, level, in.byte() & 1);
    const fuzz::Read r = fuzz::read_bytes(file);
    FUZZ_CHECK(r.ok && !r.cut.frame);
    const fuzz::Plain plain = fuzz::plain_decode(file);
    if (plain.whole) {  // the flipped bit changed nothing the checksum covers
        FUZZ_CHECK(r.text == plain.text && r.cut.breaks.empty());
        return;
    }
    // the restart whole after what is kept of the damaged frame: whole lines of text
    FUZZ_CHECK(r.text.size() >= again.size() && r.text.compare(r.text.size() - again.size(), again.size(), again) == 0);
    const std::string_view kept = std::string_view(r.text).substr(0, r.text.size() - again.size());
    FUZZ_CHECK(fuzz::whole_lines(kept).size() == kept.size() && fuzz::all_text(kept));
    FUZZ_CHECK(!r.cut.breaks.empty());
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
        case 2: restart(in, again.empty() ? text : text, again, level, flush_lines, checksum); break;
        default: damage(in, text, again, level, flush_lines); break;
    }
    return 0;
}
