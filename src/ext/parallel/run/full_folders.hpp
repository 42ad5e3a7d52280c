// A run that meets a full /dev/shm or temporary folder (full_folders.cpp):
// the interpreter's error says only "[Errno 28] No space left on device",
// naming no folder. A worker pool's named semaphores go to /dev/shm (loky's,
// as it starts its executor), joblib's memory-mapped arguments and the pool's
// files to its temporary folder.
#pragma once

#include "py/api.hpp"

#include <string>

namespace pv::parallel {

// The run that met the full folder, as its note tells it: its name ("the
// dataset run", "the summary"), what of it was written by then, and how it runs
// without a worker pool ("" where it cannot).
struct NoRoomRun {
    std::string name, written, without_pool;
};
extern const NoRoomRun kDatasetRun;

// For an OSError of errno ENOSPC (itself or in its chain): names the folder
// that had no room as the error's file name where it names none, and returns
// the note for it: what could not be made there and the bytes it needed
// (where known), the bytes the folder has free, what of the run was written,
// and what gives it room. `temp_folder` is the folder its pool's memory-mapped
// arguments go to (None: joblib's choice). Empty for any other error, and for
// a full folder it cannot tell.
std::string no_room_note(const py::error_already_set& e, const NoRoomRun& run, py::handle temp_folder);

}  // namespace pv::parallel
