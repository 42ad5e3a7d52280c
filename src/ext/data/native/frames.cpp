// A bar file's Zstandard frames to its text, one recorder session after
// another. A frame's extent comes from its header and block headers; a whole
// frame (its checksum matching, where it has one) fixes where the next one
// starts. Where a frame breaks (its input ends inside it, a block fails, its
// checksum does not match, a block decodes to bytes no text holds), the next
// session is looked for where the format says it can begin; every trial decode
// is charged to the file's output budget and stops after one block.
// Decisions rest on zstd's error codes, never on its message texts.
// Python-free.
#include "data/native/frame_format.hpp"
#include "data/native/reader.hpp"
#include "native/utf8.hpp"

#define ZSTD_STATIC_LINKING_ONLY  // the decoder's stable output buffer
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <unordered_map>

namespace pv::data {

FileError unfinished_frame_error() { return {"ZstdError", "decompression error: did not decompress full frame"}; }

namespace {

using zframe::Parse;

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
    bool last = false;    // the frame's last block
};

struct Scan {
    End end = End::Whole;
    std::size_t in_end = 0;          // Whole: where the frame ends
    ZSTD_ErrorCode code = ZSTD_error_no_error;
    bool checksum_failed = false;    // Error: its checksum did not match
    std::size_t bad_block = kNone;   // the first block that decoded to bytes no text holds
    std::size_t magic_block = kNone; // the first block whose bytes hold a magic number (a restart, or chance)
    std::size_t header_end = 0;      // where its header ends (as it parsed)
    bool checksum = false;           // its header says a checksum follows its last block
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
    // size, or 0 when that fails or the output holds a byte no text holds (the
    // frame by frame walk then decides and words it). Decoded straight into
    // the output, a piece of input at a time, so that each piece's text is
    // checked while it is in cache.
    std::size_t all_at_once() {
        ZSTD_DCtx_setParameter(dctx_, ZSTD_d_stableOutBuffer, 1);
        ZSTD_DCtx_setParameter(dctx_, ZSTD_d_windowLogMax, ZSTD_WINDOWLOG_MAX);  // the output holds every window
        ZSTD_outBuffer ob{out_.data(), cap_, 0};
        ZSTD_inBuffer in{src_, 0, 0};
        TextWatch watch;
        bool whole = false;
        while (true) {
            in.size = std::min(n_, in.pos + kPiece);
            const std::size_t in_before = in.pos, out_before = ob.pos;
            const std::size_t ret = ZSTD_decompressStream(dctx_, &ob, &in);
            if (ZSTD_isError(ret)) break;
            watch.see(out_.data() + out_before, ob.pos - out_before);
            if (watch.bad()) break;
            if (in.pos == n_ && ret == 0) {
                whole = true;
                break;
            }
            if (in.pos == in_before && ob.pos == out_before) break;  // a frame the input cuts, or a full output
        }
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_and_parameters);
        // bounded by the claims: the walk, if it follows, starts the budget
        return whole && watch.clean(out_.data(), ob.pos) ? ob.pos : 0;
    }

