// A dataset run's peak from its shape (run_peak.hpp).
#include "data/native/run_peak.hpp"

#include <algorithm>

namespace pv::data {

namespace {

constexpr double kMiB = 1024.0 * 1024.0;

// A date's peak over its loaded window, its features, labels, sampled and
// long tables made while the window is held; each feature parameter set adds
// its tables. Measured in fresh processes on 8, 10 and 20 symbols on two
// feeds (1+1, 1+0 and 2+0 days, 1, 4 and 28 dates) and on three feeds with 4
// and 28 parameter sets (bench/bench_cgroup_memory.py: the run's peak less
// its service and its workers at rest, and each process's own peak over what
// it held before, its date's result included), taking the largest of three
// runs of each shape and, for a pool, the workers' own peaks as if they fell
// together (they do where the workers start together). Beside the reading
// threads' own (below), the factors are chosen so that the whole run's
// estimate is 7-22 % above those peaks (a pool run's peak varies by up to a
// fifth from run to run):
// - in the caller of a one-job run, which also keeps its freed tables and the
//   day blocks its next date shares: 1.21x its window for a run of one date,
//   1.37-1.49x for later dates with 4 sets, 1.53x with 28;
// - a pool worker's first date (a fresh worker, its libraries loaded): 1.29-
//   1.51x with 4 sets, 1.71x with 28;
// - a worker's later date, which also holds the day blocks and table memory
//   kept for the date after it: 1.30-1.51x with 4 sets, 1.65x with 28.
constexpr double kFirstDate = 1.55, kFirstDatePerSet = 0.013;
constexpr double kLaterDate = 1.60, kLaterDatePerSet = 0.013;
constexpr double kCallerFirstDate = 1.39, kCallerDate = 1.65, kCallerDatePerSet = 0.004;
// Each thread reading a date past the first holds the file it reads, its text
// and its parsed columns, and keeps its own allocator arena: from a process's
// peak at 1 and 8 threads, 5.1 MiB a thread at 10-second bars (a file's day
// table 2.5 MiB) and 1.4 MiB at one-minute bars (0.4 MiB).
constexpr double kThreadBytes = 1 * kMiB, kThreadFiles = 1.8;
// Every pool worker joblib starts (all of them, even for fewer dates): a
// fresh one, which imports LightGBM, Matplotlib and SciPy with the module,
// holds 94 MiB.
constexpr double kWorkerBytes = 96 * kMiB;
// The run's shared-state service and the resource trackers: 49 MiB together.
constexpr double kRunBytes = 52 * kMiB;
// A sampled row's bytes in the two long tables (index, features, labels):
// about 105 bytes and 26 more for each feature parameter set, measured at 4
// and 28 sets.
constexpr double kRowBytes = 105, kRowBytesPerSet = 26;

}  // namespace

double sample_share(double interval_seconds, double min_time, double min_move, bool any_trigger) {
    if (!(interval_seconds > 0)) return 1;
    // a time trigger alone keeps about one row in min_time / interval (the
    // generated markets' dates sample so with moves of 5 basis points or more
    // triggering too); half as many again are weighed, and, for smaller moves,
    // more in proportion, to all rows as the move nears nothing
    double share = min_time > interval_seconds ? 1.5 * interval_seconds / min_time : 1;
    if (any_trigger) share *= min_move > 0 ? std::max(1.0, 5 / min_move) : 1 / share;
    return std::clamp(share, 0.0, 1.0);
}

RunPeak run_peak(const RunShape& s) {
    RunPeak p;
    const double sets = std::max(0.0, s.feature_entries);
    p.result = s.date_cells * s.sample_share * (kRowBytes + kRowBytesPerSet * sets);
    const double dates = static_cast<double>(s.dates);
    const double threads = static_cast<double>(std::max<std::size_t>(s.threads, 1) - 1) *
                           (kThreadBytes + kThreadFiles * std::max(0.0, s.file_bytes));
    if (s.workers <= 1) {
        // later dates hold what the run keeps for them, and the run's
        // results grow beside them until the join
        p.date = ((s.dates <= 1 ? kCallerFirstDate : kCallerDate) + kCallerDatePerSet * sets) * s.window + threads +
                 p.result;
        p.caller = kRunBytes + (s.dates <= 1 ? p.result : (dates - 1) * p.result);
        // the join comes after the dates' memory is given back: twice the
        // results, which rules once they outgrow a date
        p.total = std::max(p.date + p.caller, kRunBytes + 2 * dates * p.result);
        return p;
    }
    // A worker reads a second date only where the dates outnumber the
    // workers: at most one worker for each date past the first round.
    const std::size_t reading = std::min(s.dates, s.workers);
    const double later = static_cast<double>(std::min(reading, s.dates - reading));
    const double first = static_cast<double>(reading) - later;
    const double later_date = (kLaterDate + kLaterDatePerSet * sets) * s.window + threads;
    const double first_date = (kFirstDate + kFirstDatePerSet * sets) * s.window + threads;
    p.date = later > 0 ? later_date : first_date;
    p.process = kWorkerBytes;
    // the dates' results wait in the pool folder (memory where it is on
    // /dev/shm) while the workers are at their peak; the caller then loads
    // them, each file removed as it is read, and joins them (twice their
    // bytes) beside idle workers
    p.caller = kRunBytes + 2 * dates * p.result;
    const double processes = kRunBytes + static_cast<double>(s.workers) * p.process;
    p.total = std::max(processes + later * later_date + first * first_date + dates * p.result,
                       processes + 2 * dates * p.result);
    return p;
}

}  // namespace pv::data
