// What the helper processes of a run leave behind when every process of the
// run is killed at once (the owner, the service, the workers and the resource
// trackers that would clean up after them): loky's named semaphores, the
// folder of the run's memory-mapping folders and the shared-state service's
// folder.
//
// /dev/shm, the temporary folder and JOBLIB_TEMP_FOLDER may be shared with
// other users, other PID namespaces (a container with the host's IPC, a
// bind-mounted /tmp, a shared volume) and other programs. So nothing found
// there is trusted by its name alone:
// - what this system makes there it makes exclusively, never through a link
//   and never under a name it found taken: folders from `mkdtemp`, a record
//   written whole to a draft from `mkostemp`, then moved to the record's name
//   by a rename that never replaces (`renameat2` with RENAME_NOREPLACE; where
//   the file system refuses that, `link` to the name, then `unlink` of the
//   draft), and renamed over its own record after;
// - the process that made an entry records it, with its device and inode, in
//   its record, "parvane-run-<owner tag>" (tools/native/staging.hpp), as or
//   right after it makes it;
// - a later run reads only its own user's records (a regular file of that
//   user, writable by no one else, with one link, checked on the open
//   descriptor), and only once their owner is gone for sure; it removes an
//   entry only where the path still holds that very inode, of the record's
//   user, and with a name of the owner's form. A record of two links is read
//   only where they are the record's name and its draft's (what a kill
//   between the fallback's link and unlink leaves), and the draft's name goes.
// No Python here.
#pragma once

#include <string>
#include <vector>

namespace pv::parallel {

// The prefix of a process's record, "parvane-run-<owner tag>": a line
// "owner <tag>", then one line "entry <device> <inode> <path>" per entry. A
// draft of it is "parvane-run-<owner tag>.<random>", read as a record too.
inline constexpr const char* kRecordPrefix = "parvane-run-";

// The prefix of the folder that holds a process's memory-mapping folders,
// "parvane-pool-<owner tag>-<random>".
inline constexpr const char* kPoolPrefix = "parvane-pool-";

// The prefix of a shared-state service's folder (where its listening socket
// goes), made for it by its owner: multiprocessing's own, "pymp-<random>".
inline constexpr const char* kServicePrefix = "pymp-";

// A new folder of this process in `parent`, recorded in its record in
// `record_folder` as it is made, and removed with the record by
// `forget_recording`: the pool's, "parvane-pool-<owner tag>-<random>", or a
// service's, "pymp-<random>". Empty when no folder could be made, or when this
// process has no tag (then nothing would be recorded).
std::string make_pool_folder(const std::string& record_folder, const std::string& parent);
std::string make_service_folder(const std::string& record_folder, const std::string& parent);

// Removes, before this process's exit, a folder it made with
// `make_pool_folder` (everything in it, never through a link) and takes it
// off the record. False where something of it could not be removed: it then
// stays recorded, for the exit or a later run's sweep.
bool remove_made_folder(const std::string& path);

// Keeps this process's record up to date while runs go on: `begin` writes it
// in `record_folder` and starts a thread that adds, four times a second, the
// semaphores "sem.loky-<pid>-*" of `shm_folders` that this process has open (a
// pool's come once its workers start); `end` stops the thread with the last
// run and writes the record once more. Runs of several threads share it.
// Returns false when there is no tag to record under, or the record's name is
// taken.
bool begin_recording(const std::string& record_folder, const std::vector<std::string>& shm_folders);
void end_recording();

// While runs are recorded: adds at once the semaphores this process has open
// now, rather than at the thread's next look. A pool makes its semaphores as it
// starts (its queues' locks, then one exit lock per worker, each just before
// the worker starts), so a look as each worker is started records them all
// before the first task is sent.
void record_semaphores_now();

// The path of this process's record, empty while it has none.
std::string record_path();

// At this process's exit: removes the folders it made (`make_recorded_folder`)
// and its record. A forked child has a record of its own and never touches
// its parent's.
void forget_recording();

// Reads the records in `folders` and, for each whose owner is gone for sure,
// removes the entries it names that pass the checks above (a semaphore
// "sem.loky-<owner pid>-*", a folder "parvane-pool-<owner tag>-*" or
// "pymp-*"), then the record once nothing it names is left. Returns the paths
// removed. Nothing is swept where this process has no tag.
std::vector<std::string> sweep_leftovers(const std::vector<std::string>& folders);

}  // namespace pv::parallel
