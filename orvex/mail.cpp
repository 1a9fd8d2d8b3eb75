// mail: running the mail command without blinding the monitor.
#include "orvex/mail.h"

#include "child/child.h"
#include "orvex/fate.h"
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
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

int (*mail_spawn)(Child &child, const std::vector<std::string> &argv, const ChildSetup &setup,
                  std::chrono::milliseconds timeout) = child_start;

std::function<void(const std::string &why)> mail_unsent;

namespace {

// A pigeon under way: its process, the read end of its report pipe (-1:
// none), the line that came in part, and what it said so far.
struct UnderWay {
    Child child;
    int report = -1;
    std::string partial;
    MailWaiter done; // the mail's waiter, if any, until a `queued` line takes it
    bool queued = false, handed = false, left = false;
};

// Mails under way, oldest first, and the delivery pass.
UnderWay under_way[mails_max];
int n_under_way = 0;
UnderWay pass;

struct Waiting {
    std::string to, text, subject;
    MailWaiter done;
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
// it. PIGEON_* are pigeon's own settings; CREDENTIALS_DIRECTORY holds its
// password (the credential mail-password), read by pigeon itself: the
// password is never in its environment or its command line. Taken afresh
// for every mail, from the environment as it is then; the report pipe and
// the time pigeon may take are the guard's, whatever the environment said.
struct Environment {
    std::vector<std::string> own;
    std::vector<char *> envp;
};
void mail_environment(Environment &env) {
    static const char *const names[] = {
        "PATH=", "HOME=", "TZ=", "LANG=", "LC_", "PIGEON_", "CREDENTIALS_DIRECTORY="};
    env.own = {"PIGEON_REPORT_FD=3", "PIGEON_TIMEOUT=" + std::to_string(mail_timeout_seconds)};
    for (std::string &s : env.own)
        env.envp.push_back(&s[0]);
    for (char **e = environ; *e != nullptr; e++) {
        if (strncmp(*e, "PIGEON_REPORT_FD=", 17) == 0 || strncmp(*e, "PIGEON_TIMEOUT=", 15) == 0)
            continue;
        for (const char *n : names)
            if (strncmp(*e, n, strlen(n)) == 0)
                env.envp.push_back(*e);
    }
    env.envp.push_back(nullptr);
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

// Starts argv with its report pipe into `u`, to be killed after `seconds`.
// Returns spawn's errno value.
int spawn(UnderWay &u, const std::vector<std::string> &argv, int seconds) {
    Environment env;
    mail_environment(env);
    ChildSetup setup;
    setup.envp = env.envp.data();
    setup.search_path = true;
    // The read end never blocks the loop; the write end is pigeon's alone
    // (our copy closed at once), so its end is the pipe's.
    int p[2] = {-1, -1};
    if (pipe2(p, O_CLOEXEC) == 0) {
        fcntl(p[0], F_SETFL, O_NONBLOCK);
        setup.fd3 = p[1];
    }
    int err = mail_spawn(u.child, argv, setup, std::chrono::seconds(seconds));
    if (p[1] >= 0)
        close(p[1]);
    if (err != 0) {
        if (p[0] >= 0)
            close(p[0]);
        return err;
    }
    u.report = p[0];
    u.partial.clear();
    u.queued = u.handed = u.left = false;
    return 0;
}

// How long a pigeon that has queued its mail, and a pass, may run.
const int delivery_seconds = pigeon_delivery_seconds(mail_timeout_seconds);

// Hands each whole line pigeon has written to fate (fate.h).
void read_report(UnderWay &u) {
    if (u.report < 0)
        return;
    char buf[4096];
    for (;;) {
        ssize_t n = read(u.report, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0 || errno != EAGAIN) { // its end: nothing more comes
                close(u.report);
                u.report = -1;
            }
            break;
        }
        u.partial.append(buf, size_t(n));
        for (size_t nl; (nl = u.partial.find('\n')) != std::string::npos;) {
            std::string line = u.partial.substr(0, nl);
            u.partial.erase(0, nl + 1);
            FateLine what = fate_line(line, &u.done, turn);
            // Its mail is on disk: it may now wait for the server's answer
            // to the message's end, for longer than it may take to queue.
            if (what == FateLine::queued && !u.queued)
                u.child.deadline += std::chrono::seconds(delivery_seconds - mail_timeout_seconds);
            u.queued = u.queued || what == FateLine::queued;
            u.handed = u.handed || what == FateLine::handed;
            u.left = u.left || what == FateLine::left;
        }
        // A line longer than any report is no report: dropped.
        if (u.partial.size() > 8192)
            u.partial.clear();
    }
}

void end_report(UnderWay &u) {
    read_report(u);
    if (u.report >= 0)
        close(u.report); // a grandchild kept it open: what it says is lost
    u.report = -1;
}

void tell(MailWaiter &done, bool ok, const std::string &said) {
    if (done)
        done(MailNews{true, ok, said});
    done = nullptr;
}

// Starts one mail in the next slot. Returns false when it is to wait for a
// retry; a mail that cannot start for another reason is not sent, and said.
bool start(Waiting &m) {
    UnderWay &u = under_way[n_under_way];
    int err = spawn(u, {"pigeon", "-r", m.to, "-s", m.subject, "-t", m.text}, mail_timeout_seconds);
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
        tell(m.done, false, why);
        return true;
    }
    if (backing_off())
        say_info("pigeon: mails start again\n");
    retry_seconds = 0;
    u.done = std::move(m.done);
    n_under_way++;
    day().started++;
    return true;
}

// Why a command's end means its mail did not go out ("" it went), from its
// wait status; `killed`: at the time-out.
std::string not_sent(int status, bool killed) {
    char why[64] = "";
    if (killed)
        snprintf(why, sizeof why, "not sent: pigeon killed after %d s", mail_timeout_seconds);
    else if (status >= 0 && WIFSIGNALED(status))
        snprintf(why, sizeof why, "not sent: pigeon ended by signal %d", WTERMSIG(status));
    else if (status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) != 0)
        snprintf(why, sizeof why, "not sent: pigeon exited with status %d", WEXITSTATUS(status));
    return why;
}

