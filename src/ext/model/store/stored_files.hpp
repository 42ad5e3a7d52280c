// Reading a model directory's files: only regular files, only up to a bound
// per kind, and only inside the directory.
//
// A FIFO in place of a meta file would block the load for ever, a link to a
// device (/dev/zero) would fill memory until the process is killed, and a
// link out of the directory would be indexed and exported as the directory's
// own file. So a file is read through the one regular-file reader
// (native/regular_file.hpp), a file recorded by path must be a regular file
// (or not there), and whatever resolves outside the directory is refused.
#pragma once

#include "py/api.hpp"

#include <cstddef>
#include <string_view>

namespace pv::model {

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// Bounds of the meta files, generous for the largest runs (the statistics
// grow with features x symbols x iteration counts x signals) yet finite.
inline constexpr std::size_t kStatisticsBytes = 1024 * kMiB;      // full_features_stats, scaler limits
inline constexpr std::size_t kImportanceBytes = 256 * kMiB;       // feature importance, metric histories
inline constexpr std::size_t kInitScoreBytes = 64 * kMiB;         // initial scores
inline constexpr std::size_t kRecordBytes = 256 * kMiB;           // the run record (a line per file)
inline constexpr std::size_t kFigureBytes = 1024 * kMiB;          // a figure the export copies

// The bytes of the file at `path`, at most `limit` of them. A FIFO, device or
// socket (or a link to one) is refused with a ValueError naming the path and
// its kind, as is a larger file; a folder is the file system's
// IsADirectoryError, a missing file its FileNotFoundError. `what` names the
// file's kind in the message ("meta file").
py::bytes read_stored_file(py::handle path, std::size_t limit, const char* what);

// The export's copy of the file `source`, which it read once and checked, to
// `target`: while tools.save_data is the system's own, `bytes` (the checked
// content) written whole as the shared writer writes every file
// (tools/files.hpp), with the source's permission bits as its "copy" keeps
// them, so the copy holds exactly the bytes that were checked; a save_data the
// caller put in place is called as given ("copy" of `source`, no content text),
// and true is returned: that copy is the caller's writer's.
bool write_copy(py::handle source, py::handle target, std::string_view bytes);

// Refuses (ValueError naming the path) an entry at `path` that, links
// followed, is a FIFO, device or socket: a file recorded by path is later
// copied, and such a file cannot be. Anything that cannot be looked at (not
// there, a dangling link, no access) passes, as it is not recorded.
void refuse_special_file(py::handle path);

// The model directory's bounds: paths below it must resolve inside it.
class InsideModelDir {
public:
    explicit InsideModelDir(py::handle model_dir);
    // Refuses (ValueError) `path` when it resolves (every link on the way
    // followed) outside the model directory.
    void check(py::handle path) const;
    // The same for an entry of a folder already checked: only a link there can lead out.
    void check_entry(py::handle path) const;

private:
    py::object model_dir_, root_;
};

}  // namespace pv::model
