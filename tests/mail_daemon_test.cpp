// Each mail's fate in the real guard: the real pigeon with module mail,
// against a real SMTP server on loopback (smtp_server.py: STARTTLS, AUTH, a
// CA of the test's own), the password given as the credential mail-password.
// What orvexctl status and test say, the journal, the log, the heartbeat,
// the retry after SIGHUP, the bound through a flood, and kill -9 of the
// guard in the middle of a delivery.
#include "daemon_fixture.h"
#include "failed/failed.h"

#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

using json = nlohmann::json;

// The test CA and a certificate for localhost, made once per run.
std::string ca_dir;

std::string make_ca() {
    std::string dir = make_temp_dir();
    chmod(dir.c_str(), 0755);
    std::string ext = dir + "/ext";
    write_file(ext, "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    const std::vector<std::vector<std::string>> steps = {
        {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/ca.key",
         "-out", dir + "/ca.pem", "-days", "2", "-subj", "/CN=orvex test CA"},
        {"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", dir + "/srv.key", "-out",
         dir + "/srv.csr", "-subj", "/CN=localhost"},
        {"openssl", "x509", "-req", "-in", dir + "/srv.csr", "-CA", dir + "/ca.pem", "-CAkey",
         dir + "/ca.key", "-CAcreateserial", "-out", dir + "/srv.pem", "-days", "2", "-extfile",
         ext},
    };
    for (std::vector<std::string> step : steps) {
        step[0] = which("openssl");
        Ran r = run_program(step);
        if (r.status != 0)
            return "";
    }
    return dir;
}

struct SmtpServer {
    std::string dir;
    pid_t pid = -1;
    int port = 0;
};

class MailFate : public DaemonFixture {
  protected:
    void SetUp() override {
        DaemonFixture::SetUp();
        if (IsSkipped())
            return;
        if (which("openssl").empty() ||
            run_program({"/usr/bin/python3", "-c", "import aiosmtpd"}).status != 0)
            GTEST_SKIP() << "needs openssl and python3-aiosmtpd";
        if (ca_dir.empty())
            ca_dir = make_ca();
        ASSERT_FALSE(ca_dir.empty()) << "the test CA could not be made";
        server.dir = make_temp_dir();
        write_file(server.dir + "/password", "secret\n");
    }
    void TearDown() override {
        stop_server();
        if (!HasFailure() && !server.dir.empty())
            remove_tree(server.dir);
        DaemonFixture::TearDown();
    }
    void start_server() {
        unlink((server.dir + "/port").c_str());
        server.pid =
            spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/smtp_server.py", server.dir,
                          "--port", std::to_string(server.port), "--cert", ca_dir + "/srv.pem",
                          "--key", ca_dir + "/srv.key", "--user", "kitchen@example.org"},
                         server.dir + "/out");
        ASSERT_TRUE(wait_until([&] { return file_exists(server.dir + "/port"); }))
            << read_file(server.dir + "/out");
        std::string p = read_file(server.dir + "/port");
        server.port = atoi(p.c_str() + p.find(' ') + 1);
    }
    void stop_server() { stop_process(server.pid); }
    void behave(const std::string &json_text) {
        write_file(server.dir + "/behaviour.tmp", json_text);
        rename((server.dir + "/behaviour.tmp").c_str(), (server.dir + "/behaviour").c_str());
    }
    std::vector<json> received() const {
        std::vector<json> all;
        std::istringstream lines(read_file(server.dir + "/received.log"));
        for (std::string line; std::getline(lines, line);)
            all.push_back(json::parse(line));
        return all;
    }
    std::string events() const { return read_file(server.dir + "/events.log"); }
    // The guard's configuration: module mail towards the server, the
    // password as the credential (CREDENTIALS_DIRECTORY, as systemd gives it).
    std::string mail_conf(const std::string &more = "") const {
        return conf_with("FROM = \"kitchen@example.org\";" + more) +
               "mail {\n    SERVER = \"localhost:" + std::to_string(server.port) +
               "\";\n    USER = \"kitchen@example.org\";\n    CA_FILE = \"" + ca_dir +
               "/ca.pem\";\n}\n";
    }
    Start with_credential(std::vector<std::pair<std::string, std::string>> env = {}) {
        std::string creds = d.dir + "/credentials";
        mkdir(creds.c_str(), 0700);
        write_file(creds + "/mail-password", "secret\n");
        chmod((creds + "/mail-password").c_str(), 0400);
        Start how;
        how.env = {{"CREDENTIALS_DIRECTORY", creds}};
        how.env.insert(how.env.end(), env.begin(), env.end());
        return how;
    }
    // The guard with the real pigeon, mails killed after a minute (pigeon
    // is given that long), started and reading the link.
    void run_guard(const std::string &more = "",
                   std::vector<std::pair<std::string, std::string>> env = {}) {
        prepare(mail_conf(more), false);
        // (Readable by its owner alone, as a HEARTBEAT URL in it must be.)
        chmod((d.dir + "/orvex.conf").c_str(), 0600);
        ASSERT_EQ(symlink(PIGEON_BIN, (d.dir + "/bin/pigeon").c_str()), 0);
        d.binary = ORVEX_E2E_SLOWMAIL_BIN;
        ASSERT_TRUE(daemon_start(d, with_credential(env)));
        ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    }
    Ran ctl(std::vector<std::string> args) {
        args.insert(args.begin(), ORVEXCTL_BIN);
        args.push_back(d.dir);
        return run_program(args);
    }
    json status() {
        Ran r = ctl({"status", "--json"});
        json j = json::parse(r.out, nullptr, false);
        return j.is_object() ? j : json::object();
    }
    bool mail_state(const std::string &state, int waiting = -1) {
        json j = status();
        return j.contains("mail") && j["mail"]["state"] == state &&
               (waiting < 0 || j["mail"]["waiting"] == waiting);
    }
    std::string mail_diagnostics() {
        return diagnostics() + "\nserver events: " + events() +
               "\nserver: " + read_file(server.dir + "/out") + "\nspool: " +
               run_program({"/bin/sh", "-c", "cd '" + d.dir + "' && " PIGEON_BIN " --list"}).out;
    }

    SmtpServer server;
};

