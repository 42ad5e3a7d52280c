// Writing files whole (see files.hpp): every step is the interpreter's own
// file-system call (os, shutil, tempfile), so paths of any kind the caller
// passes behave as they would in Python and errors are the usual OSError kinds.
// Only the scan for staging folders that killed writers left is native
// (tools/native/staging.hpp): it runs before every write, over the whole folder.
#include "tools/files.hpp"

#include "native/regular_file.hpp"
#include "py/ops.hpp"
#include "tools/native/staging.hpp"

#include <sys/stat.h>

#include <string>
#include <vector>

namespace pv::files {

namespace {

using namespace pv::ops;

py::module_ os() { return py::module_::import("os"); }
py::object os_path() { return os().attr("path"); }

// A path argument as a text (bytes decoded as the file system does).
py::object path_text(py::handle p) { return os().attr("fsdecode")(os().attr("fspath")(p)); }

py::object join(py::handle a, py::handle b) { return os_path().attr("join")(a, b); }

// os.lstat's mode of `p`, or -1 when nothing is there.
long lmode(py::handle p) {
    try {
        return py::cast<long>(os().attr("lstat")(p).attr("st_mode"));
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_FileNotFoundError)) return -1;
        throw;
    }
}
bool is_link(long mode) { return mode >= 0 && S_ISLNK(mode); }
bool is_dir(long mode) { return mode >= 0 && S_ISDIR(mode); }
bool is_regular(long mode) { return mode >= 0 && S_ISREG(mode); }

// Re-raises the OSError being handled with `path` as its file name, so the
// caller sees the file it asked for, not a temporary name.
[[noreturn]] void raise_for(py::error_already_set& e, py::handle path) {
    if (!e.matches(PyExc_OSError)) throw;
    py::object err = e.value();
    py::object again = py::reinterpret_borrow<py::object>(e.type())(err.attr("errno"), err.attr("strerror"), path);
    PyErr_SetObject(e.type().ptr(), again.ptr());
    throw py::error_already_set();
}

void fsync_file(py::handle p) {
    py::module_ o = os();
    py::object fd = o.attr("open")(p, o.attr("O_RDONLY"));
    try {
        o.attr("fsync")(fd);
    } catch (...) {
        o.attr("close")(fd);
        throw;
    }
    o.attr("close")(fd);
}

// Removes the staging folders in `folder` named prefix + token + "." + tag +
// suffix whose writers are gone (tools/native/staging.hpp).
void remove_gone_writers_stages(py::handle folder, const std::string& prefix, const std::string& suffix) {
    const std::string dir = py::bytes(os().attr("fsencode")(folder)).cast<std::string>();
    if (dir.find('\0') != std::string::npos) return;
    std::vector<std::string> names;
    {
        py::gil_scoped_release nogil;
        names = pv::tools::gone_writers_stages(dir, prefix, suffix);
    }
    for (const std::string& name : names)
        remove_tree(join(folder, os().attr("fsdecode")(py::bytes(name))));
}

// ".<tag><suffix>": the end of a staging folder's name that says who writes into it.
std::string tagged(const char* suffix) { return "." + pv::tools::writer_tag() + suffix; }

}  // namespace

void remove_tree(py::handle path) {
    py::module_::import("shutil").attr("rmtree")(path, py::arg("ignore_errors") = true);
}

void write_whole(py::handle target_arg, const Writer& write, bool keep_mode) {
    py::module_ o = os();
    py::object target = path_text(target_arg);
    py::object folder = os_path().attr("dirname")(target);
    py::object base = os_path().attr("basename")(target);
    if (!truth(folder)) folder = o.attr("curdir");
    if (!truth(base)) {
        // a path ending in "/" names a folder, never a file to write
        PyErr_SetObject(PyExc_IsADirectoryError,
                        py::make_tuple(21, py::str("Is a directory"), target_arg).ptr());
        throw py::error_already_set();
    }
    py::object stage;
    try {
        // what killed writers left in this folder goes first (never a live writer's)
        remove_gone_writers_stages(folder, ".", ".tmp");
        stage = py::module_::import("tempfile").attr("mkdtemp")(
            py::arg("prefix") = ".", py::arg("suffix") = tagged(".tmp"), py::arg("dir") = folder);
    } catch (py::error_already_set& e) {
        raise_for(e, target_arg);
    }
    try {
        py::object tmp = join(stage, base);
        write(tmp);
        const long mode = lmode(tmp);
        if (mode >= 0) {
            if (is_regular(mode)) {
                fsync_file(tmp);
                const long old = keep_mode ? lmode(target) : -1;
                if (is_regular(old)) o.attr("chmod")(tmp, py::int_(old & 07777));
            }
            // The folder is not flushed after the rename: after a crash the
            // target is then the old file or the new one, both whole.
            try {
                o.attr("replace")(tmp, target);
            } catch (py::error_already_set& e) {
                raise_for(e, target_arg);
            }
        }
    } catch (...) {
        remove_tree(stage);
        throw;
    }
    remove_tree(stage);
}

