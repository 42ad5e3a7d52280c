// A deflate encoder (the compressed format of zlib streams and PNG image
// data) made for the filtered rows of a rendered figure, which are almost all
// zeros: a performance sheet's 400 MB of filtered bytes hold about 1 % that are
// not. zlib spends most of its time on those zeros (every position of every
// match goes into its hash chains); here a run of zeros is coded at once as
// repeats of the byte before it, and only the bytes between runs go through
// the search for earlier matches (hash chains, greedy, as zlib's default
// level inserts every position). Blocks use their own Huffman codes, or are
// stored when that is smaller. The output is a function of the input alone.
// Python-free.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace pv::deflate {

// Appends to `out` the deflate blocks of data[begin, end), which refer back
// into data[0, begin) (at most 32 KiB back) as the bytes before them in the
// stream. With `last` the final block is marked as the stream's end and
// padded to a whole byte; otherwise the blocks end with an empty stored block
// (as zlib's full flush does), so that the next piece joins after them on a
// byte boundary.
void compress(const std::uint8_t* data, std::size_t begin, std::size_t end, bool last,
              std::vector<std::uint8_t>& out);

// The zero bytes from p on, up to `limit` bytes (read a word at a time).
std::size_t zeros_at(const std::uint8_t* p, std::size_t limit);

}  // namespace pv::deflate
