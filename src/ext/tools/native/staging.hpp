// Who made a file: the owner of a hidden staging folder, of a dataset run's
// record and of what its helpers leave, as one value with one text form.
//
// A writer that is killed leaves its staging folder behind (a hidden
// ".<random>.tmp" beside a file, an export's ".<name>.<random>.export"); a
// run whose processes are all killed leaves its semaphores and folders. To
// tell such leftovers from what a live process still uses, each carries its
// owner's tag: process id, the process's start time (field 22 of
// /proc/<pid>/stat, in clock ticks since boot, so a reused process id is not
// mistaken for the owner) and a scope (a hash of the boot id, the pid
// namespace and the time namespace, so the same id on another boot, in
// another container or on another machine sharing the folder is never taken
// for a process here, and a start time read under another time namespace's
// boot-time offset is never compared with one read here). A leftover is
// removed only when its owner is gone for sure: same scope, and the process
// has ended or its id now names a later process. A tag written before the
// time namespace was in the scope (its scope is this boot's and PID
// namespace's alone) is judged by the id only: gone once no process has it.
// Python-free.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace pv::tools {

struct Owner {
    long pid = 0;
    unsigned long long start = 0;  // 0: could not be read, which names no one for sure
    std::string scope;             // 8 hex digits

    // The process `pid` of this boot and namespace as it is now; nothing when
    // its stat cannot be read (it has ended, or it is not visible here).
    static std::optional<Owner> of(pid_t pid);
    // This process, where /proc is its own namespace's and its start time
    // could be read; nothing otherwise (an id read there would name another
    // process).
    static std::optional<Owner> self();
    // "<pid>-<start>-<scope>" read back; nothing for any other text.
    static std::optional<Owner> parse(std::string_view tag);

    // "<pid>-<start>-<scope>".
    std::string tag() const;
    // Of this boot, PID namespace and time namespace.
    bool here() const;
    // Gone for sure: of this scope, with a start time, and the process has
    // ended, is a zombie, or its id now names a process with another start
    // time; of this boot and PID namespace in a tag without the time
    // namespace, only once the process has ended or is a zombie. False for
    // another scope's owner or one that may still run.
    bool gone() const;
};

// The scope of this boot, PID namespace and time namespace (8 hex digits).
const std::string& this_scope();

// This process's tag as staging folders carry it (its start time 0 where it
// could not be read, which names no one for sure).
std::string writer_tag();

// The names in `folder` that are staging folders of gone writers: folders (not
// links) of this process's user, named prefix + token + "." + tag + suffix, the token one run of
// letters, digits and "_". Names of any other form (an old name without a tag
// included) are never listed. A folder that cannot be read lists nothing.
std::vector<std::string> gone_writers_stages(const std::string& folder, std::string_view prefix,
                                             std::string_view suffix);

}  // namespace pv::tools
