// A bar file's Zstandard frames to its text, one recorder session after
// another. A frame's extent comes from its header and block headers; a whole
// frame (its checksum matching, where it has one) fixes where the next one
// starts. Where a frame breaks (its input ends inside it, a block fails, its
// checksum does not match, a block decodes to bytes no text holds), the next
// session is looked for where the format says it can begin; every trial decode
// is charged to the file's output budget and stops after one block.
// Decisions rest on zstd's error codes, never on its message texts.
// Python-free.
#include "data/native/frames.hpp"
#include "data/native/reader.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

namespace pv::data {

namespace zframe {

Parse frame_header(const unsigned char* p, std::size_t avail, Header& h) {
    h = Header();
    if (avail < 4) return std::memcmp(p, kMagic, avail) == 0 ? Parse::Short : Parse::Bad;
    if (std::memcmp(p, kMagic, 4) != 0) {
        // 0x184D2A50 to 0x184D2A5F, little-endian: a skippable frame
        if ((p[0] & 0xF0) != 0x50 || p[1] != 0x2A || p[2] != 0x4D || p[3] != 0x18) return Parse::Bad;
        if (avail < 8) return Parse::Short;
        h.skippable = true;
        h.size = 8;
        h.skip = static_cast<std::uint32_t>(p[4]) | static_cast<std::uint32_t>(p[5]) << 8 |
                 static_cast<std::uint32_t>(p[6]) << 16 | static_cast<std::uint32_t>(p[7]) << 24;
        return Parse::Ok;
    }
    if (avail < 5) return Parse::Short;
    const unsigned d = p[4];
    if (d & 0x08) return Parse::Bad;  // the reserved bit
    const bool single = d & 0x20;
    static constexpr std::size_t kContentSize[4] = {0, 2, 4, 8};
    static constexpr std::size_t kDictId[4] = {0, 1, 2, 4};
    std::size_t content = kContentSize[d >> 6];
    if (single && content == 0) content = 1;
    h.size = 5 + (single ? 0 : 1) + kDictId[d & 3] + content;
    h.checksum = d & 0x04;
    return avail < h.size ? Parse::Short : Parse::Ok;
}

Parse block_header(const unsigned char* p, std::size_t avail, Block& b) {
    if (avail < kBlockHeaderBytes) return Parse::Short;
    const std::uint32_t v = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                            static_cast<std::uint32_t>(p[2]) << 16;
    const unsigned kind = (v >> 1) & 3;
    const std::size_t size = v >> 3;
    if (kind == 3 || size > kBlockMax) return Parse::Bad;
    b.last = v & 1;
    b.kind = static_cast<BlockKind>(kind);
    b.bytes = b.kind == BlockKind::Rle ? 1 : size;
    b.regenerated = b.kind == BlockKind::Compressed ? 0 : size;
    return Parse::Ok;
}

}  // namespace zframe

FileError unfinished_frame_error() { return {"ZstdError", "decompression error: did not decompress full frame"}; }

namespace {

using zframe::Parse;

// A byte no text holds: a control other than tab, line feed and carriage
// return, or one that is in no UTF-8 character. Compressed bytes hold them
// within a few bytes (a frame's magic number holds 0xFD); a recorder's text never does.
inline bool never_text(unsigned char c) {
    return ((c < 0x20) & (c != '\t') & (c != '\n') & (c != '\r')) | (c == 0x7F) |
           (static_cast<unsigned char>(c - 0xC0) < 2) | (c >= 0xF5);
}

// Where the first byte no text holds lies in [p, p + n), or n. Whole chunks
// are checked without a branch per byte, so that the check keeps pace with
// the decoder.
std::size_t first_non_text(const char* p, std::size_t n) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    constexpr std::size_t kChunk = 64;
    std::size_t i = 0;
    for (; i + kChunk <= n; i += kChunk) {
        bool bad = false;
        for (std::size_t k = 0; k < kChunk; ++k) bad |= never_text(u[i + k]);
        if (bad) break;
    }
    for (; i < n; ++i)
        if (never_text(u[i])) return i;
    return n;
}

FileError zstd_error(ZSTD_ErrorCode code) {
    return {"ZstdError", std::string("zstd decompress error: ") + ZSTD_getErrorString(code)};
}

FileError limit_error() {
    return {"ZstdError", "decompressed data exceeds the reader's limit of " + std::to_string(kMaxDecompressedBytes) +
                             " bytes"};
}

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// How a frame read from its start ends.
enum class End {
    Whole,     // to its end, its checksum matched where it has one
    Stopped,   // a trial: its first block decoded, the rest not read
    Cut,       // the input ends inside it
    Error,     // the decoder refused a block, its header or its checksum
    Layout,    // a block header no frame holds
    Limit,     // the file's output budget is spent
};

// One block as the walk met it.
struct BlockAt {
    std::size_t at;       // its header
    std::size_t content;  // its bytes after the header
    std::size_t end;      // where its header says it ends (may lie beyond the input)
    std::size_t out;      // the text before it
    zframe::BlockKind kind;
};

struct Scan {
    End end = End::Whole;
    std::size_t in_end = 0;          // Whole: where the frame ends
    ZSTD_ErrorCode code = ZSTD_error_no_error;
    bool checksum_failed = false;    // Error: its checksum did not match
    std::size_t bad_block = kNone;   // the first block that decoded to bytes no text holds
    std::size_t header_end = 0;      // where its header ends (as it parsed)
    std::vector<BlockAt> blocks;
};

// The frames of one file's bytes decoded into `out`. The output grows by a
// plan drawn from the file alone (never from what the buffer held before), so
// that the decoder takes the same path, and words the same error, whatever the
// thread read earlier. Everything decoded, trials included, is charged to the
// file's budget of kMaxDecompressedBytes.
class Walk {
public:
    Walk(const char* src, std::size_t n, ByteBuffer& out, std::size_t first_capacity)
        : src_(src), u_(reinterpret_cast<const unsigned char*>(src)), n_(n), out_(out), cap_(first_capacity),
          dctx_(ZSTD_createDCtx()) {
        if (!dctx_) throw std::bad_alloc();
        out_.reserve(cap_);
    }
    ~Walk() { ZSTD_freeDCtx(dctx_); }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    std::size_t produced = 0;