TEST_F(MailFate, ARefusedLoginIsHeldSaidOnceAndTheReloadSendsEachMailOnce) {
    start_server();
    write_file(server.dir + "/password", "changed\n"); // the account's password changed
    run_guard();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger 1\n"));
    ASSERT_TRUE(wait_until([&] { return mail_state("held", 1); })) << mail_diagnostics();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger 2\n"));
    ASSERT_TRUE(wait_until([&] { return mail_state("held", 2); })) << mail_diagnostics();
    Ran shown = ctl({"status"});
    EXPECT_EQ(shown.status, 2) << shown.out << shown.err;
    EXPECT_NE(shown.out.find("orvex:       watching the kitchen, but its mail is HELD (pid "),
              std::string::npos)
        << shown.out;
    EXPECT_NE(shown.out.find("mail:        HELD: localhost refused the login: 535 5.7.8 "
                             "Authentication credentials invalid; 2 mails wait\n"),
              std::string::npos)
        << shown.out;
    json j = status();
    EXPECT_EQ(j["mail"]["confirmed"], true);
    EXPECT_EQ(j["mail"]["server"], "localhost");
    // Said once on the journal, once in the log; no mail was sent, none
    // bounced, and the second mail knocked on nobody's door.
    std::string err = daemon_file(d, "stderr");
    EXPECT_EQ(occurrences(err, "mail: HELD: localhost refused the login: 535 5.7.8 "
                               "Authentication credentials invalid; the mails wait on disk"),
              1u)
        << err;
    EXPECT_EQ(occurrences(daemon_file(d, "orvex.log"),
                          "mail held: localhost refused the login: 535 5.7.8 Authentication "
                          "credentials invalid\n"),
              1u);
    EXPECT_EQ(occurrences(events(), "auth refused"), 1u) << events();
    EXPECT_TRUE(received().empty());
    EXPECT_EQ(err.find("secret"), std::string::npos) << "the password is never said";

    // Mended, and reloaded: each mail goes once, oldest first.
    write_file(server.dir + "/password", "secret\n");
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGHUP));
    ASSERT_TRUE(wait_until([&] { return received().size() >= 2 && mail_state("clear", 0); }))
        << mail_diagnostics();
    std::vector<json> got = received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0]["text"], "Kitchen danger 1");
    EXPECT_EQ(got[1]["text"], "Kitchen danger 2");
    EXPECT_EQ(got[0]["subject"], "厨房危险(火灾)报警!!!");
    EXPECT_EQ(got[0]["from"], "kitchen@example.org");
    shown = ctl({"status"});
    EXPECT_EQ(shown.status, 0) << shown.out;
    EXPECT_NE(shown.out.find("mail:        2 delivered, last "), std::string::npos) << shown.out;
    EXPECT_NE(shown.out.find(" to localhost; 0 waiting\n"), std::string::npos) << shown.out;
    EXPECT_TRUE(daemon_wait_for(d, "stderr", "mail: localhost takes the mails again after "));
    EXPECT_NE(daemon_file(d, "orvex.log").find("mail no longer held: localhost took a mail\n"),
              std::string::npos);
    // The log's specified lines stand as ever around ours.
    EXPECT_NE(daemon_file(d, "orvex.log")
                  .find("Kitchen danger (fire) alarm detects CH4!!!\n"
                        "pigeon -r \"cook@example.org\" -s \"厨房危险(火灾)报警!!!\" -t "
                        "\"Kitchen danger 1\"\n"),
              std::string::npos)
        << daemon_file(d, "orvex.log");
}

