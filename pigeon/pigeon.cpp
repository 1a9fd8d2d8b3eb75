// pigeon: the options, the settings, and the program.
#include "pigeon/pigeon.h"
#include "say/say.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char usage_line[] = "usage: pigeon -r ADDRESS -s SUBJECT -t TEXT\n";
const int sendmail_timeout_seconds = 30;

std::string host_name() {
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) < 0 || buf[0] == '\0')
        return "localhost";
    return buf;
}

// A setting of digits from `min` to `max`; `fallback` when unset or bad.
long number_setting(const char *name, long min, long max, long fallback) {
    const char *v = getenv(name);
    if (v == nullptr || *v == '\0' || strspn(v, "0123456789") != strlen(v) || strlen(v) > 9)
        return fallback;
    long n = atol(v);
    return n >= min && n <= max ? n : fallback;
}

// PIGEON_REPORT_FD, when it names a descriptor that is open.
Report report_setting() {
    Report r;
    long fd = number_setting("PIGEON_REPORT_FD", 3, 1 << 20, -1);
    if (fd >= 0 && fcntl(int(fd), F_GETFD) >= 0)
        r.fd = int(fd);
    return r;
}

// What a pass needs: module mail of the configuration, checked.
int pass_settings(PassSettings &p, std::string &error) {
    const char *conf = getenv("PIGEON_CONF");
    bool named = conf != nullptr && *conf != '\0';
    std::string path = named ? conf : "orvex.conf";
    // A file PIGEON_CONF names is the one its caller means: one that cannot
    // be read is no configuration without module mail. The guard's
    // orvex.conf in the working directory may be missing (pigeon run
    // elsewhere, as cron runs a mail command), or another user's (pigeon run
    // by hand in the guard's folder): the mail then goes to sendmail, as
    // without module mail, and the second is said.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    int err = fd < 0 ? errno : 0;
    if (fd >= 0)
        close(fd);
    std::string problem;
    if (named && err != 0) {
        error = "PIGEON_CONF names " + path + ": " + strerror(err) + "; nothing is sent";
        return PIGEON_CONFIG;
    }
    if (err == EACCES) {
        say_warning("pigeon: %s: %s: its module mail, if any, cannot be read; the mail goes "
                    "to sendmail (delivery not confirmed)",
                    path.c_str(), strerror(err));
        p.mail = MailSettings();
    } else {
        problem = mail_read_conf(path, p.mail);
    }
    if (!problem.empty() && !p.mail.on) {
        error = problem;
        return PIGEON_CONFIG;
    }
    // A module mail that is wrong still keeps the mails: they are held,
    // said, until it is mended.
    p.problem = problem;
    p.host = host_name();
    p.timeout_ms = int(number_setting("PIGEON_TIMEOUT", 1, 3600, 60)) * 1000;
    p.spool_max = int(number_setting("PIGEON_SPOOL_MAX", 1, 100000, spool_max_mails));
    return 0;
}

} // namespace

const char *pigeon_usage() {
    return "usage: pigeon -r ADDRESS -s SUBJECT -t TEXT\n"
           "       pigeon -q [--now]\n"
           "       pigeon --list\n"
           "Sends one plain-text mail: over SMTP itself when orvex.conf (or the file\n"
           "PIGEON_CONF names) has a module mail, through its spool orvex.spool/;\n"
           "otherwise through the system's sendmail program.\n"
           "  -r ADDRESS  the recipient, or several: \"a@example.org, b@example.org\"\n"
           "  -s SUBJECT  the subject, one line\n"
           "  -t TEXT     the message text\n"
           "  -q          one delivery pass over the spool (--now: whatever the back-off)\n"
           "  --list      the spool's mails and their states\n"
           "  -h          this help\n"
           "Settings: PIGEON_SENDMAIL, the sendmail program (default /usr/sbin/sendmail);\n"
           "PIGEON_FROM, the sender (default orvex@HOSTNAME); see pigeon(1).\n";
}

