// logfile: opening orvex.log and writing whole lines to it, checked.
#include "orvex/logfile.h"

#include "orvex/orvex.h"
#include "say/say.h"

#include <algorithm>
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

// The disk: lines written since the last sync, the turn's deadline for it
// (set by the first turn that finds them), a log that cannot be synced at
// all (a pipe or a terminal: nothing to wait for), and a failing sync said.
bool unsynced = false;
bool sync_due_set = false;
std::chrono::steady_clock::time_point sync_due;
bool sync_unsupported = false;
bool sync_failing = false;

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
            unsynced = true;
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

bool logfile_sync() {
    sync_due_set = false;
    if (!unsynced || sync_unsupported)
        return true;
    unsynced = false;
    int r;
    do {
        r = fdatasync(STDOUT_FILENO);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
        if (sync_failing)
            say_info("%s: synced again", log_name.c_str());
        sync_failing = false;
        return true;
    }
    if (errno == EINVAL || errno == EROFS) {
        // A pipe, a terminal, a special file: nothing of ours to wait for.
        sync_unsupported = true;
        return true;
    }
    // Tried again with the next lines: what this sync missed comes along.
    unsynced = true;
    if (!sync_failing)
        say_error("%s: cannot sync: %s; the last lines may be lost at a power cut",
                  log_name.c_str(), strerror(errno));
    sync_failing = true;
    return false;
}

bool logfile_unsynced() { return unsynced && !sync_unsupported; }

void logfile_sync_turn(std::chrono::steady_clock::time_point now) {
    if (!logfile_unsynced()) {
        sync_due_set = false;
        return;
    }
    if (!sync_due_set) {
        sync_due_set = true;
        sync_due = now + std::chrono::seconds(log_sync_seconds);
        return;
    }
    if (now >= sync_due)
        logfile_sync();
}

int logfile_sync_ms(std::chrono::steady_clock::time_point now) {
    if (!logfile_unsynced())
        return -1;
    if (!sync_due_set)
        return 0; // this turn's lines: their deadline is set at the turn's end
    if (now >= sync_due)
        return 0;
    // Rounded up: a wake-up a hair early would find it not due yet.
    return int(std::chrono::ceil<std::chrono::milliseconds>(sync_due - now).count());
}

// A torn line as a person is shown it: whole UTF-8 characters as they are,
// every other byte (a cut character, a control byte, a NUL) as \xHH.
static std::string shown_torn(const std::string &text) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        size_t n = c >= 0xf0 && c <= 0xf4   ? 4
                   : c >= 0xe0 && c <= 0xef ? 3
                   : c >= 0xc2 && c <= 0xdf ? 2
                                            : 1;
        bool whole = (c >= 0x20 && c < 0x7f) || (n > 1 && i + n <= text.size());
        for (size_t k = 1; whole && k < n; k++)
            whole = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
        if (whole && (c < 0x80 || n > 1)) {
            out.append(text, i, n);
            i += n;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
            i++;
        }
    }
    return out;
}

long logfile_mend(const char *filename) {
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) < 0 || !S_ISREG(out.st_mode) || out.st_size == 0)
        return 0;
    // Our descriptor only appends: the end is read through one of our own,
    // of the very file (a name replaced meanwhile is not ours to read).
    int fd = open(filename, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    struct stat in;
    if (fd < 0 || fstat(fd, &in) < 0 || in.st_dev != out.st_dev || in.st_ino != out.st_ino) {
        say_warning("%s: cannot read its end to see whether it is whole: %s", filename,
                    fd < 0 ? strerror(errno) : "another file stands at its name");
        if (fd >= 0)
            close(fd);
        return -1;
    }
    // From the end back: the NUL bytes, then what follows the last line feed.
    // A hole reads as NUL bytes, and is passed over unread: the scan starts
    // where the last of the file's data ends.
    const off_t end = in.st_size;
    off_t data_end = end;
    for (off_t at = 0;;) {
        off_t data = lseek(fd, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO)
                data_end = at; // nothing but a hole from here on
            break;             // or no such look (EINVAL): read it all
        }
        off_t hole = lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            break;
        at = hole;
    }
    // keep: where the last whole line ends; text_from: the first byte after
    // it that is no NUL; nuls_from: where the NUL bytes at the end begin.
    off_t pos = data_end, nuls_from = data_end, keep = -1, text_from = -1;
    bool in_nuls = true;
    static char block[64 * 1024];
    while (pos > 0 && keep < 0) {
        size_t n = size_t(std::min<off_t>(off_t(sizeof block), pos));
        pos -= off_t(n);
        size_t got = 0;
        while (got < n) {
            ssize_t r = pread(fd, block + got, n - got, pos + off_t(got));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0) {
                say_warning("%s: cannot read its end to see whether it is whole: %s", filename,
                            r < 0 ? strerror(errno) : "it got shorter");
                close(fd);
                return -1;
            }
            got += size_t(r);
        }
        for (size_t i = n; i-- > 0;) {
            if (in_nuls && block[i] == '\0') {
                nuls_from = pos + off_t(i);
                continue;
            }
            in_nuls = false;
            if (block[i] == '\n') {
                keep = pos + off_t(i) + 1;
                break;
            }
            if (block[i] != '\0')
                text_from = pos + off_t(i);
        }
    }
    if (keep < 0)
        keep = 0;
    if (keep == end) {
        close(fd);
        return 0;
    }
    if (text_from < 0)
        text_from = nuls_from; // nothing but NUL bytes after the last line feed
    // What a person is shown of the torn line: its start, as the log would.
    std::string torn(size_t(std::min<off_t>(nuls_from - text_from, 60)), '\0');
    ssize_t r = torn.empty() ? 0 : pread(fd, &torn[0], torn.size(), text_from);
    close(fd);
    torn.resize(r > 0 ? size_t(r) : 0);
    if (ftruncate(STDOUT_FILENO, keep) < 0) {
        say_warning("%s: cannot cut its unfinished end (%lld bytes): %s", filename,
                    (long long)(end - keep), strerror(errno));
        return -1;
    }
    // On the disk before anything is appended after it.
    unsynced = true;
    logfile_sync();
    // What was cut, in its order: NUL bytes before the torn text (a size
    // that reached the disk before its data, then a later write's text),
    // the torn text, the NUL bytes after it.
    auto nuls = [](off_t n) { return std::to_string(n) + (n == 1 ? " NUL byte" : " NUL bytes"); };
    std::string what = text_from > keep ? nuls(text_from - keep) : "";
    if (nuls_from > text_from) {
        what += (what.empty() ? "\"" : ", then \"") + shown_torn(torn) + "\"";
        if (nuls_from - text_from > off_t(torn.size()))
            what += " (" + std::to_string(nuls_from - text_from) + " bytes)";
    }
    if (end > nuls_from)
        what += (what.empty() ? "" : " and ") + nuls(end - nuls_from);
    say_warning("%s: cut back to its last whole line, the end of a write that did not finish "
                "(a power cut): %s",
                filename, what.c_str());
    return long(end - keep);
}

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
    // What was held belongs to the file opened before, and is synced there:
    // this descriptor is the last that can.
    write_held();
    logfile_sync();
    // With the checks of start-up; when they refuse, the old file goes on.
    refused = SAY_WARNING;
    int r = redirect_stdout_to_file(filename);
    refused = SAY_ERROR;
    if (r != 0)
        say_warning("%s: not reopened, still writing to the file opened before", filename);
}