namespace {

// The source of a copy opened for reading, once it is known to be a regular
// file: checked before it is opened (opening a FIFO blocks, opening a device
// may act on it), opened non-blocking and checked again (the path may have
// changed in between). Anything else is a ValueError naming the path.
py::object open_regular(py::handle src) {
    py::module_ o = os();
    auto refuse_unless_regular = [&](long mode) {
        if (is_regular(mode)) return;
        if (is_dir(mode)) {
            PyErr_SetObject(PyExc_IsADirectoryError, py::make_tuple(21, py::str("Is a directory"), src).ptr());
            throw py::error_already_set();
        }
        PyErr_Format(PyExc_ValueError, "'%S' is not a regular file (it is %s): only a regular file is copied",
                     src.ptr(), pv::special_file_kind(static_cast<unsigned>(mode)));
        throw py::error_already_set();
    };
    refuse_unless_regular(py::cast<long>(o.attr("stat")(src).attr("st_mode")));
    py::object flags = o.attr("O_RDONLY") | o.attr("O_NONBLOCK") | o.attr("O_CLOEXEC");
    py::object fd = o.attr("open")(src, flags);
    try {
        refuse_unless_regular(py::cast<long>(o.attr("fstat")(fd).attr("st_mode")));
        return o.attr("fdopen")(fd, "rb");
    } catch (...) {
        o.attr("close")(fd);
        throw;
    }
}

}  // namespace

void copy_file(py::handle src, py::handle dst, bool times) {
    py::module_ shutil = py::module_::import("shutil");
    py::module_ io = py::module_::import("io");
    write_whole(
        dst,
        [&](py::handle tmp) {
            py::object in = open_regular(src);
            try {
                py::object out = io.attr("open")(tmp, "wb");
                try {
                    shutil.attr("copyfileobj")(in, out, 1 << 20);
                } catch (...) {
                    out.attr("close")();
                    throw;
                }
                out.attr("close")();
            } catch (...) {
                in.attr("close")();
                throw;
            }
            in.attr("close")();
            shutil.attr(times ? "copystat" : "copymode")(src, tmp);
        },
        false);
}

bool within(py::handle inner, py::handle outer) {
    if (equals(inner, outer)) return true;
    py::object prefix = join(outer, py::str(""));  // "outer/" (once: "/" stays "/")
    return truth(inner.attr("startswith")(prefix));
}

namespace {

// What a tree copy keeps while it walks: the resolved source and destination,
// and the folders being copied from the source down to the current one (file
// system identity and resolved path), so that a link, or a folder mounted
// twice, that leads back to one of them is found before it is entered.
struct TreeWalk {
    py::object src_real, dst_real;
    struct Open {
        long long dev, ino;
        py::object real;
    };
    std::vector<Open> open;
};

py::object realpath(py::handle p) { return os_path().attr("realpath")(p); }

void skip(py::handle path, const std::string& why) {
    pv::print(add(add(py::str("skip "), text(path)), py::str(": " + why)));
}

// Why the folder `s` (reached through a link when `link`) is not to be
// entered, or an empty text; `st` is its os.stat, `real` receives its
// resolved path. A link may lead anywhere but back into the tree, above it,
// or into the copy being made: a copy of such a folder never ends, or copies
// the tree into itself.
std::string loop_reason(const TreeWalk& w, py::handle s, py::handle st, bool link, py::object& real) {
    real = realpath(s);
    if (link) {
        const std::string to = "a link to '" + str_text(real) + "', which ";
        if (within(w.src_real, real)) return to + "is or holds the tree being copied (a loop)";
        if (within(real, w.src_real)) return to + "lies inside the tree being copied";
        if (within(real, w.dst_real) || within(w.dst_real, real)) return to + "leads into the copy being made";
        for (const TreeWalk::Open& f : w.open)
            if (within(f.real, real)) return to + "holds a folder being copied (a loop)";
    }
    // a folder mounted twice, or a path that changed under the walk
    const long long dev = py::cast<long long>(st.attr("st_dev")), ino = py::cast<long long>(st.attr("st_ino"));
    for (const TreeWalk::Open& f : w.open)
        if (f.dev == dev && f.ino == ino)
            return "leads back to the folder '" + str_text(f.real) + "', which is being copied (a loop)";
    return {};
}

void copy_folder(TreeWalk& w, py::handle src, py::handle dst, long long dev, long long ino, py::handle real);

void copy_entries(TreeWalk& w, py::handle src, py::handle dst) {
    py::module_ o = os();
    py::list names = o.attr("listdir")(src);
    o.attr("makedirs")(dst, py::arg("exist_ok") = true);
    for (py::handle name : names) {
        py::object s = join(src, name), d = join(dst, name);
        const long lm = lmode(s);
        if (lm < 0) continue;  // gone since the listing
        const bool link = is_link(lm);
        py::object st;
        if (link) {
            // a link is followed: the copy holds what it leads to, not a pointer to the caller's files
            try {
                st = o.attr("stat")(s);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_OSError)) throw;
                py::module_ errno_ = py::module_::import("errno");
                py::object code = e.value().attr("errno");
                const std::string to = "a link to '" + str_text(o.attr("readlink")(s)) + "', which ";
                skip(s, equals(code, errno_.attr("ELOOP"))    ? "a link that leads round in a loop of links"
                        : equals(code, errno_.attr("ENOENT")) ? to + "does not exist"
                                                              : to + "cannot be reached (" +
                                                                    str_text(e.value().attr("strerror")) + ")");
                continue;
            }
        }
        const long mode = link ? py::cast<long>(st.attr("st_mode")) : lm;
        if (is_dir(mode)) {
            if (!link) st = o.attr("stat")(s);
            py::object real;
            const std::string why = loop_reason(w, s, st, link, real);
            if (!why.empty()) {
                skip(s, why);
                continue;
            }
            if (is_link(lmode(d))) o.attr("unlink")(d);
            copy_folder(w, s, d, py::cast<long long>(st.attr("st_dev")), py::cast<long long>(st.attr("st_ino")), real);
        } else if (is_regular(mode)) {
            copy_file(s, d, true);
        } else if (link) {
            skip(s, std::string("a link to a file that is not a regular file or folder (") +
                        pv::special_file_kind(static_cast<unsigned>(mode)) + ")");
        } else {
            skip(s, "not a regular file, folder or symbolic link");
        }
    }
    py::module_::import("shutil").attr("copystat")(src, dst);
}

