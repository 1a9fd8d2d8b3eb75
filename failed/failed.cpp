// orvex-failed: the mail that a guard's unit has failed.
#include "failed/failed.h"

#include "libconf/libconf.h"
#include "pigeon/pigeon.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

// Turns a failed unit's name into a mail to the address in that unit's own configuration and sees
// it handed to pigeon. failed_main completes the name, maps it to a configuration file, gathers
// the journal lines, then reads MAIL and FROM and builds one pigeon command. That command goes
// first to failed_send_spooled; only its result 2 leads on to the local run_pigeon, which starts
// pigeon once without a retry. The environment is shared state: what is set or unset here reaches
// pigeon through environ.
extern char **environ;

namespace {

const std::string unit_suffix = ".service";

bool ends_with(const std::string &s, const std::string &end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// What the guard said in the failed run: its invocation's lines in the
// journal (systemd names the invocation in MONITOR_INVOCATION_ID), the last
// twenty at most.
std::vector<std::string> journal_lines(const char *invocation) {
    std::vector<std::string> lines;
    // The value becomes part of a shell command line, so anything but lower-case hex digits gives
    // an empty list, and the mail then goes out without the guard's lines.
    if (invocation == nullptr || *invocation == '\0' ||
        strspn(invocation, "0123456789abcdef") != strlen(invocation))
        return lines;
    std::string command = "journalctl --no-pager -q -o cat -n 20 _SYSTEMD_INVOCATION_ID=";
    command += invocation;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr)
        return lines;
    char buf[1024];
    // A journal line longer than 1023 bytes comes in several reads and becomes several entries;
    // only the piece that ends in a line feed has one to strip.
    while (fgets(buf, sizeof buf, p) != nullptr) {
        std::string line = buf;
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    pclose(p);
    return lines;
}

int run_pigeon(const std::vector<std::string> &args) {
    // The pointers borrow the strings of `args`, which must stay unchanged until the spawn; the
    // closing nullptr ends the list as exec requires.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // posix_spawnp returns the error number itself, hence strerror(err) and not errno.
    int err = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (err != 0) {
        fprintf(stderr, "orvex-failed: cannot run pigeon: %s\n", strerror(err));
        return 1;
    }
    int status = 0;
    // A signal may interrupt the wait; without another try, `status` would still be 0 and read as
    // success.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        fprintf(stderr, "orvex-failed: pigeon failed (status %d)\n",
                WIFEXITED(status) ? WEXITSTATUS(status) : -1);
        return 1;
    }
    return 0;
}

} // namespace

std::string failed_unit(const std::string &name) {
    return ends_with(name, unit_suffix) ? name : name + unit_suffix;
}

std::string failed_conf_path(const std::string &name, const std::string &conf_dir) {
    std::string unit = failed_unit(name);
    if (unit == "orvex" + unit_suffix)
        return conf_dir + "/orvex.conf";
    const std::string prefix = "orvex@";
    if (unit.compare(0, prefix.size(), prefix) != 0 || !ends_with(unit, unit_suffix))
        return "";
    std::string instance =
        unit.substr(prefix.size(), unit.size() - prefix.size() - unit_suffix.size());
    // The instance becomes a file name directly under `conf_dir`, so a slash or a leading dot
    // makes the unit no guard's, as does the empty instance of "orvex@.service".
    if (instance.empty() || instance.find('/') != std::string::npos || instance[0] == '.')
        return "";
    return conf_dir + "/" + instance + ".conf";
}

std::string failed_subject(const std::string &unit) {
    return unit + " failed: the kitchen is not watched";
}

std::string failed_text(const std::string &unit, const std::string &result,
                        const std::vector<std::string> &said) {
    std::string text = unit + " has stopped (" + (result.empty() ? "failed" : result) +
                       ") and will not start again by itself: the kitchen is not watched.";
    if (!said.empty()) {
        text += "\n\nWhat it said:\n";
        for (const std::string &line : said)
            text += line + "\n";
    }
    text += "\nOnce it is mended: systemctl reset-failed " + unit + " && systemctl start " + unit +
            "\n";
    return text;
}

int failed_main(int argc, const char *const argv[], const std::string &conf_dir) {
    if (argc != 2) {
        fprintf(stderr, "usage: orvex-failed UNIT\n");
        return 64;
    }
    std::string unit = failed_unit(argv[1]);
    std::string conf = failed_conf_path(unit, conf_dir);
    if (conf.empty()) {
        fprintf(stderr, "orvex-failed: %s is no guard's unit\n", unit.c_str());
        return 64;
    }
    const char *result = getenv("MONITOR_SERVICE_RESULT");
    std::vector<std::string> said = journal_lines(getenv("MONITOR_INVOCATION_ID"));
    // Read as the guard reads it; a file it cannot read says so itself.
    std::optional<std::string> mail = read_conf(conf, "global", "MAIL");
    std::vector<std::string> to;
    std::string problem = mail ? address_list_problem(*mail, to) : "no value for MAIL";
    if (!problem.empty()) {
        fprintf(stderr, "orvex-failed: %s failed and nobody can be told by mail: %s: MAIL: %s\n",
                unit.c_str(), conf.c_str(), problem.c_str());
        return 1;
    }
    std::optional<std::string> from = read_conf(conf, "global", "FROM");
    // FROM is optional: a missing or unusable one is passed over and the mail still goes.
    if (from && address_problem(*from).empty())
        setenv("PIGEON_FROM", from->c_str(), 1);
    // The address must stay at index 2: failed_send_spooled takes it from there for its own
    // message.
    std::vector<std::string> command = {"pigeon",
                                        "-r",
                                        *mail,
                                        "-s",
                                        failed_subject(unit),
                                        "-t",
                                        failed_text(unit, result == nullptr ? "" : result, said)};
    // The guard's own way, when it has one: its server, and a delivery
    // that is known.
    // (A module mail that cannot be used, which may be why the guard failed,
    // leaves the mail to sendmail, as before there was one.)
    int spooled = failed_send_spooled(unit, conf, command);
    // Both 0 and 1 are final: a mail the server refused is not tried again through sendmail.
    if (spooled != 2)
        return spooled;
    // failed_send_spooled sets this before it reads the module a second time, so it can still be
    // set after a result of 2.
    unsetenv("PIGEON_CONF"); // pigeon hands it to sendmail (no orvex.conf where it runs)
    if (run_pigeon(command) != 0)
        return 1;
    fprintf(stderr, "orvex-failed: told %s that %s failed\n", mail->c_str(), unit.c_str());
    return 0;
}
