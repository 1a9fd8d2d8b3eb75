// pigeon: the options, the settings, and the program.
#include "pigeon/pigeon.h"
#include "say/say.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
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

} // namespace

const char *pigeon_usage() {
    return "usage: pigeon -r ADDRESS -s SUBJECT -t TEXT\n"
           "Sends one plain-text mail through the system's sendmail program.\n"
           "  -r ADDRESS  the recipient, or several: \"a@example.org, b@example.org\"\n"
           "  -s SUBJECT  the subject, one line\n"
           "  -t TEXT     the message text\n"
           "  -h          this help\n"
           "Settings: PIGEON_SENDMAIL, the sendmail program (default /usr/sbin/sendmail);\n"
           "PIGEON_FROM, the sender (default orvex@HOSTNAME).\n";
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

    // A sendmail program that stops reading must give an error, not end us.
    signal(SIGPIPE, SIG_IGN);
    // Started with SIGCHLD ignored, we could never learn how sendmail ended.
    signal(SIGCHLD, SIG_DFL);
    // Mail is no emergency for the machine: a caller's raised priority (orvex
    // runs at nice -20) is not ours. Lowering it needs no privilege.
    if (getpriority(PRIO_PROCESS, 0) < 0)
        setpriority(PRIO_PROCESS, 0, 0);
    time_t now = time(nullptr);
    std::string message = local_line_ends(
        compose_message(mail, from, now, message_id(message_id_domain(from, host), now)));
    r = deliver(sendmail, mail.recipients, message, sendmail_timeout_seconds, error);
    if (r != PIGEON_SENT)
        say_error("pigeon: %s", error.c_str());
    return r;
}
