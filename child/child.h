// child: running another program with a deadline.
//
// Principles of operation: a child is started in a process group of its
// own, with default signal dispositions and an empty signal mask, so that
// nothing we ignore or block is ignored or blocked in it, and so that killing
// its group also ends whatever it started. It gets no descriptor of ours but
// standard input, output and error (and a fourth given as descriptor 3),
// whatever their close-on-exec flags.
// Its end is waited for through a pidfd, which wakes the waiter the moment
// it ends and can sit in a poll() beside other descriptors; where the kernel
// has no pidfd, the wait polls. A child still running at its deadline has
// its group killed; either way it is reaped exactly once.
//
// Return conventions: functions that can fail return 0 or an errno value.
#ifndef ORVEX_CHILD_H
#define ORVEX_CHILD_H

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// The deadlines of the programs it starts are its own, on this clock, read
// here when a child starts and while a blocking wait lasts: the callers
// without a loop (pigeon's transport, the tests) have no turn to give. The
// monitor loop's mails compare them with the turn's time instead (mail.h).
using child_clock = std::chrono::steady_clock;

struct Child {
    pid_t pid = -1;
    int pidfd = -1; // -1 where the kernel offers none
    child_clock::time_point deadline;
};

// How to start a child: its standard input and output taken from these
// descriptors (-1: inherited), a fourth one of ours it gets as descriptor 3
// (-1: none; a report pipe's end), its environment (null: ours), and
// whether argv[0] is looked up through PATH.
struct ChildSetup {
    int stdin_fd = -1;
    int stdout_fd = -1;
    int fd3 = -1;
    char *const *envp = nullptr;
    bool search_path = false;
};

// Starts argv (argv[0] the program) with the given set-up and a deadline
// `timeout` from now. Returns 0 with `child` filled, or the errno value of
// the failed start (then no child runs).
int child_start(Child &child, const std::vector<std::string> &argv, const ChildSetup &setup,
                std::chrono::milliseconds timeout);

// Waits at most `max_ms` (negative: until the deadline) for the child to
// end, never past its deadline. Returns whether it has ended; it is then
// still to be reaped with child_reap.
bool child_wait(const Child &child, int max_ms = -1);

// Whether the child's deadline has passed.
bool child_overdue(const Child &child);

// Kills the child's whole process group (SIGKILL), or the child alone while
// it has not made its group yet.
void child_kill(const Child &child);

// Waits for the ended (or killed) child and reaps it; closes its pidfd.
// Returns its wait status, or -1 when it could not be reaped (a wait that
// fails is no success).
int child_reap(Child &child);

// Writes all of `bytes` to the descriptor, which must be non-blocking, by
// the deadline. Returns 0, ETIMEDOUT, or the errno value of a failed write
// (EPIPE: the reader went away).
int write_until(int fd, const std::string &bytes, child_clock::time_point deadline);

// Milliseconds from `now` until `t` for a poll() time-out: rounded up, so
// that a wait of that long finds `t` passed (waking a hair early would only
// mean a second, empty pass); 0 once it has, at most INT_MAX.
int ms_until(child_clock::time_point t, child_clock::time_point now = child_clock::now());

#endif
