// spool: the mails waiting on disk until a server takes them.
#include "pigeon/pigeon.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Keeps each queued mail as one file in a directory, named by an ID and a suffix that tells how
// far the mail has come: .tmp, .mail, .new, .refused or .broken. A mail moves on by a rename
// inside the directory that spool_open leaves open in the Spool, so a reader meets a .mail whole
// or not at all. Queueing locks just its own new file, while recovery and rewriting count on the
// caller holding the spool's lock. One more file, the state, speaks for the whole spool. Where a
// call reports a problem as a string, the empty string is success.
const char spool_name[] = "orvex.spool";

namespace {

// The first line of each entry. sizeof counts the closing NUL, so it is 15 for these 14
// characters: the newline stands at index 14 and the head goes on at 15.
const char magic[] = "pigeon-spool 1";
// Neither this name nor the state's begins with a valid ID, so spool_names passes over both.
const char lock_name[] = "lock";
const char state_name[] = "state";

// Reads errno as it is now, so it must run before any close or unlinkat that could change it.
std::string errno_text(const std::string &what) { return what + ": " + strerror(errno); }

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() > end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Cuts at the last dot, because an ID has a dot of its own: "0000000012.000000034-56.mail" gives
// "0000000012.000000034-56". A bare ID must not be passed in, it would lose its second half.
std::string stem(const std::string &name) { return name.substr(0, name.rfind('.')); }

// An ID is the time it was queued and the queuer's pid: "%010lld.%09ld-%d".
bool valid_id(const std::string &id) {
    // Ten digits, a dot, nine digits and a dash fill 0 to 20, and a pid has at least one digit: 22
    // characters.
    if (id.size() < 22 || id[10] != '.' || id[20] != '-')
        return false;
    for (size_t i = 0; i < id.size(); i++)
        if (i != 10 && i != 20 && !isdigit(static_cast<unsigned char>(id[i])))
            return false;
    return true;
}

// The zero-padded widths make the order of the strings the order of time, which spool_names and
// spool_bound build on.
std::string make_id() {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    char id[64];
    snprintf(id, sizeof id, "%010lld.%09ld-%d", (long long)t.tv_sec, t.tv_nsec, int(getpid()));
    return id;
}

int write_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero bytes taken counts as a failure too, otherwise the loop might never end.
        if (n <= 0)
            return -1;
        done += size_t(n);
    }
    return 0;
}

// Appends to `text` without clearing it, and is true only when the end of the file was reached.
// After false, `text` may hold a part.
bool read_all(int fd, std::string &text) {
    char buf[65536];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        text.append(buf, size_t(n));
        if (text.size() > (16u << 20)) // no mail of ours is that big
            return false;
    }
}

