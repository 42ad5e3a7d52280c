// Reading the small text files the kernel makes: /proc, /sys and the control
// groups' files. Unlike a file on disk, such a file may fail at any read, not
// only at its open: the process it describes ends between the open and the
// read (ESRCH), it belongs to another user (EACCES), a control group is
// removed, a fake tree holds a folder in its place (EISDIR). Every read here
// gives the whole text or nothing, and none throws (but std::bad_alloc): each
// caller says what nothing means to it, and no library's text reaches a user.
// Only a regular file is read (the kernel's files are): a folder, FIFO or
// device in a file's place is no answer, and it is opened non-blocking, so
// that such a file never hangs the open. Python-free.
#pragma once

#include <cstddef>
#include <string>

namespace pv::sysfiles {

// More than any such file holds (a process's environment is bounded by the
// kernel well below it): a longer text is no answer.
inline constexpr std::size_t kTextLimit = std::size_t{64} << 20;

// The whole text of `path` into `out`; false, with `out` empty, when it cannot
// be opened, is no regular file, a read fails or it holds more than `limit`
// bytes.
bool read_text(const std::string& path, std::string& out, std::size_t limit = kTextLimit);

// The text of `path`, empty when read_text fails: for callers that parse what
// they find and take an empty text as a missing file.
std::string text_of(const std::string& path, std::size_t limit = kTextLimit);

// The rest of an open descriptor's text, from its offset; false, with `out`
// empty, when a read fails or it holds more than `limit` bytes.
bool read_open(int fd, std::string& out, std::size_t limit = kTextLimit);

// The files of one process under /proc (or a fake tree with the same layout).
// Its folder is opened once, so every file read through it is that process's,
// never those of a process that took its pid after it ended; once it has
// ended, every read fails.
class ProcessFiles {
public:
    ProcessFiles(const std::string& proc, long pid);
    ProcessFiles(const ProcessFiles&) = delete;
    ProcessFiles& operator=(const ProcessFiles&) = delete;
    ~ProcessFiles();

    // Whether its folder was there to open.
    bool found() const { return dir_ >= 0; }
    // The whole text of its file `name` ("stat", "environ", ...), as read_text.
    bool read(const char* name, std::string& out, std::size_t limit = kTextLimit) const;

private:
    int dir_ = -1;
};

}  // namespace pv::sysfiles
