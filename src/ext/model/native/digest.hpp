// Size and CRC-32 of files, as a model directory's record of its run lists
// them. Python-free: runs with the interpreter lock released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pv::model {

// What one file came to: its size and zlib's CRC-32 of its bytes, or the
// errno of the failed open/read (`error` != 0), or `regular` false for
// something that is no regular file.
struct FileDigest {
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    int error = 0;
    bool regular = true;
};

// Digests `path`, streaming it through a small buffer: a file of any size is
// never held whole. Only a regular file (or a link to one) is read; it is
// opened non-blocking so a FIFO put in its place never blocks.
FileDigest digest_file(const char* path);

// zlib's CRC-32 of bytes already held (read once, so what is checked is what
// is then used).
std::uint32_t crc32_of(const char* data, std::size_t size);

// Digests every path, on a few threads when there are many.
std::vector<FileDigest> digest_files(const std::vector<std::string>& paths);

// The CRC-32 as 8 lower-case hexadecimal digits.
std::string crc_text(std::uint32_t crc);

}  // namespace pv::model
