// The names of hidden staging folders, which say who writes into them.
//
// A writer that is killed leaves its staging folder behind (a hidden
// ".<random>.tmp" beside a file, an export's ".<name>.<random>.export"). To
// tell such leftovers from a folder that a live writer still fills, each name
// carries its writer's tag: process id, the process's start time (field 22 of
// /proc/<pid>/stat, in clock ticks since boot, so a reused process id is not
// mistaken for the writer) and a scope (a hash of the boot id and the pid
// namespace, so the same id on another boot, in another container or on
// another machine sharing the folder is never taken for a process here). A
// leftover is removed only when its writer is gone for sure: same scope, and
// the process has ended or its id now names a later process. Python-free.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pv::tools {

// This process's tag, "<pid>-<start>-<scope>" (the scope 8 hex digits).
std::string writer_tag();

// Whether the writer that `tag` names is gone for sure; false for a tag of
// another scope, a malformed one, or a process that may still run.
bool writer_gone(std::string_view tag);

// The names in `folder` that are staging folders of gone writers: folders (not
// links) named prefix + token + "." + tag + suffix, the token one run of
// letters, digits and "_". Names of any other form (an old name without a tag
// included) are never listed. A folder that cannot be read lists nothing.
std::vector<std::string> gone_writers_stages(const std::string& folder, std::string_view prefix,
                                             std::string_view suffix);

}  // namespace pv::tools