    // The frame at `s`, its output appended after `produced`. `max_blocks`
    // (a trial) stops after that many blocks. Decoding goes block by block,
    // each fed to its own end, so that a failure is known by its block.
    Scan& frame(std::size_t s, std::size_t max_blocks, Scan& r) {
        r.blocks.clear();  // its storage kept from frame to frame
        std::vector<BlockAt> blocks = std::move(r.blocks);
        r = Scan();
        r.blocks = std::move(blocks);
        ZSTD_DCtx_reset(dctx_, ZSTD_reset_session_only);
        ZSTD_inBuffer in{src_, s, s};
        zframe::Header h;
        const Parse ph = zframe::frame_header(u_ + s, n_ - s, h);
        r.header_end = std::min(n_, s + (h.size ? h.size : zframe::kMaxHeaderBytes));
        r.checksum = h.checksum;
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
            zframe::Block b;
            const Parse pb = zframe::block_header(u_ + at, n_ - at, b, h.block_max);
            BlockAt ba{at, at + zframe::kBlockHeaderBytes, at + zframe::kBlockHeaderBytes + b.bytes, produced, b.kind};
            if (pb == Parse::Short) {
                r.blocks.push_back(ba);
                return fed(in, n_, r) ? cut(r) : r;
            }
            ba.last = pb == Parse::Ok && b.last;
            r.blocks.push_back(ba);
            if (pb == Parse::Bad) return fed(in, std::min(n_, ba.content), r) ? layout(r) : r;
            const std::size_t before = produced;
            if (!fed(in, std::min(ba.end, n_), r)) return r;
            if (r.bad_block == kNone && !clean_text(out_.data() + before, produced - before)) r.bad_block = k;
            if (const std::size_t bytes = std::min(ba.end, n_) - ba.content;
                !max_blocks && r.magic_block == kNone && r.bad_block == kNone &&
                zframe::find_magic(u_ + ba.content, bytes) < bytes)
                r.magic_block = k;
            if (ba.end > n_) return cut(r);
            at = ba.end;
            if (max_blocks && k + 1 == max_blocks) {  // a trial decides by its blocks, not its checksum
                r.end = End::Stopped;
                return r;
            }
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
            if (zframe::block_header(u_ + at, n_ - at, b, h.block_max) != Parse::Ok) return kNone;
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
    // alone is not enough: compressed bytes hold one by chance. `short_ok`
    // also takes a frame that the input's end cuts before it yields a whole
    // line (what it decodes is text): a restart too short to tell by its text.
    bool session_at(std::size_t q, bool short_ok = false, int depth = 0) {
        const std::size_t key = q << 1 | (short_ok ? 1 : 0);
        if (auto it = sessions_.find(key); it != sessions_.end()) return it->second;
        const std::size_t keep = produced;
        const std::size_t start = frame_start_;
        frame_start_ = q;
        Scan& t = trial_;
        frame(q, 1, t);
        const std::size_t own_header_end = t.header_end;  // the trial is reused below
        bool yes = false;
        std::size_t reach = t.header_end;
        std::size_t raw_from = kNone;  // a raw first block's bytes: the text before a later session
        if (t.end != End::Limit) {
            if (!t.blocks.empty()) {
                reach = std::max(reach, std::min(n_, t.blocks[0].end));
                if (t.blocks[0].kind == zframe::BlockKind::Raw) raw_from = t.blocks[0].content;
            }
            std::string_view text(out_.data() + keep, produced - keep);
            End end = t.end;
            // a raw block that runs into restarts cut inside their magic numbers, one after the other to the
            // file's end: its bytes before the first of them
            if (raw_from != kNone && raw_from < n_ && (end == End::Cut || end == End::Stopped)) {
                const std::size_t to = std::min(n_, t.blocks[0].end);
                if (const std::size_t c = cut_before(n_, raw_from); c < to) {
                    text = std::string_view(src_ + raw_from, c - raw_from);
                    end = End::Cut;
                }
            }
            const bool clean = clean_text(text.data(), text.size());
            if (end == End::Stopped || end == End::Whole) yes = clean && !text.empty();
            else if (end == End::Cut) yes = clean && (short_ok || text.find('\n') != std::string_view::npos);
        }
        const bool over = t.end == End::Limit;
        produced = keep;
        frame_start_ = start;
        // A frame cut in its header or first block, a later session after it:
        // a session itself where it yields a whole line before that one.
        if (const std::size_t p = next_magic(reach); p < n_ && cut_before(p, q + 1) < reach)
            reach = p + 1;  // a restart after restarts cut inside their magic numbers
        if (!yes && !over && depth < kMaxDepth)
            for (std::size_t p = next_magic(q + 1); p < reach && !yes; p = next_magic(p + 1)) {
                bool line = false;
                if (raw_from != kNone && p > raw_from) {
                    const std::string_view own(src_ + raw_from, cut_before(p, raw_from) - raw_from);
                    line = clean_text(own.data(), own.size()) &&
                           own.find('\n') != std::string_view::npos;
                }
                yes = session_at(p, short_ok || line, depth + 1);
            }
        // or into restarts cut inside their magic numbers, one after the other to the file's end, the first
        // of them inside its header or first block
        if (!yes && !over && short_ok) {
            const std::size_t c = cut_before(n_, q + 1);
            yes = c < n_ && c <= std::max(reach, own_header_end + zframe::kBlockHeaderBytes);
        }
        sessions_.emplace(key, yes);
        return yes;
    }

    // The first place in [from, to) where a session starts (session_at), or kNone.
    std::size_t session_in(std::size_t from, std::size_t to, bool short_ok = false) {
        for (std::size_t q = next_magic(from); q < to && q < n_; q = next_magic(q + 1)) {
            if (over_budget()) return kNone;
            if (session_at(q, short_ok)) return q;
        }
        // restarts cut inside their magic numbers (two bytes of it at least:
        // one is too common to tell), one after the other from inside the
        // range, before a later one
        if (const std::size_t q = next_magic(to); q < n_ && to > from && cut_before(q, from) < to &&
                                                  session_at(q, short_ok))
            return q;
        // restarts cut inside their magic numbers up to the file's end (the
        // end itself stands for where they begin)
        if (short_ok && to > from)
            if (const std::size_t c = cut_before(n_, from); c < n_ && c < to) return n_;
        return kNone;
    }

    std::size_t next_magic(std::size_t from) const {
        if (from >= n_) return n_;
        return from + zframe::find_magic(u_ + from, n_ - from);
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

    // Where the restarts that the session at q follows begin: q, or before
    // it the restarts cut inside their magic numbers, not before `floor`.
    std::size_t cut_before(std::size_t q, std::size_t floor) const {
        for (bool more = true; more;) {
            more = false;
            for (std::size_t k = 2; k < sizeof zframe::kMagic && k + floor <= q; ++k)
                if (std::memcmp(src_ + q - k, zframe::kMagic, k) == 0) {
                    q -= k;
                    more = true;
                    break;
                }
        }
        return q;
    }

    // Whether the frame r says broke can have been cut at q: every block
    // before the one q falls in decoded to text, and what of a raw block lies
    // before q is text (a recorder's bytes, as the cut left them).
    bool cut_fits(const Scan& r, std::size_t q) const {
        for (std::size_t k = 0; k < r.blocks.size(); ++k) {
            const BlockAt& b = r.blocks[k];
            if (b.end <= q) {
                if (k == r.bad_block) return false;
                continue;
            }
            return b.kind != zframe::BlockKind::Raw || q <= b.content || clean_text(src_ + b.content, q - b.content);
        }
        // cut in its checksum: the bytes before the cut are those of its text's checksum
        if (!r.checksum || r.blocks.empty() || !r.blocks.back().last || r.blocks.back().end >= q) return true;
        const std::size_t at = r.blocks.back().end, from = r.blocks.front().out;
        const std::uint32_t sum = content_checksum(out_.data() + from, produced - from);
        for (std::size_t i = 0; at + i < q && i < zframe::kChecksumBytes; ++i)
            if (static_cast<unsigned char>(src_[at + i]) != ((sum >> (8 * i)) & 0xFF)) return false;
        return true;
    }

    std::size_t frame_start_ = 0;

private:
    static constexpr int kMaxDepth = 8;
    static constexpr std::size_t kPiece = std::size_t{32} << 10;  // of input: its text fits in cache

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

// Around block k: from the block before it to where k ends.
Range restart_range_of(const Scan& r, std::size_t k, std::size_t s, std::size_t n) {
    const BlockAt& b = r.blocks[k];
    return {k > 0 ? r.blocks[k - 1].at : s + 1, std::min(std::max(b.end, b.content), n)};
}

Range restart_range(const Scan& r, std::size_t s, std::size_t n) {
    const std::size_t k = r.bad_block != kNone ? r.bad_block : r.blocks.empty() ? kNone : r.blocks.size() - 1;
    if (k == kNone) return {s + 1, r.end == End::Cut ? n : r.header_end + zframe::kBlockHeaderBytes};
    Range range = restart_range_of(r, k, s, n);
    if (r.checksum_failed) range.to = std::min(r.blocks[k].end + zframe::kChecksumBytes, n);
    if (r.end == End::Cut && r.bad_block == kNone) range.to = n;
    return range;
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
            // a magic number inside a frame's bytes may be a restart that frame read as its own: the walk
            // decides (its blocks decode whole all the same)
            if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR || ZSTD_isError(frame) ||
                size > kMaxDecompressedBytes ||
                zframe::find_magic(reinterpret_cast<const unsigned char*>(p) + 1, frame - 1) < frame - 1) {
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
        // One pass over all frames; a frame that lied about its size or any
        // other error is worded by the walk below, as are bytes no text holds
        // (a frame may have read a restart's bytes as its own).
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
    // The frame before, where it ended whole: it may have read a restart's
    // first bytes as its own last ones (its checksum, if any, matching by chance).
    Scan before;
    std::size_t before_start = kNone, before_out = 0;
    // A frame that broke off before the next session: its text to its last line break, its break recorded.
    auto broke_off = [&](std::size_t frame, bool damaged, std::size_t frame_out) {
        FrameBreak b;
        b.frame = frame;
        b.damaged = damaged;
        if (damaged) w.produced = frame_out;
        // what the frame kept: its text up to any byte no text holds, to its last line break
        const std::size_t clean = frame_out + first_non_text(out.data() + frame_out, w.produced - frame_out);
        const std::string_view t(out.data(), clean);
        const std::size_t nl = t.rfind('\n');
        const std::size_t keep = nl == std::string_view::npos ? 0 : nl + 1;
        b.partial_line = std::string_view(out.data(), w.produced).find_first_not_of(" \t\r", keep) !=
                         std::string_view::npos;
        w.produced = b.text_at = keep;
        breaks->push_back(std::move(b));
    };
    // The file's end cuts the frame at `frame_out` (what it decoded is text up to any byte no text holds).
    auto cut_off = [&](std::size_t frame_out) {
        w.produced = frame_out + first_non_text(out.data() + frame_out, w.produced - frame_out);
        if (!cut) return fail(unfinished_frame_error());
        *cut = true;
        out.set_size(w.produced);
        return true;
    };
    // A frame whole as it decoded: the next starts at its end.
    auto whole = [&](std::size_t start, std::size_t frame_out) {
        const std::size_t end = r.in_end;
        std::swap(before, r);
        before_start = start;
        before_out = frame_out;
        ++frame_no;
        return end;
    };
    while (pos < n) {
        const std::size_t frame_out = w.produced;
        w.frame_start_ = pos;
        w.frame(pos, 0, r);
        if (r.end == End::Limit) return too_much();
        if (breaks && r.magic_block != kNone) {
            // a block that decoded to text while holding a restart: broken there (a later block may have
            // decoded the restart's bytes to bytes no text holds)
            const Range range = restart_range_of(r, r.magic_block, pos, n);
            if (w.session_in(range.from, range.to) != kNone) r.bad_block = r.magic_block;
            if (w.over_budget()) return too_much();
        }
        if (r.end == End::Whole && r.bad_block == kNone) {
            pos = whole(pos, frame_out);
            continue;
        }
        if (breaks && before_start != kNone && r.blocks.empty() && (r.end == End::Error || r.end == End::Layout)) {
            w.produced = frame_out;
            // No frame header where the frame before ended: that one read on
            // into a restart's bytes and is the one cut, where the restart
            // begins inside its last blocks.
            const std::size_t k = before.blocks.size();
            const std::size_t from = k > 1 ? before.blocks[k - 2].at : before_start + 1;
            std::size_t q = w.session_in(from, pos);
            const bool tail = q == kNone && (q = w.session_in(from, pos, true)) != kNone;
            if (w.over_budget()) return too_much();
            if (q != kNone && w.cut_fits(before, w.cut_before(q, from))) {
                w.cut_at(before, w.cut_before(q, from));
                if (tail) return cut_off(before_out);
                broke_off(frame_no - 1, false, before_out);
                before_start = kNone;
                pos = q;
                continue;
            }
        }
        before_start = kNone;
        std::size_t next = kNone;
        bool damaged = false;
        if (breaks) {
            const Range range = restart_range(r, pos, n);
            next = w.session_in(range.from, range.to);
            const bool broken = r.end == End::Error || r.end == End::Layout || (r.end == End::Cut && r.bad_block != kNone);
            if (next == kNone && broken) {
                // damaged: the next session where its block headers end it, else the first later one
                const std::size_t k = std::min(r.bad_block, r.blocks.size() - 1);
                const std::size_t end = r.end == End::Error && !r.blocks.empty() ? w.layout_end(r, k) : kNone;
                // (a layout that reaches the file's end proves nothing: a damaged block header may claim it)
                if (end != kNone && end < n && w.session_at(end)) next = end;
                else next = w.session_in(std::max(range.from, pos + 1), n);
                damaged = next != kNone;
            }
            if (w.over_budget()) return too_much();
            if (next == kNone && (broken || r.bad_block != kNone || r.end == End::Cut)) {
                // a restart the file's end cut before its first line: the frame is cut there, and the file
                // (a cut frame's last block may have decoded to text from the restart's first bytes; a
                // block whose own last bytes are a magic number's first ones is read so too: the bytes are
                // the same, and a block left out loses less than one read from another session's bytes)
                const std::size_t q = w.session_in(range.from, range.to, true);
                if (const std::size_t c = q == kNone ? kNone : w.cut_before(q, range.from); c != kNone && w.cut_fits(r, c)) {
                    w.cut_at(r, c);
                    return cut_off(frame_out);
                }
                if (w.over_budget()) return too_much();
            }
        }
        if (next == kNone) {
            // No session after it: a frame whole as it decoded is kept so
            // (nothing tells it from a frame of such bytes), unless its text
            // holds a frame header (a cut block read on into a later session's
            // bytes that yield nothing): it is cut there, as one cut by the
            // file's end. A damaged one is the file's error, a cut one keeps
            // what decoded before the cut.
            const std::string_view magic(reinterpret_cast<const char*>(zframe::kMagic), sizeof zframe::kMagic);
            const bool holds_frame = breaks && r.bad_block != kNone &&
                                     std::string_view(out.data() + frame_out, w.produced - frame_out).find(magic) !=
                                         std::string_view::npos;
            if (r.end == End::Whole && !holds_frame) {
                pos = whole(pos, frame_out);
                continue;
            }
            if (r.end == End::Error) return fail(zstd_error(r.code));
            if (r.end == End::Layout) return fail(zstd_error(ZSTD_error_corruption_detected));
            // what a cut frame decoded, up to a restart too short to tell
            return cut_off(frame_out);
        }
        const std::size_t c = w.cut_before(next, pos + 1);  // where the frame's own bytes end
        damaged = damaged || !w.cut_fits(r, c);
        if (!damaged) w.cut_at(r, c);
        broke_off(frame_no, damaged, frame_out);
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
