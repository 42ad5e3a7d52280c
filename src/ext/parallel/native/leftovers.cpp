#include "parallel/native/leftovers.hpp"
#include "native/forks.hpp"
#include "tools/native/staging.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pv::parallel {

namespace {

using pv::tools::Owner;

// What a process made, as it was when made.
struct Entry {
    unsigned long long dev = 0, ino = 0;
    std::string path;
    bool operator==(const Entry& o) const { return dev == o.dev && ino == o.ino && path == o.path; }
    bool operator<(const Entry& o) const { return std::tie(path, dev, ino) < std::tie(o.path, o.dev, o.ino); }
};

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.size() > prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A descriptor that closes itself.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};

int open_folder(const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::dup(dir_fd);
    if (copy < 0) return names;
    DIR* dir = ::fdopendir(copy);
    if (!dir) {
        ::close(copy);
        return names;
    }
    ::rewinddir(dir);
    while (const dirent* e = ::readdir(dir))
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
    ::closedir(dir);
    return names;
}

// Removes the folder `name` of `parent_fd` and all in it, never through a
// link: each level is opened without following one, and only the folder that
// still is `expected` (device and inode) is entered.
bool remove_tree_at(int parent_fd, const std::string& name, const struct stat& expected, int depth = 0) {
    if (depth > 32) return false;
    Fd dir(::openat(parent_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.fd < 0) return errno == ENOENT;
    struct stat st;
    if (::fstat(dir.fd, &st) != 0 || st.st_dev != expected.st_dev || st.st_ino != expected.st_ino) return false;
    bool all = true;
    for (const std::string& child : names_in(dir.fd)) {
        struct stat cs;
        if (::fstatat(dir.fd, child.c_str(), &cs, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISDIR(cs.st_mode))
            all = remove_tree_at(dir.fd, child, cs, depth + 1) && all;
        else if (::unlinkat(dir.fd, child.c_str(), 0) != 0 && errno != ENOENT)
            all = false;
    }
    return all && (::unlinkat(parent_fd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT);
}

enum class Outcome { removed, absent, kept, failed };

// Removes the entry `e` of a record of `owner` written by user `uid`, where
// it passes every check: a name of the owner's form, of the kind that form
// names, of that user, and still the very inode recorded. An entry that fails
// a check is not the owner's by proof, and stays.
Outcome remove_entry(const Entry& e, const Owner& owner, uid_t uid) {
    const std::string name = name_of(e.path), folder = folder_of(e.path);
    if (folder.empty() || name.empty() || name == "." || name == "..") return Outcome::kept;
    bool want_folder;
    if (starts_with(name, "sem.loky-" + std::to_string(owner.pid) + "-"))
        want_folder = false;
    else if (starts_with(name, kPoolPrefix + owner.tag() + "-") || starts_with(name, kServicePrefix))
        want_folder = true;
    else
        return Outcome::kept;
    Fd parent(open_folder(folder));
    if (parent.fd < 0) return errno == ENOENT ? Outcome::absent : Outcome::failed;
    struct stat st;
    if (::fstatat(parent.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? Outcome::absent : Outcome::failed;
    if (st.st_uid != uid || st.st_dev != e.dev || st.st_ino != e.ino ||
        (want_folder ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)))
        return Outcome::kept;
    if (want_folder) return remove_tree_at(parent.fd, name, st) ? Outcome::removed : Outcome::failed;
    return ::unlinkat(parent.fd, name.c_str(), 0) == 0 || errno == ENOENT ? Outcome::removed : Outcome::failed;
}

std::string record_text(const Owner& owner, const std::vector<Entry>& entries) {
    std::string text = "owner " + owner.tag() + "\n";
    for (const Entry& e : entries)
        text += "entry " + std::to_string(e.dev) + " " + std::to_string(e.ino) + " " + e.path + "\n";
    return text;
}

// The owner and the entries of a record's text; no owner when the text is not
// a record. Entry lines of any other form (an older build's) name nothing.
std::optional<Owner> parse_record(const std::string& text, std::vector<Entry>& entries) {
    std::istringstream lines(text);
    std::string line;
    std::optional<Owner> owner;
    bool first = true;
    while (std::getline(lines, line)) {
        if (first) {
            if (line.compare(0, 6, "owner ") != 0) return std::nullopt;
            owner = Owner::parse(std::string_view(line).substr(6));
            if (!owner) return std::nullopt;
            first = false;
            continue;
        }
        if (line.compare(0, 6, "entry ") != 0) continue;
        Entry e;
        int used = 0;
        if (std::sscanf(line.c_str() + 6, "%llu %llu %n", &e.dev, &e.ino, &used) != 2 || used <= 0) continue;
        e.path = line.substr(6 + static_cast<std::size_t>(used));
        if (!e.path.empty() && e.path[0] == '/') entries.push_back(std::move(e));
    }
    return owner;
}

// The text of the record `name` in the folder `dir_fd` and its user, read only
// from a regular file of this process's user that no one else may write and
// that has one link (two: see `cut_claim`), checked on the open descriptor.
bool read_record(int dir_fd, const std::string& name, std::string& text, struct stat& st) {
    Fd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (fd.fd < 0 || ::fstat(fd.fd, &st) != 0) return false;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) || st.st_nlink < 1 ||
        st.st_nlink > 2 || st.st_size > (1 << 20))
        return false;
    text.clear();
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        text.append(buffer, static_cast<std::size_t>(n));
        if (text.size() > (1u << 20)) return false;
    }
}

// Whether `name` is a draft name of the record `record`: "<record>.<random>",
// the random part as mkostemp makes it.
bool draft_of(const std::string& name, const std::string& record) {
    if (name.size() != record.size() + 7 || name.compare(0, record.size(), record) != 0 || name[record.size()] != '.')
        return false;
    for (std::size_t i = record.size() + 1; i < name.size(); ++i)
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    return true;
}

// A record of two links, `name` and another, both in the folder `dir_fd`, is
// what a kill leaves between the link and the unlink of a claim where the
// no-replace rename is refused: the record's name "parvane-run-<owner tag>" and
// its draft's "parvane-run-<owner tag>.<random>", one inode (`st`). Where the
// two names are that, the draft's goes and `record` is the record's name;
// false for any other second link, which leaves the record unread.
bool cut_claim(int dir_fd, const std::string& name, const Owner& owner, const struct stat& st, std::string& record) {
    record = kRecordPrefix + owner.tag();
    auto same = [&](const std::string& other) {
        struct stat os;
        return ::fstatat(dir_fd, other.c_str(), &os, AT_SYMLINK_NOFOLLOW) == 0 && os.st_dev == st.st_dev &&
               os.st_ino == st.st_ino;
    };
    std::string draft;
    if (name == record) {
        for (const std::string& other : names_in(dir_fd))
            if (draft_of(other, record) && same(other)) draft = other;
    } else if (draft_of(name, record) && same(record)) {
        draft = name;
    }
    if (draft.empty()) return false;
    return ::unlinkat(dir_fd, draft.c_str(), 0) == 0 || errno == ENOENT;
}

// The entry `path` as it is now (not followed if a link); nothing if absent.
std::optional<Entry> entry_of(const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return Entry{static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino), path};
}