std::string read_named(int dir, const std::string &name, std::string &text) {
    // O_NONBLOCK keeps the open from waiting for a writer should the name be a FIFO, and
    // O_NOFOLLOW refuses a symlink.
    int fd = openat(dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return errno_text(name);
    bool ok = read_all(fd, text);
    int err = errno;
    close(fd);
    errno = err;
    return ok ? "" : errno_text(name);
}

// A file written whole, synced, then renamed to `name`; the directory is
// synced by the caller when the name must survive a power cut.
std::string write_replacing(int dir, const std::string &tmp, const std::string &name,
                            const std::string &bytes, bool sync) {
    // O_TRUNC takes over a temporary file that a dead process left under the same name, so a
    // leftover does not block the next write.
    int fd = openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno_text(tmp);
    // The bytes are synced before the rename: the other way round, a power cut could leave the new
    // name on a file without its contents.
    if (write_all(fd, bytes) != 0 || (sync && fsync(fd) != 0)) {
        std::string problem = errno_text(tmp);
        close(fd);
        unlinkat(dir, tmp.c_str(), 0);
        return problem;
    }
    close(fd);
    if (renameat(dir, tmp.c_str(), dir, name.c_str()) != 0) {
        std::string problem = errno_text(name);
        unlinkat(dir, tmp.c_str(), 0);
        return problem;
    }
    return "";
}

// A rename or an unlink is sure to outlast a power cut only once the directory itself is synced.
std::string sync_dir(int dir) { return fsync(dir) == 0 ? "" : errno_text(spool_name); }

// When this boot began, on the wall clock: a file older than that was
// written by a process of an earlier boot, whose pid means nothing now.
time_t boot_wall_time() {
    // CLOCK_BOOTTIME also counts time spent suspended, so the difference still points at the boot
    // after a sleep: wall 1000000 and up 600 give 999400.
    struct timespec up, wall;
    clock_gettime(CLOCK_BOOTTIME, &up);
    clock_gettime(CLOCK_REALTIME, &wall);
    return wall.tv_sec - up.tv_sec;
}

// Whether the queuer whose pid the ID holds may still be writing `fd`'s
// file: it holds the file's lock while it writes; in the moment between
// its create and its lock only its being alive tells.
bool writer_alive(int fd, const std::string &id) {
    // This lock belongs to another open of the file, so it fails while the queuer holds its own.
    // Any other failure counts as alive as well, which leaves the file alone.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0)
        return true;
    // Given back at once, as a queuer just about to lock its file would wait for it.
    flock(fd, LOCK_UN);
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_ctime < boot_wall_time())
        return false;
    // The pid starts at 21, right after the dash.
    pid_t pid = pid_t(atol(id.c_str() + 21));
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does,
    // under another user. An unlocked file with our own pid counts as left behind, as when a pid
    // number has come round again.
    return pid > 0 && pid != getpid() && (kill(pid, 0) == 0 || errno == EPERM);
}

} // namespace

// A message "hello" from a to b becomes "pigeon-spool 1", "from a", "to b", "bytes 5", an empty
// line and then hello. Addresses go in unescaped, so they must hold no newline. The size is what
// lets the parser notice a file cut short.
std::string spool_entry_text(const SpoolEntry &e) {
    std::string head = std::string(magic) + "\nfrom " + e.from + "\n";
    for (const std::string &to : e.to)
        head += "to " + to + "\n";
    head += "bytes " + std::to_string(e.message.size()) + "\n\n";
    return head + e.message;
}

// Also the test by which spool_recover tells a finished file from a half-written one. The message
// is filled in only on success, but after a failure the sender and recipients may already be set.
std::string spool_entry_parse(const std::string &text, SpoolEntry &e) {
    e.from.clear();
    e.to.clear();
    e.message.clear();
    // The first empty line ends the head; later ones belong to the message.
    size_t end = text.find("\n\n");
    if (text.compare(0, sizeof magic - 1, magic) != 0 || text.size() < sizeof magic ||
        text[sizeof magic - 1] != '\n')
        return "not a mail of pigeon's spool";
    if (end == std::string::npos)
        return "its head is cut short";
    long bytes = -1;
    size_t at = sizeof magic;
    // `end` is itself a newline, so the find below always succeeds; after the last head line `at`
    // is end + 1 and the loop stops. With nothing but the magic in the head, `at` is past `end`
    // from the start.
    while (at < end) {
        size_t nl = text.find('\n', at);
        std::string line = text.substr(at, nl - at);
        at = nl + 1;
        if (line.compare(0, 5, "from ") == 0)
            e.from = line.substr(5);
        else if (line.compare(0, 3, "to ") == 0)
            e.to.push_back(line.substr(3));
        else if (line.compare(0, 6, "bytes ") == 0 &&
                 line.find_first_not_of("0123456789", 6) == std::string::npos && line.size() > 6 &&
                 line.size() < 16)
            bytes = atol(line.c_str() + 6);
        else
            return "its head holds '" + shown_bytes(line.substr(0, 40), true) + "'";
    }
    // A size of 0 is fine, an empty message being valid; -1 means that no size line was seen.
    if (bytes < 0 || e.from.empty() || e.to.empty())
        return "its head lacks the sender, a recipient or the size";
    // Too many bytes are refused like too few. With `end` at 50 and a text of 1052 bytes, the
    // message has 1000.
    if (text.size() - (end + 2) != size_t(bytes))
        return "it holds " + std::to_string(text.size() - (end + 2)) + " of its " +
               std::to_string(bytes) + " bytes";
    for (const std::string &a : e.to)
        if (!address_problem(a).empty())
            return address_problem(a);
    if (!address_problem(e.from).empty())
        return address_problem(e.from);
    e.message = text.substr(end + 2);
    return "";
}

