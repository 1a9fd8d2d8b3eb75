// logfile: opening orvex.log and writing whole lines to it, checked.
#include "orvex/logfile.h"

#include "orvex/orvex.h"
#include "say/say.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What messages call the log: its name once it is on standard output.
std::string log_name = "standard output";
bool failing = false; // said once, until a line goes out again
long lost = 0;

// The lines of one read of the link, for one write(2). Far more than one
// 4 KiB read can give (a report of 20 bytes logs at most a few hundred);
// should it fill up all the same, what it holds goes out first.
char held[64 * 1024];
size_t held_n = 0;
bool holding = false;

// How a log refused is said: at start-up it stops the guard (an error); a
// reopen that is refused goes on with the file opened before (a warning).
SayLevel refused = SAY_ERROR;

// Takes back the `written` bytes of a line that did not go out whole, when
// nothing was appended after them; on a pipe or a terminal there is nothing
// to take back.
void cut_partial(size_t written) {
    off_t end = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    struct stat st;
    if (end < 0 || fstat(STDOUT_FILENO, &st) < 0 || !S_ISREG(st.st_mode) || st.st_size != end)
        return;
    if (ftruncate(STDOUT_FILENO, end - off_t(written)) < 0)
        return; // the next line then starts on a line of its own at least
}

// Writes `n` bytes of whole lines, its last byte a line feed, in one
// write(2) unless the file takes them in parts.
bool write_lines(const char *lines, size_t n) {
    size_t done = 0;
    int err = 0;
    while (done < n) {
        ssize_t w = write(STDOUT_FILENO, lines + done, n - done);
        if (w > 0) {
            done += size_t(w);
        } else if (w < 0 && errno == EINTR) {
            continue;
        } else {
            err = w < 0 ? errno : EIO;
            break;
        }
    }
    if (done == n) {
        if (failing) {
            failing = false;
            say_info("%s: writing again after %ld lost lines", log_name.c_str(), lost);
            lost = 0;
        }
        return true;
    }
    // The lines that went out whole stay; the part of the next is taken back,
    // and it and every line after it are lost.
    size_t whole = done;
    while (whole > 0 && lines[whole - 1] != '\n')
        whole--;
    if (done > whole)
        cut_partial(done - whole);
    for (size_t i = whole; i < n; i++)
        lost += lines[i] == '\n';
    if (!failing) {
        failing = true;
        say_error("%s: cannot write: %s; log lines are being lost", log_name.c_str(),
                  strerror(err));
    }
    return false;
}

// Writes what is held, in one write(2).
bool write_held() {
    size_t n = held_n;
    held_n = 0;
    return n == 0 || write_lines(held, n);
}

// Puts `line` after what is held, which goes out first when the line would
// not fit; false for a line too long to be held at all.
bool hold_line(const char *line, size_t n) {
    if (held_n + n > sizeof held)
        write_held();
    if (n > sizeof held)
        return false;
    memcpy(held + held_n, line, n);
    held_n += n;
    return true;
}

} // namespace

void logfile_hold() { holding = true; }

bool logfile_failing() { return failing; }

bool logfile_flush() {
    holding = false;
    return write_held();
}

void logfile_add(const char *line, size_t n) {
    if (!hold_line(line, n))
        write_lines(line, n);
    else if (!holding)
        write_held();
}

bool logfile_write(const char *line, size_t n) {
    return hold_line(line, n) ? write_held() : write_lines(line, n);
}

bool logfile_printf(const char *format, ...) {
    char small[512];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(small, sizeof small, format, ap);
    va_end(ap);
    if (n < 0)
        return false;
    if (size_t(n) < sizeof small)
        return logfile_write(small, size_t(n));
    std::string big(size_t(n) + 1, '\0');
    va_start(ap, format);
    vsnprintf(&big[0], big.size(), format, ap);
    va_end(ap);
    return logfile_write(big.data(), size_t(n));
}

const char *file_kind(mode_t mode) {
    return S_ISREG(mode)    ? "a regular file"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISLNK(mode)  ? "a symbolic link"
                            : "not a file";
}

int open_regular(const char *name, int flags, mode_t mode, struct stat &st) {
    // No symbolic link is followed (nor created through); O_NONBLOCK: a
    // FIFO must not hang us.
    int fd = open(name, flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, mode);
    if (fd < 0) {
        int saved = errno;
        if (lstat(name, &st) == 0 && !S_ISREG(st.st_mode)) {
            say(refused, "%s: not a regular file but %s", name, file_kind(st.st_mode));
            return -2;
        }
        errno = saved;
        return -1;
    }
    if (fstat(fd, &st) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        say(refused, "%s: not a regular file but %s", name, file_kind(st.st_mode));
        close(fd);
        return -2;
    }
    return fd;
}

int redirect_stdout_to_file(const char *filename) {
    // Whoever can write the working directory must not steer our writes:
    // only a regular file of our own is appended to.
    struct stat st;
    int fd = open_regular(filename, O_WRONLY | O_APPEND | O_CREAT, 0644, st);
    if (fd == -2)
        return 2;
    if (fd < 0) {
        say(refused, "open: %s", strerror(errno));
        return 1;
    }
    if (st.st_uid != geteuid()) {
        say(refused, "%s: belongs to uid %u, not to us", filename, unsigned(st.st_uid));
        close(fd);
        return 2;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The mail command writes to the log through descriptor 1, so that one
    // must survive exec; the descriptor opened here need not.
    if (fd == STDOUT_FILENO) {
        if (fcntl(fd, F_SETFD, 0) < 0)
            return 1;
        log_name = filename;
        return 0;
    }
    if (dup2(fd, STDOUT_FILENO) < 0) {
        say(refused, "dup2: %s", strerror(errno));
        close(fd);
        return 1;
    }
    // The descriptor stays open beside descriptor 1; the one a reopen
    // replaces is closed, or a rotated log would never free its space.
    static int beside = -1;
    if (beside >= 0)
        close(beside);
    beside = fd;
    log_name = filename;
    return 0;
}

void logfile_reopen(const char *filename) {
    // What was held belongs to the file opened before.
    write_held();
    // With the checks of start-up; when they refuse, the old file goes on.
    refused = SAY_WARNING;
    int r = redirect_stdout_to_file(filename);
    refused = SAY_ERROR;
    if (r != 0)
        say_warning("%s: not reopened, still writing to the file opened before", filename);
}