// The loky semaphores "sem.loky-<pid>-*" of `shm_folders` this process has
// open: each is mapped from its file, so it is known by its inode, and only
// a semaphore this process made or opened is mapped here.
std::vector<Entry> own_semaphores(const std::vector<std::string>& shm_folders) {
    std::set<std::pair<unsigned long long, unsigned long long>> mapped;  // (device, inode)
    if (std::FILE* f = std::fopen("/proc/self/maps", "re")) {
        char line[4096];
        while (std::fgets(line, sizeof line, f)) {
            unsigned major_ = 0, minor_ = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line, "%*s %*s %*s %x:%x %llu", &major_, &minor_, &inode) == 3 && inode)
                mapped.emplace(static_cast<unsigned long long>(makedev(major_, minor_)), inode);
        }
        std::fclose(f);
    }
    std::vector<Entry> found;
    if (mapped.empty()) return found;
    const std::string prefix = "sem.loky-" + std::to_string(::getpid()) + "-";
    for (const std::string& folder : shm_folders) {
        Fd dir(open_folder(folder));
        if (dir.fd < 0) continue;
        for (const std::string& name : names_in(dir.fd)) {
            if (!starts_with(name, prefix)) continue;
            struct stat st;
            if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                st.st_uid == ::geteuid() &&
                mapped.count({static_cast<unsigned long long>(st.st_dev), static_cast<unsigned long long>(st.st_ino)}))
                found.push_back(Entry{static_cast<unsigned long long>(st.st_dev),
                                      static_cast<unsigned long long>(st.st_ino), folder + "/" + name});
        }
    }
    return found;
}

