#include "parallel/native/leftovers.hpp"
#include "native/regular_file.hpp"
#include "tools/native/staging.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <tuple>

#include <dirent.h>
#include <pthread.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace pv::parallel {

namespace {

// A record, a mark or a /proc file, whole: only a regular file, and none
// larger than `most` (a damaged or hostile one is left unread).
bool read_text(const std::string& path, std::string& out, std::size_t most = 1 << 20) {
    return pv::read_regular_file(path.c_str(), most, out).ok();
}

// The process id a writer tag names, or 0.
long long tag_pid(const std::string& tag) {
    long long pid = 0;
    std::size_t i = 0;
    while (i < tag.size() && i < 10 && tag[i] >= '0' && tag[i] <= '9') pid = pid * 10 + (tag[i++] - '0');
    return i && i < tag.size() && tag[i] == '-' ? pid : 0;
}

// The owner's tag in a record's text and the entries it lists; empty when the
// text is not a record.
std::string parse_record(const std::string& text, std::vector<std::string>& entries) {
    std::istringstream lines(text);
    std::string line, owner;
    while (std::getline(lines, line)) {
        if (line.compare(0, 6, "owner ") == 0 && owner.empty())
            owner = line.substr(6);
        else if (line.compare(0, 6, "entry ") == 0)
            entries.push_back(line.substr(6));
    }
    return tag_pid(owner) ? owner : std::string();
}

// The process id in `name` after `prefix`, up to `end`, or 0 when the name is
// not of that form.
long long id_after(const std::string& name, const std::string& prefix, char end) {
    if (name.compare(0, prefix.size(), prefix) != 0) return 0;
    long long pid = 0;
    std::size_t i = prefix.size(), digits = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 10) pid = pid * 10 + (name[i++] - '0'), ++digits;
    if (!digits || i >= name.size() || name[i] != end || pid <= 0) return 0;
    return pid;
}

std::string semaphore_prefix(long long pid) { return "sem.loky-" + std::to_string(pid) + "-"; }
std::string memmap_prefix(long long pid) { return "joblib_memmapping_folder_" + std::to_string(pid) + "_"; }

std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}
std::string name_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_kind(const std::string& path, bool folder) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool contains(const std::vector<std::string>& list, const std::string& item) {
    return std::find(list.begin(), list.end(), item) != list.end();
}

