// Writing files whole: the file system side of the one writer (`save_data`)
// and of the model export.
//
// A file is written into a fresh hidden folder beside its target, under the
// target's own base name (so a writer that goes by the extension, as the table
// library's compression and the figure library's format do, sees the name it
// would see), flushed to disk, then renamed over the target. A kill at any
// moment leaves the target as it was or complete; at worst a hidden folder
// named ".<random>.<tag>.tmp" stays behind beside it, the tag naming its
// writer (tools/native/staging.hpp), and the next write into that folder
// removes it once its writer is gone. The rename replaces whatever
// entry stands at the target, so an existing symbolic link there is replaced by
// the file, never written through.
#pragma once

#include "py/api.hpp"

#include <functional>

namespace pv::files {

// Called with the temporary path that the new file is to be written to.
using Writer = std::function<void(py::handle tmp_path)>;

// Writes `target` whole through `write` (which may also write nothing: the
// target is then left alone). With `keep_mode`, a regular file that is
// replaced keeps its permission bits, as writing into it would. Errors of the
// file system name `target`, never the temporary path.
void write_whole(py::handle target, const Writer& write, bool keep_mode);

// A copy of the file `src` (links followed) at `dst`: content and permission
// bits, and with `times` also the time stamps; written whole.
void copy_file(py::handle src, py::handle dst, bool times);

// A copy of the folder tree `src` into `dst` (created with its missing
// parents; folders already there receive the copied entries, files there are
// replaced, files only there stay). Links in the source are followed and what
// they lead to is copied (a snapshot, not pointers to the caller's files); a
// link that leads nowhere, round in a loop of links, to a FIFO, socket or
// device, or to a folder in or above the tree, above a folder being copied or
// into the copy being made is skipped with one printed line naming it, as is
// a FIFO, socket or device itself: nothing special is opened and the walk
// always ends. A link in `dst` where the copy has a folder is replaced by the
// folder. Refused (ValueError) when `dst` is `src` or lies inside it.
void copy_tree(py::handle src, py::handle dst);

// Whether the resolved path `inner` is `outer` or lies inside it (both
// resolved with os.path.realpath by the caller).
bool within(py::handle inner, py::handle outer);

// Moves every entry of the folder `staged` into the existing folder `dst`:
// a folder into the folder of its name there (merged), anything else over the
// entry of its name (replaced; a link is replaced, never followed). Conflicts
// (a folder where the other has a file) are found before anything moves and
// raise the file system's error. `staged` is removed afterwards.
// `before_moving`, when given, runs once the checks have passed, before the
// first entry moves.
void move_into(py::handle staged, py::handle dst, const std::function<void()>& before_moving = {});

// A new hidden staging folder in `parent` for the folder `name` that is to be
// written there whole: ".<name>.<random>.<tag>.export", made with the
// permissions any new folder gets. The staging folders for `name` that killed
// writers left in `parent` are removed first (never a live writer's).
py::object make_stage(py::handle parent, py::handle name);

// Removes a folder tree, ignoring errors: for clearing what a failed write left.
void remove_tree(py::handle path);

}  // namespace pv::files