// Lets go of whatever `sp` held before, and fills it only when all checks have passed.
std::string spool_open(const std::string &path, Spool &sp) {
    spool_close(sp);
    // 0700: the mails name the household and its alarms.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        return errno_text(path);
    int dir = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0)
        return errno_text(path);
    struct stat st;
    // The checks look at the open directory, not at the path, so they hold for the very directory
    // used from here on, even if the path is renamed meanwhile.
    if (fstat(dir, &st) != 0) {
        std::string problem = errno_text(path);
        close(dir);
        return problem;
    }
    // Another user's folder would be another user's mails (and theirs to
    // swap): each pigeon of a spool runs as its owner.
    if (st.st_uid != geteuid()) {
        close(dir);
        return path + " belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
               std::to_string(geteuid()) + " (run pigeon as its owner)";
    }
    // A folder that was there before may be open to others: 0755 & 077 is 055, so it is narrowed.
    if ((st.st_mode & 077) != 0)
        fchmod(dir, 0700);
    sp.dir = dir;
    return "";
}

// Closing the lock's descriptor gives up the lock too. The reset forgets the closed numbers, which
// the system may soon hand out for other files.
void spool_close(Spool &sp) {
    if (sp.lock >= 0)
        close(sp.lock);
    if (sp.dir >= 0)
        close(sp.dir);
    sp = Spool();
}

