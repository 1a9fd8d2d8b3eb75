// The serial layer: termios set-up without a device, and reads on a pty.
#include "emulation.h"
#include "serial/serial.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The link's set-up from every flag set, from none, and from a terminal's
// defaults (a port not set up since boot): each flag it must set is set and
// each it must clear is cleared, whatever the port had before.
TEST(SerialTermios, RawEightNOneAtTheRequestedSpeed) {
    struct {
        int baud;
        speed_t speed;
    } rates[] = {{9600, B9600}, {50, B50}, {115200, B115200}, {4000000, B4000000}};
    struct termios terminal;
    memset(&terminal, 0, sizeof terminal);
    terminal.c_iflag = ICRNL | IXON;
    terminal.c_oflag = OPOST | ONLCR;
    terminal.c_cflag = B38400 | CS8 | CREAD | HUPCL;
    terminal.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    struct {
        const char *what;
        struct termios before;
    } starts[] = {{"every flag set", {}}, {"no flag set", {}}, {"a terminal's defaults", terminal}};
    memset(&starts[0].before, 0xff, sizeof starts[0].before);
    memset(&starts[1].before, 0, sizeof starts[1].before);
    // A break, a framing or a parity error reads as one zero byte: no byte
    // garbled by a wrong speed passes as data (INPCK), none is dropped alone
    // (IGNPAR), no mark doubles a clean 0xff (PARMRK), no break is ignored
    // (IGNBRK) or made a signal (BRKINT). Nothing is sent to the node
    // (IXOFF), no byte is changed (ISTRIP, INLCR, IGNCR, ICRNL, IUCLC).
    const tcflag_t iflag_set = INPCK;
    const tcflag_t iflag_clear =
        IGNPAR | PARMRK | IGNBRK | BRKINT | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXON | IXOFF;
    for (const auto &start : starts) {
        for (const auto &r : rates) {
            std::string what = std::string(start.what) + ", " + std::to_string(r.baud) + " baud";
            struct termios t = start.before;
            ASSERT_EQ(serial_termios(&t, r.baud), 0) << what;
            EXPECT_EQ(cfgetispeed(&t), r.speed) << what;
            EXPECT_EQ(cfgetospeed(&t), r.speed) << what;
            EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8)) << what;
            EXPECT_EQ(t.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u) << what;
            EXPECT_EQ(t.c_cflag & (CLOCAL | CREAD), tcflag_t(CLOCAL | CREAD)) << what;
            EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN), 0u) << what;
            EXPECT_EQ(t.c_iflag & iflag_set, iflag_set) << what;
            EXPECT_EQ(t.c_iflag & iflag_clear, 0u) << what;
            EXPECT_EQ(t.c_oflag & OPOST, 0u) << what;
            EXPECT_FALSE(serial_was_cooked(&t)) << what;
            EXPECT_EQ(t.c_cc[VMIN], 1) << what;
            EXPECT_EQ(t.c_cc[VTIME], 0) << what;
        }
    }
}

TEST(SerialTermios, UnknownRateIsAnErrorAndChangesNothing) {
    for (int baud : {0, -9600, 9601, 14400, 5000000}) {
        struct termios t, before;
        memset(&t, 0x5a, sizeof t);
        before = t;
        errno = 0;
        EXPECT_EQ(serial_termios(&t, baud), -1) << baud;
        EXPECT_EQ(errno, EINVAL) << baud;
        EXPECT_EQ(memcmp(&t, &before, sizeof t), 0) << baud;
    }
}

// What a port is when it has not been set up since boot (a terminal's
// defaults) or when something else set it up for a person, against what
// the set-up leaves.
TEST(SerialTermios, CookedIsWhatTakesInputAsTyped) {
    struct termios raw;
    memset(&raw, 0, sizeof raw);
    ASSERT_EQ(serial_termios(&raw, 9600), 0);
    struct {
        const char *what;
        tcflag_t lflag, iflag;
        bool cooked;
    } cases[] = {
        {"raw", 0, 0, false},
        {"echo", ECHO, 0, true},
        {"canonical", ICANON, 0, true},
        {"echo of line feeds", ECHONL, 0, true},
        {"signals", ISIG, 0, true},
        {"extended input", IEXTEN, 0, true},
        {"carriage return to line feed", 0, ICRNL, true},
        {"flow control", 0, IXON, true},
        {"stripped to seven bits", 0, ISTRIP, true},
        {"a parity check alone", 0, INPCK, false},
    };
    for (const auto &c : cases) {
        struct termios t = raw;
        t.c_lflag |= c.lflag;
        t.c_iflag |= c.iflag;
        EXPECT_EQ(serial_was_cooked(&t), c.cooked) << c.what;
    }
}

// A pseudo-terminal stands in for the device: `name` is its device end,
// `master` the node's end.
struct SerialPort : testing::Test {
    void SetUp() override { ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0); }
    void TearDown() override {
        close(slave);
        close(master);
    }
    int master = -1, slave = -1;
    char name[64] = "";
};