// Ends mail `i`: reaps it (killed first when `kill_it`), says in the log
// when it did not go out, and drops it from the table. A mail pigeon said
// was queued is on disk: its later fate is the spool's, whatever the exit.
void finish(int i, bool kill_it) {
    UnderWay &u = under_way[i];
    if (kill_it)
        child_kill(u.child);
    int status = child_reap(u.child);
    end_report(u);
    if (kill_it)
        say_error("pigeon: no exit after %d seconds, killed\n",
                  u.queued ? delivery_seconds : mail_timeout_seconds);
    std::string why = u.queued ? "" : not_sent(status, kill_it);
    bool failed = !why.empty();
    if (failed) {
        logfile_printf("mail %s\n", why.c_str());
        day().failed++;
        if (mail_unsent)
            mail_unsent(why);
    } else if (!u.queued && !u.handed) {
        fate_handed(turn); // a command that said nothing: handed over, as ever
    }
    watch_mail(!failed);
    MailWaiter done = std::move(u.done);
    for (int k = i; k + 1 < n_under_way; k++)
        under_way[k] = std::move(under_way[k + 1]);
    under_way[--n_under_way] = UnderWay();
    tell(done, !failed, failed ? why : "handed to the transport");
}

// The delivery pass ends: reaped (killed first when `kill_it`).
void finish_pass(bool kill_it) {
    if (kill_it) {
        child_kill(pass.child);
        say_error("pigeon -q: no exit after %d seconds, killed\n", delivery_seconds);
    }
    int status = child_reap(pass.child);
    end_report(pass);
    bool ended = !kill_it && status >= 0 && WIFEXITED(status);
    fate_pass_ended(ended ? WEXITSTATUS(status) : -1, pass.left, turn);
    pass = UnderWay();
}

void start_pass(bool now) {
    std::vector<std::string> argv = {"pigeon", "-q"};
    if (now)
        argv.push_back("--now");
    fate_pass_started();
    int err = spawn(pass, argv, delivery_seconds);
    if (err != 0) {
        pass = UnderWay();
        fate_pass_ended(fate_not_started, false, turn); // said there, once
    }
}

// Whether the next mail may start now. Through the spool, only once every
// pigeon under way has said its mail is queued: the spool's order (oldest
// first, the bound's first and newest) is then the order the rules sent
// them in, which pigeons started together would not keep.
bool may_start() {
    if (n_under_way >= mails_max)
        return false;
    if (!mail_fates().confirmed)
        return true;
    for (int i = 0; i < n_under_way; i++)
        if (!under_way[i].queued)
            return false;
    return true;
}

// Starts waiting mails, oldest first, while slots are free; during a spell
// of failed spawns, only when the retry is due. Then the pass, when due.
void start_waiting() {
    bool forced = false;
    if (pass.child.pid < 0 && fate_pass_due(turn.steady, forced))
        start_pass(forced);
    if (backing_off() && turn.steady < retry_at)
        return;
    while (may_start() && !waiting.empty() && start(waiting.front()))
        waiting.pop_front();
}

} // namespace

int send_mail(const std::string &mail, const std::string &string, const char *subject) {
    return send_mail_then(mail, string, subject, nullptr);
}

