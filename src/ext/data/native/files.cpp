// Raw bar files from disk: the whole file read (the module's one regular-file
// reader, with the bar file's size bound), handed to the frame walk
// (frames.cpp) for its text, and the words the interpreter would use for what
// fails: its OSError texts, its repr() of a path and its UTF-8 decoding
// errors, since they land in data issue entries. Python-free.
#include "data/native/reader.hpp"
#include "native/utf8.hpp"

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace pv::data {

// Returns true when s is not valid UTF-8, and err is written only then. The walk stops at the
// first fault, so the positions are byte offsets from the start of s.
bool utf8_error(std::string_view s, FileError& err) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    for (std::size_t i = 0; i < s.size();) {
        const pv::Utf8Step st = pv::utf8_step(p + i, s.size() - i);
        if (!st.ok) {
            char buf[160];
            // A fault of one byte is worded with the byte and its position, a longer one with an
            // inclusive range: i = 10 and st.len = 3 give "position 10-12".
            if (st.len == 1)
                std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode byte 0x%02x in position %zu: %s", p[i], i,
                              st.reason);
            else
                std::snprintf(buf, sizeof buf, "'utf-8' codec can't decode bytes in position %zu-%zu: %s", i,
                              i + st.len - 1, st.reason);
            err = {"UnicodeDecodeError", buf};
            return true;
        }
        i += st.len;
    }
    return false;
}

// Double quotes are used only for a text with a single quote and no double one: it's becomes
// "it's". A text with both keeps single quotes and has its own escaped.
std::string py_repr(std::string_view s) {
    const bool has_single = s.find('\'') != std::string_view::npos;
    const bool has_double = s.find('"') != std::string_view::npos;
    const char q = (has_single && !has_double) ? '"' : '\'';
    std::string out(1, q);
    const auto* u = reinterpret_cast<const unsigned char*>(s.data());
    auto hex = [&](unsigned c) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
    };
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = u[i];
        if (c >= 0x80) {
            const pv::Utf8Step st = pv::utf8_step(u + i, s.size() - i);
            if (!st.ok) {
                for (std::size_t k = 0; k < st.len; ++k) hex(u[i + k]);  // as backslashreplace writes them
            } else if (c == 0xC2 && (u[i + 1] <= 0xA0 || u[i + 1] == 0xAD)) {
                // After a 0xC2 lead the second byte equals the code point, so C2 A0 is written
                // \xa0. The step found a whole character, so u[i + 1] is within s.
                hex(u[i + 1]);  // C1 controls, no-break space and soft hyphen are not printable
            } else {
                out.append(s.data() + i, st.len);
            }
            i += st.len;
            continue;
        }
        // Only the quote in use needs a backslash; the other kind falls through to the plain
        // append.
        if (c == static_cast<unsigned char>(q) || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            hex(c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    out += q;
    return out;
}

namespace {

// The interpreter's OSError subclass and text for an errno of `path`.
FileError os_error(int e, const std::string& path) {
    // An errno outside the chain below stays a plain OSError, its number still in the text.
    std::string kind = "OSError";
    if (e == ENOENT) kind = "FileNotFoundError";
    else if (e == EACCES || e == EPERM) kind = "PermissionError";
    else if (e == EISDIR) kind = "IsADirectoryError";
    else if (e == ENOTDIR) kind = "NotADirectoryError";
    // On Linux, ENOENT for a.csv gives FileNotFoundError with "[Errno 2] No such file or
    // directory: 'a.csv'".
    return {kind, "[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": " + py_repr(path)};
}

// The machine's resources stopping a read: never the file's error.
[[noreturn]] void resource_limit(int e, const std::string& path) {
    std::string message = std::strerror(e);
    if (e == EMFILE) {
        rlimit r{};
        // The number is shown only when it could be read and is finite; otherwise the message
        // names the limit alone.
        const bool known = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY;
        message += " under the process's open-files limit (RLIMIT_NOFILE" +
                   (known ? " = " + std::to_string(static_cast<unsigned long long>(r.rlim_cur)) : std::string()) +
                   "): raise it (ulimit -n) or run fewer workers (n_jobs)";
    } else if (e == ENFILE) {
        message += " under the system's open-files limit (fs.file-max): raise it (sysctl fs.file-max) or run fewer "
                   "workers (n_jobs)";
    } else {
        // Only ENOMEM gets here, since the callers ask machine_resource first and the two
        // open-files limits are handled above.
        message += ": the system has no memory left to read the file; free memory or run fewer workers (n_jobs)";
    }
    throw ResourceLimit(e, message, path, "[Errno " + std::to_string(e) + "] " + message + ": " + py_repr(path));
}

// Keep this list in step with the branches of resource_limit: an errno added here alone would be
// reported there as a lack of memory.
bool machine_resource(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

}  // namespace

FileError too_large(const std::string& path) {
    return {"OSError", "file exceeds the reader's limit of " + std::to_string(kMaxFileBytes) + " bytes: " +
                           py_repr(path)};
}

// A directory is worded as the EISDIR failure, errno included; other kinds have no errno to show
// and are named by their mode.
FileError not_regular_file(unsigned mode, const std::string& path) {
    if (S_ISDIR(mode)) return os_error(EISDIR, path);
    return {"OSError", std::string("not a regular file (") + special_file_kind(mode) + "): " + py_repr(path)};
}

// True only for a whole read. On false err is filled, but a shortage of descriptors or memory
// throws ResourceLimit instead and leaves err as it was.
bool read_whole_file(const std::string& path, ByteBuffer& out, FileError& err) {
    const FileRead r = read_regular_file(path.c_str(), kMaxFileBytes, out);
    switch (r.status) {
        case FileRead::Status::Ok: return true;
        case FileRead::Status::OpenFailed:
            if (machine_resource(r.error)) resource_limit(r.error, path);
            err = os_error(r.error, path);
            break;
        case FileRead::Status::ReadFailed:
            if (machine_resource(r.error)) resource_limit(r.error, path);
            // Worded without the path, as the interpreter words a failed read on a file already
            // open; os_error would append it.
            err = {r.error == EISDIR ? "IsADirectoryError" : "OSError",
                   "[Errno " + std::to_string(r.error) + "] " + std::strerror(r.error)};
            break;
        case FileRead::Status::NotRegular: err = not_regular_file(r.mode, path); break;
        case FileRead::Status::TooLarge: err = too_large(path); break;
    }
    return false;
}

bool read_file_text(const std::string& path, ByteBuffer& raw, ByteBuffer& text, FileError& err, TextCut& cut) {
    // Reset before anything can fail, so a reused cut keeps no marks of an earlier file.
    cut = TextCut();
    try {
        if (!read_whole_file(path, raw, err)) return false;
        return text_of_bytes(raw.data(), raw.size(), text, err, cut);
    } catch (const std::bad_alloc&) {
        // An allocation that fails in either step becomes an error entry, unlike an ENOMEM status,
        // which throws. The partial text is given up; raw is left to the caller.
        err = {"MemoryError", "not enough memory to read the file"};
        text.release();
        return false;
    }
}

}  // namespace pv::data