// Sets `e.id`. Success means the mail is on disk under its final name. When only the directory's
// sync fails, a problem is returned although the .mail is already in place.
std::string spool_queue(Spool &sp, SpoolEntry &e) {
    e.id = make_id();
    std::string tmp = e.id + ".tmp", name = e.id + ".mail";
    int fd =
        openat(sp.dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return errno_text(tmp);
    // Held while it is written: a pass tells a live writer from a dead one.
    flock(fd, LOCK_EX);
    std::string problem;
    // The order matters: contents, their sync, the name, the directory's sync.
    if (write_all(fd, spool_entry_text(e)) != 0 || fsync(fd) != 0)
        problem = errno_text(tmp);
    else if (renameat(sp.dir, tmp.c_str(), sp.dir, name.c_str()) != 0)
        problem = errno_text(name);
    else
        problem = sync_dir(sp.dir);
    if (!problem.empty())
        unlinkat(sp.dir, tmp.c_str(), 0); // (gone already when the rename was done)
    // Closed last, because the file's lock goes with it and until then spool_recover must see a
    // live writer.
    close(fd);
    return problem;
}

// Tries every 50 ms. A `wait_ms` of 0 gives one try; 120 gives tries at about 0, 50, 100 and 150
// ms.
bool spool_lock(Spool &sp, int wait_ms) {
    if (sp.lock < 0) {
        sp.lock = openat(sp.dir, lock_name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (sp.lock < 0)
            return false;
    }
    for (int waited = 0;; waited += 50) {
        if (flock(sp.lock, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return false;
        if (waited >= wait_ms)
            return false;
        usleep(50 * 1000);
    }
}

// The lock file stays in place: were it removed, one process could hold the old file and another a
// new one, both believing they have the lock.
void spool_unlock(Spool &sp) {
    if (sp.lock >= 0)
        flock(sp.lock, LOCK_UN);
}

// Gives the names that are a valid ID plus some suffix, oldest first. A directory that cannot be
// listed looks like an empty one.
std::vector<std::string> spool_names(const Spool &sp) {
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a copy and `sp.dir` stays open.
    int fd = dup(sp.dir);
    if (fd < 0)
        return names;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return names;
    }
    // The copy shares its read position with `sp.dir`, which an earlier listing left at the end.
    rewinddir(d);
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        size_t dot = name.rfind('.');
        if (dot != std::string::npos && valid_id(name.substr(0, dot)))
            names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> spool_ids(const Spool &sp) {
    std::vector<std::string> ids;
    for (const std::string &name : spool_names(sp))
        if (ends_with(name, ".mail"))
            ids.push_back(stem(name));
    return ids;
}

// Call it with the spool's lock held. The first loop finishes or removes what dead writers left;
// the second then reads each .mail, those just completed included.
std::vector<SpoolRecovery> spool_recover(Spool &sp) {
    std::vector<SpoolRecovery> done;
    bool changed = false;
    for (const std::string &name : spool_names(sp)) {
        std::string id = stem(name);
        bool queueing = ends_with(name, ".tmp"), rewriting = ends_with(name, ".new");
        if (!queueing && !rewriting)
            continue;
        int fd = openat(sp.dir, name.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
        if (fd < 0)
            continue;
        // A rewrite is a pass's, and only the pass that holds the lock
        // rewrites: any .new found under the lock was left by a dead one.
        if (queueing && writer_alive(fd, id)) {
            close(fd);
            continue;
        }
        std::string text;
        SpoolEntry e;
        bool whole = read_all(fd, text) && spool_entry_parse(text, e).empty();
        // Its writer may have died before its own sync, so the file is synced here before it gets
        // the final name.
        if (whole && fsync(fd) == 0 &&
            renameat(sp.dir, name.c_str(), sp.dir, (id + ".mail").c_str()) == 0) {
            done.push_back({id, "completed"});
        } else {
            unlinkat(sp.dir, name.c_str(), 0);
            done.push_back(
                {id, rewriting ? "a rewrite cut short, removed (the mail stands as it was)"
                               : "half-written, removed (its pigeon never said it was queued)"});
        }
        changed = true;
        close(fd);
    }
    // Whatever is a .mail must read as one: a file that does not is moved
    // aside, said, never sent half.
    for (const std::string &id : spool_ids(sp)) {
        SpoolEntry e;
        std::string problem = spool_read(sp, id, e);
        // ENOENT means the mail went away after the listing, which is no damage.
        if (problem.empty() || errno == ENOENT)
            continue;
        if (renameat(sp.dir, (id + ".mail").c_str(), sp.dir, (id + ".broken").c_str()) == 0) {
            done.push_back({id, "unreadable (" + problem + "), kept as " + id + ".broken"});
            changed = true;
        }
    }
    if (changed)
        sync_dir(sp.dir);
    return done;
}

std::string spool_read(const Spool &sp, const std::string &id, SpoolEntry &e) {
    std::string text;
    errno = 0;
    std::string problem = read_named(sp.dir, id + ".mail", text);
    if (!problem.empty())
        return problem;
    problem = spool_entry_parse(text, e);
    // Parsing sets no errno of its own; this one tells spool_recover that the file is there but
    // bad.
    if (!problem.empty())
        errno = EINVAL;
    e.id = id;
    return problem;
}

// A mail already gone counts as done, so a repeat does no harm. Without the sync a power cut could
// bring the file back, and the mail would go out twice.
std::string spool_delivered(Spool &sp, const std::string &id) {
    if (unlinkat(sp.dir, (id + ".mail").c_str(), 0) != 0 && errno != ENOENT)
        return errno_text(id + ".mail");
    return sync_dir(sp.dir);
}

// Needs `e.id` and the spool's lock, since spool_recover takes any .new for a dead pass's.
std::string spool_rewrite(Spool &sp, const SpoolEntry &e) {
    std::string problem =
        write_replacing(sp.dir, e.id + ".new", e.id + ".mail", spool_entry_text(e), true);
    return problem.empty() ? sync_dir(sp.dir) : problem;
}

// The suffix takes the mail out of spool_ids but keeps the file, until spool_bound needs the room.
std::string spool_refused(Spool &sp, const std::string &id) {
    if (renameat(sp.dir, (id + ".mail").c_str(), sp.dir, (id + ".refused").c_str()) != 0)
        return errno_text(id + ".mail");
    return sync_dir(sp.dir);
}

// A missing or malformed file gives the default state. "waiting 1700000000 3 0" and a second line
// "no answer" read as waiting, next try at 1700000000, three failures, not full, and that reason.
SpoolState spool_state(const Spool &sp) {
    SpoolState st;
    std::string text;
    if (!read_named(sp.dir, state_name, text).empty())
        return st;
    // Fifteen characters and the NUL, matching the %15s below.
    char cls[16] = "";
    long long next = 0;
    int failures = 0, full = 0;
    size_t nl = text.find('\n');
    if (nl == std::string::npos ||
        sscanf(text.substr(0, nl).c_str(), "%15s %lld %d %d", cls, &next, &failures, &full) != 4)
        return st;
    std::string c = cls;
    st.cls = c == "waiting" ? SpoolState::waiting
             : c == "held"  ? SpoolState::held
                            : SpoolState::clear;
    st.next = time_t(next);
    st.failures = failures;
    st.full = full != 0;
    st.why = text.substr(nl + 1);
    while (!st.why.empty() && st.why.back() == '\n')
        st.why.pop_back();
    return st;
}

std::string spool_set_state(Spool &sp, const SpoolState &st) {
    const char *cls = st.cls == SpoolState::waiting ? "waiting"
                      : st.cls == SpoolState::held  ? "held"
                                                    : "clear";
    std::string why = st.why;
    // The reason must stay on one line, as spool_list prints it at the end of a mail's line.
    std::replace(why.begin(), why.end(), '\n', ' ');
    std::string text = std::string(cls) + " " + std::to_string((long long)st.next) + " " +
                       std::to_string(st.failures) + " " + (st.full ? "1" : "0") + "\n" + why +
                       "\n";
    // Lost in a power cut it costs one early try: no sync.
    return write_replacing(sp.dir, "state.tmp", state_name, text, false);
}

// With episodes parted by 3600 s and mails at seconds 0, 100, 5000, 5100 and 5200, the firsts are
// 0 and 5000. The order to go is 100, 5100, then 0; 5000 and 5200 stay, even if that leaves the
// spool over its bounds.
std::vector<std::string> spool_bound(Spool &sp, int max_mails, long max_bytes, int episode_seconds,
                                     int *firsts_dropped) {
    std::vector<std::string> dropped;
    if (firsts_dropped != nullptr)
        *firsts_dropped = 0;
    // The kept refused and unreadable entries go first: a person has been
    // told of each. Then the mails after each episode's first, the oldest
    // episode's first: a second fire in one long outage keeps its first
    // alert as the first fire did. Then, when those firsts alone are too
    // many, the oldest of them. The newest, and the first of its episode,
    // stay whatever comes.
    std::vector<std::string> names = spool_names(sp), order, firsts;
    for (const std::string &n : names)
        if (ends_with(n, ".refused") || ends_with(n, ".broken"))
            order.push_back(n);
    std::vector<std::string> mails;
    for (const std::string &n : names)
        if (ends_with(n, ".mail"))
            mails.push_back(n);
    // The ID begins with the second it was queued (sorted: oldest first).
    long long before = 0;
    for (size_t i = 0; i < mails.size(); i++) {
        long long at = atoll(mails[i].c_str());
        // The gap is taken from the mail just before, not from the episode's start, so a steady
        // trickle stays one episode however long it lasts.
        bool first = i == 0 || at - before > episode_seconds;
        before = at;
        if (i + 1 == mails.size())
            break; // the newest
        (first ? firsts : order).push_back(mails[i]);
    }
    // From this index on `order` holds firsts, which is how the loop below counts them for the
    // caller.
    size_t middles = order.size();
    // The newest episode's first stays: the last of the firsts, unless the
    // newest mail began an episode of its own.
    bool newest_first =
        mails.size() < 2 ||
        atoll(mails.back().c_str()) - atoll(mails[mails.size() - 2].c_str()) > episode_seconds;
    if (!newest_first && !firsts.empty())
        firsts.pop_back();
    order.insert(order.end(), firsts.begin(), firsts.end());
    long bytes = 0;
    int count = 0;
    std::vector<std::pair<std::string, long>> sizes;
    for (const std::string &n : names) {
        struct stat st;
        if (fstatat(sp.dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        // A .tmp or .new adds to the bytes but not to the count, and is not dropped here.
        bytes += long(st.st_size);
        count += ends_with(n, ".mail") || ends_with(n, ".refused") || ends_with(n, ".broken");
        sizes.push_back({n, long(st.st_size)});
    }
    for (size_t k = 0; k < order.size(); k++) {
        const std::string &n = order[k];
        if (count <= max_mails && bytes <= max_bytes)
            break;
        long size = 0;
        for (const auto &s : sizes)
            if (s.first == n)
                size = s.second;
        // When a file cannot be removed the totals stay as they are and the next in order is
        // tried.
        if (unlinkat(sp.dir, n.c_str(), 0) == 0) {
            dropped.push_back(stem(n));
            count--;
            bytes -= size;
            if (k >= middles && firsts_dropped != nullptr)
                ++*firsts_dropped;
        }
    }
    if (!dropped.empty())
        sync_dir(sp.dir);
    return dropped;
}

SpoolSize spool_size(const Spool &sp) {
    SpoolSize s;
    for (const std::string &n : spool_names(sp)) {
        struct stat st;
        if (fstatat(sp.dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        s.bytes += long(st.st_size);
        s.mails += ends_with(n, ".mail");
        s.kept += ends_with(n, ".refused") || ends_with(n, ".broken");
    }
    return s;
}

// Takes no lock, so a file may vanish between the listing and its reading; its line then shows "-"
// for the recipients. Each line has ID, state, next try, recipients and perhaps a reason, and a
// .mail takes its state from the spool's.
std::string spool_list(const Spool &sp) {
    SpoolState st = spool_state(sp);
    std::string out;
    for (const std::string &name : spool_names(sp)) {
        std::string id = stem(name), state, rcpts = "-", why;
        if (ends_with(name, ".mail")) {
            state = st.cls == SpoolState::held      ? "held"
                    : st.cls == SpoolState::waiting ? "waiting"
                                                    : "queued";
            why = st.cls == SpoolState::clear ? "" : st.why;
        } else if (ends_with(name, ".tmp") || ends_with(name, ".new")) {
            int fd = openat(sp.dir, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
            bool writing = fd >= 0 && ends_with(name, ".tmp") && writer_alive(fd, id);
            if (fd >= 0)
                close(fd);
            state = writing ? "writing" : "half";
        } else if (ends_with(name, ".refused")) {
            state = "refused";
        } else if (ends_with(name, ".broken")) {
            state = "broken";
        } else {
            continue;
        }
        std::string text;
        SpoolEntry e;
        if (read_named(sp.dir, name, text).empty() && spool_entry_parse(text, e).empty()) {
            rcpts.clear();
            for (const std::string &to : e.to)
                rcpts += (rcpts.empty() ? "" : ",") + to;
        }
        // Only a waiting or held mail has a next try; for the others 0 keeps the column filled.
        long long next = state == "waiting" || state == "held" ? (long long)st.next : 0;
        out += id + " " + state + " " + std::to_string(next) + " " + rcpts +
               (why.empty() ? "" : " " + why) + "\n";
    }
    return out;
}