// The channels that may still reach a person say a refused account at once,
// and the heartbeat's watcher hears /fail while it lasts; the test pings the
// heartbeat and shows its answer.
TEST_F(MailFate, ARefusedAccountIsPushedAndTheHeartbeatFailsWhileItLasts) {
    std::string http = make_temp_dir();
    pid_t web = spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/http_server.py", http},
                             http + "/log");
    ASSERT_TRUE(wait_until([&] { return file_exists(http + "/port"); }))
        << read_file(http + "/log");
    std::string base =
        "http://127.0.0.1:" + std::to_string(atoi(read_file(http + "/port").c_str()));
    auto requests = [&] {
        std::vector<json> all;
        std::istringstream lines(read_file(http + "/requests.jsonl"));
        for (std::string line; std::getline(lines, line);)
            if (!line.empty() && line.back() == '}')
                all.push_back(json::parse(line));
        return all;
    };
    auto count = [&](const std::string &path) {
        size_t n = 0;
        for (const json &r : requests())
            n += r["path"] == path;
        return n;
    };
    start_server();
    run_guard("\n    HEARTBEAT = \"" + base + "/ping\";\n    PUSH = \"" + base + "/kitchen\";");
    ASSERT_TRUE(wait_until([&] { return count("/ping") >= 1; })) << diagnostics();
    Ran tested = ctl({"test"});
    EXPECT_EQ(tested.status, 0) << tested.out << tested.err << mail_diagnostics();
    EXPECT_NE(tested.out.find("mail: accepted by localhost: 250 2.0.0 Ok: queued as T0001\n"),
              std::string::npos)
        << tested.out;
    EXPECT_NE(tested.out.find("heartbeat: 127.0.0.1:"), std::string::npos) << tested.out;
    EXPECT_NE(tested.out.find(" answered 200\n"), std::string::npos) << tested.out;

    write_file(server.dir + "/password", "changed\n");
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
    ASSERT_TRUE(wait_until([&] { return mail_state("held"); })) << mail_diagnostics();
    ASSERT_TRUE(wait_until([&] { return count("/ping/fail") == 1; })) << diagnostics();
    json refused;
    ASSERT_TRUE(wait_until([&] {
        for (const json &r : requests())
            if (r["path"] == "/kitchen" && r["title"] == "mail is refused")
                refused = r;
        return !refused.is_null();
    })) << diagnostics();
    EXPECT_EQ(refused["body"], "mail is refused: localhost refused the login: 535 5.7.8 "
                               "Authentication credentials invalid; the mails wait on disk until "
                               "it is mended");
    // Mended and reloaded: the mails go, the heartbeat pings again.
    size_t pings = count("/ping");
    write_file(server.dir + "/password", "secret\n");
    ASSERT_TRUE(daemon_signal(d, daemon_processes(d).monitor, SIGHUP));
    ASSERT_TRUE(wait_until([&] { return mail_state("clear", 0) && count("/ping") > pings; }))
        << mail_diagnostics();
    EXPECT_EQ(count("/ping/fail"), 1u);
    stop_process(web);
    if (!HasFailure())
        remove_tree(http);
}

