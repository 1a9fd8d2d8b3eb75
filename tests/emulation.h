// Test helper: whether the tests run under a user-mode emulator (a cross
// build's tests under qemu-user), and a skip that says why.
//
// qemu-user does not emulate every service of the kernel. What it lacks, as
// these tests meet it:
// - set_robust_list: a lock whose holder died never comes back;
// - posix_spawn of a missing program returns 0 (the child then exits 127),
//   so "cannot be started" reads as "exited with status 127";
// - the TIOCGEXCL ioctl is unknown to it;
// - each process it runs has one more thread, qemu's own.
// A check that needs one of these is skipped there, and only there.
#ifndef ORVEX_TESTS_EMULATION_H
#define ORVEX_TESTS_EMULATION_H

inline bool under_emulation() {
#ifdef ORVEX_TESTS_EMULATED
    return true;
#else
    return false;
#endif
}

#define SKIP_UNDER_EMULATION(why)                                                                  \
    if (under_emulation())                                                                         \
    GTEST_SKIP() << "under emulation: " << why

#endif