void copy_folder(TreeWalk& w, py::handle src, py::handle dst, long long dev, long long ino, py::handle real) {
    w.open.push_back({dev, ino, py::reinterpret_borrow<py::object>(real)});
    copy_entries(w, src, dst);
    w.open.pop_back();
}

// Refuses a move that would put a folder over a file or anything over a folder.
void check_moves(py::handle staged, py::handle dst) {
    for (py::handle name : os().attr("listdir")(staged)) {
        py::object s = join(staged, name), d = join(dst, name);
        const long from = lmode(s), to = lmode(d);
        if (to < 0 || is_link(to)) continue;
        if (is_dir(from) && is_dir(to)) {
            check_moves(s, d);
        } else if (is_dir(from) || is_dir(to)) {
            PyObject* type = is_dir(to) ? PyExc_IsADirectoryError : PyExc_FileExistsError;
            const char* what = is_dir(to) ? "Is a directory" : "File exists";
            PyErr_SetObject(type, py::make_tuple(is_dir(to) ? 21 : 17, py::str(what), d).ptr());
            throw py::error_already_set();
        }
    }
}

void move_entries(py::handle staged, py::handle dst) {
    py::module_ o = os();
    for (py::handle name : o.attr("listdir")(staged)) {
        py::object s = join(staged, name), d = join(dst, name);
        const long from = lmode(s), to = lmode(d);
        if (is_dir(from) && is_dir(to)) {
            move_entries(s, d);
            continue;
        }
        if (is_dir(from) && is_link(to)) o.attr("unlink")(d);
        o.attr("replace")(s, d);
    }
}

}  // namespace

void copy_tree(py::handle src_arg, py::handle dst_arg) {
    py::object src = path_text(src_arg), dst = path_text(dst_arg);
    if (within(realpath(dst), realpath(src))) {
        PyErr_Format(PyExc_ValueError, "cannot copy the folder '%S' into '%S', which lies inside it", src.ptr(),
                     dst.ptr());
        throw py::error_already_set();
    }
    TreeWalk w{realpath(src), realpath(dst), {}};
    py::object st = os().attr("stat")(src);
    copy_folder(w, src, dst, py::cast<long long>(st.attr("st_dev")), py::cast<long long>(st.attr("st_ino")), w.src_real);
}

py::object make_stage(py::handle parent, py::handle name) {
    py::module_ o = os();
    const std::string prefix = "." + pv::ops::str_text(name) + ".";
    remove_gone_writers_stages(parent, prefix, ".export");
    py::object token = py::module_::import("secrets").attr("token_hex");
    for (int attempt = 0;; ++attempt) {
        py::object stage = join(parent, py::str(prefix + token(6).cast<std::string>() + tagged(".export")));
        try {
            o.attr("mkdir")(stage);
            return stage;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_FileExistsError) || attempt > 100) throw;
        }
    }
}

void move_into(py::handle staged, py::handle dst, const std::function<void()>& before_moving) {
    check_moves(staged, dst);
    if (before_moving) before_moving();
    move_entries(staged, dst);
    remove_tree(staged);
}

}  // namespace pv::files