// Whether a path a record of `owner` names is an entry of the kinds a run
// leaves, of that owner, in a folder where such entries go: a record that says
// otherwise (damaged, or not ours) removes nothing.
std::optional<bool> entry_kind(const std::string& path, long long owner, const std::vector<std::string>& shm,
                               const std::vector<std::string>& temp) {
    const std::string folder = folder_of(path), name = name_of(path);
    if (name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
    if (contains(shm, folder) && name.size() > semaphore_prefix(owner).size() &&
        name.compare(0, semaphore_prefix(owner).size(), semaphore_prefix(owner)) == 0)
        return false;
    if ((contains(shm, folder) || contains(temp, folder)) && name.size() > memmap_prefix(owner).size() &&
        name.compare(0, memmap_prefix(owner).size(), memmap_prefix(owner)) == 0)
        return true;
    return std::nullopt;
}

bool remove_entry(const std::string& path, bool folder) {
    if (!is_kind(path, folder)) return !exists(path);
    std::error_code ec;
    if (folder) {
        std::filesystem::remove_all(path, ec);
        return !ec;
    }
    return unlink(path.c_str()) == 0 || errno == ENOENT;
}

std::vector<std::string> names_in(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = opendir(folder.c_str());
    if (!dir) return names;
    while (const dirent* e = readdir(dir)) names.emplace_back(e->d_name);
    closedir(dir);
    return names;
}

// The writer tag in the service's mark inside the folder `path`, or empty.
std::string service_of(const std::string& path) {
    for (const std::string& name : names_in(path)) {
        const long long pid = id_after(name + '\n', kServiceMark, '\n');
        if (!pid) continue;
        std::string text;
        if (!read_text(path + "/" + name, text, 4096)) return "";
        const std::string tag = text.substr(0, text.find('\n'));
        return tag_pid(tag) == pid ? tag : "";
    }
    return "";
}

void sweep_records(const std::string& folder, const std::vector<std::string>& shm,
                   const std::vector<std::string>& temp, std::vector<std::string>& removed) {
    for (const std::string& name : names_in(folder)) {
        if (name.compare(0, std::strlen(kRecordPrefix), kRecordPrefix) != 0) continue;
        const std::string path = folder + "/" + name;
        if (!is_kind(path, false)) continue;
        std::string text;
        std::vector<std::string> entries;
        if (!read_text(path, text)) continue;
        const std::string owner = parse_record(text, entries);
        if (owner.empty() || !pv::tools::writer_gone(owner)) continue;
        bool all = true;
        for (const std::string& entry : entries) {
            const std::optional<bool> folder_entry = entry_kind(entry, tag_pid(owner), shm, temp);
            if (!folder_entry) {
                // an entry of the owner's in a folder this run does not sweep (another
                // JOBLIB_TEMP_FOLDER): the record stays for a run that does
                const std::string name = name_of(entry), prefix = memmap_prefix(tag_pid(owner));
                if (name.compare(0, prefix.size(), prefix) == 0 && is_kind(entry, true)) all = false;
                continue;
            }
            const bool there = exists(entry);
            if (remove_entry(entry, *folder_entry)) {
                if (there) removed.push_back(entry);
            } else {
                all = false;
            }
        }
        if (all && unlink(path.c_str()) == 0) removed.push_back(path);
    }
}

void sweep_services(const std::string& folder, std::vector<std::string>& removed) {
    for (const std::string& name : names_in(folder)) {
        if (name.compare(0, 5, "pymp-") != 0) continue;
        const std::string path = folder + "/" + name;
        if (!is_kind(path, true)) continue;
        const std::string service = service_of(path);
        if (!service.empty() && pv::tools::writer_gone(service) && remove_entry(path, true)) removed.push_back(path);
    }
}

}  // namespace

std::string own_tag() {
    // /proc of another PID namespace (mounted before an unshare, say) would
    // show another process under this process's id
    std::string text;
    long long pid = 0;
    if (!read_text("/proc/self/stat", text, 4096) || std::sscanf(text.c_str(), "%lld", &pid) != 1 || pid != getpid())
        return "";
    const std::string tag = pv::tools::writer_tag();
    // a start time that could not be read names no one
    return tag.find("-0-") == std::string::npos && tag_pid(tag) == pid ? tag : "";
}

std::vector<std::string> own_entries(const std::vector<std::string>& shm_folders,
                                     const std::vector<std::string>& temp_folders, long long since) {
    const long long self = getpid();
    std::set<std::string> found;
    // the semaphores this process has open: each is mapped from its file (the
    // mapping names the file it was made as, so it is known by its inode)
    std::set<std::tuple<unsigned, unsigned, unsigned long long>> mapped;
    std::string maps;
    if (read_text("/proc/self/maps", maps, 64 << 20)) {
        std::istringstream lines(maps);
        std::string line;
        while (std::getline(lines, line)) {
            unsigned major = 0, minor = 0;
            unsigned long long inode = 0;
            if (std::sscanf(line.c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) == 3 && inode)
                mapped.emplace(major, minor, inode);
        }
    }
    const std::string semaphores = semaphore_prefix(self);
    for (const std::string& folder : shm_folders)
        for (const std::string& name : names_in(folder)) {
            if (name.size() <= semaphores.size() || name.compare(0, semaphores.size(), semaphores) != 0) continue;
            const std::string path = folder + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                mapped.count({major(st.st_dev), minor(st.st_dev), static_cast<unsigned long long>(st.st_ino)}))
                found.insert(path);
        }
    // the memory-mapping folders this process made (its id in the name, its
    // user's, changed since it began recording)
    const std::string prefix = memmap_prefix(self);
    std::vector<std::string> folders = shm_folders;
    folders.insert(folders.end(), temp_folders.begin(), temp_folders.end());
    for (const std::string& folder : folders)
        for (const std::string& name : names_in(folder)) {
            if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
            const std::string path = folder + "/" + name;
            struct stat st;
            if (lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid() &&
                static_cast<long long>(st.st_ctime) >= since)
                found.insert(path);
        }
    return {found.begin(), found.end()};
}

