// mail: running the mail command without blinding the monitor.
#include "orvex/mail.h"

#include "child/child.h"
#include "orvex/logfile.h"
#include "orvex/orvex.h"
#include "orvex/settings.h"
#include "orvex/watch.h"
#include "pigeon/pigeon.h"
#include "say/say.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

int (*mail_spawn)(Child &child, const std::vector<std::string> &argv, const ChildSetup &setup,
                  std::chrono::milliseconds timeout) = child_start;

std::function<void(const std::string &why)> mail_unsent;

namespace {

// Mails under way, oldest first.
Child under_way[mails_max];
MailDone done_of[mails_max]; // each one's waiter, if any
int n_under_way = 0;

struct Waiting {
    std::string to, text, subject;
    MailDone done;
};
std::deque<Waiting> waiting;

// The loop's time of this turn (mail_turn): send_mail's signature is fixed
// from outside, so the time comes this way rather than as an argument.
Now turn;

// Today's counts; a new day starts them again.
MailDay today;
int today_stamp = -1;

MailDay &day() {
    struct tm tm;
    localtime_r(&turn.wall, &tm);
    int stamp = (tm.tm_year + 1900) * 1000 + tm.tm_yday;
    if (stamp != today_stamp) {
        today = MailDay();
        today_stamp = stamp;
    }
    return today;
}

// The command's environment: only what a mail command and its transport
// use, so that nothing of ours (a service manager's socket, say) leaks into
// it. PIGEON_* are pigeon's own settings. Taken afresh for every mail, from
// the environment as it is then.
std::vector<char *> mail_environment() {
    static const char *const names[] = {"PATH=", "HOME=", "TZ=", "LANG=", "LC_", "PIGEON_"};
    std::vector<char *> envp;
    for (char **e = environ; *e != nullptr; e++)
        for (const char *n : names)
            if (strncmp(*e, n, strlen(n)) == 0)
                envp.push_back(*e);
    envp.push_back(nullptr);
    return envp;
}

// The logged command line shows the texts as they came, except that a byte
// below 0x20 or 0x7f is written as \xHH: a carriage return or a terminal
// escape in a report must not let `cat orvex.log` show something else.
std::string shown(const std::string &text) { return shown_bytes(text, false); }

// A spawn that fails for a lack of resources (no process, no memory) is no
// fault of the mail: it and every mail after it wait, and the start is
// tried again after 1 s, doubling to 30 s, said once per spell.
int retry_seconds = 0; // 0: no spell
child_clock::time_point retry_at;

bool backing_off() { return retry_seconds > 0; }

// Starts one mail in the next slot. Returns false when it is to wait for a
// retry; a mail that cannot start for another reason is not sent, and said.
bool start(const Waiting &m) {
    std::vector<char *> envp = mail_environment();
    ChildSetup setup;
    setup.envp = envp.data();
    setup.search_path = true;
    Child &c = under_way[n_under_way];
    int err = mail_spawn(c, {"pigeon", "-r", m.to, "-s", m.subject, "-t", m.text}, setup,
                         std::chrono::seconds(mail_timeout_seconds));
    if (err == EAGAIN || err == ENOMEM) {
        if (!backing_off())
            say_error("pigeon: cannot start: %s; the mails wait and are tried again\n",
                      strerror(err));
        retry_seconds = backing_off() ? std::min(2 * retry_seconds, 30) : 1;
        retry_at = turn.steady + std::chrono::seconds(retry_seconds);
        return false;
    }
    if (err != 0) {
        say_error("pigeon: %s\n", strerror(err));
        std::string why = std::string("not sent: pigeon could not be started: ") + strerror(err);
        logfile_printf("mail %s\n", why.c_str());
        day().failed++;
        watch_mail(false);
        if (mail_unsent)
            mail_unsent(why);
        if (m.done)
            m.done(false, why);
        return true;
    }
    if (backing_off())
        say_info("pigeon: mails start again\n");
    retry_seconds = 0;
    done_of[n_under_way] = m.done;
    n_under_way++;
    day().started++;
    return true;
}

// Ends mail `i`: reaps it (killed first when `kill_it`), says in the log
// when it did not go out, and drops it from the table.
void finish(int i, bool kill_it) {
    Child &c = under_way[i];
    if (kill_it)
        child_kill(c);
    int status = child_reap(c);
    char why[64] = "";
    if (kill_it) {
        say_error("pigeon: no exit after %d seconds, killed\n", mail_timeout_seconds);
        snprintf(why, sizeof why, "not sent: pigeon killed after %d s", mail_timeout_seconds);
    } else if (status >= 0 && WIFSIGNALED(status)) {
        snprintf(why, sizeof why, "not sent: pigeon ended by signal %d", WTERMSIG(status));
    } else if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0) {
        snprintf(why, sizeof why, "not sent: pigeon exited with status %d", WEXITSTATUS(status));
    }
    bool failed = why[0] != '\0';
    if (failed) {
        logfile_printf("mail %s\n", why);
        day().failed++;
        if (mail_unsent)
            mail_unsent(why);
    }
    watch_mail(!failed);
    MailDone done = std::move(done_of[i]);
    for (int k = i; k + 1 < n_under_way; k++) {
        under_way[k] = under_way[k + 1];
        done_of[k] = std::move(done_of[k + 1]);
    }
    under_way[--n_under_way] = Child();
    done_of[n_under_way] = nullptr;
    if (done)
        done(!failed, failed ? why : "handed to the transport");
}