    // Every frame at once, when their headers claim their sizes: the output's
    // size, or 0 when that fails (the frame by frame walk then words it).
    std::size_t all_at_once() {
        const std::size_t got = ZSTD_decompressDCtx(dctx_, out_.data(), cap_, src_, n_);
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        if (ZSTD_isError(got)) return 0;
        spent_ = got;
        return got;
    }

    // The frame at `s`, its output appended after `produced`. `max_blocks`
    // (a trial) stops after that many blocks. Decoding goes block by block,
    // each fed to its own end, so that a failure is known by its block.
    Scan frame(std::size_t s, std::size_t max_blocks, Scan& r) {
        r = Scan();
        r.blocks.clear();
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        ZSTD_inBuffer in{src_, s, s};
        zframe::Header h;
        const Parse ph = zframe::frame_header(u_ + s, n_ - s, h);
        r.header_end = std::min(n_, s + (h.size ? h.size : zframe::kMaxHeaderBytes));
        if (ph == Parse::Bad) return fed(in, std::min(n_, s + zframe::kMaxHeaderBytes), r) ? layout(r) : r;
        if (ph == Parse::Short) return fed(in, n_, r) ? cut(r) : r;
        if (h.skippable) {
            if (n_ - r.header_end < h.skip) return fed(in, n_, r) ? cut(r) : r;
            r.in_end = r.header_end + h.skip;
            fed(in, r.in_end, r);
            return r;
        }
        if (!fed(in, r.header_end, r)) return r;
        if (!max_blocks && claims_past_budget(r.header_end)) return limit(r);
        std::size_t at = r.header_end;
        for (std::size_t k = 0;; ++k) {
            if (max_blocks && k == max_blocks) {
                r.end = End::Stopped;
                return r;
            }
            zframe::Block b;
            const Parse pb = zframe::block_header(u_ + at, n_ - at, b);
            BlockAt ba{at, at + zframe::kBlockHeaderBytes, at + zframe::kBlockHeaderBytes + b.bytes, produced, b.kind};
            if (pb == Parse::Short) {
                r.blocks.push_back(ba);
                return fed(in, n_, r) ? cut(r) : r;
            }
            r.blocks.push_back(ba);
            if (pb == Parse::Bad) return fed(in, std::min(n_, ba.content), r) ? layout(r) : r;
            const std::size_t before = produced;
            if (!fed(in, std::min(ba.end, n_), r)) return r;
            if (r.bad_block == kNone && first_non_text(out_.data() + before, produced - before) < produced - before)
                r.bad_block = k;
            if (ba.end > n_) return cut(r);
            at = ba.end;
            if (!b.last) continue;
            if (h.checksum) {
                if (n_ - at < zframe::kChecksumBytes) return fed(in, n_, r) ? cut(r) : r;
                at += zframe::kChecksumBytes;
                if (!fed(in, at, r)) {
                    r.checksum_failed = r.code == ZSTD_error_checksum_wrong;
                    return r;
                }
            }
            if (!frame_ended_) return layout(r);  // the decoder wants more than the block headers say
            r.in_end = at;
            return r;
        }
    }

