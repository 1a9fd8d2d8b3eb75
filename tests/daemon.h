// Test harness: the real daemon on a pseudo-terminal, in a private IPC and PID
// namespace, in a working directory of its own.
//
// The directory holds orvex.conf, the link "serial0" to the pty's slave (the
// device path the test build of the daemon opens), bin/ (the daemon's whole
// PATH), and what the daemon leaves: orvex.log, stdout, stderr, and status
// (one line per ended process of the namespace, see ns_init).
#ifndef ORVEX_TESTS_DAEMON_H
#define ORVEX_TESTS_DAEMON_H

#include <chrono>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

// The program's path through PATH, or "" when it is not there.
std::string which(const std::string &program);

// Why daemon tests cannot run here (they need root for the namespaces and
// the raised priority), or an empty text when they can.
std::string daemon_skip_reason();

struct Start {
    std::vector<std::string> command; // what process 1 of the namespace runs; empty: the daemon
    mode_t umask = 022;
    bool as_nobody = false;           // start without the right to raise the priority
    std::vector<std::string> wrapper; // a command line the daemon is started through
    std::vector<std::pair<std::string, std::string>> env; // added to the daemon's environment
    // orvex-bridge beside the daemon, as its unit runs: by default when the
    // configuration or the credentials name a network channel (MQTT,
    // HEARTBEAT, PUSH); false: never.
    bool bridge = true;
};

struct DaemonTest {
    std::string dir;
    std::string binary; // the daemon build that runs
    int master = -1;    // the node's end of the link
    int slave = -1;     // kept open so the link lives while the daemon restarts
    pid_t unshare = -1;
    // The configuration given names a network channel: orvex-bridge runs
    // beside the daemon (Start.bridge).
    bool channels = false;
};

// A working directory with `conf` as orvex.conf and a pty linked to serial0.
DaemonTest daemon_prepare(const std::string &conf);
// Starts the daemon in a new namespace. The daemon finds `pigeon` in bin/.
// Returns whether the namespace could be started.
[[nodiscard]] bool daemon_start(DaemonTest &d, const Start &how = Start());
// Starts it again inside the running namespace, as a restart would; returns
// whether the starting process succeeded.
[[nodiscard]] bool daemon_restart(DaemonTest &d, const Start &how = Start());
// Starts the daemon in `dir` inside the running namespaces of `d` (PID and
// mount; IPC too unless `own_ipc`, which gives it a fresh IPC namespace);
// its streams go to d's files. Returns whether the starting process succeeded.
[[nodiscard]] bool daemon_enter(DaemonTest &d, const std::string &dir, bool own_ipc,
                                const Start &how = Start());
// A process's pid as its own PID namespace sees it.
pid_t namespace_pid(pid_t pid);
// Runs a command in the namespace's IPC namespace; returns its standard output.
std::string in_namespace(const DaemonTest &d, const std::vector<std::string> &argv);
// Kills the namespace and everything in it and removes the directory unless
// `keep_dir`. Returns false when something with the working directory
// survived (the directory is then kept). `d` is empty afterwards.
bool daemon_finish(DaemonTest &d, bool keep_dir = false);

struct Procs {
    pid_t monitor = -1; // the process whose parent is not a daemon process
    pid_t timer = -1;   // the monitor's child
    int count = 0;      // live daemon processes
};
Procs daemon_processes(const DaemonTest &d);
// Sends `sig` to `pid`, but only to a live process of this test (one whose
// working directory is the test's): never to -1, 0, 1 or a pid that the test
// did not see start, which as root could end every process on the machine.
// Returns false, saying why, instead.
[[nodiscard]] bool daemon_signal(const DaemonTest &d, pid_t pid, int sig);
// Every live process, of any program, whose working directory is the test's.
std::vector<pid_t> processes_in(const std::string &dir);

// What /proc says of a process: its CPU time and memory.
struct ProcInfo {
    double cpu_ns = 0; // on-CPU time so far, all threads
    long wakeups = 0;  // voluntary context switches so far, all threads: each sleep that ended
    long rss_kib = 0;
    long peak_kib = 0;
};
ProcInfo proc_info(pid_t pid);

// Waits until the daemon reads the link and writes the log (monitor and
// timer up). Returns false on the deadline.
bool daemon_wait_ready(const DaemonTest &d);

// The node's end of the link goes away, as when a USB adapter is pulled: the
// pty's master is closed (serial0 then leads to a hung-up terminal).
void daemon_unplug(DaemonTest &d);
// A new pty at the same path, as when the adapter comes back.
void daemon_plug(DaemonTest &d);

// Writes the bytes to the link; false when the daemon stops taking them.
[[nodiscard]] bool daemon_send(const DaemonTest &d, const std::string &bytes);
std::string daemon_file(const DaemonTest &d, const std::string &name);
// Waits until `name` in the working directory holds `text`; returns whether it does.
bool daemon_wait_for(const DaemonTest &d, const std::string &name, const std::string &text);

// What a program said and how it ended.
struct Ran {
    int status = -1; // its exit status; -1: it did not end normally
    std::string out, err;
};
// Runs argv[0] with argv (no shell) and waits for it, 30 s at most.
Ran run_program(const std::vector<std::string> &argv);

// Starts argv[0] with argv, its standard output and error appended to `log`.
pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log);
// Ends a process started so (SIGTERM) and reaps it; `pid` is -1 after.
void stop_process(pid_t &pid);

// A Mosquitto broker of the test's own on a free loopback port.
struct Broker {
    int port = 0;
    pid_t pid = -1;
    std::string conf;  // its configuration file, written by broker_start
    std::string log;   // its output
    std::string extra; // lines for its listener (TLS, a password file); none: anonymous, clear
};
// A TCP port on 127.0.0.1 that nothing listens on now.
int free_port();
// A TCP port on 127.0.0.1 that refuses every connection while HOLDER stays
// open: bound without listening, so that no other test's server takes it
// meanwhile, as one can take a port from free_port() once it is closed.
int refusing_port(int &holder);
// Starts the broker (a port of its own when none is set) and waits until it
// listens. Returns false when it does not.
bool broker_start(Broker &b, const std::string &dir);
void broker_stop(Broker &b);

// Polls `done` every few milliseconds; false when the deadline passes first.
bool wait_until(const std::function<bool()> &done,
                std::chrono::milliseconds deadline = std::chrono::seconds(30));

#endif
