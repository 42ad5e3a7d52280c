/* Built and run by the sanitizer stage (scripts/asan_test.sh): runs the suite as its child and keeps every
 * process the suite leaves.
 *
 *     stage_reaper LINGER COMMAND [ARGUMENT...]
 *
 * It makes itself a child subreaper (PR_SET_CHILD_SUBREAPER): a process whose parent ends is handed to it rather
 * than to init, whatever it did on the way (a new session, a double fork, a change of user, a fresh environment),
 * so every process the suite started stays its descendant. It reaps them as they end, as init would. Once COMMAND
 * has ended, it names each descendant still running, waits for them to end (at most LINGER seconds: a report
 * may come after its test ended), then names and ends (SIGKILL) those still running.
 *
 * Exit status: COMMAND's (128 + the signal that ended it), or, when that is 0, 1 if a process was still running
 * after LINGER seconds (a report it would have written never comes, so the stage may not pass). */
#define _GNU_SOURCE
#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

/* the processes of the machine looked at, and the largest process id (the kernel's own limit, pid_max) */
enum { kMaxProcs = 1 << 16, kMaxPid = 1 << 22 };

/* a process's parent and whether it has ended (a zombie writes nothing more), from /proc/PID/stat */
static int read_stat(pid_t pid, pid_t* parent, int* ended) {
    char path[64], text[1024];
    snprintf(path, sizeof path, "/proc/%d/stat", (int)pid);
    FILE* f = fopen(path, "r");
    if (!f) return 0;
    size_t n = fread(text, 1, sizeof text - 1, f);
    fclose(f);
    text[n] = '\0';
    /* the name in parentheses may hold anything: the fields follow its last ')' */
    char* end = strrchr(text, ')');
    char state;
    int ppid;
    if (!end || sscanf(end + 1, " %c %d", &state, &ppid) != 2) return 0;
    *parent = (pid_t)ppid;
    *ended = state == 'Z' || state == 'X';
    return 1;
}

/* the descendants of this process still running, into `out` (at most kMaxProcs); their count */
static int descendants(pid_t* out) {
    static pid_t pids[kMaxProcs], parents[kMaxProcs];
    static int ended[kMaxProcs];
    int n = 0;
    DIR* proc = opendir("/proc");
    if (!proc) return 0;
    for (struct dirent* e; (e = readdir(proc)) && n < kMaxProcs;) {
        char* rest;
        long pid = strtol(e->d_name, &rest, 10);
        if (*rest || pid <= 0) continue;
        if (read_stat((pid_t)pid, &parents[n], &ended[n])) pids[n++] = (pid_t)pid;
    }
    closedir(proc);
    /* every process whose chain of parents reaches this one: grow the set until it holds */
    static char in[kMaxProcs];
    memset(in, 0, (size_t)n);
    pid_t self = getpid();
    for (int grew = 1; grew;) {
        grew = 0;
        for (int i = 0; i < n; ++i) {
            if (in[i]) continue;
            int under = parents[i] == self;
            for (int j = 0; !under && j < n; ++j) under = in[j] && pids[j] == parents[i];
            if (under) in[i] = 1, grew = 1;
        }
    }
    int count = 0;
    for (int i = 0; i < n; ++i)
        if (in[i] && !ended[i]) out[count++] = pids[i];
    return count;
}

static void name(pid_t pid, const char* what) {
    char path[64], cmd[301];
    struct stat st;
    snprintf(path, sizeof path, "/proc/%d", (int)pid);
    if (stat(path, &st) != 0) return;
    snprintf(path, sizeof path, "/proc/%d/cmdline", (int)pid);
    size_t n = 0;
    FILE* f = fopen(path, "r");
    if (f) {
        n = fread(cmd, 1, sizeof cmd - 1, f);
        fclose(f);
    }
    for (size_t i = 0; i < n; ++i)
        if (cmd[i] == '\0') cmd[i] = ' ';
    cmd[n] = '\0';
    fprintf(stderr, "asan-test: process %d (uid %u) %s: %s\n", (int)pid, (unsigned)st.st_uid, what, cmd);
}

static void reap(void) {
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
}

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void pause_a_little(void) {
    struct timespec t = {0, 200 * 1000 * 1000};
    nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
    char* rest;
    long linger = argc > 2 ? strtol(argv[1], &rest, 10) : -1;
    if (argc < 3 || *rest || linger < 0) {
        fprintf(stderr, "usage: stage_reaper LINGER_SECONDS COMMAND [ARGUMENT...]\n");
        return 2;
    }
    if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        perror("stage_reaper: prctl(PR_SET_CHILD_SUBREAPER)");
        return 2;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("stage_reaper: fork");
        return 2;
    }
    if (child == 0) {
        execvp(argv[2], argv + 2);
        fprintf(stderr, "stage_reaper: %s: %s\n", argv[2], strerror(errno));
        _exit(127);
    }
    /* an interrupt from the terminal reaches the suite too, which ends; the leftovers are still to be named */
    signal(SIGINT, SIG_IGN);
    signal(SIGQUIT, SIG_IGN);
    int status = 0;
    for (;;) {
        int st;
        pid_t pid = waitpid(-1, &st, 0);
        if (pid == child) {
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
            break;
        }
        if (pid < 0 && errno != EINTR) break;
    }

    static pid_t left[kMaxProcs];
    static unsigned char named[(kMaxPid + 7) / 8];  /* the process ids named so far */
    double deadline = now() + (double)linger;
    int count;
    for (;;) {
        reap();
        count = descendants(left);
        for (int i = 0; i < count; ++i)
            if (left[i] < kMaxPid && !(named[left[i] / 8] & (1u << left[i] % 8))) {
                named[left[i] / 8] |= (unsigned char)(1u << left[i] % 8);
                name(left[i], "left running by the suite");
            }
        if (count == 0 || now() >= deadline) break;
        pause_a_little();
    }
    if (count > 0) {
        char what[96];
        snprintf(what, sizeof what, "still running after %ld s, ended by the stage", linger);
        for (int i = 0; i < count; ++i) {
            name(left[i], what);
            kill(left[i], SIGKILL);
        }
        /* killed, they write nothing more; their children come to this process and are ended in turn */
        double end = now() + 30;
        for (int more; (more = descendants(left)) > 0 && now() < end;) {
            for (int i = 0; i < more; ++i) kill(left[i], SIGKILL);
            pause_a_little();
            reap();
        }
        fprintf(stderr, "asan-test: %d process(es) of the suite still running after %ld s, above: a report they "
                        "would have written never came\n", count, linger);
        if (status == 0) status = 1;
    }
    return status;
}