int parse_args(int argc, const char *const argv[], Mail &mail, std::string &error) {
    bool seen[3] = {false, false, false};
    std::string *values[3] = {&mail.address, &mail.subject, &mail.text};
    const char *names[3] = {"-r", "-s", "-t"};
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-h") == 0) {
            if (argc == 2)
                return 1;
            error = "-h goes alone";
            return PIGEON_USAGE;
        }
        int which = -1;
        for (int k = 0; k < 3; k++)
            if (strcmp(argv[i], names[k]) == 0)
                which = k;
        if (which < 0) {
            error = argv[i][0] == '-' ? std::string("unknown option '") + argv[i] + "'"
                                      : std::string("unexpected argument '") + argv[i] + "'";
            return PIGEON_USAGE;
        }
        if (seen[which]) {
            error = std::string(names[which]) + " is given twice";
            return PIGEON_USAGE;
        }
        if (i + 1 >= argc) {
            error = std::string(names[which]) + " needs a value";
            return PIGEON_USAGE;
        }
        seen[which] = true;
        *values[which] = argv[++i];
    }
    const char *missing[3] = {"-r ADDRESS is missing", "-s SUBJECT is missing",
                              "-t TEXT is missing"};
    for (int k = 0; k < 3; k++) {
        if (!seen[k]) {
            error = missing[k];
            return PIGEON_USAGE;
        }
    }
    error = address_list_problem(mail.address, mail.recipients);
    if (!error.empty())
        return PIGEON_USAGE;
    if (mail.subject.find_first_of("\r\n") != std::string::npos) {
        error = "the subject holds a line break";
        return PIGEON_USAGE;
    }
    return 0;
}

int pigeon_main(int argc, const char *const argv[]) {
    Mail mail;
    std::string error;
    // A mail that fails must give an error, not end us; started with SIGCHLD
    // ignored, we could never learn how sendmail ended.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGCHLD, SIG_DFL);
    // The spool's own commands, beside the mail's fixed options.
    bool queue = argc >= 2 && strcmp(argv[1], "-q") == 0;
    if ((queue && (argc == 2 || (argc == 3 && strcmp(argv[2], "--now") == 0))) ||
        (argc == 2 && strcmp(argv[1], "--list") == 0)) {
        Report rep = report_setting();
        if (!queue)
            return pass_list(rep);
        PassSettings p;
        if (pass_settings(p, error) != 0) {
            say_error("pigeon: %s", error.c_str());
            return PIGEON_CONFIG;
        }
        if (!p.mail.on) {
            say_error("pigeon: -q: the configuration has no module mail: pigeon hands each "
                      "mail to sendmail and keeps no spool");
            return PIGEON_CONFIG;
        }
        if (getpriority(PRIO_PROCESS, 0) < 0)
            setpriority(PRIO_PROCESS, 0, 0);
        return pass_run(p, argc == 3, rep);
    }
    int r = parse_args(argc, argv, mail, error);
    if (r == 1) {
        fputs(pigeon_usage(), stdout);
        return 0;
    }
    // Started by the guard, our standard error is the guard's, the journal
    // under systemd: a mail that fails is said as an error there.
    if (r != 0) {
        say_error("pigeon: %s\n%s", error.c_str(), usage_line);
        return PIGEON_USAGE;
    }
    // The host name is nobody's checked input: only a real host name is used.
    std::string host = host_name();
    const char *from_setting = getenv("PIGEON_FROM");
    std::string from = from_setting != nullptr && *from_setting != '\0'
                           ? from_setting
                           : "orvex@" + (valid_host_name(host) ? host : std::string("localhost"));
    std::string problem = address_problem(from);
    if (!problem.empty()) {
        say_error("pigeon: PIGEON_FROM: %s", problem.c_str());
        return PIGEON_USAGE;
    }
    const char *sendmail_setting = getenv("PIGEON_SENDMAIL");
    std::string sendmail = sendmail_setting != nullptr && *sendmail_setting != '\0'
                               ? sendmail_setting
                               : "/usr/sbin/sendmail";
    Report rep = report_setting();
    PassSettings p;
    if (pass_settings(p, error) != 0) {
        say_error("pigeon: %s", error.c_str());
        return PIGEON_CONFIG;
    }

    // Mail is no emergency for the machine: a caller's raised priority (orvex
    // runs at nice -20) is not ours. Lowering it needs no privilege.
    if (getpriority(PRIO_PROCESS, 0) < 0)
        setpriority(PRIO_PROCESS, 0, 0);
    time_t now = time(nullptr);
    std::string message =
        compose_message(mail, from, now, message_id(message_id_domain(from, host), now));
    if (p.mail.on) {
        SpoolEntry e;
        e.from = from;
        e.to = mail.recipients;
        e.message = message;
        return pass_queue_and_send(p, e, rep);
    }
    r = deliver(sendmail, mail.recipients, local_line_ends(message), sendmail_timeout_seconds,
                error);
    if (r != PIGEON_SENT)
        say_error("pigeon: %s", error.c_str());
    else
        report(rep, "handed sendmail", 6, "");
    return r;
}
