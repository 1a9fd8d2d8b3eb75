// orvex-bench-floor: the least a reader of the link can do, to measure the
// daemon against.
//
//     orvex-bench-floor [DEVICE LOG]
//
// (serial0 and orvex.log in the working directory by default, as the
// benchmark's daemon build reads and writes).
//
// C as a careful C program would do it: the link set up as the daemon sets
// it up, nice -20 as the daemon runs, then poll(), read() up to 4 KiB (the
// daemon's block), and one write(2) of the whole lines that read completed;
// a line not yet ended waits for the next read. Nothing is parsed or
// formatted: what the log gets is what the link sent. The benchmark runs it
// on the same pty as the daemon and times it the same way.
//
// ORVEX_FLOOR_WORK_NS=N makes it spend N ns on the CPU for each line it
// reads, before the write: what a reader that does N ns of work per line
// can reach (BENCHMARKS.md has the curve).
#include "serial/serial.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000000000LL + t.tv_nsec;
}

// Spins for `ns` times the lines of the block.
static void work(long long ns, const char *block, size_t n) {
    if (ns <= 0)
        return;
    long long lines = 0;
    for (size_t i = 0; i < n; i++)
        lines += block[i] == '\n';
    for (long long until = now_ns() + ns * lines; now_ns() < until;)
        ;
}

int main(int argc, char **argv) {
    if (argc != 1 && argc != 3) {
        fprintf(stderr, "usage: orvex-bench-floor [DEVICE LOG]\n");
        return 2;
    }
    const char *device = argc == 3 ? argv[1] : "serial0";
    const char *name = argc == 3 ? argv[2] : "orvex.log";
    const char *work_ns = getenv("ORVEX_FLOOR_WORK_NS");
    long long per_line = work_ns != NULL ? atoll(work_ns) : 0;
    errno = 0;
    if (nice(-20 - nice(0)) == -1 && errno != 0)
        perror("nice");
    int link = serialOpen(device, 9600);
    if (link < 0) {
        perror(device);
        return 1;
    }
    int log = open(name, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (log < 0) {
        perror(name);
        return 1;
    }
    // A line not yet ended, then the next read after it.
    static char buf[1024 + 4096];
    size_t have = 0;
    for (;;) {
        struct pollfd p = {link, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            perror("poll");
            return 1;
        }
        ssize_t n = read(link, buf + have, 4096);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            fprintf(stderr, "%s: %s\n", device, n == 0 ? "end of file" : strerror(errno));
            return 1;
        }
        work(per_line, buf + have, size_t(n));
        have += size_t(n);
        size_t whole = have;
        while (whole > 0 && buf[whole - 1] != '\n')
            whole--;
        if (whole > 0) {
            if (write(log, buf, whole) != ssize_t(whole)) {
                perror(name);
                return 1;
            }
            memmove(buf, buf + whole, have - whole);
            have -= whole;
        }
        if (have > 1024) // a line longer than the daemon keeps: dropped, as it does
            have = 0;
    }
}
