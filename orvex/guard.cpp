// guard: the pid file lock and the claim on the serial device.
#include "orvex/guard.h"

#include "orvex/settings.h"
#include "serial/serial.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/shm.h>
#include <unistd.h>

namespace {

std::string device = serial_device;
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
    int fd = serialOpen(device.c_str(), 9600);
    if (fd < 0)
        return -1;
    if (serialLock(fd, holder) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int claim_guard(const char *pid_file) {
    // Another guard on these keys would share (and fight over) the flags.
    for (key_t key : {1, 2, 3}) {
        int id = shmget(key, 0, 0);
        struct shmid_ds ds;
        if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) {
            fprintf(stderr, "orvex: already running (pid %d)\n", int(ds.shm_lpid));
            return 1;
        }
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