bool write_record(const std::string& path, const std::string& tag, const std::vector<std::string>& entries) {
    std::string text = "owner " + tag + "\n";
    for (const std::string& e : entries) text += "entry " + e + "\n";
    const std::string draft = path + ".new";
    const int fd = open(draft.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    const bool ok = close(fd) == 0 && done == text.size();
    if (!ok || rename(draft.c_str(), path.c_str()) != 0) {
        unlink(draft.c_str());
        return false;
    }
    return true;
}

std::vector<std::string> sweep_leftovers(const std::vector<std::string>& shm_folders,
                                         const std::vector<std::string>& temp_folders) {
    std::vector<std::string> removed;
    if (own_tag().empty()) return removed;
    std::vector<std::string> folders = shm_folders;
    for (const auto& f : temp_folders)
        if (!contains(folders, f)) folders.push_back(f);
    for (const auto& f : folders) sweep_records(f, shm_folders, temp_folders, removed);
    for (const auto& f : temp_folders) sweep_services(f, removed);
    return removed;
}

namespace {

// This process's recording: one record, kept up to date by one thread while
// any run goes on. A forked child starts its own.
struct Recording {
    std::mutex mutex;
    std::condition_variable wake;
    pid_t process = 0;
    int runs = 0;
    unsigned generation = 0;  // a thread runs while this is the one it began with
    std::thread thread;
    long long since = 0;
    std::string tag;
    std::string path;
    std::vector<std::string> shm, temp;
    std::vector<std::string> written;  // what the record holds

    // Adds what has appeared, drops what is gone; rewrites the record when that
    // changes it. Called with `mutex` held.
    void update(bool force) {
        std::set<std::string> all(written.begin(), written.end());
        for (const std::string& e : own_entries(shm, temp, since)) all.insert(e);
        std::vector<std::string> now;
        for (const std::string& e : all)
            if (exists(e)) now.push_back(e);
        if (force || now != written)
            if (write_record(path, tag, now)) written = now;
    }

    void loop(unsigned mine) {
        std::unique_lock<std::mutex> lock(mutex);
        while (generation == mine) {
            wake.wait_for(lock, std::chrono::milliseconds(250));
            if (generation == mine) update(false);
        }
    }
};

// Never destroyed: its thread may outlive static destruction. A forked child
// gets a fresh one (the parent's thread is not there, and its lock may have
// been held at the fork); the parent's copy is left as it is.
Recording* current = nullptr;
void fresh_recording() { current = new Recording(); }

Recording& recording() {
    static const bool once = [] {
        fresh_recording();
        pthread_atfork(nullptr, nullptr, fresh_recording);
        return true;
    }();
    (void)once;
    return *current;
}

}  // namespace

bool begin_recording(const std::string& path, const std::vector<std::string>& shm_folders,
                     const std::vector<std::string>& temp_folders) {
    Recording& r = recording();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.process != getpid()) {
        std::string tag = own_tag();
        if (tag.empty()) return false;
        r.process = getpid();
        r.runs = 0;
        r.tag = tag;
        r.since = static_cast<long long>(std::time(nullptr)) - 1;
        r.written.clear();
    }
    if (r.path != path && !r.path.empty()) unlink(r.path.c_str());
    r.path = path;
    r.shm = shm_folders;
    r.temp = temp_folders;
    r.update(true);
    if (r.runs++ == 0) {
        try {
            r.thread = std::thread([&r, mine = r.generation] { r.loop(mine); });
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
        if (r.process != getpid() || r.runs == 0) return;
        if (--r.runs > 0) return;
        ++r.generation;
        thread = std::move(r.thread);
    }
    r.wake.notify_all();
    if (thread.joinable()) thread.join();
    std::unique_lock<std::mutex> lock(r.mutex);
    if (r.runs == 0 && r.process == getpid()) r.update(false);
}

}  // namespace pv::parallel
