// serial: raw termios set-up and polling reads for the sensor link.
#include "serial.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Pairs a numeric rate with its termios constant, because a speed_t value need not equal the rate
// it stands for.
struct Rate {
    int baud;
    speed_t speed;
};

const Rate rates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

} // namespace

int serial_termios(struct termios *t, int baud) {
    for (const Rate &r : rates) {
        if (r.baud != baud)
            continue;
        cfmakeraw(t);
        // A break, a framing error (a wrong speed, a loose wire) and a
        // parity error reach us as a zero byte, which drops the line it is
        // in: INPCK, without IGNPAR (which would drop the byte alone and
        // glue the line's halves together) and without PARMRK (whose marks
        // would double every 0xff of a clean line). Without INPCK a garbled
        // byte would pass as data; a break reads as a zero byte either way,
        // as IGNBRK and BRKINT are off.
        // cfmakeraw() leaves two more as the port's last user set them:
        // IXOFF would have the driver send the node XOFF and XON (the guard
        // never writes to the link), IUCLC would read "Temperature" as
        // "temperature", a report no more.
        t->c_iflag &= ~(IGNPAR | PARMRK | IGNBRK | BRKINT | IXOFF | IUCLC);
        t->c_iflag |= INPCK;
        t->c_cflag &= ~(CSIZE | PARENB | CSTOPB | CRTSCTS);
        t->c_cflag |= CS8 | CLOCAL | CREAD;
        t->c_cc[VMIN] = 1; // one byte at a time, no timer
        t->c_cc[VTIME] = 0;
        cfsetispeed(t, r.speed);
        cfsetospeed(t, r.speed);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int serial_open_port(const char *device) {
    // Non-blocking only for the open: without it a port whose carrier line is
    // down would block here until the node raises it. CLOCAL takes over after.
    return open(device, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

bool serial_was_cooked(const struct termios *t) {
    return (t->c_lflag & (ICANON | ECHO | ECHONL | ISIG | IEXTEN)) != 0 ||
           (t->c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP)) != 0;
}

int serial_setup(int fd, int baud) {
    struct termios t;
    int flags;
    if (tcgetattr(fd, &t) < 0)
        return -1;
    bool cooked = serial_was_cooked(&t);
    if (serial_termios(&t, baud) < 0 || tcsetattr(fd, TCSANOW, &t) < 0)
        return -1;
    // A port opened for the first time since boot is a terminal with echo
    // until the line above: what came in meanwhile was taken as typed
    // (carriage returns made line feeds, an erase byte eating the one before)
    // and echoed back to the node. Both go: the bytes taken so, and the echo
    // still waiting in the driver.
    if (cooked && tcflush(fd, TCIOFLUSH) < 0)
        return -1;
    if ((flags = fcntl(fd, F_GETFL)) < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return -1;
    return 0;
}

int serialOpen(const char *device, int baud) {
    int fd = serial_open_port(device);
    if (fd < 0)
        return -1;
    if (serial_setup(fd, baud) < 0) {
        // close may overwrite errno, and the caller needs the reason the set-up failed.
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

// Never waits. The lock belongs to the process: closing any descriptor of the device in this
// process drops it. *holder is written only when another process has the lock.
int serialLock(int fd, pid_t *holder) {
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET; // l_start and l_len 0: the whole device
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        if (errno != EAGAIN && errno != EACCES)
            return -1;
        // The holder may let go between the two calls; F_GETLK then reports F_UNLCK and *holder
        // becomes 0.
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        *holder = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
        errno = EAGAIN;
        return -1;
    }
    return 0;
}

int serialDataAvail(int fd) {
    int n = 0;
    if (ioctl(fd, FIONREAD, &n) < 0)
        return -1;
    return n;
}

// A byte comes back as 0 to 255, so 0xff is 255 and distinct from -1, which covers both end of
// file and errors.
int serialGetchar(int fd) {
    unsigned char c;
    ssize_t r;
    do {
        r = read(fd, &c, 1);
    } while (r < 0 && errno == EINTR);
    return r == 1 ? c : -1;
}

ssize_t serialRead(int fd, void *buf, size_t size) { return read(fd, buf, size); }

void delay(unsigned int ms) {
    // 1500 ms becomes 1 s and 500000000 ns. nanosleep stores the unslept time back in left, so a
    // signal does not lengthen the delay.
    struct timespec left = {time_t(ms / 1000), long(ms % 1000) * 1000000L};
    while (nanosleep(&left, &left) < 0 && errno == EINTR) {
    }
}
