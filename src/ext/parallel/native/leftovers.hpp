// What the helper processes of a run leave behind when every process of the
// run is killed at once (the owner, the service, the workers and the resource
// trackers that would clean up after them): loky's named semaphores, joblib's
// memory-mapping folders and the shared-state service's temporary folder.
//
// A process id alone cannot say whose an entry is: /dev/shm, the temporary
// folder or JOBLIB_TEMP_FOLDER may be shared with other PID namespaces (a
// container with the host's IPC, a bind-mounted /tmp, a shared volume), where
// the same number names another, living process, and other programs use the
// same names. So a run records what it made under its owner's writer tag
// (tools/native/staging.hpp: process id, start time, and the scope of the boot
// and PID namespace), and a later run removes only what such a record names,
// once its owner is gone for sure. No Python here.
#pragma once

#include <string>
#include <vector>

namespace pv::parallel {

// The name of the file the shared-state service puts in its temporary folder
// ("pymp-*"), followed by the service's process id; it holds the service's
// writer tag.
inline constexpr const char* kServiceMark = "parvane-service-";

// The prefix of a run owner's record file, "parvane-run-<writer tag>": a line
// "owner <writer tag>", then one line "entry <path>" per entry.
inline constexpr const char* kRecordPrefix = "parvane-run-";

// This process's writer tag, or empty when /proc is not this process's PID
// namespace's (an id read there would name another process): then nothing is
// recorded and nothing swept.
std::string own_tag();

// What this process made that a kill of its whole process group would leave:
// the semaphores "sem.loky-<pid>-*" of `shm_folders` it has open, and the
// folders "joblib_memmapping_folder_<pid>_*" of `shm_folders` and
// `temp_folders` of its user changed since `since` (a wall-clock time).
std::vector<std::string> own_entries(const std::vector<std::string>& shm_folders,
                                     const std::vector<std::string>& temp_folders, long long since);

// Writes the record whole (a new file renamed over the old); false when it
// could not.
bool write_record(const std::string& path, const std::string& tag, const std::vector<std::string>& entries);

// Removes, in `shm_folders` and `temp_folders`, what the records there name
// whose owner is gone for sure (each entry only where it has the form and the
// place such an entry of that owner has), then the record; and in
// `temp_folders` the folders "pymp-*" whose mark holds the tag of a service
// gone for sure. A record or mark of another boot or namespace, one that
// cannot be read, and everything no record names are not touched. Returns the
// paths removed; an entry that cannot be removed is left as it is (and its
// record with it).
std::vector<std::string> sweep_leftovers(const std::vector<std::string>& shm_folders,
                                         const std::vector<std::string>& temp_folders);

// Keeps this process's record up to date while runs go on: `begin` writes it
// to `path` and starts a thread that adds what appears (a pool's semaphores
// and folders come once its workers start) four times a second; `end` stops
// the thread with the last run and writes the record once more. Runs of
// several threads share it. Returns false when there is no tag to record.
bool begin_recording(const std::string& path, const std::vector<std::string>& shm_folders,
                     const std::vector<std::string>& temp_folders);
void end_recording();

}  // namespace pv::parallel