    // Where the block headers of a frame broken at block k (its header sound)
    // end it, read without decoding: the frame's end, or kNone.
    std::size_t layout_end(const Scan& r, std::size_t k) const {
        if (k >= r.blocks.size()) return kNone;
        const std::size_t first = r.blocks[k].at;
        zframe::Header h;
        const std::size_t s = frame_start_;
        if (zframe::frame_header(u_ + s, n_ - s, h) != Parse::Ok || h.skippable) return kNone;
        std::size_t at = first;
        while (true) {
            zframe::Block b;
            if (zframe::block_header(u_ + at, n_ - at, b) != Parse::Ok) return kNone;
            at += zframe::kBlockHeaderBytes;
            if (n_ - at < b.bytes) return kNone;
            at += b.bytes;
            if (!b.last) continue;
            if (h.checksum) {
                if (n_ - at < zframe::kChecksumBytes) return kNone;
                at += zframe::kChecksumBytes;
            }
            return at;
        }
    }

    // Whether a session starts at q: a frame header parses there and its first
    // block decodes to text (whole, or cut with a whole line), or the frame
    // breaks, within its first block, into a later session. A magic number
    // alone is not enough: compressed bytes hold one by chance.
    bool session_at(std::size_t q, int depth = 0) {
        if (auto it = sessions_.find(q); it != sessions_.end()) return it->second;
        const std::size_t keep = produced;
        const std::size_t start = frame_start_;
        frame_start_ = q;
        Scan& t = trial_;
        frame(q, 1, t);
        bool yes = false;
        std::size_t reach = t.header_end;
        if (t.end != End::Limit) {
            const std::string_view text(out_.data() + keep, produced - keep);
            const bool clean = !text.empty() && first_non_text(text.data(), text.size()) == text.size();
            if (t.end == End::Stopped || t.end == End::Whole) yes = clean;
            else if (t.end == End::Cut) yes = clean && text.find('\n') != std::string_view::npos;
            if (!t.blocks.empty()) reach = std::max(reach, std::min(n_, t.blocks[0].end));
        }
        const bool over = t.end == End::Limit;
        produced = keep;
        frame_start_ = start;
        // a frame cut in its header or first block, a later session after it
        if (!yes && !over && depth < kMaxDepth)
            for (std::size_t p = next_magic(q + 1); p < reach && !yes; p = next_magic(p + 1))
                yes = session_at(p, depth + 1);
        sessions_.emplace(q, yes);
        return yes;
    }

    // The first place in [from, to) where a session starts, or kNone.
    std::size_t session_in(std::size_t from, std::size_t to) {
        for (std::size_t q = next_magic(from); q < to && q < n_; q = next_magic(q + 1)) {
            if (over_budget()) return kNone;
            if (session_at(q)) return q;
        }
        return kNone;
    }

    std::size_t next_magic(std::size_t from) const {
        if (from >= n_) return n_;
        const void* hit = ::memmem(src_ + from, n_ - from, zframe::kMagic, sizeof zframe::kMagic);
        return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - src_) : n_;
    }

    bool over_budget() const { return spent_ > kMaxDecompressedBytes; }

    // The text of the frame at s as zstd's streaming decoder gives it from
    // the bytes before q alone: its blocks that end before q, and what of a
    // raw block lies before q (such a block streams out as it arrives).
    void cut_at(const Scan& r, std::size_t q) {
        for (const BlockAt& b : r.blocks) {
            if (b.end <= q) continue;
            produced = b.out;
            if (b.kind == zframe::BlockKind::Raw && q > b.content) {
                reserve(produced + (q - b.content));
                std::memcpy(out_.data() + produced, src_ + b.content, q - b.content);
                produced += q - b.content;
            }
            return;
        }
    }

    std::size_t frame_start_ = 0;

private:
    static constexpr int kMaxDepth = 8;

    void reserve(std::size_t need) {
        while (cap_ < need) {
            cap_ = std::min(cap_ * 2, kMaxDecompressedBytes + 1);
            out_.reserve(cap_);
            if (cap_ > kMaxDecompressedBytes) break;
        }
    }

