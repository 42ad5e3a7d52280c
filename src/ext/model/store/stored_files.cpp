#include "model/store/stored_files.hpp"

#include "model/store_text.hpp"
#include "native/regular_file.hpp"
#include "py/ops.hpp"
#include "tools/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace pv::model {

namespace {

using namespace pv::ops;

[[noreturn]] void refuse_kind(py::handle path, unsigned mode, const char* tail) {
    PyErr_Format(PyExc_ValueError, "'%S' is not a regular file (it is %s): %s", path.ptr(), special_file_kind(mode),
                 tail);
    throw py::error_already_set();
}

}  // namespace

py::bytes read_stored_file(py::handle path, std::size_t limit, const char* what) {
    const std::string name = fs_path(path);
    pv::ByteBuffer bytes;
    pv::FileRead r;
    {
        py::gil_scoped_release nogil;
        r = pv::read_regular_file(name.c_str(), limit, bytes);
    }
    using S = pv::FileRead::Status;
    switch (r.status) {
        case S::Ok: break;
        case S::OpenFailed: raise_os_error(r.error, path);
        case S::ReadFailed: raise_os_error(r.error, path);
        case S::NotRegular:
            if (S_ISDIR(r.mode)) raise_os_error(EISDIR, path);
            refuse_kind(path, r.mode, (std::string("a model directory's ") + what + " is read only from one").c_str());
        case S::TooLarge:
            PyErr_Format(PyExc_ValueError, "'%S' holds more than %zu MiB, more than a model directory's %s may hold",
                         path.ptr(), limit / kMiB, what);
            throw py::error_already_set();
    }
    return py::bytes(bytes.data(), static_cast<py::ssize_t>(bytes.size()));
}

bool write_copy(py::handle source, py::handle target, std::string_view bytes) {
    // Every copy is a "copy" of tools.save_data; only the system's own writer is
    // known to write what it reads, so only then are the checked bytes written
    // in its place (what its copy of the file would hold). A writer the caller
    // put there is called as given, with the source's path.
    py::object save_data = pv::sub("tools").attr("save_data");
    if (!pv::is_own(save_data, "save_data")) {
        save_data(source, py::str(""), "copy", target);
        return true;
    }
    // the permission bits of the source, as a copy of the file keeps them
    struct stat st;
    const bool mode_known = ::stat(fs_path(text(source)).c_str(), &st) == 0;
    pv::files::write_whole(
        target,
        [&](py::handle tmp) {
            const std::string name = fs_path(tmp);
            int error = 0;
            {
                py::gil_scoped_release nogil;
                const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
                if (fd < 0) {
                    error = errno;
                } else {
                    for (std::size_t at = 0; at < bytes.size() && error == 0;) {
                        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
                        if (n < 0) {
                            if (errno != EINTR) error = errno;
                        } else {
                            at += static_cast<std::size_t>(n);
                        }
                    }
                    if (error == 0 && mode_known && ::fchmod(fd, st.st_mode & 07777) != 0) error = errno;
                    if (::close(fd) != 0 && error == 0) error = errno;
                }
            }
            if (error) raise_os_error(error, target);
        },
        false);
    return false;
}

void refuse_special_file(py::handle path) {
    long mode;
    try {
        mode = py::cast<long>(os().attr("stat")(path).attr("st_mode"));
    } catch (py::error_already_set& e) {
        // not there, a dangling link, a file on the way or no access: nothing the index records
        if (e.matches(PyExc_OSError)) return;
        throw;
    }
    if (S_ISREG(mode) || S_ISDIR(mode)) return;
    refuse_kind(path, static_cast<unsigned>(mode), "a model directory's file must be one to be copied");
}

InsideModelDir::InsideModelDir(py::handle model_dir)
    : model_dir_(py::reinterpret_borrow<py::object>(model_dir)),
      root_(os().attr("path").attr("realpath")(text(model_dir))) {}

void InsideModelDir::check(py::handle path) const {
    py::object real = os().attr("path").attr("realpath")(path);
    if (pv::files::within(real, root_)) return;
    PyErr_Format(PyExc_ValueError,
                 "'%S' leads outside the model directory '%S' (it resolves to '%S'): a model directory's files "
                 "are read only inside it",
                 path.ptr(), model_dir_.ptr(), real.ptr());
    throw py::error_already_set();
}

void InsideModelDir::check_entry(py::handle path) const {
    if (truth(os().attr("path").attr("islink")(path))) check(path);
}

}  // namespace pv::model
