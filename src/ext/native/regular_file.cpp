#include "native/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

namespace pv {

void ByteBuffer::reserve(std::size_t n) {
    if (n <= cap_) return;
    void* q = std::realloc(p_, n);
    if (!q) throw std::bad_alloc();
    p_ = static_cast<char*>(q);
    cap_ = n;
}

const char* special_file_kind(unsigned mode) {
    return S_ISFIFO(mode)   ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
                            : "of an unknown kind";
}

namespace {

// The two kinds of destination, as the reading loop sees them: room to grow
// into, the bytes read so far, and letting go of a refused file's bytes.
struct IntoBuffer {
    ByteBuffer& b;
    void start() { b.clear(); }
    std::size_t size() const { return b.size(); }
    std::size_t capacity() const { return b.capacity(); }
    void reserve(std::size_t n) { b.reserve(n); }
    char* end() { return b.data() + b.size(); }
    void grew(std::size_t n) { b.set_size(b.size() + n); }
    void finish() {}
    void drop() { b.release(); }
};

struct IntoString {
    std::string& s;
    std::size_t used = 0;  // s.size() is the room; the bytes read are its first `used`
    void start() { s.clear(); }
    std::size_t size() const { return used; }
    std::size_t capacity() const { return s.size(); }
    void reserve(std::size_t n) {
        if (n > s.size()) s.resize(n);
    }
    char* end() { return s.data() + used; }
    void grew(std::size_t n) { used += n; }
    void finish() { s.resize(used); }
    void drop() {
        s.clear();
        s.shrink_to_fit();
    }
};

struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

template <typename Out>
FileRead read_into(const char* path, std::size_t limit, Out out) {
    using S = FileRead::Status;
    out.start();
    struct stat st;
    if (::stat(path, &st) != 0) return {S::OpenFailed, errno, 0};
    if (!S_ISREG(st.st_mode)) return {S::NotRegular, 0, static_cast<unsigned>(st.st_mode)};
    Fd f{::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (f.fd < 0) return {S::OpenFailed, errno, 0};
    if (::fstat(f.fd, &st) != 0) return {S::OpenFailed, errno, 0};
    if (!S_ISREG(st.st_mode)) return {S::NotRegular, 0, static_cast<unsigned>(st.st_mode)};
    if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > limit) {
        out.drop();
        return {S::TooLarge, 0, 0};
    }
    // one byte beyond the size stat gives, so that reaching the end needs no growth
    out.reserve(static_cast<std::size_t>(st.st_size) + 1);
    while (true) {
        if (out.size() == out.capacity()) {
            // the file grew while it is read: on, up to the bound
            if (out.size() > limit) {
                out.drop();
                return {S::TooLarge, 0, 0};
            }
            out.reserve(std::min(std::max<std::size_t>(out.capacity() * 2, 1 << 16), limit + 1));
        }
        const ssize_t got = ::read(f.fd, out.end(), out.capacity() - out.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            const int e = errno;
            out.finish();
            return {S::ReadFailed, e, 0};
        }
        if (got == 0) break;
        out.grew(static_cast<std::size_t>(got));
    }
    if (out.size() > limit) {
        out.drop();
        return {S::TooLarge, 0, 0};
    }
    out.finish();
    return {};
}

}  // namespace

FileRead read_regular_file(const char* path, std::size_t limit, ByteBuffer& out) {
    return read_into(path, limit, IntoBuffer{out});
}

FileRead read_regular_file(const char* path, std::size_t limit, std::string& out) {
    return read_into(path, limit, IntoString{out});
}

}  // namespace pv
