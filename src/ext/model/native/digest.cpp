/*
 * Computes the byte count and CRC-32 of files, and the CRC-32 of bytes in memory, by feeding zlib
 * one chunk after another. Failures to open or read a file come back in its FileDigest, so one bad
 * path does not stop the others. digest_files gives each path its own result slot, which keeps the
 * results in path order whatever thread handles them.
 */
#include "model/native/digest.hpp"

#include "native/parallel.hpp"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace pv::model {

namespace {

// Small enough that a chunk's length fits zlib's uInt.
constexpr std::size_t kChunk = 1 << 20;

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

FileDigest digest_file(const char* path) {
    FileDigest d;
    struct stat st;
    if (::stat(path, &st) != 0) {
        d.error = errno;
        return d;
    }
    if (!S_ISREG(st.st_mode)) {
        d.regular = false;
        return d;
    }
    Fd f{::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
    if (f.fd < 0) {
        d.error = errno;
        return d;
    }
    // Repeats the check on the open descriptor, since the path may by now name something else; a
    // failing fstat is also reported as not regular, with error left at 0.
    if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {  // replaced in between
        d.regular = false;
        return d;
    }
    std::unique_ptr<unsigned char[]> buf(new unsigned char[kChunk]);
    uLong crc = ::crc32(0L, Z_NULL, 0);
    for (;;) {
        const ssize_t n = ::read(f.fd, buf.get(), kChunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            // The size counted so far stays in the result, so error has to be looked at first.
            d.error = errno;
            return d;
        }
        if (n == 0) break;
        crc = ::crc32(crc, buf.get(), static_cast<uInt>(n));
        d.size += static_cast<std::uint64_t>(n);
    }
    d.crc = static_cast<std::uint32_t>(crc);
    return d;
}

std::uint32_t crc32_of(const char* data, std::size_t size) {
    uLong crc = ::crc32(0L, Z_NULL, 0);
    // zlib takes at most a uInt at a time
    for (std::size_t at = 0; at < size; at += kChunk) {
        const std::size_t n = size - at < kChunk ? size - at : kChunk;
        crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data + at), static_cast<uInt>(n));
    }
    return static_cast<std::uint32_t>(crc);
}

std::vector<FileDigest> digest_files(const std::vector<std::string>& paths) {
    std::vector<FileDigest> out(paths.size());
    const unsigned threads = paths.size() < 4 ? 1u : default_threads();
    parallel_for(paths.size(), threads, [&](std::size_t i, unsigned) { out[i] = digest_file(paths[i].c_str()); });
    return out;
}

std::string crc_text(std::uint32_t crc) {
    // Eight digits and the terminator: 0x1f becomes 0000001f.
    char buf[9];
    std::snprintf(buf, sizeof buf, "%08x", static_cast<unsigned>(crc));
    return buf;
}

}  // namespace pv::model
