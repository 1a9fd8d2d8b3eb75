// Test harness for the real daemon; see daemon.h.
#include "daemon.h"

#include "tempdir.h"

#include "child/child.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

// Runs the real daemon in IPC and PID namespaces of its own, with a pseudo-terminal as its serial
// line, and watches it from outside through /proc and the files it writes. daemon_prepare makes
// the directory, configuration and link; daemon_start forks unshare, whose pid leads the later
// calls to the namespaces and lets daemon_finish end them. The daemon's processes are recognised
// by their working directory, the test's own. Nearly all waiting is polling through wait_until.
// The last part starts a broker and other plain programs for the tests.
extern char **environ;

namespace {

// /proc/PID/cwd shows a path with its symbolic links resolved, so the test's directory must be in
// the same form, or processes_in would find nothing under a linked temporary directory. A path
// that cannot be resolved comes back as it is.
std::string real(const std::string &path) {
    char buf[PATH_MAX];
    return realpath(path.c_str(), buf) != nullptr ? buf : path;
}

// Empty on any failure, such as a process that has just ended, so a caller comparing the result
// with a path simply sees no match. readlink writes no terminator, hence the length.
std::string link_target(const std::string &path) {
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    return n < 0 ? "" : std::string(buf, size_t(n));
}

// -1 for a process that is gone and for a zombie, so callers that ask for a parent above 0 count
// neither as alive.
pid_t parent_of(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The name in brackets may itself hold spaces and brackets, so the fields are read after the
    // last one: in "12 (a) b) S 1" that leaves state S and parent 1.
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    char state;
    int ppid;
    if (sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2 || state == 'Z')
        return -1;
    return ppid;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> pids;
    DIR *proc = opendir("/proc");
    if (proc == nullptr)
        return pids;
    while (struct dirent *e = readdir(proc)) {
        char *end;
        long pid = strtol(e->d_name, &end, 10);
        // Only names that are numbers to their last character are processes; "self" or "meminfo"
        // stop the conversion early. The list is a snapshot, and a pid in it may be gone by the
        // time it is used.
        if (*end == '\0' && pid > 0)
            pids.push_back(pid_t(pid));
    }
    closedir(proc);
    return pids;
}

// The daemon's environment: the test's, with PATH set to bin/ only (so a
// pigeon installed on this machine is never run) and the extra settings.
// What a service manager gave the test run itself (a CI job run as a unit)
// is no part of it: a test that wants the guard under systemd says so.
std::vector<std::string> daemon_env(const DaemonTest &d, const Start &how) {
    static const char *const managers[] = {
        "PATH=",         "INVOCATION_ID=",  "NOTIFY_SOCKET=",        "WATCHDOG_USEC=",
        "WATCHDOG_PID=", "JOURNAL_STREAM=", "CREDENTIALS_DIRECTORY="};
    std::vector<std::string> env;
    for (char **e = environ; *e != nullptr; e++)
        if (std::none_of(std::begin(managers), std::end(managers),
                         [&](const char *m) { return strncmp(*e, m, strlen(m)) == 0; }))
            env.push_back(*e);
    env.push_back("PATH=" + d.dir + "/bin");
    for (const auto &kv : how.env)
        env.push_back(kv.first + "=" + kv.second);
    return env;
}

// Gives the child's pid, or -1 when fork fails. A program that cannot be run shows only later, as
// exit status 127, or 126 when its surroundings could not be set up. argv[0] has to be a path,
// since execve does not search PATH.
pid_t spawn(const std::vector<std::string> &argv, const DaemonTest &d, const Start &how) {
    // All strings and pointer arrays are built before the fork. The child then needs no memory
    // allocation, which could hang if another thread held the allocator's lock at that moment.
    std::vector<std::string> env = daemon_env(d, how);
    std::vector<char *> args, envp;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    std::string out = d.dir + "/stdout", err = d.dir + "/stderr";

    pid_t pid = fork();
    if (pid == 0) {
        // Opened for appending, because the daemon and whatever daemon_enter starts later share
        // these files and must not overwrite each other.
        int o = open(out.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        int e = open(err.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
        int n = open("/dev/null", O_RDONLY);
        if (o < 0 || e < 0 || n < 0 || chdir(d.dir.c_str()) < 0 || dup2(n, 0) < 0 ||
            dup2(o, 1) < 0 || dup2(e, 2) < 0)
            _exit(126);
        // Set after the output files are opened, so that it shapes only the files the program
        // itself creates.
        umask(how.umask);
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    return pid;
}

} // namespace

// Gives the first executable match in PATH, or an empty string. The result is needed as a full
// path, since spawn runs it with execve.
std::string which(const std::string &program) {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    for (;;) {
        size_t end = dirs.find(':', start);
        // For the last entry `end` is npos and the huge length is cut at the end of the string.
        // With "/usr/bin:/bin" the first round takes 0 to 8, "/usr/bin", and the second starts at
        // 9 and takes "/bin".
        std::string candidate = dirs.substr(start, end - start) + "/" + program;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos)
            return "";
        start = end + 1;
    }
}

// Empty when the tests can run. The static holds the answer, so the trial run of unshare happens
// once per test program and not once per test.
std::string daemon_skip_reason() {
    static std::string reason = [] {
        if (geteuid() != 0)
            return std::string("daemon tests need root (namespaces, raised priority)");
        std::string unshare = which("unshare");
        if (unshare.empty())
            return std::string("daemon tests need unshare (util-linux)");
        // Tries the same options that daemon_start uses, so a container that forbids namespaces
        // leads to a skip with a reason and not to failures all over the tests.
        std::string cmd =
            unshare + " --ipc --pid --fork --mount-proc --kill-child true 2>/dev/null";
        if (system(cmd.c_str()) != 0)
            return std::string("daemon tests need IPC and PID namespaces (unshare failed)");
        return std::string();
    }();
    return reason;
}

namespace {

// Leaves both ends open in `d` and DIR/serial0 pointing at the slave. The test holds the slave as
// well, so the terminal and its raw settings outlast the moments when the daemon does not have it
// open.
void open_link(DaemonTest &d) {
    char name[64];
    if (openpty(&d.master, &d.slave, name, nullptr, nullptr) < 0)
        throw std::runtime_error("openpty failed");
    // Raw before the first byte, so nothing the test writes is echoed or
    // changed by a cooked line discipline before the daemon sets it up.
    struct termios t;
    tcgetattr(d.slave, &t);
    cfmakeraw(&t);
    tcsetattr(d.slave, TCSANOW, &t);
    // A child that inherited the master would keep it open, and daemon_unplug would then no longer
    // hang up the line.
    fcntl(d.master, F_SETFD, FD_CLOEXEC);
    // Non-blocking, so that daemon_send can give up at its deadline instead of being stuck in a
    // write.
    fcntl(d.master, F_SETFL, fcntl(d.master, F_GETFL) | O_NONBLOCK);
    fcntl(d.slave, F_SETFD, FD_CLOEXEC);
    std::string link = d.dir + "/serial0", fresh = link + ".new";
    unlink(fresh.c_str());
    // Renamed into place, so the daemon never finds the path missing.
    if (symlink(name, fresh.c_str()) < 0 || rename(fresh.c_str(), link.c_str()) < 0)
        throw std::runtime_error("symlink failed");
}

} // namespace

namespace {

// Whether a configuration names a network channel.
bool names_channel(std::string conf) {
    for (char &c : conf)
        c = char(tolower((unsigned char)c));
    for (const char *word : {"mqtt", "heartbeat", "push"})
        if (conf.find(word) != std::string::npos)
            return true;
    return false;
}

// Whether the daemon's configuration (as it was given: the daemon's own
// open of it is the first) or its credentials name a network channel: then
// the bridge runs beside it.
bool wants_bridge(const DaemonTest &d, const Start &how) {
    if (d.channels)
        return true;
    for (const auto &kv : how.env)
        if (kv.first == "CREDENTIALS_DIRECTORY")
            return true;
    return false;
}

} // namespace

DaemonTest daemon_prepare(const std::string &conf) {
    DaemonTest d;
    d.dir = real(make_temp_dir());
    d.binary = ORVEX_E2E_BIN;
    write_file(d.dir + "/orvex.conf", conf);
    d.channels = names_channel(conf);
    // Whatever the umask: a configuration others may write is refused.
    chmod((d.dir + "/orvex.conf").c_str(), 0644);
    mkdir((d.dir + "/bin").c_str(), 0755);
    open_link(d);
    return d;
}

// Closing the master hangs up the line for the daemon. The slave and the link stay as they are,
// and the -1 keeps daemon_plug and daemon_finish from closing the same number again.
void daemon_unplug(DaemonTest &d) {
    close(d.master);
    d.master = -1;
}

// Makes a new terminal and turns the link to it, so the daemon reaches it only by opening the path
// again. It also works without daemon_unplug before it: the old master is then closed here.
void daemon_plug(DaemonTest &d) {
    if (d.master >= 0)
        close(d.master);
    if (d.slave >= 0)
        close(d.slave);
    open_link(d);
}

bool daemon_start(DaemonTest &d, const Start &how) {
    // A /proc of the namespace's own: sanitizers read it at exit.
    std::vector<std::string> argv = {which("unshare"), "--ipc",          "--pid",
                                     "--fork",         "--mount-proc",   "--kill-child",
                                     NS_INIT_BIN,      d.dir + "/status"};
    if (how.bridge && how.command.empty() && wants_bridge(d, how))
        argv.insert(argv.end(), {"--bridge", BRIDGE_BIN});
    if (how.as_nobody) {
        // A copy that the unprivileged user may run, wherever the build is.
        std::string copy = d.dir + "/orvex-unprivileged";
        write_file(copy, read_file(d.binary));
        chmod(copy.c_str(), 0755);
        chmod(d.dir.c_str(), 0755);
        d.binary = copy;
        argv.insert(argv.end(),
                    {which("setpriv"), "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    argv.insert(argv.end(), how.wrapper.begin(), how.wrapper.end());
    if (how.command.empty())
        argv.push_back(d.binary);
    else
        argv.insert(argv.end(), how.command.begin(), how.command.end());
    d.unshare = spawn(argv, d, how);
    return d.unshare > 0;
}

namespace {

// Process 1 of the test's namespaces, as seen from here.
pid_t namespace_init(const DaemonTest &d) {
    // Looks for the child of unshare, and keeps looking because unshare may not have forked yet.
    // -1 when none shows up in time.
    pid_t init = -1;
    wait_until([&] {
        for (pid_t pid : all_pids())
            if (parent_of(pid) == d.unshare)
                init = pid;
        return init > 0;
    });
    return init;
}

} // namespace

// Entering the mount namespace moves to its root: --wd comes back to the directory.
bool daemon_enter(DaemonTest &d, const std::string &dir, bool own_ipc, const Start &how) {
    pid_t init = namespace_init(d);
    if (init <= 0)
        return false;
    std::vector<std::string> argv = {which("nsenter"), "--target", std::to_string(init),
                                     "--pid",          "--mount",  "--wd=" + dir};
    // With own_ipc the program joins the PID and mount namespaces but gets a fresh IPC namespace,
    // so it cannot see the first daemon's IPC objects. Otherwise it shares them.
    if (own_ipc)
        argv.insert(argv.end(), {"--", which("unshare"), "--ipc"});
    else
        argv.insert(argv.end(), {"--ipc", "--"});
    argv.push_back(d.binary);
    pid_t enter = spawn(argv, d, how);
    int status;
    // Waits without a deadline, so the program has to end or put itself in the background. True
    // only for exit status 0; a start that is refused or killed gives false.
    return waitpid(enter, &status, 0) == enter && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool daemon_restart(DaemonTest &d, const Start &how) { return daemon_enter(d, d.dir, false, how); }

// Translates a pid seen from here into the one the process has in its innermost namespace. NSpid
// lists them from the outside in, so "NSpid: 4242 7" gives 7, and a process in no inner namespace
// gives its own pid.
pid_t namespace_pid(pid_t pid) {
    std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
    size_t at = status.find("NSpid:");
    if (at == std::string::npos)
        return -1;
    std::string line = status.substr(at + 6, status.find('\n', at) - at - 6);
    size_t last = line.find_last_of(" \t");
    return pid_t(atoi(line.c_str() + (last == std::string::npos ? 0 : last + 1)));
}

// Joins the IPC namespace only, so the command sees the daemon's IPC objects but this machine's
// files and processes. Gives what it printed; failure to start looks like no output, and the exit
// status is not passed on.
std::string in_namespace(const DaemonTest &d, const std::vector<std::string> &argv) {
    std::vector<std::string> cmd = {which("nsenter"), "--target", std::to_string(namespace_init(d)),
                                    "--ipc", "--"};
    cmd.insert(cmd.end(), argv.begin(), argv.end());
    // No shell in between: each argument reaches the command as it is.
    int out[2];
    if (pipe2(out, O_CLOEXEC) < 0)
        return "";
    ChildSetup setup;
    setup.stdout_fd = out[1];
    Child child;
    int err = child_start(child, cmd, setup, std::chrono::seconds(30));
    // While this copy of the write end is open, the loop below would never see the end of file.
    close(out[1]);
    std::string text;
    if (err == 0) {
        char buf[256];
        ssize_t n;
        // Read to the end before waiting for the command: one that prints more than the pipe holds
        // could not finish otherwise. A read broken off by a signal is repeated.
        while ((n = read(out[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
            if (n > 0)
                text.append(buf, size_t(n));
        if (!child_wait(child))
            child_kill(child);
        child_reap(child);
    }
    close(out[0]);
    return text;
}

bool daemon_finish(DaemonTest &d, bool keep_dir) {
    bool clean = true;
    if (d.unshare > 0) {
        // --kill-child makes the death of unshare kill the namespaces' process 1, and the kernel
        // then kills everything else in that PID namespace, including daemons that daemon_enter
        // added.
        kill(d.unshare, SIGKILL);
        waitpid(d.unshare, nullptr, 0);
        // The namespace dies with its process 1; nothing may be left behind.
        clean = wait_until([&] { return processes_in(d.dir).empty(); });
        if (!clean)
            fprintf(stderr, "processes outlived the daemon in %s\n", d.dir.c_str());
    }
    if (d.master >= 0)
        close(d.master);
    if (d.slave >= 0)
        close(d.slave);
    if (!d.dir.empty() && !keep_dir && clean)
        remove_tree(d.dir);
    else if (!d.dir.empty())
        fprintf(stderr, "kept %s for inspection\n", d.dir.c_str());
    // Drops pids, descriptors and paths that are no longer valid. A further run needs
    // daemon_prepare again.
    d = DaemonTest();
    return clean;
}

// The working directory is the mark, so a process started by daemon_enter in another directory is
// not found here. Zombies are left out through parent_of.
std::vector<pid_t> processes_in(const std::string &dir) {
    std::vector<pid_t> found;
    for (pid_t pid : all_pids())
        if (link_target("/proc/" + std::to_string(pid) + "/cwd") == dir && parent_of(pid) > 0)
            found.push_back(pid);
    return found;
}

// The kernel keeps 15 characters of a name, so the program's is cut to match: "orvex-unprivileged"
// becomes "orvex-unprivile". A daemon with its timer and nothing else gives a count of 2; a higher
// count shows a second monitor or a leftover timer.
Procs daemon_processes(const DaemonTest &d) {
    // By name, which emulation leaves alone (/proc/PID/exe would be qemu's):
    // the monitor has the program's name, the timer names itself. A mail
    // command between its fork and its exec has the monitor's name too, but
    // the monitor for a parent: it is neither.
    std::string name = d.binary.substr(d.binary.rfind('/') + 1).substr(0, 15);
    auto comm = [](pid_t pid) {
        std::string c = read_file("/proc/" + std::to_string(pid) + "/comm");
        return c.empty() ? c : c.substr(0, c.size() - 1);
    };
    Procs p;
    std::vector<pid_t> timers;
    for (pid_t pid : processes_in(d.dir)) {
        std::string c = comm(pid);
        if (c == "orvex-timer") {
            timers.push_back(pid);
        } else if (c == name && comm(parent_of(pid)) != name) {
            p.monitor = pid;
            p.count++;
        }
    }
    // Every timer counts: one that outlived its monitor is a fault to see.
    p.count += int(timers.size());
    // A second pass, because a timer may be listed before its monitor. Only a child of the monitor
    // found becomes `timer`, so an orphan raises the count but leaves that field unset.
    for (pid_t t : timers)
        if (p.monitor > 0 && parent_of(t) == p.monitor)
            p.timer = t;
    return p;
}

// Refuses 0, negative pids and 1, since kill would take them as a process group, as every process
// or as the machine's init. Any other pid has to be one of this test's at this moment.
bool daemon_signal(const DaemonTest &d, pid_t pid, int sig) {
    std::vector<pid_t> ours = processes_in(d.dir);
    if (pid <= 1 || std::find(ours.begin(), ours.end(), pid) == ours.end()) {
        fprintf(stderr, "not signalling pid %d: no process of this test\n", int(pid));
        return false;
    }
    return kill(pid, sig) == 0;
}

// Having both processes is not enough: the monitor's standard output must also have moved to
// orvex.log. Before that, what it prints would go elsewhere and a test reading the log would miss
// it.
bool daemon_wait_ready(const DaemonTest &d) {
    std::string log = d.dir + "/orvex.log";
    return wait_until([&] {
        Procs p = daemon_processes(d);
        if (p.monitor < 0 || p.timer < 0)
            return false;
        std::string fd = "/proc/" + std::to_string(p.monitor) + "/fd/1";
        return link_target(fd) == log;
    });
}

bool daemon_send(const DaemonTest &d, const std::string &bytes) {
    // A daemon that stops reading must fail the caller, not hang it.
    int err = write_until(d.master, bytes, child_clock::now() + std::chrono::seconds(30));
    if (err != 0)
        fprintf(stderr, "writing to the link: %s\n",
                err == ETIMEDOUT ? "the daemon stopped reading" : strerror(err));
    return err == 0;
}

std::string daemon_file(const DaemonTest &d, const std::string &name) {
    return read_file(d.dir + "/" + name);
}

// Searches the whole file each time, so text left from an earlier step matches at once. A test
// that waits for something new needs a text that was not there before.
bool daemon_wait_for(const DaemonTest &d, const std::string &name, const std::string &text) {
    return wait_until([&] { return daemon_file(d, name).find(text) != std::string::npos; });
}

// The condition is tried before the clock is looked at, so it runs at least once and once more
// after the last sleep. It is called about every 5 ms, so it should be cheap and bear repeating.
bool wait_until(const std::function<bool()> &done, std::chrono::milliseconds deadline) {
    auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// CPU time and wakeups are sums over the threads alive now. A thread that has ended drops out, so
// a difference between two calls holds only while the same threads run.
ProcInfo proc_info(pid_t pid) {
    ProcInfo p;
    std::string dir = "/proc/" + std::to_string(pid);
    // Every thread's time: with MQTT on, the monitor has a network thread.
    if (DIR *tasks = opendir((dir + "/task").c_str())) {
        while (struct dirent *e = readdir(tasks)) {
            if (e->d_name[0] == '.')
                continue;
            std::ifstream sched(dir + "/task/" + e->d_name + "/schedstat");
            double ns = 0;
            // The first number in schedstat is the time spent on the CPU in nanoseconds. If the
            // file is gone, nothing is added.
            sched >> ns;
            p.cpu_ns += ns;
            // The match must be at the start of the line, or "nonvoluntary_ctxt_switches:" would
            // count too. The number follows the 24 characters of the label.
            std::ifstream task(dir + "/task/" + e->d_name + "/status");
            for (std::string line; std::getline(task, line);)
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0)
                    p.wakeups += atol(line.c_str() + 24);
        }
        closedir(tasks);
    }
    std::ifstream status(dir + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0)
            p.rss_kib = atol(line.c_str() + 6);
        if (line.rfind("VmHWM:", 0) == 0)
            p.peak_kib = atol(line.c_str() + 6);
    }
    return p;
}

// The port is free when this returns but no longer reserved, so another process could take it
// before the caller does.
int free_port() {
    int holder = -1;
    int port = refusing_port(holder);
    close(holder);
    return port;
}

// Bound to port 0, so the kernel picks a free one and getsockname reads it back. The socket never
// listens: as long as the caller keeps `holder` open, connections to the port are refused and
// nobody else gets it. The caller closes it. -1 on failure.
int refusing_port(int &holder) {
    holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (holder < 0 || bind(holder, reinterpret_cast<struct sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(holder, reinterpret_cast<struct sockaddr *>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

namespace {

// Each try is a real connection that is closed at once, so the broker sees some clients that say
// nothing.
bool listening(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    bool up = connect(s, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return up;
}

} // namespace

bool broker_start(Broker &b, const std::string &dir) {
    // A port that is already set is kept, so a broker stopped and started again is found at the
    // same address. Any `extra` text replaces the anonymous access, so it has to say itself who
    // may connect.
    if (b.port == 0)
        b.port = free_port();
    b.conf = dir + "/mosquitto.conf";
    b.log = dir + "/broker.log";
    // As root the broker would become user mosquitto, which cannot read the
    // test's files (a password file, certificates).
    write_file(b.conf, "user root\npersistence false\nper_listener_settings false\nlistener " +
                           std::to_string(b.port) + " 127.0.0.1\n" +
                           (b.extra.empty() ? "allow_anonymous true\n" : b.extra));
    b.pid = spawn_logged({"/usr/sbin/mosquitto", "-c", b.conf}, b.log);
    // True once the port accepts connections, not merely when the process exists. After false the
    // process may still be running, so broker_stop is still due.
    return b.pid > 0 && wait_until([&] { return listening(b.port); });
}

void broker_stop(Broker &b) { stop_process(b.pid); }

namespace {

// In a forked child: runs `argv` with its output to `out`, its errors to
// `err`; exits 126 when they cannot be set up, 127 when it cannot run.
[[noreturn]] void exec_child(const std::vector<std::string> &argv, int out, int err) {
    // `out` and `err` may be the same descriptor, as spawn_logged passes them. The failure of an
    // open arrives here as -1.
    if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        _exit(126);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

} // namespace

Ran run_program(const std::vector<std::string> &argv) {
    Ran ran;
    std::string dir = make_temp_dir();
    std::string out = dir + "/out", err = dir + "/err";
    pid_t pid = fork();
    if (pid == 0) {
        // Files instead of pipes: the program can print any amount without blocking, though nobody
        // reads until it has ended.
        exec_child(argv, open(out.c_str(), O_WRONLY | O_CREAT, 0600),
                   open(err.c_str(), O_WRONLY | O_CREAT, 0600));
    }
    int status;
    // Polled without blocking, so a program that hangs meets wait_until's deadline. It is then
    // killed and reaped below, and `status` is left as it was, as it is for one that dies by a
    // signal. Whatever it had printed is returned all the same.
    bool ended = pid > 0 && wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; });
    if (pid > 0 && !ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    if (ended && WIFEXITED(status))
        ran.status = WEXITSTATUS(status);
    ran.out = read_file(out);
    ran.err = read_file(err);
    remove_tree(dir);
    return ran;
}

// The caller owns the process and ends it with stop_process. A positive pid does not mean that the
// program could run: that failure is an exit status of 127.
pid_t spawn_logged(const std::vector<std::string> &argv, const std::string &log) {
    pid_t pid = fork();
    if (pid == 0) {
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        exec_child(argv, out, out);
    }
    return pid;
}

// Asks with SIGTERM and waits without a deadline, so it suits programs that end on that signal.
// The pid becomes -1, so a second call does nothing and cannot hit a reused number.
void stop_process(pid_t &pid) {
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}
