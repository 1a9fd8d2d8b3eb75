// peers: the registry of the board's guards.
#include "orvex/peers.h"

#include "say/say.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// FNV-1a, 64 bits: enough to tell two URLs apart, far too few to find a
// check's secret path from.
std::string url_hash(const std::string &url) {
    // No URL gives no hash, so peers_join can skip guards without a check; hashing the empty text
    // would make them all match each other.
    if (url.empty())
        return "";
    uint64_t h = 14695981039346656037ull;
    // Bytes are taken unsigned: a negative char would sign-extend and flip the high bits of h too.
    for (unsigned char c : url) {
        h ^= c;
        h *= 1099511628211ull;
    }
    // Sixteen hex digits, zero-padded, and the terminator.
    char out[17];
    snprintf(out, sizeof out, "%016llx", (unsigned long long)h);
    return out;
}

// The value of `key` in a file's text ("key value\n" lines).
std::string field(const std::string &text, const std::string &key) {
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        // The space is part of the match, so a longer key with the same start does not count. For
        // "conf /a" the value starts at 5 and is 7 - 0 - 4 - 1 = 2 long.
        if (text.compare(at, key.size() + 1, key + " ") == 0)
            return text.substr(at + key.size() + 1, end - at - key.size() - 1);
        at = end + 1;
    }
    return "";
}

// The text of a live guard's file: one whose lock is held. A file nobody
// holds is what a killed guard left.
bool read_live(const std::string &path, std::string &text) {
    // O_NONBLOCK keeps a FIFO in the directory from stalling the open.
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return false;
    struct stat st;
    // The lock is only a probe: a refusal means the owner holds its exclusive lock. On a dead file
    // it succeeds and goes with the close; being shared, two probing readers do not take each
    // other for an owner.
    bool live = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size < 4096 &&
                flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    char buf[4096];
    ssize_t n = live ? read(fd, buf, sizeof buf) : -1;
    close(fd);
    // An empty file is a guard that has its lock but has not written yet; it is passed over.
    if (n <= 0)
        return false;
    text.assign(buf, size_t(n));
    return true;
}

} // namespace

Peer peer_of(const Options &options, const std::string &conf) {
    Peer p;
    p.conf = conf;
    p.heartbeat = url_hash(options.heartbeat.url);
    if (!options.mqtt.host.empty())
        p.mqtt =
            options.mqtt.host + ":" + std::to_string(options.mqtt.port) + " " + options.mqtt.topic;
    return p;
}

std::string peer_name(const std::string &working_dir) {
    std::string name = working_dir;
    for (char &c : name)
        if (c == '/')
            c = '_';
    // An empty name would make the path the directory itself. "/srv/a" becomes "_srv_a".
    return name.empty() ? "_" : name;
}

std::vector<Peer> peers_read(const std::string &dir, const std::string &own) {
    std::vector<Peer> peers;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return peers;
    while (struct dirent *e = readdir(d)) {
        std::string name = e->d_name;
        std::string text;
        // Our own file must be skipped by name: flock conflicts between two opens even in one
        // process, so it would read as another live guard.
        if (name == "." || name == ".." || name == own || !read_live(dir + "/" + name, text))
            continue;
        peers.push_back({field(text, "conf"), field(text, "heartbeat"), field(text, "mqtt")});
    }
    closedir(d);
    return peers;
}

int peers_join(const std::string &dir, const std::string &own, const Peer &me) {
    std::string path = dir + "/" + own;
    // Kept open (and locked) for the guard's life; no child inherits it.
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return 0;
    // The lock comes before the truncation, so a holder's text is never wiped.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        close(fd);
        return 0;
    }
    // The other guards of the board (the group of the registry) read it.
    fchmod(fd, 0640);
    std::string text =
        "conf " + me.conf + "\nheartbeat " + me.heartbeat + "\nmqtt " + me.mqtt + "\n";
    // Emptied first, or a shorter text would keep the tail of an older one. Writing before reading
    // the others means that of two guards starting together, both entered, at least one sees the
    // other.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, text.data(), text.size(), 0) != ssize_t(text.size()))
        return 0;
    int shared = 0;
    for (const Peer &p : peers_read(dir, own)) {
        if (!me.heartbeat.empty() && p.heartbeat == me.heartbeat) {
            say_warning("heartbeat: the guard of %s pings the same check: a kitchen that goes "
                        "blind stays green at the watcher while the other pings; give each "
                        "kitchen a check of its own",
                        p.conf.c_str());
            shared++;
        }
        if (!me.mqtt.empty() && p.mqtt == me.mqtt) {
            say_warning("mqtt: the guard of %s publishes on the same broker and topic (%s): one "
                        "client id, so the broker takes the connection from one whenever the "
                        "other connects; give each guard its own TOPIC",
                        p.conf.c_str(), me.mqtt.substr(me.mqtt.find(' ') + 1).c_str());
            shared++;
        }
    }
    return shared;
}

std::string peers_sharing_mqtt(const std::string &dir, const std::string &own,
                               const std::string &mqtt) {
    // The registry is read afresh on each call, so a guard that has since stopped no longer
    // counts.
    for (const Peer &p : peers_read(dir, own))
        if (!mqtt.empty() && p.mqtt == mqtt)
            return p.conf;
    return "";
}