// The mail that a guard's unit failed goes the guard's way when its
// configuration has module mail, from a spool of its own, and orvex-failed
// stays until the server has taken it: the failed guard retries nothing.
TEST_F(MailFate, AFailedUnitsMailGoesTheGuardsWayAndWaitsUntilTheServerTakesIt) {
    start_server();
    behave(R"({"greet": "421 4.3.2 try again later"})");
    std::string dir = make_temp_dir();
    write_file(dir + "/orvex.conf", mail_conf());
    mkdir((dir + "/bin").c_str(), 0755);
    ASSERT_EQ(symlink(PIGEON_BIN, (dir + "/bin/pigeon").c_str()), 0);
    mkdir((dir + "/credentials").c_str(), 0700);
    write_file(dir + "/credentials/mail-password", "secret\n");
    chmod((dir + "/credentials/mail-password").c_str(), 0400);
    pid_t failed = fork();
    if (failed == 0) {
        setenv("PATH", (dir + "/bin").c_str(), 1);
        setenv("STATE_DIRECTORY", (dir + "/state").c_str(), 1);
        setenv("CREDENTIALS_DIRECTORY", (dir + "/credentials").c_str(), 1);
        setenv("MONITOR_SERVICE_RESULT", "exit-code", 1);
        unsetenv("MONITOR_INVOCATION_ID");
        int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(err, 2);
        const char *argv[] = {"orvex-failed", "orvex.service", nullptr};
        _exit(failed_main(2, argv, dir));
    }
    // The first try meets the 421; the server then takes mail again.
    ASSERT_TRUE(wait_until([&] { return occurrences(events(), "connect\n") >= 2; })) << events();
    behave("{}");
    int status = -1;
    ASSERT_TRUE(wait_until([&] { return waitpid(failed, &status, WNOHANG) == failed; },
                           std::chrono::seconds(60)));
    std::string err = read_file(dir + "/stderr");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
    EXPECT_EQ(err,
              "orvex-failed: the mail waits: localhost greets with a refusal: 421 4.3.2 try again "
              "later; it is tried again until it goes\n"
              "orvex-failed: told cook@example.org that orvex.service failed (localhost: 250 "
              "2.0.0 Ok: queued as T0001)\n");
    std::vector<json> got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["subject"], "orvex.service failed: the kitchen is not watched");
    EXPECT_EQ(got[0]["from"], "kitchen@example.org");
    EXPECT_TRUE(list_dir(dir + "/state/orvex.service/orvex.spool").size() <= 2u)
        << "only its lock and state are left";
    if (!HasFailure())
        remove_tree(dir);
}

// The spool on a full file system (a tmpfs of its own, in the guard's mount
// namespace): the mail cannot be queued, so it is tried once straight away;
// with the server away too it is not sent, and the log says so.
TEST_F(MailFate, ASpoolThatCannotTakeAMailSendsItStraightOrSaysItWasNotSent) {
    start_server();
    prepare(mail_conf(), false);
    ASSERT_EQ(symlink(PIGEON_BIN, (d.dir + "/bin/pigeon").c_str()), 0);
    d.binary = ORVEX_E2E_SLOWMAIL_BIN;
    std::string mount = which("mount"), dd = which("dd");
    ASSERT_FALSE(mount.empty() || dd.empty());
    ASSERT_EQ(mkdir((d.dir + "/orvex.spool").c_str(), 0700), 0);
    Start how = with_credential();
    how.wrapper = {"/bin/sh", "-c",
                   mount +
                       " -t tmpfs -o size=16k,mode=0700 tmpfs \"$0/orvex.spool\" && "
                       "(" +
                       dd +
                       " if=/dev/zero of=\"$0/orvex.spool/filler\" bs=4k 2>/dev/null; "
                       "true) && exec \"$1\"",
                   d.dir};
    ASSERT_TRUE(daemon_start(d, how));
    ASSERT_TRUE(daemon_wait_ready(d)) << diagnostics();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger 1\n"));
    ASSERT_TRUE(wait_until([&] { return received().size() == 1; })) << mail_diagnostics();
    EXPECT_EQ(received()[0]["text"], "Kitchen danger 1");
    EXPECT_TRUE(daemon_wait_for(d, "stderr", "No space left on device; trying it once at once"))
        << diagnostics();
    EXPECT_TRUE(wait_until([&] { return status()["mail"]["delivered"] == 1; }))
        << mail_diagnostics();
    EXPECT_EQ(daemon_file(d, "orvex.log").find("mail not sent"), std::string::npos);
    stop_server();
    ASSERT_TRUE(daemon_send(d, "Kitchen danger 2\n"));
    EXPECT_TRUE(daemon_wait_for(d, "orvex.log", "mail not sent: pigeon exited with status 73\n"))
        << mail_diagnostics();
    EXPECT_TRUE(
        daemon_wait_for(d, "stderr", "pigeon: the mail is not sent: cannot reach localhost"))
        << diagnostics();
}

