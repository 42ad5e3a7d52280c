#include "parallel/native/leftovers.hpp"
#include "parallel/native/owner_watch.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pv::parallel {

namespace {

// The process id that follows `prefix` in `name` up to `end`, or 0 when the
// name is not of that form.
pid_t owner_of(const char* name, const char* prefix, char end) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(name, prefix, n) != 0) return 0;
    long long pid = 0;
    const char* p = name + n;
    const char* digits = p;
    while (*p >= '0' && *p <= '9' && p - digits < 10) pid = pid * 10 + (*p++ - '0');
    if (p == digits || *p != end || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// The process id of the service's mark in the folder `path`, or 0.
pid_t service_of(const std::string& path) {
    DIR* dir = opendir(path.c_str());
    if (!dir) return 0;
    pid_t pid = 0;
    while (const dirent* e = readdir(dir))
        if ((pid = owner_of(e->d_name, kServiceMark, '\0'))) break;
    closedir(dir);
    return pid;
}

bool is_kind(const std::string& path, bool folder) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) return false;
    return folder ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
}

void sweep(const std::string& folder, bool shm, bool temp, std::vector<std::string>& removed) {
    DIR* dir = opendir(folder.c_str());
    if (!dir) return;
    std::vector<std::pair<std::string, bool>> found;  // path, whether a folder
    while (const dirent* e = readdir(dir)) {
        const char* name = e->d_name;
        pid_t pid = 0;
        bool folder_entry = true;
        if (shm && (pid = owner_of(name, "sem.loky-", '-'))) {
            folder_entry = false;
        } else if (!(pid = owner_of(name, "joblib_memmapping_folder_", '_')) && temp &&
                   std::strncmp(name, "pymp-", 5) == 0) {
            pid = service_of(folder + "/" + name);
        }
        if (pid && has_ended(pid)) found.emplace_back(folder + "/" + name, folder_entry);
    }
    closedir(dir);
    for (const auto& [path, folder_entry] : found) {
        if (!is_kind(path, folder_entry)) continue;
        std::error_code ec;
        if (folder_entry)
            std::filesystem::remove_all(path, ec);
        else if (unlink(path.c_str()) != 0)
            ec = std::error_code(errno, std::generic_category());
        if (!ec) removed.push_back(path);
    }
}

}  // namespace

std::vector<std::string> sweep_leftovers(const std::vector<std::string>& shm_folders,
                                         const std::vector<std::string>& temp_folders) {
    std::vector<std::string> removed;
    for (const auto& f : shm_folders) sweep(f, true, false, removed);
    for (const auto& f : temp_folders) sweep(f, false, true, removed);
    return removed;
}

}  // namespace pv::parallel
