// Reading a file whole: the one way the module opens a file it reads (raw bar
// files, the data directory's JSON files, stored model texts, the model
// directory's JSON meta files).
//
// Only a regular file (or a link to one) is read. Its path is checked with
// stat() before it is opened, since opening a FIFO or a device may block for
// ever or act on the device; it is opened non-blocking, and the descriptor is
// checked again, since the path may have been replaced in between. A file
// larger than the caller's bound, or one that grows past it while it is read,
// is refused, so a damaged or hostile file is never held whole. Python-free;
// each caller words the outcome in its own terms.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pv {

// A growable byte buffer on malloc/realloc: large buffers grow in place (the
// allocator remaps their pages), so growing never holds two copies at once.
class ByteBuffer {
public:
    ByteBuffer() = default;
    ByteBuffer(const ByteBuffer&) = delete;
    ByteBuffer& operator=(const ByteBuffer&) = delete;
    ~ByteBuffer() { std::free(p_); }

    char* data() { return p_; }
    const char* data() const { return p_; }
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return cap_; }
    std::string_view view() const { return {p_ ? p_ : "", size_}; }
    void clear() { size_ = 0; }
    void set_size(std::size_t n) { size_ = n; }
    // Capacity of at least n bytes; throws std::bad_alloc when memory is short.
    void reserve(std::size_t n);
    void release() {
        std::free(p_);
        p_ = nullptr;
        size_ = cap_ = 0;
    }

private:
    char* p_ = nullptr;
    std::size_t size_ = 0, cap_ = 0;
};

// What reading a file came to.
struct FileRead {
    enum class Status {
        Ok,
        OpenFailed,  // stat(), open() or fstat() failed: `error` is its errno
        ReadFailed,  // read() failed: `error` is its errno
        NotRegular,  // a directory, FIFO, device or socket: `mode` is its st_mode
        TooLarge,    // more bytes than the caller's bound
    };
    Status status = Status::Ok;
    int error = 0;
    unsigned mode = 0;
    bool ok() const { return status == Status::Ok; }
};

// The whole file at `path` into `out` (replacing what it held), at most `limit`
// bytes. A buffer that outgrows memory throws std::bad_alloc.
FileRead read_regular_file(const char* path, std::size_t limit, ByteBuffer& out);
FileRead read_regular_file(const char* path, std::size_t limit, std::string& out);

// The kind of a file that is neither regular nor a directory, by its st_mode:
// "a FIFO", "a character device", "a block device", "a socket", or "of an
// unknown kind".
const char* special_file_kind(unsigned mode);

}  // namespace pv