TEST_F(MailFate, OrvexctlTestCountsTheMailOnceTheServerTookIt) {
    struct Row {
        const char *name;
        std::string behaviour, password;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> out; // lines orvexctl must print, in this order
    };
    Row rows[] = {
        {"accepted",
         "{}",
         "secret",
         {"test"},
         0,
         {"mail: accepted by localhost: 250 2.0.0 Ok: queued as T0001\n"}},
        {"the login refused",
         "{}",
         "changed",
         {"test"},
         1,
         {"mail: HELD: localhost refused the login: 535 5.7.8 Authentication credentials "
          "invalid; the test mail waits on disk with the others\n"}},
        {"the server says 421, then takes it",
         R"({"greet": "421 4.3.2 try again later"})",
         "secret",
         {"test"},
         0,
         {"mail: localhost greets with a refusal: 421 4.3.2 try again later; trying again in 5 "
          "s\n",
          "mail: accepted by localhost: 250 2.0.0 Ok: queued as T0001\n"}},
        {"no answer in time",
         R"({"stall": "mail"})",
         "secret",
         {"test", "--wait", "3"},
         1,
         {"mail: no verdict within 3 s: queued, on its way to localhost\n"}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (!d.dir.empty()) {
            ASSERT_TRUE(daemon_finish(d, false));
        }
        stop_server();
        server.port = 0;
        start_server();
        behave(row.behaviour);
        write_file(server.dir + "/password", row.password + "\n");
        run_guard();
        Ran r;
        if (std::string(row.name) == "the server says 421, then takes it") {
            // Mended while orvexctl waits: the guard's next try sends it.
            pid_t mender = fork();
            if (mender == 0) {
                wait_until(
                    [&] { return events().find("connect\nconnect\n") != std::string::npos; });
                behave("{}");
                _exit(0);
            }
            r = ctl(row.args);
            waitpid(mender, nullptr, 0);
        } else {
            r = ctl(row.args);
        }
        EXPECT_EQ(r.status, row.status) << r.out << r.err << mail_diagnostics();
        size_t at = 0;
        for (const std::string &line : row.out) {
            size_t found = r.out.find(line, at);
            EXPECT_NE(found, std::string::npos) << "wanted: " << line << "in: " << r.out;
            at = found == std::string::npos ? at : found + line.size();
        }
        stop_server();
        unlink((server.dir + "/received.log").c_str());
        unlink((server.dir + "/events.log").c_str());
    }
}

TEST_F(MailFate, ThroughAFloodWithTheServerAwayTheUnitStaysSmallAndTheSpoolBound) {
    server.port = free_port(); // nothing listens there until the end
    run_guard("", {{"PIGEON_SPOOL_MAX", "10"}});
    Procs p = daemon_processes(d);
    long rss_before = proc_info(p.monitor).rss_kib;
    size_t most = 0;
    const int mails = 60;
    ASSERT_TRUE(daemon_send(d, "Kitchen danger 0\n"));
    for (int i = 1; i <= mails; i++) {
        ASSERT_TRUE(daemon_send(d, "Kitchen danger " + std::to_string(i) + "\n"));
        most = std::max(most, processes_in(d.dir).size());
        usleep(5000);
    }
    // Every mail queued or dropped by the bound: nothing runs, nothing waits
    // in the guard, the spool at its bound.
    ASSERT_TRUE(wait_until([&] {
        most = std::max(most, processes_in(d.dir).size());
        json j = status();
        return j.contains("mails") && j["mails"]["running"] == 0 && j["mails"]["waiting"] == 0 &&
               j["mails"]["started_today"] == mails && j["mail"]["waiting"] == 10;
    })) << mail_diagnostics();
    EXPECT_LE(most, 12u) << "processes of the guard's at once";
    // A ceiling, not a measure (BENCHMARKS.md has that): what the guard keeps
    // of a mail must not stay once pigeon has it (the sanitizers' own
    // bookkeeping takes a few MiB of its own).
    EXPECT_LT(proc_info(p.monitor).rss_kib, rss_before + 8192) << "memory stays flat";
    EXPECT_EQ(occurrences(daemon_file(d, "orvex.log"), "mail not sent"), 0u);
    EXPECT_EQ(occurrences(daemon_file(d, "stderr"), "mail: the spool holds 10 mails at most"), 1u)
        << daemon_file(d, "stderr");
    // The provider back, and a reload: the first alert and the newest are
    // among what arrives, each once.
    start_server();
    ASSERT_TRUE(daemon_signal(d, p.monitor, SIGHUP));
    ASSERT_TRUE(wait_until([&] { return mail_state("clear", 0) && received().size() >= 10; }))
        << mail_diagnostics();
    std::vector<json> got = received();
    ASSERT_EQ(got.size(), 10u);
    EXPECT_EQ(got.front()["text"], "Kitchen danger 1");
    EXPECT_EQ(got.back()["text"], "Kitchen danger " + std::to_string(mails));
}

// The step the server stalls at when the guard is killed, and the copies it
// then keeps: one, but two once it had the whole mail (it keeps it, as real
// servers do, and the next guard's pass sends it again): SMTP's window.
TEST_F(MailFate, AGuardKilledInTheMiddleOfADeliveryLosesNoMailAndSendsTwiceOnlyInTheWindow) {
    const std::pair<const char *, size_t> steps[] = {{"mail", 1}, {"rcpt", 1}, {"end", 2}};
    for (const auto &[step, copies] : steps) {
        SCOPED_TRACE(step);
        if (!d.dir.empty()) {
            ASSERT_TRUE(daemon_finish(d, false));
        }
        stop_server();
        server.port = 0;
        unlink((server.dir + "/received.log").c_str());
        unlink((server.dir + "/events.log").c_str());
        start_server();
        behave(std::string(R"({"stall": ")") + step + "\"}");
        run_guard();
        ASSERT_TRUE(daemon_send(d, "Kitchen danger\nKitchen danger\n"));
        ASSERT_TRUE(wait_until([&] {
            return events().find(std::string("stalled ") + step) != std::string::npos;
        })) << mail_diagnostics();
        // As the unit's end would: the guard, its timer and its pigeon, at
        // once (the namespace and its first process stay, to start it again).
        auto guards = [&] {
            std::vector<pid_t> all;
            for (pid_t pid : processes_in(d.dir))
                if (pid != d.unshare && namespace_pid(pid) != 1)
                    all.push_back(pid);
            return all;
        };
        // One may end of itself meanwhile (the timer once the monitor is
        // gone, a pass that was ending): that all are gone is what counts.
        for (pid_t pid : guards())
            static_cast<void>(daemon_signal(d, pid, SIGKILL));
        ASSERT_TRUE(wait_until([&] { return guards().empty(); }));
        behave("{}");
        Start again = with_credential();
        ASSERT_TRUE(daemon_restart(d, again));
        ASSERT_TRUE(daemon_wait_ready(d)) << mail_diagnostics();
        ASSERT_TRUE(wait_until([&] {
            return received().size() >= copies && mail_state("clear", 0);
        })) << mail_diagnostics();
        EXPECT_EQ(received().size(), copies) << mail_diagnostics();
    }
}

} // namespace
