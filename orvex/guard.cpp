// guard: the pid file lock and the claim on the serial device.
#include "orvex/guard.h"

#include "orvex/settings.h"
#include "orvex/window.h"
#include "serial/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>
#include <vector>

namespace {

std::string device = serial_device;

// The processes we can see that have the segment of `key` attached: it
// shows in their memory map as /SYSV<key in hex>.
std::vector<pid_t> attached_to(key_t key) {
    char mark[32];
    snprintf(mark, sizeof mark, "/SYSV%08x ", unsigned(key));
    std::vector<pid_t> found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        if (*end != '\0' || pid <= 0 || pid == getpid())
            continue;
        std::string maps = "/proc/" + std::string(e->d_name) + "/maps";
        FILE *f = fopen(maps.c_str(), "re");
        if (f == nullptr)
            continue;
        char line[512];
        while (fgets(line, sizeof line, f) != nullptr)
            if (strstr(line, mark) != nullptr) {
                found.push_back(pid_t(pid));
                break;
            }
        fclose(f);
    }
    closedir(proc);
    return found;
}

// A process's name, as ps shows it; "" when it is gone.
std::string comm_of(pid_t pid) {
    char path[32], name[32] = {};
    snprintf(path, sizeof path, "/proc/%d/comm", int(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return "";
    if (fgets(name, sizeof name, f) == nullptr)
        name[0] = '\0';
    fclose(f);
    std::string s = name;
    if (!s.empty() && s.back() == '\n')
        s.pop_back();
    return s;
}
std::string claimed_pid_file; // ours while start-up runs
pid_t claimer = 0;

} // namespace

const char *device_path() { return device.c_str(); }

void use_device(const std::string &path) { device = path; }

void release_guard() {
    // Only the process that took the lock: a child that exits must not.
    if (!claimed_pid_file.empty() && getpid() == claimer)
        unlink(claimed_pid_file.c_str());
    claimed_pid_file.clear();
}

int claim_device(pid_t *holder) {
    // Claimed before it is set up: a port another process holds keeps its
    // settings (its speed, its line discipline) when we are refused.
    int fd = serial_open_port(device.c_str());
    if (fd < 0)
        return -1;
    if (serialLock(fd, holder) < 0 || serial_setup(fd, 9600) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int claim_guard(const char *pid_file) {
    // Another guard on these keys would share (and fight over) the flags;
    // so would anything else that has one attached.
    for (key_t key : {1, 2, 3}) {
        Segment s = segment_of(key);
        if (!s.exists || s.attached == 0)
            continue;
        // Who holds it: a guard (our name, or its timer's), or another program.
        pid_t holder = 0;
        std::string comm;
        for (pid_t pid : attached_to(key)) {
            std::string c = comm_of(pid);
            bool guard = c == comm_of(getpid()) || c == "orvex-timer";
            if (holder == 0 || (guard && c != "orvex-timer")) {
                holder = pid;
                comm = c;
            }
        }
        if (comm == comm_of(getpid()) || comm == "orvex-timer") {
            fprintf(stderr, "orvex: already running (pid %d)\n", int(holder));
        } else if (holder > 0) {
            fprintf(stderr,
                    "orvex: the window flag for key %d is attached by pid %d (%s), which is no "
                    "guard; its segment belongs to uid %u: stop that process, then remove the "
                    "segment (ipcrm -M %d)\n",
                    int(key), int(holder), comm.c_str(), unsigned(s.uid), int(key));
        } else {
            fprintf(stderr,
                    "orvex: the window flag for key %d is attached by a process that cannot be "
                    "seen from here (another PID namespace, or another user's); its segment "
                    "belongs to uid %u\n",
                    int(key), unsigned(s.uid));
        }
        return 1;
    }
    // A lock, not the file, says that a guard runs: it ends with the process
    // however it ends, so a killed guard never blocks the next start.
    int fd = open(pid_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: %s (going on without it)\n", pid_file, strerror(errno));
        return 0;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        int pid = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
        fprintf(stderr, "orvex: already running (pid %d)\n", pid);
        close(fd);
        return 1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) < 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        fprintf(stderr, "%s: %s\n", pid_file, strerror(errno));
    // A start that fails from here on takes the file away again.
    claimed_pid_file = pid_file;
    claimer = getpid();
    atexit(release_guard);
    return 0; // the descriptor stays open: it holds the lock
}
