// What the helper processes of a run leave behind when every process of the
// run is killed at once (the owner, the service, the workers and the resource
// trackers that would clean up after them): loky's named semaphores, joblib's
// memory-mapping folders and the shared-state service's temporary folder. Each
// carries the id of the process that made it, so a later run can tell which
// ones no living process owns. No Python here.
#pragma once

#include <string>
#include <vector>

namespace pv::parallel {

// The name of the empty file the shared-state service puts in its temporary
// folder ("pymp-*"), followed by the service's process id.
inline constexpr const char* kServiceMark = "parvane-service-";

// Removes, in each folder of `shm_folders`, the semaphores "sem.loky-<pid>-*",
// and in each folder of `shm_folders` and `temp_folders`, the folders
// "joblib_memmapping_folder_<pid>_*" and (temporary folders only) the
// folders "pymp-*" that hold the mark "parvane-service-<pid>", whose process
// <pid> has ended (gone, or a zombie). A running process, another user's
// included, keeps its entries; anything else is not touched. Returns the paths
// removed; an entry that cannot be removed is left as it is.
std::vector<std::string> sweep_leftovers(const std::vector<std::string>& shm_folders,
                                         const std::vector<std::string>& temp_folders);

}  // namespace pv::parallel
