// window: the flags, the lock, the window timer and the monitor's watch on it.
#include "orvex/window.h"

#include "orvex/settings.h"
#include "serial/serial.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

pthread_mutex_t *mutex = nullptr;

namespace {

// What the monitor and the timer share besides the flags. A lock in private
// memory would be copied by the fork and exclude nothing.
struct Shared {
    pthread_mutex_t lock;
    // The next tick, in steady-clock nanoseconds: the timer sets it, the
    // monitor's watch reads it.
    std::atomic<long long> due_ns;
};
static_assert(std::atomic<long long>::is_always_lock_free, "the due time is shared lock-free");

Shared *shared = nullptr;

// The monitor's watch on its timer.
struct TimerWatch {
    pid_t pid = -1;
    int pidfd = -1;           // -1 where the kernel has none: then waitpid is asked
    bool stalled = false;     // killed by the watch: said as a stall when reaped
    steady::time_point retry; // of the fork, when it failed
};
TimerWatch watch;

long long ns_of(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

steady::time_point due_time() {
    return steady::time_point(std::chrono::nanoseconds(shared->due_ns.load()));
}

// The timer's lock: the monitor holds it only for a flag's test and store.
void timer_lock() {
    if (pthread_mutex_lock(mutex) == EOWNERDEAD)
        pthread_mutex_consistent(mutex); // a killed monitor left single int stores only
}

// The timer needs nothing of the monitor's descriptors; holding the log
// would keep a rotated one from ever freeing its space, holding the link
// would keep a lost device open behind the monitor's back.
void drop_descriptors() {
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || dup2(null, STDOUT_FILENO) < 0)
        close(STDOUT_FILENO);
    if (syscall(SYS_close_range, 3u, ~0u, 0u) == 0)
        return;
    struct rlimit r;
    int top = getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < 65536
                  ? int(r.rlim_cur)
                  : 65536;
    for (int fd = 3; fd < top; fd++)
        close(fd);
}

void sleep_until(long long due_ns) {
    struct timespec t = {time_t(due_ns / 1000000000), long(due_ns % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr) == EINTR) {
    }
}

// The window timer: raises all three flags once per window, under the lock.
// It sleeps until each tick instead of counting one-second naps, so at rest
// it wakes once per window. It ends with the monitor, or every restart would
// add a timer and let twice as many window mails out.
[[noreturn]] void window_timer(DATA &data, pid_t monitor) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "orvex-timer"); // so that ps tells it from the monitor
    if (getppid() != monitor)          // the monitor died before the line above
        _exit(0);
    drop_descriptors();
    const long long period = (long long)data._time * 1000000000LL;
    long long next = shared->due_ns.load();
    for (;;) {
        sleep_until(next);
        timer_lock();
        *data.ds18b20_shm = 1;
        *data.co_shm = 1;
        *data.co2_shm = 1;
        if (timer_test_hold_seconds > 0) // the tests' timer that hangs holding the lock
            delay(unsigned(timer_test_hold_seconds) * 1000u);
        pthread_mutex_unlock(mutex);
        long long now = ns_of(steady::now());
        // Punctual, not drifting; a tick missed while stopped is not made up twice.
        next += period;
        while (next <= now)
            next += period;
        shared->due_ns.store(next);
    }
}

std::string end_reason(int status) {
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

void kill_stalled() {
    if (watch.pid > 1 && !watch.stalled) {
        kill(watch.pid, SIGKILL);
        watch.stalled = true;
    }
}

int ms_from(steady::time_point now, steady::time_point t) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - now).count();
    return left <= 0 ? 0 : left > 86400000 ? 86400000 : int(left) + 1;
}

} // namespace

void window_flags(DATA &data) {
    data.ds18b20_shm = createSharedMemory(1, 4);
    data.co_shm = createSharedMemory(2, 4);
    data.co2_shm = createSharedMemory(3, 4);
    *data.ds18b20_shm = 0;
    *data.co_shm = 0;
    *data.co2_shm = 0;
}