bool write_all(int fd, const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Moves the file `from` to the free name `to` (the name taken: false, with
// EEXIST). Renamed without replacing where the file system can, else linked
// and the draft's name removed: a kill in between leaves both names on one
// inode, which the sweep reads as such (`cut_claim`).
bool claim(const std::string& from, const std::string& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) return false;
    if (::link(from.c_str(), to.c_str()) != 0) return false;
    ::unlink(from.c_str());
    return true;
}

// This process's record: what it made, kept up to date by one thread while
// any run goes on. A forked child starts its own (by the fork generation):
// the parent's thread is not there, its lock may have been held at the fork,
// and what the parent made is the parent's.
struct Recording {
    explicit Recording(std::uint64_t g) : generation(g) {}
    const std::uint64_t generation;  // the fork generation of the process it records
    std::mutex mutex;
    std::condition_variable wake;
    bool looked = false;
    std::optional<Owner> owner;
    std::string folder;              // where the record goes
    bool claimed = false;            // whether the record's name is this process's
    bool refused = false;            // the name was taken: nothing is recorded
    std::vector<Entry> made;         // the folders this process made
    std::vector<Entry> semaphores;   // as last seen
    std::vector<std::string> shm;
    std::string written;             // the record's text as last written
    int runs = 0;
    unsigned loop = 0;  // a thread runs while this is the one it began with
    std::thread thread;

    std::string path() const { return claimed ? folder + "/" + kRecordPrefix + owner->tag() : std::string(); }

    // Whether this process can record, in `record_folder` (the first one
    // given). Called with `mutex` held.
    bool ready(const std::string& record_folder) {
        if (!looked) {
            looked = true;
            owner = Owner::self();
            folder = record_folder;
        }
        return owner && !refused;
    }

    // Writes the record whole: a draft made exclusively under a random name,
    // then moved to the record's name where that name is free (the first
    // time) or renamed over the record this process wrote. A name found taken
    // (a file or a link someone else put there) is never written through or
    // taken over. Called with `mutex` held.
    bool publish() {
        std::vector<Entry> all = made;
        all.insert(all.end(), semaphores.begin(), semaphores.end());
        const std::string text = record_text(*owner, all);
        if (claimed && text == written) return true;
        const std::string name = folder + "/" + kRecordPrefix + owner->tag();
        std::string draft = name + ".XXXXXX";
        const int fd = ::mkostemp(draft.data(), O_CLOEXEC);
        if (fd < 0) return false;
        const bool whole = write_all(fd, text);
        bool ok = ::close(fd) == 0 && whole;
        if (ok && !claimed) {
            ok = claim(draft, name);
            if (ok)
                claimed = true;
            else if (errno == EEXIST)
                refused = true;
        } else if (ok) {
            ok = ::rename(draft.c_str(), name.c_str()) == 0;
        }
        if (!ok) {
            ::unlink(draft.c_str());
            return false;
        }
        written = text;
        return true;
    }

    // Adds the semaphores that have appeared, drops what is gone; rewrites the
    // record when that changes it. Called with `mutex` held.
    void update() {
        std::set<Entry> seen(semaphores.begin(), semaphores.end());
        for (const Entry& e : own_semaphores(shm)) seen.insert(e);
        semaphores.clear();
        for (const Entry& e : seen) {
            const std::optional<Entry> now = entry_of(e.path);
            if (now && *now == e) semaphores.push_back(e);
        }
        publish();
    }

    void run_loop(unsigned mine) {
        std::unique_lock<std::mutex> lock(mutex);
        while (loop == mine) {
            wake.wait_for(lock, std::chrono::milliseconds(250));
            if (loop == mine) update();
        }
    }
};

// Never destroyed: its thread may outlive static destruction. The parent's
// copy is left as it is in a forked child, which swaps in its own at its
// first use (threads of the child may race to it: one swap wins).
std::atomic<Recording*> current{nullptr};

Recording& recording() {
    const std::uint64_t generation = pv::forks::generation();
    Recording* r = current.load(std::memory_order_acquire);
    while (!r || r->generation != generation) {
        auto* fresh = new Recording(generation);
        if (current.compare_exchange_strong(r, fresh, std::memory_order_acq_rel)) return *fresh;
        delete fresh;  // another thread's won; `r` now holds it
    }
    return *r;
}

std::string make_folder(const std::string& record_folder, const std::string& parent, const std::string& prefix,
                        bool tagged) {
    Recording& r = recording();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.ready(record_folder)) return "";
    std::string path = parent + "/" + prefix + (tagged ? r.owner->tag() + "-" : std::string()) + "XXXXXX";
    if (!::mkdtemp(path.data())) return "";
    const std::optional<Entry> e = entry_of(path);
    if (!e) return "";
    r.made.push_back(*e);
    r.publish();
    return path;
}

}  // namespace