    // What the raw and RLE blocks of the frame from `at` claim to decode to
    // would pass the budget: the frame is not decoded (its RLE blocks may
    // claim a gigabyte from a few bytes each).
    bool claims_past_budget(std::size_t at) const {
        std::size_t claim = spent_;
        while (claim <= kMaxDecompressedBytes) {
            zframe::Block b;
            if (zframe::block_header(u_ + at, n_ - at, b) != Parse::Ok) return false;
            claim += b.regenerated;
            at += zframe::kBlockHeaderBytes + b.bytes;
            if (b.last || at > n_) return claim > kMaxDecompressedBytes;
        }
        return true;
    }

    Scan& cut(Scan& r) {
        r.end = End::Cut;
        return r;
    }
    Scan& layout(Scan& r) {
        r.end = End::Layout;
        return r;
    }
    Scan& limit(Scan& r) {
        r.end = End::Limit;
        return r;
    }

    // Feeds the decoder the input up to `to`, its output appended: false (r
    // says why) where it refuses it or the budget is spent.
    bool fed(ZSTD_inBuffer& in, std::size_t to, Scan& r) {
        in.size = to;
        frame_ended_ = false;
        while (true) {
            if (produced == cap_) {
                if (cap_ > kMaxDecompressedBytes) {
                    limit(r);
                    return false;
                }
                reserve(cap_ + 1);
            }
            ZSTD_outBuffer ob{out_.data() + produced, cap_ - produced, 0};
            const std::size_t before = in.pos;
            const std::size_t ret = ZSTD_decompressStream(dctx_, &ob, &in);
            if (ZSTD_isError(ret)) {
                r.end = End::Error;
                r.code = ZSTD_getErrorCode(ret);
                return false;
            }
            produced += ob.pos;
            spent_ += ob.pos;
            if (over_budget() || produced > kMaxDecompressedBytes) {
                limit(r);
                return false;
            }
            if (ret == 0) {
                frame_ended_ = true;
                if (in.pos == in.size) return true;
                // the decoder ended the frame before the block headers do
                r.end = End::Layout;
                return false;
            }
            // Input used up: more output may still be buffered.
            if (in.pos < in.size || ob.pos != 0 || in.pos != before) continue;
            return true;
        }
    }

    const char* src_;
    const unsigned char* u_;
    std::size_t n_;
    ByteBuffer& out_;
    std::size_t cap_;
    ZSTD_DCtx* dctx_;
    std::size_t spent_ = 0;
    bool frame_ended_ = false;
    Scan trial_;
    std::unordered_map<std::size_t, bool> sessions_;
};

// Where a restart may begin in a frame broken as `r` says: inside the block
// that broke or the one before it (a cut falls inside a block, which may read
// on into the restart's bytes for a block before it fails), in the frame's
// header, or in its last block and checksum.
struct Range {
    std::size_t from, to;
};

Range restart_range(const Scan& r, std::size_t s, std::size_t n) {
    const std::size_t k = r.bad_block != kNone ? r.bad_block : r.blocks.empty() ? kNone : r.blocks.size() - 1;
    if (k == kNone) return {s + 1, r.end == End::Cut ? n : r.header_end + zframe::kBlockHeaderBytes};
    const BlockAt& b = r.blocks[k];
    const std::size_t from = k > 0 ? r.blocks[k - 1].at : s + 1;
    std::size_t to = std::max(b.end, b.content);
    if (r.checksum_failed) to = b.end + zframe::kChecksumBytes;
    if (r.end == End::Cut && r.bad_block == kNone) to = n;
    return {from, std::min(to, n)};
}

}  // namespace