// Starts waiting mails, oldest first, while slots are free; during a spell
// of failed spawns, only when the retry is due.
void start_waiting() {
    if (backing_off() && turn.steady < retry_at)
        return;
    while (n_under_way < mails_max && !waiting.empty() && start(waiting.front()))
        waiting.pop_front();
}

} // namespace

int send_mail(const std::string &mail, const std::string &string, const char *subject) {
    return send_mail_then(mail, string, subject, nullptr);
}

int send_mail_then(const std::string &mail, const std::string &string, const char *subject,
                   MailDone done) {
    // The command writes to the same log: our line is out before it starts.
    logfile_printf("pigeon -r \"%s\" -s \"%s\" -t \"%s\"\n", shown(mail).c_str(),
                   shown(subject).c_str(), shown(string).c_str());
    // On the disk before the mail can go out: a power cut must not leave
    // a mail sent and the log without its alert.
    logfile_sync();
    Waiting m = {mail, string, subject, std::move(done)};
    if (n_under_way < mails_max && waiting.empty() && !backing_off()) {
        if (!start(m))
            waiting.push_back(std::move(m));
    } else if (int(waiting.size()) < mail_queue_max) {
        // A flood of danger reports must neither fork without bound nor
        // stop the monitor: the mail starts when a command ends.
        waiting.push_back(std::move(m));
    } else {
        std::string why = "not sent: " + std::to_string(waiting.size()) + " mails wait already";
        logfile_printf("mail %s\n", why.c_str());
        day().failed++;
        watch_mail(false);
        if (mail_unsent)
            mail_unsent(why);
        if (m.done)
            m.done(false, why);
    }
    return 0;
}

void mail_pollfds(struct pollfd *fds) {
    for (int i = 0; i < mails_max; i++)
        fds[i] = {i < n_under_way ? under_way[i].pidfd : -1, POLLIN, 0};
}

void mail_turn(const Now &now) { turn = now; }

int mail_next_ms(child_clock::time_point now) {
    int retry = backing_off() && !waiting.empty() ? ms_until(retry_at, now) : -1;
    if (n_under_way == 0)
        return retry;
    int ms = ms_until(under_way[0].deadline, now);
    if (retry >= 0)
        ms = std::min(ms, retry);
    // Without a pidfd nothing wakes us when a mail ends: look every 100 ms.
    for (int i = 0; i < n_under_way; i++)
        if (under_way[i].pidfd < 0)
            ms = std::min(ms, 100);
    return ms;
}

void mail_collect(const struct pollfd *fds, const Now &now) {
    turn = now;
    int n = n_under_way;
    bool ended[mails_max];
    for (int i = 0; i < n; i++) {
        // What poll() said spares a system call per mail per turn. Nothing is
        // reaped between the poll and here, so a slot that holds this mail's
        // pidfd is this mail; one started since, or without a pidfd, is asked.
        bool polled = fds != nullptr && under_way[i].pidfd >= 0 && fds[i].fd == under_way[i].pidfd;
        ended[i] = polled ? (fds[i].revents & POLLIN) != 0 : child_wait(under_way[i], 0);
    }
    for (int k = 0, i = 0; k < n; k++) {
        if (ended[k])
            finish(i, false); // the next one moves up to i
        else if (now.steady >= under_way[i].deadline)
            finish(i, true);
        else
            i++;
    }
    start_waiting();
}

int mails_running() { return n_under_way; }
MailDay mails_today() { return day(); }
int mails_waiting() { return int(waiting.size()); }

void mail_wait_all() {
    // Without the loop there is no turn: this wait reads the clocks itself.
    turn = {child_clock::now(), time(nullptr)};
    while (n_under_way > 0 || !waiting.empty()) {
        if (n_under_way > 0) {
            bool ended = child_wait(under_way[0]);
            finish(0, !ended);
        } else if (backing_off()) {
            std::this_thread::sleep_until(retry_at);
        }
        turn = {child_clock::now(), time(nullptr)};
        start_waiting();
    }
}

void mail_stop() {
    if (!waiting.empty())
        logfile_printf("mail not sent: %d mails were waiting when the guard stopped\n",
                       int(waiting.size()));
    day().failed += int(waiting.size());
    waiting.clear();
}
