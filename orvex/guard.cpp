// guard: the pid file lock and the claim on the serial device.
#include "orvex/guard.h"

#include "orvex/settings.h"
#include "orvex/window.h"
#include "say/say.h"
#include "serial/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

std::string device = serial_device;

// Which IPC namespace a process is in: /proc/PID/ns/ipc's inode (and its
// device); false when we may not look.
bool ipc_namespace_of(const std::string &pid, dev_t &dev, ino_t &ino) {
    struct stat st;
    if (stat(("/proc/" + pid + "/ns/ipc").c_str(), &st) < 0)
        return false;
    dev = st.st_dev;
    ino = st.st_ino;
    return true;
}

// The processes we can see that have the segment `s` of `key` attached:
// only those of our IPC namespace (the same key elsewhere is another
// segment, maybe another kitchen's guard), and in their memory map the
// segment itself, /SYSV<key in hex> whose inode field is its shm id.
std::vector<pid_t> attached_to(key_t key, const Segment &s) {
    char mark[32];
    snprintf(mark, sizeof mark, "/SYSV%08x", unsigned(key));
    std::vector<pid_t> found;
    dev_t our_dev;
    ino_t our_ino;
    if (!ipc_namespace_of("self", our_dev, our_ino))
        return found;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return found;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        dev_t dev;
        ino_t ino;
        if (*end != '\0' || pid <= 0 || pid == getpid() || !ipc_namespace_of(e->d_name, dev, ino) ||
            dev != our_dev || ino != our_ino)
            continue;
        std::string maps = "/proc/" + std::string(e->d_name) + "/maps";
        FILE *f = fopen(maps.c_str(), "re");
        if (f == nullptr)
            continue;
        char line[512];
        while (fgets(line, sizeof line, f) != nullptr) {
            unsigned long inode;
            int path = 0;
            if (sscanf(line, "%*s %*s %*s %*s %lu %n", &inode, &path) == 1 && path > 0 &&
                inode == (unsigned long)s.id && strncmp(line + path, mark, strlen(mark)) == 0 &&
                (line[path + strlen(mark)] == ' ' || line[path + strlen(mark)] == '\n')) {
                found.push_back(pid_t(pid));
                break;
            }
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

pid_t parent_of(pid_t pid) {
    char path[32];
    snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return 0;
    char stat[512];
    size_t n = fread(stat, 1, sizeof stat - 1, f);
    fclose(f);
    stat[n] = '\0';
    const char *close = strrchr(stat, ')'); // the name may hold anything
    int ppid = 0;
    return close != nullptr && sscanf(close + 1, " %*c %d", &ppid) == 1 ? pid_t(ppid) : 0;
}

// Whether `pid` is a guard: it holds the lock on an orvex.pid for its life
// (claim_guard). Its name proves nothing: a guard may run under another,
// and anything may call itself orvex.
bool holds_pid_file(pid_t pid) {
    std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR *dir = opendir(fds.c_str());
    if (dir == nullptr)
        return false;
    bool guard = false;
    while (struct dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::string fd = fds + "/" + e->d_name;
        char target[4096];
        ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = '\0';
        const char *base = strrchr(target, '/');
        if (base == nullptr || strcmp(base + 1, "orvex.pid") != 0)
            continue;
        // Our own description of the same file: who holds its lock. Never
        // a FIFO to block on; we hold no lock on it that closing could drop.
        int probe_fd = open(fd.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (probe_fd < 0)
            continue;
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        guard =
            fcntl(probe_fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK && probe.l_pid == pid;
        close(probe_fd);
        if (guard)
            break;
    }
    closedir(dir);
    return guard;
}

// The guard `pid` belongs to: itself, or the guard whose child it is (its
// timer, which holds the flags it inherited); 0 when it is none.
pid_t guard_of(pid_t pid) {
    if (holds_pid_file(pid))
        return pid;
    pid_t parent = parent_of(pid);
    return parent > 1 && holds_pid_file(parent) ? parent : 0;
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

void say_already_running(pid_t pid) { say_error("orvex: already running (pid %d)", int(pid)); }

int claim_guard(const char *pid_file) {
    // Another guard on these keys would share (and fight over) the flags;
    // so would anything else that has one attached.
    for (key_t key : {1, 2, 3}) {
        Segment s = segment_of(key);
        if (!s.exists || s.attached == 0)
            continue;
        // Who holds it: a guard (named by its monitor), or another program.
        pid_t holder = 0, guard = 0;
        for (pid_t pid : attached_to(key, s)) {
            guard = guard_of(pid);
            if (guard > 0)
                break;
            if (holder == 0)
                holder = pid;
        }
        std::string comm = comm_of(holder);
        if (guard > 0) {
            say_already_running(guard);
        } else if (holder > 0) {
            say_error("orvex: the window flag for key %d is attached by pid %d (%s), which is no "
                      "guard; its segment belongs to uid %u: stop that process, then remove the "
                      "segment (ipcrm -M %d)",
                      int(key), int(holder), comm.c_str(), unsigned(s.uid), int(key));
        } else {
            say_error("orvex: the window flag for key %d is attached by a process that cannot be "
                      "seen from here (another PID namespace, or another user's); its segment "
                      "belongs to uid %u",
                      int(key), unsigned(s.uid));
        }
        return 1;
    }
    // A lock, not the file, says that a guard runs: it ends with the process
    // however it ends, so a killed guard never blocks the next start.
    int fd = open(pid_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        say_warning("%s: %s (going on without it)", pid_file, strerror(errno));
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
        say_already_running(pid);
        close(fd);
        return 1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) < 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        say_warning("%s: %s", pid_file, strerror(errno));
    // A start that fails from here on takes the file away again.
    claimed_pid_file = pid_file;
    claimer = getpid();
    atexit(release_guard);
    return 0; // the descriptor stays open: it holds the lock
}