int send_mail_then(const std::string &mail, const std::string &string, const char *subject,
                   MailWaiter done) {
    // The command writes to the same log: our line is out before it starts.
    logfile_printf("pigeon -r \"%s\" -s \"%s\" -t \"%s\"\n", shown(mail).c_str(),
                   shown(subject).c_str(), shown(string).c_str());
    // On the disk before the mail can go out: a power cut must not leave
    // a mail sent and the log without its alert.
    logfile_sync();
    Waiting m = {mail, string, subject, std::move(done)};
    if (may_start() && waiting.empty() && !backing_off()) {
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
        tell(m.done, false, why);
    }
    return 0;
}

void mail_pollfds(struct pollfd *fds) {
    for (int i = 0; i < mails_max; i++) {
        fds[i] = {i < n_under_way ? under_way[i].child.pidfd : -1, POLLIN, 0};
        fds[mails_max + 1 + i] = {i < n_under_way ? under_way[i].report : -1, POLLIN, 0};
    }
    fds[mails_max] = {pass.child.pidfd, POLLIN, 0};
    fds[2 * mails_max + 1] = {pass.report, POLLIN, 0};
}

void mail_turn(const Now &now) { turn = now; }

int mail_next_ms(child_clock::time_point now) {
    int retry = backing_off() && !waiting.empty() ? ms_until(retry_at, now) : -1;
    int ms = fate_next_ms(now);
    if (pass.child.pid >= 0)
        ms = ms < 0 ? ms_until(pass.child.deadline, now)
                    : std::min(ms, ms_until(pass.child.deadline, now));
    if (retry >= 0)
        ms = ms < 0 ? retry : std::min(ms, retry);
    // (A pigeon that queued its mail has the longer time: the oldest is
    // not always the first to reach its deadline.)
    for (int i = 0; i < n_under_way; i++) {
        int due = ms_until(under_way[i].child.deadline, now);
        ms = ms < 0 ? due : std::min(ms, due);
    }
    // Without a pidfd nothing wakes us when a command ends: look every 100 ms.
    for (int i = 0; i < n_under_way; i++)
        if (under_way[i].child.pidfd < 0)
            ms = ms < 0 ? 100 : std::min(ms, 100);
    if (pass.child.pid >= 0 && pass.child.pidfd < 0)
        ms = ms < 0 ? 100 : std::min(ms, 100);
    return ms;
}

void mail_collect(const struct pollfd *fds, const Now &now) {
    turn = now;
    int n = n_under_way;
    bool ended[mails_max];
    for (int i = 0; i < n; i++) {
        UnderWay &u = under_way[i];
        // What poll() said spares a system call per mail per turn. Nothing is
        // reaped between the poll and here, so a slot that holds this mail's
        // pidfd is this mail; one started since, or without a pidfd, is asked.
        bool polled = fds != nullptr && u.child.pidfd >= 0 && fds[i].fd == u.child.pidfd;
        ended[i] = polled ? (fds[i].revents & POLLIN) != 0 : child_wait(u.child, 0);
        const struct pollfd *r = fds != nullptr ? &fds[mails_max + 1 + i] : nullptr;
        if (r == nullptr || r->fd != u.report || (r->revents & (POLLIN | POLLHUP)) != 0)
            read_report(u);
    }
    for (int k = 0, i = 0; k < n; k++) {
        if (ended[k])
            finish(i, false); // the next one moves up to i
        else if (now.steady >= under_way[i].child.deadline)
            finish(i, true);
        else
            i++;
    }
    if (pass.child.pid >= 0) {
        const struct pollfd *r = fds != nullptr ? &fds[2 * mails_max + 1] : nullptr;
        if (r == nullptr || r->fd != pass.report || (r->revents & (POLLIN | POLLHUP)) != 0)
            read_report(pass);
        bool polled =
            fds != nullptr && pass.child.pidfd >= 0 && fds[mails_max].fd == pass.child.pidfd;
        bool done = polled ? (fds[mails_max].revents & POLLIN) != 0 : child_wait(pass.child, 0);
        if (done)
            finish_pass(false);
        else if (now.steady >= pass.child.deadline)
            finish_pass(true);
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
            bool ended = child_wait(under_way[0].child);
            read_report(under_way[0]); // a pigeon that queued its mail has longer
            if (!ended && !child_overdue(under_way[0].child))
                continue;
            finish(0, !ended);
        } else if (backing_off()) {
            std::this_thread::sleep_until(retry_at);
        }
        turn = {child_clock::now(), time(nullptr)};
        if (backing_off() && turn.steady < retry_at)
            continue;
        while (n_under_way < mails_max && !waiting.empty() && start(waiting.front()))
            waiting.pop_front();
    }
}

void mail_stop() {
    if (!waiting.empty())
        logfile_printf("mail not sent: %d mails were waiting when the guard stopped\n",
                       int(waiting.size()));
    day().failed += int(waiting.size());
    waiting.clear();
}