int create_mutex() {
    void *p =
        mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    Shared *s = new (p) Shared;
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int err = pthread_mutex_init(&s->lock, &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        fprintf(stderr, "pthread_mutex_init: %s\n", strerror(err));
        return 1;
    }
    s->due_ns.store(0);
    shared = s;
    mutex = &s->lock;
    return 0;
}

bool lock_mutex() {
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += lock_wait_ms / 1000;
    deadline.tv_nsec += long(lock_wait_ms % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec++;
        deadline.tv_nsec -= 1000000000L;
    }
    int err = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    if (err == ETIMEDOUT && watch.pid > 1) {
        // Only the timer shares the lock: a holder that does not let go is
        // the timer, stopped or hung. Its death hands the lock over.
        kill_stalled();
        deadline.tv_sec += lock_wait_ms / 1000 + 1;
        err = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (err == EOWNERDEAD) {
        // What the lock guards are single int stores, so there is nothing
        // half-done to repair: take the lock over.
        pthread_mutex_consistent(mutex);
        return true;
    }
    if (err != 0) {
        fprintf(stderr, "pthread_mutex_lock: %s\n", strerror(err));
        return false;
    }
    return true;
}

void unlock_mutex() { pthread_mutex_unlock(mutex); }

bool timer_overdue(steady::time_point due, steady::time_point now) {
    return now > due + std::chrono::seconds(timer_grace_seconds);
}

int timer_start(DATA &data, steady::time_point now) {
    pid_t monitor = getpid();
    shared->due_ns.store(ns_of(now + std::chrono::seconds(data._time)));
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        watch = TimerWatch();
        watch.retry = now + std::chrono::seconds(1);
        return 1;
    }
    if (pid == 0)
        window_timer(data, monitor);
    watch = TimerWatch();
    watch.pid = pid;
    watch.pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (watch.pidfd >= 0)
        fcntl(watch.pidfd, F_SETFD, FD_CLOEXEC);
    return 0;
}

int timer_pidfd() { return watch.pidfd; }

int timer_next_ms(steady::time_point now) {
    if (watch.pid < 0)
        return ms_from(now, watch.retry);
    // Without a pidfd nothing wakes us when the timer ends: look every second.
    int ms = watch.pidfd < 0 || watch.stalled ? 1000 : -1;
    if (!watch.stalled) {
        int stall = ms_from(now, due_time() + std::chrono::seconds(timer_grace_seconds));
        ms = ms < 0 ? stall : std::min(ms, stall);
    }
    return ms;
}

void timer_watch(bool ended, DATA &data, steady::time_point now) {
    if (watch.pid < 0) {
        if (now >= watch.retry)
            timer_start(data, now);
        return;
    }
    if (!watch.stalled && timer_overdue(due_time(), now))
        kill_stalled();
    int status = 0;
    pid_t r = waitpid(watch.pid, &status, ended ? 0 : WNOHANG);
    if (r != watch.pid)
        return;
    if (watch.pidfd >= 0)
        close(watch.pidfd);
    if (watch.stalled)
        fprintf(stderr, "window timer stalled, restarted\n");
    else
        fprintf(stderr, "window timer ended (%s), restarted\n", end_reason(status).c_str());
    // The same flags and lock: the new timer raises what the old one did.
    timer_start(data, now);
}

int *createSharedMemory(key_t key, size_t size) {
    int id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        exit(1);
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        perror("shmctl");
        exit(1);
    }
    // Whoever owns or created a flag can raise it (more mails) or lower it
    // (suppressed alerts): only a segment that is wholly ours is used.
    uid_t me = geteuid();
    if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me) {
        fprintf(stderr, "createSharedMemory: the segment for key %d belongs to uid %u, not to us\n",
                int(key), unsigned(ds.shm_perm.uid != me ? ds.shm_perm.uid : ds.shm_perm.cuid));
        exit(1);
    }
    if ((ds.shm_perm.mode & 0777) != 0600) {
        ds.shm_perm.mode = 0600;
        if (shmctl(id, IPC_SET, &ds) < 0) {
            perror("shmctl");
            exit(1);
        }
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        perror("shmat");
        exit(1);
    }
    return static_cast<int *>(p);
}
