// deliver: the failed unit's mail through pigeon's own SMTP, retried here.
#include "failed/failed.h"

#include "child/child.h"
#include "libconf/libconf.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// What one pigeon said on its report pipe, line by line.
struct Said {
    bool ran = false;
    int status = -1;
    std::vector<std::string> lines;
};

Said run_pigeon(const std::vector<std::string> &argv, int timeout_seconds) {
    Said said;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        return said;
    setenv("PIGEON_REPORT_FD", "3", 1);
    setenv("PIGEON_TIMEOUT", std::to_string(timeout_seconds).c_str(), 1);
    ChildSetup setup;
    setup.fd3 = p[1];
    setup.search_path = true;
    Child child;
    int err = child_start(child, argv, setup,
                          std::chrono::seconds(pigeon_delivery_seconds(timeout_seconds)));
    close(p[1]);
    if (err != 0) {
        fprintf(stderr, "orvex-failed: cannot run pigeon: %s\n", strerror(err));
        close(p[0]);
        return said;
    }
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) != 0;) {
        if (n > 0)
            text.append(buf, size_t(n));
        else if (errno != EINTR)
            break;
    }
    close(p[0]);
    if (!child_wait(child))
        child_kill(child);
    said.ran = true;
    said.status = child_reap(child);
    for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        said.lines.push_back(text.substr(at, nl - at));
    return said;
}

std::string word(const std::string &line, int n, bool rest = false) {
    size_t at = 0;
    for (int i = 0; i < n && at != std::string::npos; i++) {
        at = line.find(' ', at);
        at = at == std::string::npos ? at : at + 1;
    }
    if (at == std::string::npos)
        return "";
    return rest ? line.substr(at) : line.substr(at, line.find(' ', at) - at);
}

// The source of the failed unit's credential mail-password, as its unit
// and drop-ins load it (LoadCredential=mail-password:PATH, the last one
// counting, an empty one clearing the list), or "". systemctl show cannot
// print that property (systemd 252: "[unprintable]"): the unit's text is read.
std::string credential_source(const std::string &unit) {
    std::string command = "systemctl cat -- '" + unit + "' 2>/dev/null";
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return "";
    const std::string key = "LoadCredential=", id = std::string(mail_credential) + ":";
    std::string found;
    char buf[4096];
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string line = buf;
        line.erase(0, line.find_first_not_of(" \t"));
        line.erase(line.find_last_not_of(" \t\r\n") + 1);
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string value = line.substr(key.size());
        if (value.empty())
            found.clear();
        else if (value.compare(0, id.size(), id) == 0 && value.size() > id.size() &&
                 value[id.size()] == '/')
            found = value.substr(id.size());
    }
    pclose(p);
    return found;
}

// The failed guard's password for pigeon: the guard's unit had it as the
// credential mail-password, which this unit does not have; read from the
// file that unit loads it from (we run as root) into a directory of ours
// that pigeon is given as its credentials, as systemd would give them.
void lend_credential(const MailSettings &m, const std::string &unit, const std::string &dir) {
    const char *have = getenv("CREDENTIALS_DIRECTORY");
    if (m.user.empty() || !m.password_file.empty() ||
        (have != nullptr && access((std::string(have) + "/" + mail_credential).c_str(), F_OK) == 0))
        return;
    std::string source = credential_source(unit), password;
    if (source.empty() || !conf_read_secret("", source, password).empty())
        return; // pigeon says what is missing, and the mail is held
    // Not on the disk where the unit gives a runtime directory (a tmpfs,
    // gone when the unit ends).
    const char *runtime = getenv("RUNTIME_DIRECTORY");
    std::string creds = (runtime != nullptr && *runtime != '\0'
                             ? std::string(runtime).substr(0, std::string(runtime).find(':'))
                             : dir) +
                        "/credentials";
    mkdir(creds.c_str(), 0700);
    std::string file = creds + "/" + mail_credential;
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    std::string line = password + "\n";
    bool written = write(fd, line.data(), line.size()) == ssize_t(line.size());
    close(fd);
    if (written)
        setenv("CREDENTIALS_DIRECTORY", creds.c_str(), 1);
}