std::string make_pool_folder(const std::string& record_folder, const std::string& parent) {
    return make_folder(record_folder, parent, kPoolPrefix, true);
}

std::string make_service_folder(const std::string& record_folder, const std::string& parent) {
    return make_folder(record_folder, parent, kServicePrefix, false);
}

bool remove_made_folder(const std::string& path) {
    Recording& r = recording();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto at = std::find_if(r.made.begin(), r.made.end(), [&](const Entry& e) { return e.path == path; });
    if (at == r.made.end() || !r.owner) return false;
    if (remove_entry(*at, *r.owner, ::geteuid()) == Outcome::failed) return false;
    r.made.erase(at);
    if (r.claimed) r.publish();
    return true;
}

bool begin_recording(const std::string& record_folder, const std::vector<std::string>& shm_folders) {
    Recording& r = recording();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (!r.ready(record_folder)) return false;
    r.shm = shm_folders;
    r.update();
    if (!r.claimed) return false;
    if (r.runs++ == 0) {
        try {
            r.thread = std::thread([&r, mine = r.loop] { r.run_loop(mine); });
        } catch (const std::system_error&) {
            // no thread: the record still holds what the run's start found
        }
    }
    return true;
}

void end_recording() {
    Recording& r = recording();
    std::thread thread;
    {
        std::unique_lock<std::mutex> lock(r.mutex);
        if (r.runs == 0) return;
        if (--r.runs > 0) return;
        ++r.loop;
        thread = std::move(r.thread);
    }
    r.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.runs == 0) r.update();
}

void record_semaphores_now() {
    Recording& r = recording();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.runs > 0 && r.claimed) r.update();
}

std::string record_path() {
    Recording& r = recording();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.path();
}

void forget_recording() {
    Recording& r = recording();
    std::thread thread;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        ++r.loop;
        thread = std::move(r.thread);
    }
    r.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!r.owner) return;
    std::vector<Entry> left;
    for (const Entry& e : r.made)
        if (remove_entry(e, *r.owner, ::geteuid()) == Outcome::failed) left.push_back(e);
    r.made = left;
    r.semaphores.clear();
    if (!r.claimed) return;
    if (left.empty()) {
        ::unlink(r.path().c_str());
        r.claimed = false;
        r.written.clear();
    } else {
        r.publish();
    }
}

std::vector<std::string> sweep_leftovers(const std::vector<std::string>& folders) {
    std::vector<std::string> removed;
    if (!Owner::self()) return removed;
    std::vector<std::string> seen;
    for (const std::string& folder : folders) {
        if (std::find(seen.begin(), seen.end(), folder) != seen.end()) continue;
        seen.push_back(folder);
        Fd dir(open_folder(folder));
        if (dir.fd < 0) continue;
        for (const std::string& name : names_in(dir.fd)) {
            if (!starts_with(name, kRecordPrefix)) continue;
            std::string text;
            struct stat st;
            if (!read_record(dir.fd, name, text, st)) continue;
            std::vector<Entry> entries;
            const std::optional<Owner> owner = parse_record(text, entries);
            if (!owner || !owner->gone()) continue;
            std::string record = name;
            if (st.st_nlink == 2 && !cut_claim(dir.fd, name, *owner, st, record)) continue;
            bool all = true;
            for (const Entry& e : entries) {
                const Outcome done = remove_entry(e, *owner, st.st_uid);
                if (done == Outcome::removed) removed.push_back(e.path);
                all = all && done != Outcome::failed;
            }
            // the record goes only as it was read (the same inode)
            struct stat now;
            if (all && ::fstatat(dir.fd, record.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                now.st_dev == st.st_dev && now.st_ino == st.st_ino && ::unlinkat(dir.fd, record.c_str(), 0) == 0)
                removed.push_back(folder + "/" + record);
        }
    }
    return removed;
}

}  // namespace pv::parallel
