#include "tools/native/staging.hpp"

#include "native/system_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pv::tools {

namespace {

// The start time of process `pid` (clock ticks since boot) and whether it is
// a zombie; false when its stat cannot be read (errno tells why).
bool process_start(long pid, unsigned long long& start, bool& zombie) {
    char path[40];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char text[1024];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    const int read_errno = errno;
    ::close(fd);
    if (n <= 0) {
        errno = n < 0 ? read_errno : ENOENT;
        return false;
    }
    text[n] = '\0';
    // the command name is in parentheses and may hold anything: fields follow the last ")"
    const char* p = std::strrchr(text, ')');
    if (!p) {
        errno = EINVAL;
        return false;
    }
    ++p;
    zombie = false;
    for (int field = 3; field <= 22; ++field) {
        while (*p == ' ') ++p;
        if (!*p) {
            errno = EINVAL;
            return false;
        }
        if (field == 3) zombie = *p == 'Z' || *p == 'X';
        if (field == 22) {
            char* end = nullptr;
            start = std::strtoull(p, &end, 10);
            return end != p;
        }
        while (*p && *p != ' ') ++p;
    }
    return false;
}

// A hash of what makes a process id and a start time mean one process here:
// the boot id and the PID namespace, and with `with_time` the time namespace,
// whose boot-time offset shifts every start time its processes read in
// /proc/<pid>/stat. A kernel without time namespaces has one frame for all:
// its scope is the one without.
std::string scope(bool with_time) {
    // FNV-1a
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](const std::string& s) {
        for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
        h = (h ^ 0xff) * 1099511628211ull;
    };
    auto link = [](const char* path) {
        char text[128];
        const ssize_t n = ::readlink(path, text, sizeof text - 1);
        return n > 0 ? std::string(text, static_cast<std::size_t>(n)) : std::string();
    };
    mix(pv::sysfiles::text_of("/proc/sys/kernel/random/boot_id"));
    mix(link("/proc/self/ns/pid"));
    if (with_time) {
        const std::string time = link("/proc/self/ns/time");
        if (!time.empty()) mix(time);
    }
    char out[9];
    std::snprintf(out, sizeof out, "%08x", static_cast<unsigned>(h ^ (h >> 32)));
    return out;
}

// The scope as tags written before the time namespace was part of it carry
// it: the start times of such a tag were read in a time namespace not known.
const std::string& scope_without_time() {
    static const std::string s = scope(false);
    return s;
}

bool all_digits(std::string_view s) {
    if (s.empty() || s.size() > 20) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

bool is_token(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

}  // namespace

const std::string& this_scope() {
    static const std::string s = scope(true);  // the same for every process of this boot and namespaces
    return s;
}

std::optional<Owner> Owner::of(pid_t pid) {
    unsigned long long start = 0;
    bool zombie = false;
    if (pid <= 0 || !process_start(pid, start, zombie)) return std::nullopt;
    return Owner{static_cast<long>(pid), start, this_scope()};
}

std::optional<Owner> Owner::self() {
    // /proc of another PID namespace (mounted before an unshare, say) would
    // show another process under this process's id
    const pid_t pid = ::getpid();
    char text[64];
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    text[n] = '\0';
    if (std::strtol(text, nullptr, 10) != pid) return std::nullopt;
    std::optional<Owner> me = of(pid);
    if (!me || me->start == 0) return std::nullopt;
    return me;
}

std::optional<Owner> Owner::parse(std::string_view tag) {
    const std::size_t a = tag.find('-');
    const std::size_t b = a == std::string_view::npos ? a : tag.find('-', a + 1);
    if (b == std::string_view::npos) return std::nullopt;
    const std::string_view pid_text = tag.substr(0, a), start_text = tag.substr(a + 1, b - a - 1),
                           scope_text = tag.substr(b + 1);
    if (!all_digits(pid_text) || pid_text.size() > 10 || !all_digits(start_text) || scope_text.size() != 8) return std::nullopt;
    for (char c : scope_text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    Owner owner;
    owner.pid = std::strtol(std::string(pid_text).c_str(), nullptr, 10);
    owner.start = std::strtoull(std::string(start_text).c_str(), nullptr, 10);
    owner.scope = std::string(scope_text);
    if (owner.pid <= 0 || owner.pid > 0x7fffffff) return std::nullopt;
    return owner;
}

std::string Owner::tag() const { return std::to_string(pid) + "-" + std::to_string(start) + "-" + scope; }

bool Owner::here() const { return scope == this_scope(); }

bool Owner::gone() const {
    if (pid <= 0 || start == 0) return false;  // a start time that could not be read names no one for sure
    // a tag of this boot and PID namespace from before the time namespace was
    // in the scope: its start time may be shifted by another time namespace's
    // offset, so another start time now proves nothing, only the id's end does
    const bool time_unknown = !here() && scope == scope_without_time();
    if (!here() && !time_unknown) return false;
    unsigned long long now = 0;
    bool zombie = false;
    if (process_start(pid, now, zombie)) return zombie || (now != start && !time_unknown);
    // no stat to read: gone only if no process has the id (one hidden from us may still run)
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::string writer_tag() {
    const std::optional<Owner> me = Owner::of(::getpid());
    return me ? me->tag() : Owner{static_cast<long>(::getpid()), 0, this_scope()}.tag();
}

std::vector<std::string> gone_writers_stages(const std::string& folder, std::string_view prefix,
                                             std::string_view suffix) {
    std::vector<std::string> out;
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return out;
    while (const dirent* e = ::readdir(dir)) {
        const std::string_view name(e->d_name);
        if (name.size() <= prefix.size() + suffix.size() || name.substr(0, prefix.size()) != prefix ||
            name.substr(name.size() - suffix.size()) != suffix)
            continue;
        const std::string_view middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        const std::size_t dot = middle.find('.');
        if (dot == std::string_view::npos || !is_token(middle.substr(0, dot))) continue;
        const std::optional<Owner> writer = Owner::parse(middle.substr(dot + 1));
        if (!writer || !writer->gone()) continue;
        struct stat st;
        // a folder of another user's, in a folder that others may write, is not this writer's to remove
        if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
            st.st_uid != ::geteuid())
            continue;
        out.emplace_back(name);
    }
    ::closedir(dir);
    return out;
}

}  // namespace pv::tools
