// The figure workers that share this process's memory, found in /proc: a
// worker of any process (this one's, or another summary's beside it) marks
// itself by its environment, and while it draws a performance sheet by its
// name. What a run of figures reads to know the room the workers around it
// will still take, without asking any of their owners.
//
// Python-free.
#pragma once

#include <string>
#include <vector>

namespace pv::model {

// The name a figure worker takes while it draws a sheet, followed by the
// sheet's number (unique within the process that handed it over): its run
// learns from it which worker draws which sheet, and so which figure a lost
// worker was drawing.
inline constexpr const char* kSheetName = "pv-sheet-";

// The environment variable every figure worker is started with (its value
// "1"): how a pool starting beside others counts their workers.
inline constexpr const char* kFigureWorkerMark = "PV_FIGURE_WORKER";

// The sheet number of a process name ("pv-sheet-<number>"), 0 for any other name.
long long sheet_of_name(const std::string& name);

// The sheet number a process draws now, by its name; 0 when it draws none or is gone.
long long sheet_of_worker(long pid, const std::string& proc = "/proc");

// One figure worker: its process, the process it works for, the sheet it
// draws now (0: none) and its resident memory in bytes.
struct FigureWorker {
    long pid = 0, parent = 0;
    long long sheet = 0;
    double resident = 0;
};

// The memory control group of a process whose /proc/<pid>/cgroup reads
// `self_cgroup`: the line of the v1 memory controller ("4:memory:/job" as
// "memory:/job"), else the v2 group ("0::/job" as "0::/job"); empty where
// neither is named. Only the memory group: two processes in one memory group
// share its room whatever their other groups (pids, cpu) are.
std::string memory_group_of(const std::string& self_cgroup);

// The figure workers in this process's memory control group (memory_group_of
// their /proc/<pid>/cgroup is this process's own; where that names none,
// the whole file reads as this process's), so in the room it has: with `idle`, every
// one (by its environment), else only those drawing a sheet (by their names,
// which is much cheaper to read). A process whose files fail to read at any
// step (it ended, it is another user's) is not counted, as one gone; where this
// process's own groups cannot be read, none is. `proc` is where /proc is (a
// test's fake tree).
std::vector<FigureWorker> figure_workers_beside(bool idle, const std::string& proc = "/proc");

// The resident memory of a process in bytes, 0 when it is gone.
double resident_bytes(long pid, const std::string& proc = "/proc");

// Returns the memory freed by the allocator to the system (glibc's
// malloc_trim); a no-op elsewhere.
void give_back_freed_memory();

}  // namespace pv::model
