// say: one line per message on standard error, with the journal's prefix.
#include "say/say.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// -1: not decided yet; 0: plain text; 1: the journal.
std::atomic<int> journal{-1};

bool decide() {
    int j = journal.load();
    if (j >= 0)
        return j == 1;
    // systemd sets JOURNAL_STREAM to the device and inode of the stream it
    // connected; a standard error redirected since is no journal.
    const char *stream = getenv("JOURNAL_STREAM");
    unsigned long long dev = 0, ino = 0;
    struct stat st;
    bool is = stream != nullptr && sscanf(stream, "%llu:%llu", &dev, &ino) == 2 &&
              fstat(STDERR_FILENO, &st) == 0 && (unsigned long long)st.st_dev == dev &&
              (unsigned long long)st.st_ino == ino;
    journal.store(is ? 1 : 0);
    return is;
}

void vsay(SayLevel level, const char *format, va_list ap) {
    int saved = errno;
    char text[1024];
    int n = vsnprintf(text, sizeof text, format, ap);
    if (n < 0) {
        errno = saved;
        return;
    }
    size_t len = std::min(size_t(n), sizeof text - 1);
    // Every line of the message gets the prefix: journald reads one per
    // line, and a line without one would be information.
    char line[sizeof text + 4 * 64];
    char prefix[8];
    size_t prefix_len = decide() ? size_t(snprintf(prefix, sizeof prefix, "<%d>", int(level))) : 0;
    size_t at = 0;
    bool line_start = true;
    for (size_t i = 0; i < len && at + prefix_len + 2 <= sizeof line; i++) {
        if (line_start) {
            memcpy(line + at, prefix, prefix_len);
            at += prefix_len;
        }
        line[at++] = text[i];
        line_start = text[i] == '\n';
    }
    if (at == 0) {
        memcpy(line, prefix, prefix_len);
        at = prefix_len;
    }
    if (at == 0 || line[at - 1] != '\n')
        line[at++] = '\n';
    const char *p = line;
    while (at > 0) {
        ssize_t w = write(STDERR_FILENO, p, at);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            break;
        p += w;
        at -= size_t(w);
    }
    errno = saved;
}

} // namespace

void say(SayLevel level, const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsay(level, format, ap);
    va_end(ap);
}

void say_error(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsay(SAY_ERROR, format, ap);
    va_end(ap);
}

void say_warning(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsay(SAY_WARNING, format, ap);
    va_end(ap);
}

void say_info(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vsay(SAY_INFO, format, ap);
    va_end(ap);
}

void say_errno(const char *label) { say(SAY_ERROR, "%s: %s", label, strerror(errno)); }

bool say_to_journal() { return decide(); }

void say_reset() { journal.store(-1); }
