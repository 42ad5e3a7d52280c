// The Zstandard frame format as far as the frame walk reads it: where a
// frame's header ends and whether it carries a checksum, and what each block
// header says of its block (last or not, its kind, how many bytes it takes in
// the frame and how many it decodes to). The walk takes a frame's extent from
// these, never from a search; and what a block's text may hold. Python-free.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pv::data::zframe {

// A frame's magic number, as it stands in the bytes.
inline constexpr unsigned char kMagic[4] = {0x28, 0xB5, 0x2F, 0xFD};
// No block decodes to more, or takes more bytes, than this.
inline constexpr std::size_t kBlockMax = std::size_t{1} << 17;
inline constexpr std::size_t kBlockHeaderBytes = 3;
inline constexpr std::size_t kChecksumBytes = 4;
// The longest frame header: magic, descriptor, window, dictionary id, content size.
inline constexpr std::size_t kMaxHeaderBytes = 4 + 1 + 1 + 4 + 8;

enum class Parse { Ok, Short, Bad };

struct Header {
    std::size_t size = 0;      // its bytes, the magic number included
    bool checksum = false;     // a content checksum follows the last block
    bool skippable = false;    // a skippable frame: `skip` bytes of no text follow its 8-byte header
    std::uint32_t skip = 0;
    // No block of the frame takes or decodes to more than this: the smaller of
    // its window (a single-segment frame's window is its content size) and
    // kBlockMax. A block header claiming more is no block of this frame.
    std::size_t block_max = kBlockMax;
};

// Where the first magic number in [p, p + n) begins, or n. Compressed bytes
// are searched two bytes a lane at a time: a frame's whole input is, on the
// way to decoding it in one pass.
std::size_t find_magic(const unsigned char* p, std::size_t n);

// The frame header at p (avail bytes there): Short where the bytes end inside
// it, Bad where it is no frame header (another magic number, a reserved bit set).
Parse frame_header(const unsigned char* p, std::size_t avail, Header& h);

enum class BlockKind : std::uint8_t { Raw = 0, Rle = 1, Compressed = 2 };

struct Block {
    bool last = false;
    BlockKind kind = BlockKind::Raw;
    std::size_t bytes = 0;        // what it takes in the frame after its header
    std::size_t regenerated = 0;  // what a raw or RLE block decodes to (a compressed one: unknown, 0)
};

// The block header at p: Short where the bytes end inside it, Bad where its
// kind is the reserved one or its size is beyond `block_max` (its frame's
// Header::block_max, where the frame is known).
Parse block_header(const unsigned char* p, std::size_t avail, Block& b, std::size_t block_max = kBlockMax);

}  // namespace pv::data::zframe

namespace pv::data {

// Where the first byte no text holds lies in [p, p + n), or n: a control
// other than tab, line feed and carriage return, or a byte in no UTF-8
// character. Compressed bytes hold them within a few bytes (a frame's magic
// number holds 0xFD); a recorder's text never does.
std::size_t first_non_text(const char* p, std::size_t n);

// Whether a block's text [p, p + n) is text: no byte first_non_text() finds,
// and UTF-8 (a character begun before it or cut by its end apart: blocks
// split text anywhere).
bool clean_text(const char* p, std::size_t n);

// clean_text() over a text that arrives in pieces, each seen while it is in
// cache: a byte no text holds is known at once; where a byte of 0x80 or more
// was seen, clean_text() over the whole decides (a character may straddle
// two pieces).
class TextWatch {
public:
    void see(const char* p, std::size_t n);
    bool bad() const { return bad_; }
    bool clean(const char* whole, std::size_t n) const { return !bad_ && (!high_ || clean_text(whole, n)); }

private:
    bool bad_ = false, high_ = false;
};

// A frame's content checksum of its text: XXH64's low 32 bits (seed 0).
std::uint32_t content_checksum(const char* data, std::size_t n);

}  // namespace pv::data