bool decompress_zstd(const char* src, std::size_t n, ByteBuffer& out, FileError& err, bool* cut,
                     std::vector<FrameBreak>* breaks) {
    if (cut) *cut = false;
    if (breaks) breaks->clear();
    out.clear();
    if (n == 0) return true;
    // A starting size: what the frame headers claim when that is a plausible
    // ratio for text, else a modest multiple of the input; output beyond it
    // grows the buffer, and only output actually produced counts.
    std::size_t claimed = 0;
    bool known = true;
    {
        const char* p = src;
        std::size_t left = n;
        while (left > 0 && known) {
            const unsigned long long size = ZSTD_getFrameContentSize(p, left);
            const std::size_t frame = ZSTD_findFrameCompressedSize(p, left);
            if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame) ||
                size > kMaxDecompressedBytes) {
                known = false;
                break;
            }
            claimed += static_cast<std::size_t>(size);
            p += frame;
            left -= frame;
        }
    }
    const std::size_t plausible = n * 64 + (1 << 20);
    const bool trust = known && claimed <= plausible && claimed <= kMaxDecompressedBytes;
    const std::size_t start = trust ? claimed + 1 : std::min(n * 8 + (1 << 16), plausible);
    Walk w(src, n, out, std::min(std::max<std::size_t>(start, 1024), kMaxDecompressedBytes + 1));
    if (trust) {
        // One call over all frames; a frame that lied about its size or any
        // other error is worded by the walk below.
        if (const std::size_t got = w.all_at_once()) {
            out.set_size(got);
            return true;
        }
    }
    auto fail = [&](FileError e) {
        err = std::move(e);
        out.clear();
        return false;
    };
    auto too_much = [&]() {
        err = limit_error();
        out.release();
        return false;
    };
    // Frame by frame. A whole frame's end is where the next one starts. A
    // frame that breaks is cut where a restart begins inside the place that
    // broke (its blocks before the restart kept, as zstd's own decoder gives
    // them from its bytes alone); else it is damaged (nothing of it kept:
    // none of its blocks can be trusted) and the next session starts where its
    // block headers end it, or, failing that, at the first later place where a
    // session starts. A frame that decodes whole to bytes no text holds, with
    // no restart inside, is kept as it decoded, as is the file's last frame
    // cut by the file's end (up to any byte no text holds).
    std::size_t pos = 0, frame_no = 1;
    Scan r;
    while (pos < n) {
        const std::size_t frame_out = w.produced;
        w.frame_start_ = pos;
        w.frame(pos, 0, r);
        if (r.end == End::Limit) return too_much();
        if (r.end == End::Whole && r.bad_block == kNone) {
            pos = r.in_end;
            ++frame_no;
            continue;
        }
        std::size_t next = kNone;
        bool damaged = false;
        if (breaks) {
            const Range range = restart_range(r, pos, n);
            next = w.session_in(range.from, range.to);
            if (w.over_budget()) return too_much();
            if (next == kNone && r.end != End::Whole && r.end != End::Cut) {
                // damaged: the next session where its block headers end it, else the first later one
                damaged = true;
                const std::size_t k = std::min(r.bad_block, r.blocks.size() - 1);
                const std::size_t end = r.end == End::Error && !r.blocks.empty() ? w.layout_end(r, k) : kNone;
                if (end == n) next = kNone;
                else if (end != kNone && w.session_at(end)) next = end;
                else next = w.session_in(std::max(range.from, pos + 1), n);
                if (w.over_budget()) return too_much();
            }
        }
        if (next == kNone) {
            // No session after it: a frame whole as it decoded is kept so
            // (nothing tells it from a frame of such bytes), a damaged one is
            // the file's error, a cut one keeps what decoded before the cut.
            if (r.end == End::Whole) {
                pos = r.in_end;
                ++frame_no;
                continue;
            }
            if (r.end == End::Error) return fail(zstd_error(r.code));
            if (r.end == End::Layout) return fail(zstd_error(ZSTD_error_corruption_detected));
            // what a cut frame decoded is text up to any byte no text holds (a restart too short to tell)
            w.produced = frame_out + first_non_text(out.data() + frame_out, w.produced - frame_out);
            if (!cut) return fail(unfinished_frame_error());
            *cut = true;
            break;
        }
        FrameBreak b;
        b.frame = frame_no;
        b.damaged = damaged;
        if (damaged) w.produced = frame_out;
        else w.cut_at(r, next);
        // what the frame kept: its text up to any byte no text holds, to its last line break
        const std::size_t clean = frame_out + first_non_text(out.data() + frame_out, w.produced - frame_out);
        const std::string_view t(out.data(), clean);
        const std::size_t nl = t.rfind('\n');
        const std::size_t keep = nl == std::string_view::npos ? 0 : nl + 1;
        b.partial_line = std::string_view(out.data(), w.produced).find_first_not_of(" \t\r", keep) != std::string_view::npos;
        w.produced = b.text_at = keep;
        breaks->push_back(std::move(b));
        pos = next;
        ++frame_no;
    }
    out.set_size(w.produced);
    return true;
}

bool text_of_bytes(const char* src, std::size_t n, ByteBuffer& text, FileError& err, TextCut& cut) {
    cut = TextCut();
    if (!decompress_zstd(src, n, text, err, &cut.frame, &cut.breaks)) return false;
    if (cut.frame) {
        // The bytes after the last line break were being written when the
        // stream stopped: a cell there may be cut anywhere ("360" of
        // "3604.19"), so the line is left out whatever it seems to hold.
        const std::string_view t = text.view();
        const std::size_t nl = t.rfind('\n');
        const std::size_t keep = nl == std::string_view::npos ? 0 : nl + 1;
        cut.partial_line = t.find_first_not_of(" \t\r", keep) != std::string_view::npos;
        text.set_size(keep);
    }
    return true;
}

}  // namespace pv::data