// A claim that outlives its holder would refuse the next guard: on a
// pseudo-terminal whose other end stays open, exclusive mode would.
TEST_F(SerialPort, AClaimLeavesNoExclusiveModeBehind) {
    int fd = serialOpen(name, 9600);
    ASSERT_GE(fd, 0) << strerror(errno);
    pid_t holder = 0;
    ASSERT_EQ(serialLock(fd, &holder), 0);
    int exclusive = -1;
    if (!under_emulation()) { // qemu-user knows no TIOCGEXCL
        ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 0);
    }
    // The claim itself: another process sees the lock and who holds it.
    pid_t child = fork();
    if (child == 0) {
        int again = serialOpen(name, 9600);
        pid_t seen = 0;
        _exit(again >= 0 && serialLock(again, &seen) < 0 && errno == EAGAIN && seen == getppid()
                  ? 0
                  : 1);
    }
    int status;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the lock is seen";
    close(fd);
}

TEST_F(SerialPort, ReadsWhatThePeerWrites) {
    int fd = serialOpen(name, 9600);
    ASSERT_GE(fd, 0) << strerror(errno);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(serialDataAvail(fd), 0);

    // Bytes a cooked terminal would change or swallow: CR, ^C, ^D, 0xff.
    const unsigned char sent[] = {'a', '\r', '\n', 0x03, 0x04, 0x00, 0xff};
    ASSERT_EQ(write(master, sent, sizeof sent), ssize_t(sizeof sent));
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (serialDataAvail(fd) < int(sizeof sent) && std::chrono::steady_clock::now() < deadline)
        delay(1);
    ASSERT_EQ(serialDataAvail(fd), int(sizeof sent));
    for (unsigned char c : sent)
        EXPECT_EQ(serialGetchar(fd), c);
    EXPECT_EQ(serialDataAvail(fd), 0);
    close(fd);
}

// What a cooked port took in before it was set up is dropped (a terminal's
// line discipline has changed it: here its carriage return became a line
// feed); on a port found raw, every byte waiting is read as it came.
TEST_F(SerialPort, WhatACookedPortTookBeforeTheSetUpIsDropped) {
    for (bool cooked : {true, false}) {
        struct termios t;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        if (cooked) {
            t.c_lflag |= ICANON | ECHO;
            t.c_iflag |= ICRNL;
        } else {
            cfmakeraw(&t);
        }
        ASSERT_EQ(tcsetattr(slave, TCSANOW, &t), 0);
        ASSERT_EQ(write(master, "abc\r", 4), 4);
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (serialDataAvail(slave) < 4 && std::chrono::steady_clock::now() < deadline)
            delay(1);
        ASSERT_EQ(serialDataAvail(slave), 4) << (cooked ? "cooked" : "raw");
        int fd = serialOpen(name, 9600);
        ASSERT_GE(fd, 0) << strerror(errno);
        if (cooked) {
            EXPECT_EQ(serialDataAvail(fd), 0) << "what the cooked port took in is dropped";
        } else {
            ASSERT_EQ(serialDataAvail(fd), 4);
            for (char c : std::string("abc\r"))
                EXPECT_EQ(serialGetchar(fd), c);
        }
        // From here on every byte comes as it was sent.
        ASSERT_EQ(write(master, "x\r", 2), 2);
        EXPECT_EQ(serialGetchar(fd), 'x');
        EXPECT_EQ(serialGetchar(fd), '\r');
        close(fd);
    }
}

TEST_F(SerialPort, OpenFailures) {
    errno = 0;
    EXPECT_LT(serialOpen("/nonexistent/serial0", 9600), 0);
    EXPECT_EQ(errno, ENOENT);
    // Not a terminal: the termios set-up fails and the descriptor is not kept.
    errno = 0;
    EXPECT_LT(serialOpen("/dev/null", 9600), 0);
    EXPECT_EQ(errno, ENOTTY);

    errno = 0;
    EXPECT_LT(serialOpen(name, 12345), 0);
    EXPECT_EQ(errno, EINVAL);
}

volatile sig_atomic_t alarms = 0;

TEST(Delay, SleepsTheFullTimeThroughSignals) {
    struct sigaction sa = {}, old;
    sa.sa_handler = [](int) { alarms = alarms + 1; };
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0; // no SA_RESTART: every alarm interrupts the sleep
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    struct itimerval every_ms = {{0, 1000}, {0, 1000}}, off = {};
    alarms = 0;
    ASSERT_EQ(setitimer(ITIMER_REAL, &every_ms, nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    delay(100);
    auto slept = std::chrono::steady_clock::now() - start;
    setitimer(ITIMER_REAL, &off, nullptr);
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GT(alarms, 0);
    EXPECT_GE(slept, std::chrono::milliseconds(100));
}

} // namespace