// A unit's name as a folder's: what a unit name may hold and no "/".
std::string folder_name(const std::string &unit) {
    std::string out;
    for (char c : unit)
        out += isalnum(static_cast<unsigned char>(c)) || strchr("@._-", c) ? c : '_';
    return out;
}

} // namespace

int failed_send_spooled(const std::string &unit, const std::string &conf,
                        const std::vector<std::string> &mail_argv, int pass_seconds) {
    // The module as it is written (its keys, before the password is sought).
    MailSettings m;
    std::string unusable = mail_read_conf(conf, m);
    if (!m.on)
        return 2;
    // A spool of its own per failed unit: the guard that failed retries
    // nothing, and its own spool is its unit's.
    const char *state = getenv("STATE_DIRECTORY");
    std::string base = state != nullptr && *state != '\0' ? state : "/var/lib/orvex-failed";
    base = base.substr(0, base.find(':'));
    std::string dir = base + "/" + folder_name(unit);
    mkdir(base.c_str(), 0700);
    mkdir(dir.c_str(), 0700);
    if (chdir(dir.c_str()) != 0) {
        fprintf(stderr, "orvex-failed: %s: %s\n", dir.c_str(), strerror(errno));
        return 1;
    }
    setenv("PIGEON_CONF", conf.c_str(), 1);
    lend_credential(m, unit, dir);
    // Read again, the credential lent: a module that is wrong, or a password
    // that cannot be had, would hold the mail for good: the other way,
    // sendmail, may still reach someone.
    unusable = mail_read_conf(conf, m);
    if (!unusable.empty()) {
        fprintf(stderr, "orvex-failed: %s; trying sendmail instead\n", unusable.c_str());
        return 2;
    }
    std::string mine, said_last;
    std::vector<std::string> argv = mail_argv;
    for (bool first = true;; first = false) {
        Said s = run_pigeon(argv, pass_seconds);
        long next = -1;
        bool done = false, ok = false, left_none = false;
        std::string answer;
        for (const std::string &line : s.lines) {
            std::string kind = word(line, 0), id = word(line, 1);
            if (kind == "queued" && mine.empty())
                mine = id;
            else if (kind == "delivered" && id == mine) {
                done = ok = true;
                answer = word(line, 2) + ": " + word(line, 3, true);
            } else if (kind == "refused" && id == mine && word(line, 2) == "-") {
                done = true;
                fprintf(stderr, "orvex-failed: %s\n", word(line, 3, true).c_str());
            } else if (kind == "dropped" && id == mine) {
                done = true;
            } else if ((kind == "waiting" || kind == "held") && !id.empty()) {
                std::string why = word(line, 3, true);
                if (why != said_last)
                    fprintf(stderr,
                            "orvex-failed: the mail waits: %s%s; it is tried again until "
                            "it goes\n",
                            kind == "held" ? "HELD: " : "", why.c_str());
                said_last = why;
            } else if (kind == "left") {
                next = atol(word(line, 2).c_str());
                left_none = atol(id.c_str()) == 0;
            }
        }
        if (first && mine.empty()) // pigeon said why, on our standard error
            return 1;
        if (done) {
            if (ok)
                fprintf(stderr, "orvex-failed: told %s that %s failed (%s)\n", mail_argv[2].c_str(),
                        unit.c_str(), answer.c_str());
            return ok ? 0 : 1;
        }
        if (left_none) // gone without a word of its own (removed by hand)
            return 1;
        // The next try as pigeon paces it; nobody else will make it.
        long wait = next < 0 ? 5 : std::clamp(next, 1L, 300L);
        std::this_thread::sleep_for(std::chrono::seconds(wait));
        argv = {"pigeon", "-q"};
    }
}
