// window: the shared window flags and the lock `mutex`.
#include "orvex/window.h"
#include "say/say.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <sys/mman.h>
#include <sys/shm.h>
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

void add_ms(struct timespec &t, int ms) {
    t.tv_sec += ms / 1000;
    t.tv_nsec += long(ms % 1000) * 1000000L;
    if (t.tv_nsec >= 1000000000L) {
        t.tv_sec++;
        t.tv_nsec -= 1000000000L;
    }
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
        say_errno("mmap");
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
        say_error("pthread_mutex_init: %s", strerror(err));
        return 1;
    }
    s->due_ns.store(0);
    shared = s;
    mutex = &s->lock;
    return 0;
}

bool lock_mutex() {
    // The wait for the lock is measured from the moment it begins, not from
    // the turn: a timed lock takes an absolute time on this clock.
    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    add_ms(deadline, lock_wait_ms);
    int err = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    // Only the timer shares the lock: a holder that does not let go is the
    // timer, stopped or hung. Its death hands the lock over.
    if (err == ETIMEDOUT && timer_kill_stalled()) {
        add_ms(deadline, lock_wait_ms + 1000);
        err = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    }
    if (err == EOWNERDEAD) {
        // What the lock guards are single int stores, so there is nothing
        // half-done to repair: take the lock over.
        pthread_mutex_consistent(mutex);
        return true;
    }
    if (err != 0) {
        say_error("pthread_mutex_lock: %s", strerror(err));
        return false;
    }
    return true;
}

void unlock_mutex() { pthread_mutex_unlock(mutex); }

long long window_due_ns() { return shared->due_ns.load(); }

void window_set_due_ns(long long ns) { shared->due_ns.store(ns); }

Segment segment_of(key_t key) {
    Segment s;
    FILE *f = fopen("/proc/sysvipc/shm", "re");
    if (f == nullptr)
        return s;
    char line[512];
    while (fgets(line, sizeof line, f) != nullptr) {
        long long k, id, size;
        unsigned perms, uid;
        int cpid, lpid, nattch;
        if (sscanf(line, "%lld %lld %o %lld %d %d %d %u", &k, &id, &perms, &size, &cpid, &lpid,
                   &nattch, &uid) == 8 &&
            k == key) {
            s = {true, uid_t(uid), perms & 0777, size_t(size), pid_t(lpid), nattch, int(id)};
            break;
        }
    }
    fclose(f);
    return s;
}

std::string segment_problem(key_t key, int err, const Segment &s, uid_t me) {
    if (!s.exists)
        return "";
    char what[160];
    snprintf(what, sizeof what, "the segment for key %d belongs to uid %u, mode %04o, %zu bytes",
             int(key), unsigned(s.uid), s.mode, s.size);
    std::string remedy = "; remove it (ipcrm -M " + std::to_string(key) + ")";
    if (err == EINVAL)
        return std::string(what) + ": smaller than the 4 bytes a window flag needs" + remedy;
    if (err == EACCES)
        return std::string(what) + ", which uid " + std::to_string(me) + " may not use" + remedy +
               ", or run orvex in an IPC namespace of its own (the shipped unit does)";
    return "";
}

int *createSharedMemory(key_t key, size_t size) {
    int id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        int err = errno;
        say_errno("shmget");
        std::string problem = segment_problem(key, err, segment_of(key), geteuid());
        if (!problem.empty())
            say_error("orvex: %s", problem.c_str());
        exit(1);
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        say_errno("shmctl");
        exit(1);
    }
    // Whoever owns or created a flag can raise it (more mails) or lower it
    // (suppressed alerts): only a segment that is wholly ours is used.
    uid_t me = geteuid();
    if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me) {
        say_error("createSharedMemory: the segment for key %d belongs to uid %u, not to us",
                  int(key), unsigned(ds.shm_perm.uid != me ? ds.shm_perm.uid : ds.shm_perm.cuid));
        exit(1);
    }
    if ((ds.shm_perm.mode & 0777) != 0600) {
        ds.shm_perm.mode = 0600;
        if (shmctl(id, IPC_SET, &ds) < 0) {
            say_errno("shmctl");
            exit(1);
        }
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        say_errno("shmat");
        exit(1);
    }
    return static_cast<int *>(p);
}
