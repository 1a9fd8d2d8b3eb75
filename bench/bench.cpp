// orvex-bench: how fast the daemon reads, how soon it reacts, what it costs
// at rest and how much memory it holds, printed as one table.
//
//     orvex-bench [--quick]
//     orvex-bench --floor [ROUNDS]
//     orvex-bench --watched [ROUNDS]
//     orvex-bench --disk [SECONDS]
//     orvex-bench --duty [SECONDS]
//     orvex-bench --channels [--quick]
//     orvex-bench --mail [--quick]
//
// The in-process paths run under Google Benchmark. The whole daemon runs
// the way the end-to-end tests run it: a pseudo-terminal as its serial
// device, private IPC and PID namespaces, a stand-in pigeon that records
// its calls. Needs root. --quick shortens every phase (for a smoke run; the
// numbers are then rougher). --floor runs only the daemon against the floor
// (bench/floor.cpp), ROUNDS times (5 unless given); --watched only the
// daemon without and with orvex-web watching it, ROUNDS times; --disk only
// the bytes its log costs the disk, over SECONDS (600 unless given); --duty
// only the guard at 4 reports/s without and with a watch-stream client, over
// SECONDS (60 unless given); --channels only the guard with every network
// channel (report to MQTT and to push, the installation's PSS and CPU);
// --mail only
// an alert's way to a real SMTP server's 250, through pigeon and through dma.
#include "daemon.h"
#include "libconf/libconf.h"
#include "orvex/logfile.h"
#include "orvex/mail.h"
#include "orvex/orvex.h"
#include "orvex/window.h"
#include "tempdir.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <random>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

struct Row {
    std::string what;
    std::string result;
    std::string target; // empty: no target
    bool met = true;
};
std::vector<Row> rows;

std::string fmt(const char *f, double a, double b = 0, double c = 0) {
    char buf[160];
    snprintf(buf, sizeof buf, f, a, b, c);
    return buf;
}

std::string human_time(double ns) {
    if (ns < 1e3)
        return fmt("%.0f ns", ns);
    if (ns < 1e6)
        return fmt("%.2f µs", ns / 1e3);
    return fmt("%.2f ms", ns / 1e6);
}

// ---- In process --------------------------------------------------------

const std::string conf_text = "global {\n"
                              "    MAIL = \"cook@example.org\";\n"
                              "    TEMPERATURE = 40;\n"
                              "    CO = \"50\";\n"
                              "    CO2 = 900;\n"
                              "}\n";
std::string bench_dir;
int flags[3];
// The daemon's own actions, as the loop wires them (its log writer, the
// mail command, status and MQTT, the lock); no loop turns, so no time.
Now turn;
const Actions &guard_actions() {
    static const Actions act = daemon_actions(Options(), &turn);
    return act;
}

void process_one(benchmark::State &state, const char *line) {
    CONF conf{"cook@example.org", "40", "50", "900"};
    DATA data;
    data.ds18b20_shm = &flags[0];
    data.co_shm = &flags[1];
    data.co2_shm = &flags[2];
    for (auto _ : state)
        process_line(line, conf, data, guard_actions(), nullptr);
}
BENCHMARK_CAPTURE(process_one, onboard, "Onboard temperature 27.43°C 81.37°F")
    ->Name("process_line: onboard temperature");
BENCHMARK_CAPTURE(process_one, room, "Temperature: 21.5°C")->Name("process_line: room temperature");
BENCHMARK_CAPTURE(process_one, co, "CO Concentration: 2.5 ppm")->Name("process_line: CO");
BENCHMARK_CAPTURE(process_one, co2, "CO2 Concentration: 610 ppm")->Name("process_line: CO2");

// A danger report after the first: logged, and mailed through the stand-in,
// which is waited for each time (the loop would reap it beside the reading).
void danger_with_mail(benchmark::State &state) {
    CONF conf{"cook@example.org", "40", "50", "900"};
    DATA data;
    for (auto _ : state) {
        data.ch4_num = 1;
        process_line("Kitchen danger", conf, data, guard_actions(), nullptr);
        mail_wait_all();
    }
}
BENCHMARK(danger_with_mail)->Unit(benchmark::kMicrosecond)->Name("danger report with its mail");

void conf_read(benchmark::State &state, const char *file) {
    std::string path = bench_dir + "/" + file;
    for (auto _ : state)
        benchmark::DoNotOptimize(read_conf(path, "global", "CO2"));
}
BENCHMARK_CAPTURE(conf_read, sample, "sample.conf")
    ->Unit(benchmark::kMicrosecond)
    ->Name("read_conf: sample configuration");
BENCHMARK_CAPTURE(conf_read, big, "big.conf")
    ->Unit(benchmark::kMicrosecond)
    ->Name("read_conf: 1 MB configuration");

class TableReporter : public benchmark::BenchmarkReporter {
  public:
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const Run &r : runs) {
            std::string name = r.benchmark_name();
            double ns = r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond   ? 1e3
                                                   : r.time_unit == benchmark::kMillisecond ? 1e6
                                                                                            : 1.0);
            rows.push_back({name, human_time(ns) + " each", "", true});
        }
    }
};

// Each measurement says that it starts: the whole run takes minutes.
void starting(const char *what) { fprintf(stderr, "orvex-bench: %s\n", what); }

void run_in_process(bool quick) {
    starting("in-process paths (Google Benchmark)");
    bench_dir = make_temp_dir();
    write_file(bench_dir + "/sample.conf", conf_text);
    std::string big = "global {\n";
    for (int i = 0; big.size() < 1024 * 1024; i++)
        big += "    SETTING_" + std::to_string(i) + " = \"value " + std::to_string(i) + "\";\n";
    write_file(bench_dir + "/big.conf", big + "    CO2 = 900;\n}\n");
    mkdir((bench_dir + "/bin").c_str(), 0755);
    symlink(FAKE_PIGEON_BIN, (bench_dir + "/bin/pigeon").c_str());
    std::string path = getenv("PATH") != nullptr ? getenv("PATH") : "/usr/bin:/bin";
    setenv("PATH", (bench_dir + "/bin").c_str(), 1);
    setenv("PIGEON_RECORD", "/dev/null", 1);
    create_mutex();

    // The log goes to /dev/null, line-buffered as in the daemon: every line
    // still costs its write.
    fflush(stdout);
    int saved = dup(STDOUT_FILENO);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    std::string min_time = quick ? "--benchmark_min_time=0.05" : "--benchmark_min_time=0.5";
    char arg0[] = "orvex-bench";
    char *argv[] = {arg0, min_time.data(), nullptr};
    int argc = 2;
    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    close(null);
    setenv("PATH", path.c_str(), 1);
    unsetenv("PIGEON_RECORD");
    remove_tree(bench_dir);
}

// ---- The whole daemon --------------------------------------------------

// Reports below every threshold, each with a distinct value; `logged` gets
// what the daemon writes for them.
std::string reports(long from, long count, std::string *logged) {
    std::string out;
    char line[96], log[96];
    for (long i = from; i < from + count; i++) {
        double v = double(i % 1000) / 100.0;
        switch (i % 4) {
        case 0:
            snprintf(line, sizeof line, "Temperature: %.2f°C\n", 20 + v);
            snprintf(log, sizeof log, "Temperature: %.3f°C\n", double(float(20 + v)));
            break;
        case 1:
            snprintf(line, sizeof line, "Onboard temperature %.2f°C %.2f°F\n", 30 + v, 86 + v);
            snprintf(log, sizeof log, "Onboard temperature %.02f°C %.02f°F\n",
                     double(float(30 + v)), double(float(86 + v)));
            break;
        case 2:
            snprintf(line, sizeof line, "CO Concentration: %.2f ppm\n", v);
            snprintf(log, sizeof log, "CO Concentration: %.2f ppm\n", double(float(v)));
            break;
        default:
            snprintf(line, sizeof line, "CO2 Concentration: %.2f ppm\n", 600 + v);
            snprintf(log, sizeof log, "CO2 Concentration: %.2f ppm\n\n", double(float(600 + v)));
        }
        out += line;
        if (logged != nullptr)
            *logged += log;
    }
    return out;
}

long file_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? long(st.st_size) : 0;
}

bool wait_for_size(const std::string &path, long size, std::chrono::seconds deadline) {
    return wait_until([&] { return file_size(path) >= size; }, deadline);
}

// Waits for `needle` to appear in `path` after `offset`, woken by inotify.
// Returns the moment it was seen, or nothing on a 5 s deadline.
std::optional<clock_type::time_point> seen(int inotify, const std::string &path, long &offset,
                                           const std::string &needle) {
    auto deadline = clock_type::now() + std::chrono::seconds(5);
    std::string tail;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    for (;;) {
        if (fd < 0)
            fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            char buf[4096];
            ssize_t n;
            while ((n = pread(fd, buf, sizeof buf, offset)) > 0) {
                tail.append(buf, size_t(n));
                offset += n;
            }
            size_t at = tail.find(needle);
            if (at != std::string::npos) {
                auto now = clock_type::now();
                close(fd);
                return now;
            }
        }
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
        if (left.count() <= 0)
            break;
        struct pollfd p = {inotify, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) > 0) {
            char events[4096];
            ssize_t ignored = read(inotify, events, sizeof events);
            (void)ignored;
        }
    }
    if (fd >= 0)
        close(fd);
    return std::nullopt;
}

struct Stats {
    double median, p99, max;
    size_t n;
};

Stats stats(std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    return {at(0.5), at(0.99), ms.back(), ms.size()};
}

// Writes one line at a time at random moments and times each until `path`
// shows `needle(i)`.
std::vector<double> latencies(const DaemonTest &d, int count, const std::string &path,
                              const std::function<std::string(int)> &line,
                              const std::function<std::string(int)> &needle) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int> pause_us(2000, 25000);
    int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (!file_exists(path))
        write_file(path, "");
    inotify_add_watch(inotify, path.c_str(), IN_MODIFY);
    long offset = file_size(path);
    std::vector<double> ms;
    for (int i = 0; i < count; i++) {
        std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
        std::string l = line(i);
        if (write(d.master, l.data(), l.size()) != ssize_t(l.size()))
            break;
        auto sent = clock_type::now();
        std::optional<clock_type::time_point> at = seen(inotify, path, offset, needle(i));
        if (!at)
            break;
        ms.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
    }
    close(inotify);
    return ms;
}

size_t occurrences_in(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t p = text.find(part); p != std::string::npos; p = text.find(part, p + 1))
        n++;
    return n;
}

std::string mib(long kib) { return fmt("%.2f MiB", double(kib) / 1024.0); }

// One run of the real daemon, shared by its measurements.
struct DaemonRun {
    DaemonTest d;
    Procs procs;
    std::string log;
    bool quick = false;
};

// A daemon on the bench build and the fake mail command with `conf`, not yet
// started; the benchmark writes to the pty blocking, as fast as it takes them.
DaemonRun prepare_run(const std::string &conf, bool quick) {
    DaemonRun run;
    run.quick = quick;
    run.d = daemon_prepare(conf);
    run.d.binary = ORVEX_BENCH_BIN;
    symlink(FAKE_PIGEON_BIN, (run.d.dir + "/bin/pigeon").c_str());
    fcntl(run.d.master, F_SETFL, fcntl(run.d.master, F_GETFL) & ~O_NONBLOCK);
    run.log = run.d.dir + "/orvex.log";
    return run;
}

int latency_samples(const DaemonRun &run) { return run.quick ? 100 : 600; }

// From each temperature reading sent to its log line (`fraction` keeps the
// lines of one measurement apart from those of another).
Stats reading_latency(DaemonRun &run, const std::string &fraction) {
    return stats(latencies(
        run.d, latency_samples(run), run.log,
        [&](int i) {
            return "Onboard temperature " + std::to_string(i) + fraction + "°C 99.00°F\n";
        },
        [&](int i) {
            return "Onboard temperature " + std::to_string(i) + fraction + "°C 99.00°F\n";
        }));
}

std::string latency_text(const Stats &s) {
    return fmt("median %.2f ms, p99 %.2f ms, max %.2f ms", s.median, s.p99, s.max);
}

// Sends `lines` and waits until the log has grown by `logged` bytes.
bool feed_and_wait(DaemonRun &run, const std::string &lines, const std::string &logged,
                   std::chrono::seconds deadline) {
    long at = file_size(run.log);
    return daemon_send(run.d, lines) && wait_for_size(run.log, at + long(logged.size()), deadline);
}

// How many of the expected lines are missing from what the log got, in order.
long lines_lost(const std::string &expected, const std::string &got, long total) {
    if (got == expected)
        return 0;
    long lost = total;
    size_t at = 0;
    for (size_t p = 0, e; (e = expected.find('\n', p)) != std::string::npos; p = e + 1) {
        std::string l = expected.substr(p, e - p + 1);
        if (l == "\n")
            continue;
        size_t f = got.find(l, at);
        if (f != std::string::npos) {
            lost--;
            at = f + l.size();
        }
    }
    return lost;
}

void measure_throughput(DaemonRun &run, long from, long burst) {
    starting("throughput of the real daemon");
    std::string logged;
    std::string lines = reports(from, burst, &logged);
    long before = file_size(run.log);
    auto t0 = clock_type::now();
    bool arrived = feed_and_wait(run, lines, logged, std::chrono::seconds(600));
    double seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    long lost = lines_lost(logged, read_file(run.log).substr(size_t(before)), burst);
    double bytes_per_s = double(lines.size()) / seconds;
    rows.push_back({fmt("throughput, %.0f report lines at once", double(burst)),
                    fmt("%.0f lines/s, %.0f bytes/s, %.0fx the link", double(burst) / seconds,
                        bytes_per_s, bytes_per_s / 960.0),
                    "≥ 1000x the link (960,000 bytes/s)", arrived && bytes_per_s >= 960000});
    rows.push_back(
        {"lines lost in that burst", fmt("%.0f", double(lost)), "0", arrived && lost == 0});
}

// What one sync of an append costs the disk under `dir`: the p99, in ms,
// of `count` appends of a log line, each followed by fdatasync.
double sync_p99_ms(const std::string &dir, int count) {
    std::string path = dir + "/sync-probe";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    std::vector<double> ms;
    const char line[] = "Kitchen danger (fire) alarm detects CH4!!!\n";
    for (int i = 0; fd >= 0 && i < count; i++) {
        auto t0 = clock_type::now();
        if (write(fd, line, sizeof line - 1) < 0 || fdatasync(fd) < 0)
            break;
        ms.push_back(std::chrono::duration<double, std::milli>(clock_type::now() - t0).count());
    }
    if (fd >= 0)
        close(fd);
    unlink(path.c_str());
    return ms.empty() ? 0 : stats(ms).p99;
}

bool measure_latency(DaemonRun &run) {
    starting("log and alert latency");
    int samples = latency_samples(run);
    Stats log_latency = reading_latency(run, ".25");
    rows.push_back({fmt("log latency, %.0f readings", double(log_latency.n)),
                    latency_text(log_latency), "p99 ≤ 1 ms",
                    log_latency.n >= size_t(samples) && log_latency.p99 <= 1});
    if (!daemon_send(run.d, "Kitchen danger\n")) // the first one only logs
        return false;
    std::string calls = run.d.dir + "/pigeon.calls";
    Stats alert_latency = stats(latencies(
        run.d, samples, calls, [](int i) { return "Kitchen danger " + std::to_string(i) + "\n"; },
        [](int i) { return ":Kitchen danger " + std::to_string(i) + "\n"; }));
    // Each alert's lines are synced before its mail starts: its latency
    // holds one sync of the disk the log is on, measured here beside it.
    double sync = sync_p99_ms(run.d.dir, samples);
    rows.push_back({fmt("alert latency, %.0f danger reports", double(alert_latency.n)),
                    latency_text(alert_latency),
                    fmt("p99 ≤ %.2f ms (3 + the disk's sync, p99)", 3 + sync),
                    alert_latency.n >= size_t(samples) && alert_latency.p99 <= 3 + sync});
    return true;
}

// On-CPU time of each process over `seconds`, in per cent of one core, and
// how often each woke up.
struct Rest {
    double monitor_pct, timer_pct;
    long monitor_wakeups, timer_wakeups;
};

Rest rest_over(const DaemonRun &run, int seconds) {
    ProcInfo m0 = proc_info(run.procs.monitor), w0 = proc_info(run.procs.timer);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    ProcInfo m1 = proc_info(run.procs.monitor), w1 = proc_info(run.procs.timer);
    return {(m1.cpu_ns - m0.cpu_ns) / (seconds * 1e9) * 100,
            (w1.cpu_ns - w0.cpu_ns) / (seconds * 1e9) * 100, m1.wakeups - m0.wakeups,
            w1.wakeups - w0.wakeups};
}

void cpu_over(const DaemonRun &run, int seconds, double &monitor_pct, double &timer_pct) {
    Rest r = rest_over(run, seconds);
    monitor_pct = r.monitor_pct;
    timer_pct = r.timer_pct;
}

void measure_rest(DaemonRun &run, int seconds) {
    starting("CPU and wake-ups at rest");
    // At rest: the last lines synced (their deadline is a wake-up of the turn
    // that wrote them, not of the rest).
    std::this_thread::sleep_for(std::chrono::seconds(log_sync_seconds + 1));
    Rest r = rest_over(run, seconds);
    rows.push_back({fmt("CPU at rest over %.0f s: monitor, timer", seconds),
                    fmt("%.4f %%, %.4f %% of one core", r.monitor_pct, r.timer_pct),
                    "≤ 0.02 % together", r.monitor_pct + r.timer_pct <= 0.02});
    // The timer sleeps until its tick (one per 180 s window); the monitor
    // until bytes come or a deadline (none is due within this rest).
    rows.push_back({fmt("wake-ups at rest over %.0f s: monitor, timer", seconds),
                    fmt("%.0f, %.0f", double(r.monitor_wakeups), double(r.timer_wakeups)),
                    "monitor 0, timer ≤ 1 per window",
                    r.monitor_wakeups == 0 && r.timer_wakeups <= 1});
}

// Four mail commands that hang and more mails waiting: the readings must be
// logged as fast as without them.
bool measure_hung_mails(bool quick, double plain_log_p99) {
    starting("log latency with four hung mails");
    DaemonRun run = prepare_run(conf_text, quick);
    Start how;
    how.env = {{"PIGEON_HANG", "1"}};
    if (!daemon_start(run.d, how) || !daemon_wait_ready(run.d)) {
        fprintf(stderr, "orvex-bench: the daemon did not start\n");
        daemon_finish(run.d);
        return false;
    }
    std::string burst;
    for (int i = 0; i < 25; i++) // the first only logs, four hang, twenty wait
        burst += "Kitchen danger\n";
    std::string calls = run.d.dir + "/pigeon.calls";
    if (!daemon_send(run.d, burst) ||
        !wait_until([&] { return occurrences_in(read_file(calls), "Kitchen danger") >= 4; })) {
        fprintf(stderr, "orvex-bench: the hung mails did not start\n");
        daemon_finish(run.d);
        return false;
    }
    Stats log_latency = reading_latency(run, ".50");
    rows.push_back(
        {fmt("log latency with four hung mails, %.0f readings", double(log_latency.n)),
         latency_text(log_latency), fmt("p99 ≤ %.2f ms (without them + 1)", plain_log_p99 + 1),
         log_latency.n >= size_t(latency_samples(run)) && log_latency.p99 <= plain_log_p99 + 1});
    return daemon_finish(run.d);
}

// Asks the guard on `path` and reads its answer to the end; whether one came.
bool ask_status(const std::string &path) {
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool got = false;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr) == 0) {
        // Nothing to send, said as orvexctl says it: the guard answers at
        // once instead of waiting a second for a request line.
        shutdown(fd, SHUT_WR);
        char buf[4096];
        while (read(fd, buf, sizeof buf) > 0)
            got = true;
    }
    close(fd);
    return got;
}

// Twelve clients asking for the status without a pause: the readings must
// be logged about as fast as without them.
bool measure_status_flood(bool quick, double plain_log_p99) {
    starting("log latency under a status flood");
    DaemonRun run = prepare_run(conf_text, quick);
    if (!daemon_start(run.d) || !daemon_wait_ready(run.d)) {
        fprintf(stderr, "orvex-bench: the daemon did not start\n");
        daemon_finish(run.d);
        return false;
    }
    std::atomic<bool> stop{false};
    std::atomic<long> answers{0};
    std::vector<std::thread> flood;
    for (int i = 0; i < 12; i++)
        flood.emplace_back([&] {
            while (!stop)
                answers += ask_status(run.d.dir + "/orvex.sock");
        });
    auto from = clock_type::now();
    Stats log_latency = reading_latency(run, ".60");
    double seconds = std::chrono::duration<double>(clock_type::now() - from).count();
    stop = true;
    for (std::thread &t : flood)
        t.join();
    rows.push_back(
        {fmt("log latency under a status flood (%.0f answers/s), %.0f readings",
             double(answers) / seconds, double(log_latency.n)),
         latency_text(log_latency), fmt("p99 ≤ %.2f ms (without it + 1)", plain_log_p99 + 1),
         log_latency.n >= size_t(latency_samples(run)) && log_latency.p99 <= plain_log_p99 + 1});
    return daemon_finish(run.d);
}

// ---- What reaches the disk ----------------------------------------------

// The sectors the block device `dev` ("/dev/loop3") has written so far, as
// its counters in /sys/block say; -1 when they cannot be read.
long long sectors_written(const std::string &dev) {
    std::string name = dev.substr(dev.rfind('/') + 1);
    std::ifstream stat("/sys/block/" + name + "/stat");
    long long f[7] = {};
    for (long long &x : f)
        if (!(stat >> x))
            return -1;
    return f[6];
}

// The node's reports of second `t`, as it sends them (a set a second).
std::string node_set(int t) {
    char set[256];
    double v = double(t % 100) / 100.0;
    snprintf(set, sizeof set,
             "Onboard temperature %.2f°C %.2f°F\nTemperature: %.2f°C\nCO Concentration: %.2f "
             "ppm\nCO2 Concentration: %.2f ppm\n",
             31 + v, 87.8 + v, 22 + v, 2 + v, 600 + 10 * v);
    return set;
}

// Bytes the daemon's log costs the disk: the daemon on ext4 as Debian mounts
// it (data=ordered, commit 5 s) on a loop device of its own, a set of the
// node's reports every second; the device's own count of what it wrote,
// the journal's blocks and the inode's among it, taken over `seconds`.
bool measure_disk_writes(bool quick, int seconds) {
    starting("bytes written to the disk at the node's rate");
    char base[] = "/var/tmp/orvex-bench-disk-XXXXXX";
    if (mkdtemp(base) == nullptr)
        return false;
    std::string image = std::string(base) + "/ext4.img", mnt = std::string(base) + "/mnt";
    mkdir(mnt.c_str(), 0755);
    int fd = open(image.c_str(), O_WRONLY | O_CREAT, 0600);
    bool made = fd >= 0 && ftruncate(fd, off_t(256) << 20) == 0;
    if (fd >= 0)
        close(fd);
    std::string loop;
    if (made && run_program({which("mkfs.ext4"), "-q", "-F", image}).status == 0) {
        Ran l = run_program({which("losetup"), "-f", "--show", image});
        if (l.status == 0)
            loop = l.out.substr(0, l.out.find('\n'));
    }
    bool mounted =
        !loop.empty() && run_program({which("mount"), "-t", "ext4", loop, mnt}).status == 0;
    bool ok = false;
    if (mounted) {
        const char *tmp = getenv("TMPDIR");
        std::string saved = tmp != nullptr ? tmp : "";
        setenv("TMPDIR", mnt.c_str(), 1);
        DaemonRun run = prepare_run(conf_text, quick);
        if (tmp != nullptr)
            setenv("TMPDIR", saved.c_str(), 1);
        else
            unsetenv("TMPDIR");
        if (daemon_start(run.d) && daemon_wait_ready(run.d)) {
            // Ten seconds first: the start's own writes are not the rate's.
            auto next = clock_type::now();
            int t = 0;
            auto feed_until = [&](clock_type::time_point end) {
                bool sent = true;
                for (; next < end && sent; t++, next += std::chrono::seconds(1)) {
                    std::this_thread::sleep_until(next);
                    sent = daemon_send(run.d, node_set(t));
                }
                return sent;
            };
            bool sent = feed_until(clock_type::now() + std::chrono::seconds(10));
            run_program({which("sync"), "-f", run.log});
            long long s0 = sectors_written(loop);
            long log0 = file_size(run.log);
            auto t0 = clock_type::now();
            sent = sent && feed_until(t0 + std::chrono::seconds(seconds));
            // What the kernel holds back is written within its 30 s: the
            // sync counts it, as the hour would.
            run_program({which("sync"), "-f", run.log});
            long long s1 = sectors_written(loop);
            double hours = std::chrono::duration<double>(clock_type::now() - t0).count() / 3600.0;
            double per_hour = double(s1 - s0) * 512 / hours,
                   log_per_hour = double(file_size(run.log) - log0) / hours;
            ok = sent && s0 >= 0 && s1 >= s0;
            rows.push_back({fmt("disk: bytes written per hour, a set of reports a second, over "
                                "%.0f s (ext4, commit 5 s)",
                                double(seconds)),
                            fmt("%.2f MiB, %.1fx what the log grows (%.2f MiB)", per_hour / 1048576,
                                per_hour / log_per_hour, log_per_hour / 1048576),
                            "≤ 16 MiB", ok && per_hour <= 16.0 * 1048576});
        }
        daemon_finish(run.d);
        run_program({which("umount"), mnt});
    }
    if (!loop.empty())
        run_program({which("losetup"), "-d", loop});
    remove_tree(base);
    if (!ok)
        fprintf(stderr, "orvex-bench: the disk's measurement did not run (root, mkfs.ext4, a loop "
                        "device)\n");
    return true;
}

// The adapter pulled: the monitor retries every 30 s at most.
bool measure_lost_link(DaemonRun &run, int seconds) {
    starting("CPU with the link lost");
    daemon_unplug(run.d);
    if (!wait_until([&] {
            return daemon_file(run.d, "stderr").find("serial: lost") != std::string::npos;
        })) {
        fprintf(stderr, "orvex-bench: the daemon did not see the link go\n");
        return false;
    }
    double monitor_pct, timer_pct;
    cpu_over(run, seconds, monitor_pct, timer_pct);
    rows.push_back({fmt("CPU with the link lost over %.0f s: monitor", seconds),
                    fmt("%.4f %% of one core", monitor_pct), "≤ 0.02 %", monitor_pct <= 0.02});
    return true;
}

// Onboard reports (no threshold), each with a distinct value.
std::string onboard_reports(long from, long count) {
    std::string out;
    for (long i = from; i < from + count; i++)
        out += "Onboard temperature " + std::to_string(i % 100000) + ".5°C 1°F\n";
    return out;
}

// The same daemon with MQTT on: a local broker, then the broker stopped.
bool run_daemon_mqtt(bool quick, double plain_log_p99) {
    if (access("/usr/sbin/mosquitto", X_OK) != 0) {
        fprintf(stderr, "orvex-bench: no mosquitto, no MQTT rows\n");
        return true;
    }
    starting("the real daemon with MQTT on");
    Broker broker;
    broker.port = free_port();
    DaemonRun run = prepare_run(conf_text + "mqtt {\n    HOST = \"127.0.0.1\";\n    PORT = " +
                                    std::to_string(broker.port) + ";\n}\n",
                                quick);
    if (!broker_start(broker, run.d.dir) || !daemon_start(run.d) || !daemon_wait_ready(run.d)) {
        fprintf(stderr, "orvex-bench: the broker or the daemon did not start\n");
        broker_stop(broker);
        daemon_finish(run.d);
        return false;
    }
    run.procs = daemon_processes(run.d);
    size_t first = rows.size();
    measure_throughput(run, 0, quick ? 50000 : 200000);
    Stats log_latency = reading_latency(run, ".75");
    rows.push_back({fmt("MQTT: log latency, %.0f readings", double(log_latency.n)),
                    latency_text(log_latency),
                    fmt("p99 ≤ %.2f ms (without MQTT + 0.5)", plain_log_p99 + 0.5),
                    log_latency.p99 <= plain_log_p99 + 0.5});
    int rest = quick ? 5 : 15;
    double monitor_pct, timer_pct;
    cpu_over(run, rest, monitor_pct, timer_pct);
    rows.push_back({fmt("MQTT: CPU at rest over %.0f s: monitor, timer", rest),
                    fmt("%.4f %%, %.4f %% of one core", monitor_pct, timer_pct),
                    "≤ 0.05 % together", monitor_pct + timer_pct <= 0.05});
    ProcInfo m = proc_info(run.procs.monitor);
    rows.push_back(
        {"MQTT: peak RSS of the monitor", mib(m.peak_kib), "≤ 8 MiB", m.peak_kib <= 8192});

    // The broker away: the queue stays bounded, and so does the memory.
    broker_stop(broker);
    feed_and_wait(run, onboard_reports(0, 2000), onboard_reports(0, 2000),
                  std::chrono::seconds(60));
    long before = proc_info(run.procs.monitor).rss_kib;
    for (long from = 2000; from < 102000; from += 20000)
        feed_and_wait(run, onboard_reports(from, 20000), onboard_reports(from, 20000),
                      std::chrono::seconds(120));
    long after = proc_info(run.procs.monitor).rss_kib;
    rows.push_back({"MQTT, broker stopped: RSS after 2,000 and 102,000 readings",
                    mib(before) + " → " + mib(after), "no growth", after <= before});
    for (size_t i = first; i < first + 2 && i < rows.size(); i++)
        rows[i].what = "MQTT: " + rows[i].what;
    return daemon_finish(run.d);
}

// An HTTP channel whose server takes the request and never answers (a
// watcher or a push server that hangs): a recording server of the
// benchmark's own on loopback (tests/http_server.py) in its "hang" mode.
// The heartbeat pings every 5 s into it, each ping ending at the client's
// time-out; the push has alert mails' messages under way and waiting. The
// readings must be logged as fast as without the channel.
bool measure_http_hanging(bool quick, double plain_log_p99, bool push) {
    const char *what = push ? "push" : "heartbeat";
    starting(push ? "log latency with the push server hanging"
                  : "log latency with the heartbeat server hanging");
    DaemonRun run = prepare_run("", quick);
    std::string dir = run.d.dir + "/http";
    mkdir(dir.c_str(), 0700);
    write_file(dir + "/mode", "hang");
    pid_t server = spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/http_server.py", dir},
                                dir + "/log");
    int port = 0;
    if (wait_until([&] { return access((dir + "/port").c_str(), F_OK) == 0; }))
        port = atoi(read_file(dir + "/port").c_str());
    std::string url = "http://127.0.0.1:" + std::to_string(port) + "/" + what;
    std::string conf = conf_text;
    conf.insert(conf.find('}'), push ? "    PUSH = \"" + url + "\";\n"
                                     : "    HEARTBEAT = \"" + url +
                                           "\";\n"
                                           "    HEARTBEAT_SECONDS = 5;\n");
    write_file(run.d.dir + "/orvex.conf", conf);
    chmod((run.d.dir + "/orvex.conf").c_str(), 0600);
    std::string requests = dir + "/requests.jsonl";
    bool hanging =
        port > 0 && daemon_start(run.d) && daemon_wait_ready(run.d) &&
        (!push || daemon_send(run.d, "Kitchen danger\nKitchen danger\nKitchen danger\n")) &&
        wait_until([&] { return !read_file(requests).empty(); });
    if (!hanging) {
        fprintf(stderr, "orvex-bench: the daemon or its %s server did not start\n", what);
        stop_process(server);
        daemon_finish(run.d);
        return false;
    }
    Stats log_latency = reading_latency(run, push ? ".85" : ".80");
    rows.push_back(
        {std::string(what) +
             fmt(" server hanging: log latency, %.0f readings", double(log_latency.n)),
         latency_text(log_latency), fmt("p99 ≤ %.2f ms (without it + 1)", plain_log_p99 + 1),
         log_latency.n >= size_t(latency_samples(run)) && log_latency.p99 <= plain_log_p99 + 1});
    // What a configured channel costs: libcurl and the libraries it needs
    // are mapped only then, and the client's thread and buffers exist.
    Procs procs = daemon_processes(run.d);
    ProcInfo m = proc_info(procs.monitor), w = proc_info(procs.timer);
    rows.push_back({std::string(what) + " server hanging: peak RSS: monitor, timer",
                    mib(m.peak_kib) + ", " + mib(w.peak_kib), "", true});
    stop_process(server);
    return daemon_finish(run.d);
}

// The same daemon with orvex-web reading its watch stream: the loop's cost
// with a subscriber beside the same without one.
bool run_daemon_watched(bool quick, double plain_log_p99) {
    starting("the real daemon watched by orvex-web");
    DaemonRun run = prepare_run(conf_text, quick);
    if (!daemon_start(run.d) || !daemon_wait_ready(run.d)) {
        fprintf(stderr, "orvex-bench: the daemon did not start\n");
        daemon_finish(run.d);
        return false;
    }
    run.procs = daemon_processes(run.d);
    std::string out = run.d.dir + "/web.out";
    pid_t web =
        spawn_logged({WEB_BIN, "--socket", run.d.dir + "/orvex.sock", "--listen",
                      "127.0.0.1:" + std::to_string(free_port()), "--db", run.d.dir + "/web.db"},
                     out);
    if (web <= 0 || !wait_until([&] {
            return read_file(out).find("watching the guard") != std::string::npos;
        })) {
        fprintf(stderr, "orvex-bench: orvex-web did not start watching\n");
        stop_process(web);
        daemon_finish(run.d);
        return false;
    }
    size_t first = rows.size();
    // The latency first, while orvex-web is sure to be attached: a burst at
    // full speed outruns it, and the guard drops a subscriber that falls
    // 256 KiB behind, as it is meant to.
    Stats log_latency = reading_latency(run, ".25");
    rows.push_back({fmt("log latency, %.0f readings", double(log_latency.n)),
                    latency_text(log_latency),
                    fmt("p99 ≤ %.2f ms (unwatched + 0.5)", plain_log_p99 + 0.5),
                    log_latency.p99 <= plain_log_p99 + 0.5});
    bool kept = daemon_file(run.d, "stderr").find("fell behind") == std::string::npos;
    rows.push_back({"orvex-web kept up with those readings (never dropped)", kept ? "yes" : "no",
                    "yes", kept});
    measure_throughput(run, 0, quick ? 50000 : 200000);
    bool dropped = daemon_file(run.d, "stderr").find("fell behind") != std::string::npos;
    rows.push_back({"orvex-web dropped in that burst (256 KiB behind, as meant)",
                    dropped ? "yes" : "no", "", true});
    for (size_t i = first; i < rows.size(); i++)
        rows[i].what = "watched by orvex-web: " + rows[i].what;
    stop_process(web);
    return daemon_finish(run.d);
}

// The broker named by a name while the nameserver does not answer (the
// router not up yet at boot): a nameserver of the benchmark's own on a
// loopback address answers the first lookup "no such name" and no other,
// named in the daemon's own resolv.conf. The readings must be logged as
// fast as without MQTT.
bool measure_dns_hanging(bool quick, double plain_log_p99) {
    starting("log latency with the nameserver not answering");
    DaemonRun run = prepare_run(conf_text + "mqtt {\n    HOST = \"broker.test\";\n}\n", quick);
    std::string dns_log = run.d.dir + "/dns.log";
    pid_t resolver = -1;
    std::string address;
    std::random_device random;
    for (int tries = 0; tries < 20 && resolver < 0; tries++) {
        address = "127." + std::to_string(1 + random() % 250) + "." +
                  std::to_string(random() % 256) + "." + std::to_string(1 + random() % 250);
        unlink(dns_log.c_str());
        pid_t p = spawn_logged(
            {"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/fake_dns.py", address, "first", dns_log},
            run.d.dir + "/dns.out");
        int status;
        bool ended = false;
        wait_until([&] {
            ended = ended || waitpid(p, &status, WNOHANG) == p;
            return ended || read_file(dns_log).find("ready\n") != std::string::npos;
        });
        if (!ended)
            resolver = p;
    }
    write_file(run.d.dir + "/resolv.conf",
               "nameserver " + address + "\noptions timeout:30 attempts:5\n");
    chmod((run.d.dir + "/orvex.conf").c_str(), 0600);
    Start how;
    how.wrapper = {"/bin/sh", "-c",
                   which("mount") + " --bind \"$0\" /etc/resolv.conf && exec \"$@\"",
                   run.d.dir + "/resolv.conf"};
    bool hanging = false;
    if (resolver > 0 && daemon_start(run.d, how) && daemon_wait_ready(run.d))
        hanging =
            wait_until([&] { return read_file(dns_log).find(" silent\n") != std::string::npos; });
    if (!hanging) {
        fprintf(stderr, "orvex-bench: the daemon or its nameserver did not start\n");
        stop_process(resolver);
        daemon_finish(run.d);
        return false;
    }
    Stats log_latency = reading_latency(run, ".60");
    rows.push_back(
        {fmt("MQTT, nameserver not answering: log latency, %.0f readings", double(log_latency.n)),
         latency_text(log_latency), fmt("p99 ≤ %.2f ms (without MQTT + 1)", plain_log_p99 + 1),
         log_latency.n >= size_t(latency_samples(run)) && log_latency.p99 <= plain_log_p99 + 1});
    stop_process(resolver);
    return daemon_finish(run.d);
}

bool run_daemon(bool quick) {
    DaemonRun run = prepare_run(conf_text, quick);
    if (!daemon_start(run.d) || !daemon_wait_ready(run.d)) {
        fprintf(stderr, "orvex-bench: the daemon did not start\n");
        daemon_finish(run.d);
        return false;
    }
    run.procs = daemon_processes(run.d);
    const long total = quick ? 100000 : 1000000, burst = quick ? 50000 : 200000;

    starting("the real daemon: memory after the first lines");
    std::string expected;
    if (!feed_and_wait(run, reports(0, 1000, &expected), expected, std::chrono::seconds(60))) {
        fprintf(stderr, "orvex-bench: the daemon does not log\n");
        daemon_finish(run.d);
        return false;
    }
    long rss_monitor_1k = proc_info(run.procs.monitor).rss_kib;
    long rss_timer_1k = proc_info(run.procs.timer).rss_kib;

    measure_throughput(run, 1000, burst);
    // The rest of the lines, for the memory after many.
    for (long from = 1000 + burst; from < total; from += 100000) {
        std::string logged;
        if (!feed_and_wait(run, reports(from, std::min(100000L, total - from), &logged), logged,
                           std::chrono::seconds(600)))
            break;
    }
    long rss_monitor_many = proc_info(run.procs.monitor).rss_kib;
    long rss_timer_many = proc_info(run.procs.timer).rss_kib;

    int rest = quick ? 5 : 15;
    bool ok = measure_latency(run);
    if (ok) {
        measure_rest(run, rest);
        ok = measure_lost_link(run, rest);
    }
    if (!ok) {
        daemon_finish(run.d);
        return false;
    }
    ProcInfo m = proc_info(run.procs.monitor), w = proc_info(run.procs.timer);
    rows.push_back({"peak RSS: monitor, timer", mib(m.peak_kib) + ", " + mib(w.peak_kib),
                    "≤ 4 MiB each", m.peak_kib <= 4096 && w.peak_kib <= 4096});
    rows.push_back({fmt("RSS after 1,000 and %.0f lines: monitor", double(total)),
                    mib(rss_monitor_1k) + " → " + mib(rss_monitor_many), "no growth",
                    rss_monitor_many <= rss_monitor_1k});
    rows.push_back({fmt("RSS after 1,000 and %.0f lines: timer", double(total)),
                    mib(rss_timer_1k) + " → " + mib(rss_timer_many), "no growth",
                    rss_timer_many <= rss_timer_1k});
    return daemon_finish(run.d);
}

// ---- An alert to the provider's 250 ------------------------------------

// The way an alert reaches a person: a reading over its threshold on the
// link, the guard's trigger, the mail to a real SMTP server on loopback
// (tests/smtp_server.py, STARTTLS and a login, a CA of the bench's own),
// timed until the server has taken it. Once through pigeon's own SMTP
// (module mail, the password as the credential), once through sendmail as
// the dma recipe has it without DEFER (dma relays at once from the process
// pigeon starts, in the guard's unit; with DEFER add the path unit's start
// and a pass of orvex-mail-flush). Each sample is a guard of its own: the
// first trigger of a quantity mails at once, the next only a window later.
struct MailBench {
    std::string dir, ca, server;
    pid_t pid = -1;
    int port = 0;
};

bool mail_bench_start(MailBench &m) {
    m.dir = make_temp_dir();
    chmod(m.dir.c_str(), 0755);
    m.ca = m.dir + "/ca";
    m.server = m.dir + "/server";
    mkdir(m.ca.c_str(), 0755);
    mkdir(m.server.c_str(), 0755);
    write_file(m.ca + "/ext", "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
    std::string openssl = which("openssl");
    if (openssl.empty())
        return false;
    const std::vector<std::vector<std::string>> steps = {
        {openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", m.ca + "/ca.key",
         "-out", m.ca + "/ca.pem", "-days", "2", "-subj", "/CN=orvex bench CA"},
        {openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", m.ca + "/srv.key", "-out",
         m.ca + "/srv.csr", "-subj", "/CN=localhost"},
        {openssl, "x509", "-req", "-in", m.ca + "/srv.csr", "-CA", m.ca + "/ca.pem", "-CAkey",
         m.ca + "/ca.key", "-CAcreateserial", "-out", m.ca + "/srv.pem", "-days", "2", "-extfile",
         m.ca + "/ext"},
    };
    for (const auto &step : steps)
        if (run_program(step).status != 0)
            return false;
    write_file(m.server + "/password", "secret\n");
    m.pid = spawn_logged({"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/smtp_server.py", m.server,
                          "--cert", m.ca + "/srv.pem", "--key", m.ca + "/srv.key", "--user",
                          "kitchen@example.org"},
                         m.server + "/out");
    if (!wait_until([&] { return file_exists(m.server + "/port"); }))
        return false;
    std::string p = read_file(m.server + "/port");
    m.port = atoi(p.c_str() + p.find(' ') + 1);
    return m.port > 0;
}

// One guard, one trigger, the time until the server took its mail (ms;
// negative: it did not within 10 s).
double one_alert(const MailBench &m, bool own_smtp, int i) {
    std::string conf = "global {\n    MAIL = \"cook@example.org\";\n    TEMPERATURE = 40;\n"
                       "    CO = 50;\n    CO2 = 900;\n    FROM = \"kitchen@example.org\";\n}\n";
    if (own_smtp)
        conf += "mail {\n    SERVER = \"localhost:" + std::to_string(m.port) +
                "\";\n    USER = \"kitchen@example.org\";\n    CA_FILE = \"" + m.ca +
                "/ca.pem\";\n}\n";
    DaemonTest d = daemon_prepare(conf);
    d.binary = ORVEX_BENCH_BIN;
    symlink(PIGEON_BIN, (d.dir + "/bin/pigeon").c_str());
    Start how;
    if (own_smtp) {
        std::string creds = d.dir + "/credentials";
        mkdir(creds.c_str(), 0700);
        write_file(creds + "/mail-password", "secret\n");
        chmod((creds + "/mail-password").c_str(), 0400);
        how.env = {{"CREDENTIALS_DIRECTORY", creds}};
    } else {
        // dma's configuration, bound over /etc/dma in the guard's own mount
        // namespace; its spool the bench's.
        // (dma writes its spool as its group: the way there must be open.)
        chmod(d.dir.c_str(), 0755);
        std::string etc = d.dir + "/dma", spool = d.dir + "/dma-spool";
        mkdir(etc.c_str(), 0755);
        mkdir(spool.c_str(), 02770);
        if (struct group *g = getgrnam("mail")) {
            if (chown(spool.c_str(), 0, g->gr_gid) != 0)
                return -1;
        }
        chmod(spool.c_str(), 02770);
        write_file(etc + "/dma.conf", "SMARTHOST localhost\nPORT " + std::to_string(m.port) +
                                          "\nAUTHPATH /etc/dma/auth.conf\nSECURETRANSFER\n"
                                          "STARTTLS\nNULLCLIENT\nMASQUERADE kitchen@example.org\n"
                                          "SPOOLDIR " +
                                          spool + "\nMAILNAME kitchen.example\n");
        write_file(etc + "/auth.conf", "kitchen@example.org|localhost:secret\n");
        how.env = {{"PIGEON_SENDMAIL", "/usr/sbin/dma"}};
        how.wrapper = {"/bin/sh", "-c", which("mount") + " --bind \"$0\" /etc/dma && exec \"$1\"",
                       etc};
    }
    double ms = -1;
    if (daemon_start(d, how) && daemon_wait_ready(d) && daemon_send(d, "Temperature: 45.00°C\n") &&
        wait_until(
            [&] { return read_file(d.dir + "/orvex.log").find("超过1次") != std::string::npos; })) {
        std::string received = m.server + "/received.log";
        if (!file_exists(received))
            write_file(received, "");
        int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        inotify_add_watch(inotify, received.c_str(), IN_MODIFY);
        long offset = file_size(received);
        std::string line = "Temperature: 45." + std::to_string(10 + i) + "°C\n";
        std::string needle = "Temperature: 45." + std::to_string(10 + i) + "\\u00b0C";
        if (write(d.master, line.data(), line.size()) == ssize_t(line.size())) {
            auto sent = clock_type::now();
            // (seen() waits 5 s at most; a slow first TLS handshake is in it.)
            std::optional<clock_type::time_point> at = seen(inotify, received, offset, needle);
            if (at)
                ms = std::chrono::duration<double, std::milli>(*at - sent).count();
        }
        close(inotify);
    }
    if (ms < 0)
        fprintf(stderr, "orvex-bench: no mail of %s arrived: %s%s\n", d.dir.c_str(),
                read_file(d.dir + "/stderr").c_str(), read_file(d.dir + "/orvex.log").c_str());
    daemon_finish(d);
    return ms;
}

// A fire with the provider away: danger reports at ten a second (ten times
// a node's pace), each a mail into the spool; how many processes the
// guard's unit holds at once, and the monitor's memory before and after.
void measure_mail_flood(const MailBench &m, bool quick) {
    starting("a fire with the provider away");
    int port = free_port();
    std::string conf = "global {\n    MAIL = \"cook@example.org\";\n    TEMPERATURE = 40;\n"
                       "    CO = 50;\n    CO2 = 900;\n    FROM = \"kitchen@example.org\";\n}\n"
                       "mail {\n    SERVER = \"localhost:" +
                       std::to_string(port) + "\";\n    CA_FILE = \"" + m.ca + "/ca.pem\";\n}\n";
    DaemonTest d = daemon_prepare(conf);
    d.binary = ORVEX_BENCH_BIN;
    symlink(PIGEON_BIN, (d.dir + "/bin/pigeon").c_str());
    int mails = quick ? 60 : 600;
    if (!daemon_start(d) || !daemon_wait_ready(d) || !daemon_send(d, "Kitchen danger\n")) {
        daemon_finish(d);
        return;
    }
    Procs p = daemon_processes(d);
    long before = proc_info(p.monitor).rss_kib;
    // The harness's own processes share the directory: what the guard's
    // unit would hold is what comes beside them, and the guard's two.
    size_t idle = processes_in(d.dir).size(), most = idle;
    for (int i = 1; i <= mails; i++) {
        if (!daemon_send(d, "Kitchen danger " + std::to_string(i) + "\n"))
            break;
        auto next = clock_type::now() + std::chrono::milliseconds(100);
        while (clock_type::now() < next) {
            most = std::max(most, processes_in(d.dir).size());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Until every mail is in the spool and no pigeon runs.
    wait_until([&] {
        most = std::max(most, processes_in(d.dir).size());
        std::string log = read_file(d.dir + "/orvex.log");
        return occurrences_in(log, "pigeon -r") == size_t(mails) &&
               processes_in(d.dir).size() <= idle;
    });
    size_t unit = most - idle + 2;
    long after = proc_info(p.monitor).rss_kib;
    rows.push_back({fmt("a fire with the provider away, %.0f mails at 10 a second: the unit's "
                        "processes at most",
                        double(mails)),
                    fmt("%.0f (the guard, its timer, pigeons, a pass)", double(unit)), "≤ 12",
                    unit <= 12});
    rows.push_back({"... the monitor's RSS before and after", mib(before) + " → " + mib(after),
                    "no growth", after <= before + 64});
    daemon_finish(d);
}

bool measure_mail_delivery(bool quick) {
    starting("an alert to the provider's 250");
    MailBench m;
    if (!mail_bench_start(m)) {
        fprintf(stderr, "orvex-bench: the SMTP server for the mail rows did not start\n");
        stop_process(m.pid);
        return false;
    }
    int samples = quick ? 5 : 40;
    bool dma = access("/usr/sbin/dma", X_OK) == 0;
    for (bool own : {true, false}) {
        if (!own && !dma)
            continue;
        std::vector<double> ms;
        for (int i = 0; i < samples; i++) {
            double t = one_alert(m, own, i);
            if (t >= 0)
                ms.push_back(t);
        }
        if (ms.empty()) {
            rows.push_back({own ? "alert to the server's 250, pigeon's SMTP"
                                : "alert to the server's 250, dma",
                            "no mail arrived", "", false});
            continue;
        }
        Stats s = stats(ms);
        rows.push_back({fmt(own ? "alert to the server's 250, pigeon's own SMTP (STARTTLS, login, "
                                  "the spool synced), %.0f guards"
                                : "alert to the server's 250, through sendmail (dma, STARTTLS, "
                                  "login, no DEFER), %.0f guards",
                            double(s.n)),
                        latency_text(s), own ? "p99 ≤ 1000 ms" : "",
                        s.n == size_t(samples) && (!own || s.p99 <= 1000)});
    }
    measure_mail_flood(m, quick);
    stop_process(m.pid);
    remove_tree(m.dir);
    return true;
}

// ---- Against the floor -------------------------------------------------

// What `tail -f` does to a log: inotify IN_MODIFY on the file and, on each
// event, a read of everything appended since.
struct Watcher {
    std::thread thread;
    int stop = -1;
};

void watcher_start(Watcher &w, const std::string &path) {
    w.stop = eventfd(0, EFD_CLOEXEC);
    int stop = w.stop;
    w.thread = std::thread([path, stop] {
        int in = inotify_init1(IN_CLOEXEC);
        inotify_add_watch(in, path.c_str(), IN_MODIFY);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        lseek(fd, 0, SEEK_END);
        std::vector<char> buf(65536);
        for (;;) {
            struct pollfd p[2] = {{in, POLLIN, 0}, {stop, POLLIN, 0}};
            if (poll(p, 2, -1) < 0 && errno != EINTR)
                break;
            if (p[1].revents != 0)
                break;
            char events[4096];
            if (read(in, events, sizeof events) <= 0)
                continue;
            while (read(fd, buf.data(), buf.size()) > 0) {
            }
        }
        close(fd);
        close(in);
    });
}

void watcher_stop(Watcher &w) {
    uint64_t one = 1;
    ssize_t ignored = write(w.stop, &one, sizeof one);
    (void)ignored;
    w.thread.join();
    close(w.stop);
}

// The system calls a process made so far (/proc/PID/io, every thread).
struct Calls {
    long reads = 0, writes = 0;
};

Calls calls_of(pid_t pid) {
    Calls c;
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    for (std::string line; std::getline(io, line);) {
        if (line.rfind("syscr:", 0) == 0)
            c.reads = atol(line.c_str() + 6);
        if (line.rfind("syscw:", 0) == 0)
            c.writes = atol(line.c_str() + 6);
    }
    return c;
}

long pss_kib(pid_t pid) {
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(rollup, line);)
        if (line.rfind("Pss:", 0) == 0)
            return atol(line.c_str() + 4);
    return -1;
}

std::string tail_of(const std::string &path, long from) {
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = pread(fd, buf, sizeof buf, from)) > 0) {
        out.append(buf, size_t(n));
        from += n;
    }
    if (fd >= 0)
        close(fd);
    return out;
}

// One reader of the link under test: the floor or a daemon build.
struct Reader {
    DaemonRun run;
    pid_t pid = -1;
    long from = 0; // the next report's number, so every burst is new text
    bool floor = false;
};

// One burst into a reader: its time, what was lost, the reader's cost.
struct Burst {
    bool arrived = false;
    double seconds = 0;
    long lost = 0;
    Calls calls;
    double cpu_ns = 0;
};

Burst burst_into(Reader &r, long count, bool watched) {
    std::string logged;
    std::string lines = reports(r.from, count, &logged);
    r.from += count;
    const std::string &expected = r.floor ? lines : logged;
    Watcher w;
    if (watched)
        watcher_start(w, r.run.log);
    long before = file_size(r.run.log), want = before + long(expected.size());
    Calls c0 = calls_of(r.pid);
    double cpu0 = proc_info(r.pid).cpu_ns;
    Burst b;
    auto t0 = clock_type::now(), end = t0 + std::chrono::seconds(600);
    // Finer than wait_until's steps: a floor burst takes a fraction of a second.
    if (daemon_send(r.run.d, lines)) {
        while (file_size(r.run.log) < want && clock_type::now() < end)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        b.arrived = file_size(r.run.log) >= want;
    }
    b.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
    Calls c1 = calls_of(r.pid);
    b.cpu_ns = proc_info(r.pid).cpu_ns - cpu0;
    b.calls = {c1.reads - c0.reads, c1.writes - c0.writes};
    if (watched)
        watcher_stop(w);
    b.lost = lines_lost(expected, tail_of(r.run.log, before), count);
    return b;
}

bool reader_start(Reader &r, const std::string &conf, bool quick, bool floor, Broker *broker) {
    r.run = prepare_run(conf, quick);
    r.floor = floor;
    if (floor)
        r.run.d.binary = ORVEX_FLOOR_BIN;
    if ((broker != nullptr && !broker_start(*broker, r.run.d.dir)) || !daemon_start(r.run.d))
        return false;
    // Ready once a first burst is in the log: the floor has no other sign.
    std::string logged;
    std::string lines = reports(0, 1000, &logged);
    r.from = 1000;
    if (!feed_and_wait(r.run, lines, floor ? lines : logged, std::chrono::seconds(60)))
        return false;
    r.pid = daemon_processes(r.run.d).monitor;
    return r.pid > 0;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty()           ? 0
           : v.size() % 2 == 1 ? v[v.size() / 2]
                               : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

std::string spread(const std::vector<double> &v, const char *f) {
    auto [lo, hi] = std::minmax_element(v.begin(), v.end());
    return fmt(f, median(v)) + " (" + fmt(f, *lo) + " to " + fmt(f, *hi) + ")";
}

// The floor, the daemon without and with a tail -f watcher on the log, and
// the daemon with MQTT, one burst each in turn, `repeats` times over: the
// rows are medians of the ratio within each round, so that a change of the
// machine's load between rounds falls on both sides of it.
bool measure_against_floor(bool quick, int repeats) {
    starting("the daemon against the floor");
    const long burst = quick ? 50000 : 200000;
    Reader floor, plain, mqtt;
    Broker broker;
    broker.port = free_port();
    bool with_mqtt = access("/usr/sbin/mosquitto", X_OK) == 0;
    std::string mqtt_conf =
        conf_text + "mqtt {\n    HOST = \"127.0.0.1\";\n    PORT = " + std::to_string(broker.port) +
        ";\n}\n";
    bool ok = reader_start(floor, conf_text, quick, true, nullptr) &&
              reader_start(plain, conf_text, quick, false, nullptr) &&
              (!with_mqtt || reader_start(mqtt, mqtt_conf, quick, false, &broker));
    if (!ok)
        fprintf(stderr, "orvex-bench: the floor, the daemon or the broker did not start\n");
    std::vector<double> floor_x, floor_watched_x, daemon_x, daemon_watched_x, mqtt_x;
    std::vector<double> ratio, ratio_watched, ratio_mqtt;
    std::vector<double> floor_cpu, daemon_cpu, mqtt_cpu;
    Calls floor_calls, daemon_calls, mqtt_calls;
    long lost = 0;
    bool arrived = ok;
    auto x_link = [&](const Burst &b, const std::string &sent) {
        return double(sent.size()) / b.seconds / 960.0;
    };
    std::string sent = reports(0, burst, nullptr); // same size for every burst
    for (int round = 0; ok && round < repeats; round++) {
        fprintf(stderr, "orvex-bench: round %d of %d\n", round + 1, repeats);
        Burst f = burst_into(floor, burst, false), d = burst_into(plain, burst, false);
        Burst fw = burst_into(floor, burst, true), dw = burst_into(plain, burst, true);
        Burst m;
        m.arrived = true;
        if (with_mqtt)
            m = burst_into(mqtt, burst, false);
        for (const Burst *b : {&f, &d, &fw, &dw, &m}) {
            arrived = arrived && b->arrived;
            lost += b->lost;
        }
        floor_x.push_back(x_link(f, sent));
        floor_watched_x.push_back(x_link(fw, sent));
        daemon_x.push_back(x_link(d, sent));
        daemon_watched_x.push_back(x_link(dw, sent));
        if (with_mqtt)
            mqtt_x.push_back(x_link(m, sent));
        ratio.push_back(f.seconds / d.seconds);
        ratio_watched.push_back(fw.seconds / dw.seconds);
        if (with_mqtt)
            ratio_mqtt.push_back(f.seconds / m.seconds);
        floor_cpu.push_back(f.cpu_ns / double(burst));
        daemon_cpu.push_back(d.cpu_ns / double(burst));
        mqtt_cpu.push_back(m.cpu_ns / double(burst));
        floor_calls = f.calls;
        daemon_calls = d.calls;
        mqtt_calls = m.calls;
    }
    if (ok) {
        std::string n = fmt("%.0f", double(burst));
        rows.push_back({"floor: throughput, " + n + " report lines at once",
                        spread(floor_x, "%.0fx") + " the link", "", true});
        rows.push_back({"floor: the same, its log watched as tail -f does",
                        spread(floor_watched_x, "%.0fx") + " the link", "", true});
        rows.push_back({"daemon: throughput, " + n + " report lines at once",
                        spread(daemon_x, "%.0fx") + " the link", "", true});
        rows.push_back({"daemon: the same, its log watched as tail -f does",
                        spread(daemon_watched_x, "%.0fx") + " the link", "", true});
        if (with_mqtt)
            rows.push_back({"daemon with MQTT: throughput, " + n + " report lines at once",
                            spread(mqtt_x, "%.0fx") + " the link", "", true});
        rows.push_back({"daemon / floor: throughput", spread(ratio, "%.2fx"), "≥ 0.9x",
                        arrived && median(ratio) >= 0.9});
        rows.push_back({"daemon / floor: both logs watched as tail -f does",
                        spread(ratio_watched, "%.2fx"), "≥ 0.9x",
                        arrived && median(ratio_watched) >= 0.9});
        if (with_mqtt)
            rows.push_back({"daemon with MQTT / floor: throughput", spread(ratio_mqtt, "%.2fx"),
                            "≥ 0.8x", arrived && median(ratio_mqtt) >= 0.8});
        rows.push_back(
            {"lines lost in those bursts", fmt("%.0f", double(lost)), "0", arrived && lost == 0});
        rows.push_back({"CPU per line: floor, daemon" + std::string(with_mqtt ? ", MQTT" : ""),
                        fmt("%.0f ns, %.0f ns", median(floor_cpu), median(daemon_cpu)) +
                            (with_mqtt ? fmt(", %.0f ns", median(mqtt_cpu)) : ""),
                        "", true});
        rows.push_back({"read(2), write(2) calls for " + n + " lines: floor",
                        fmt("%.0f, %.0f", double(floor_calls.reads), double(floor_calls.writes)),
                        "", true});
        rows.push_back({"read(2), write(2) calls for " + n + " lines: daemon",
                        fmt("%.0f, %.0f", double(daemon_calls.reads), double(daemon_calls.writes)),
                        "", true});
        if (with_mqtt)
            rows.push_back({"read(2), write(2) calls for " + n + " lines: daemon with MQTT",
                            fmt("%.0f, %.0f", double(mqtt_calls.reads), double(mqtt_calls.writes)),
                            "", true});
        // PSS shares a library's pages among the processes that map them
        // (the benchmark itself links the daemon's code): RSS beside it.
        auto memory = [](pid_t pid) {
            return mib(proc_info(pid).rss_kib) + " / " + mib(pss_kib(pid));
        };
        rows.push_back({"RSS / PSS: floor; daemon" + std::string(with_mqtt ? "; MQTT" : ""),
                        memory(floor.pid) + "; " + memory(plain.pid) +
                            (with_mqtt ? "; " + memory(mqtt.pid) : ""),
                        "", true});
    }
    if (with_mqtt)
        broker_stop(broker);
    bool clean = daemon_finish(floor.run.d);
    clean = daemon_finish(plain.run.d) && clean;
    if (with_mqtt)
        clean = daemon_finish(mqtt.run.d) && clean;
    return ok && clean;
}

// `count` reports at `times` the link's rate (960 bytes/s), a piece every
// 10 ms: a rate a subscriber can keep up with. The monitor's CPU time per
// line; false in `arrived` when the log did not get them all.
double paced_into(Reader &r, long count, double times, bool &arrived) {
    std::string logged;
    std::string lines = reports(r.from, count, &logged);
    r.from += count;
    long want = file_size(r.run.log) + long(logged.size());
    double cpu0 = proc_info(r.pid).cpu_ns;
    size_t piece = size_t(960.0 * times / 100);
    auto next = clock_type::now();
    bool sent = true;
    for (size_t at = 0; sent && at < lines.size(); at += piece) {
        std::this_thread::sleep_until(next);
        next += std::chrono::milliseconds(10);
        sent = daemon_send(r.run.d, lines.substr(at, piece));
    }
    arrived = arrived && sent && wait_for_size(r.run.log, want, std::chrono::seconds(60));
    return (proc_info(r.pid).cpu_ns - cpu0) / double(count);
}

// orvex-web on `dir`'s orvex.sock, watching once it says so; -1 if it does not.
pid_t web_start(const std::string &dir) {
    std::string out = dir + "/web.out";
    pid_t web = spawn_logged({WEB_BIN, "--socket", dir + "/orvex.sock", "--listen",
                              "127.0.0.1:" + std::to_string(free_port()), "--db", dir + "/web.db"},
                             out);
    if (web > 0 &&
        !wait_until([&] { return read_file(out).find("watching the guard") != std::string::npos; }))
        stop_process(web);
    return web;
}

// Until orvex-web has read and written what a burst gave it: its CPU time
// still for longer than one flush (5 s), so that its work on one round's
// burst does not fall on the next measurement. Returns its CPU time so far.
double web_settle(pid_t web) {
    double last = proc_info(web).cpu_ns;
    for (int still = 0, i = 0; still < 6 && i < 600; i++) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        double now = proc_info(web).cpu_ns;
        still = now - last < 2e6 ? still + 1 : 0; // 2 ms a second: its rest
        last = now;
    }
    return last;
}

// The daemon without and with orvex-web watching it, side by side, one burst
// and one latency run each in turn, `repeats` times over: medians, so that a
// change of the machine's load between rounds falls on both sides.
bool measure_watched(bool quick, int repeats) {
    starting("the daemon without and with orvex-web watching it");
    const long burst = quick ? 50000 : 200000;
    Reader plain, watched;
    pid_t web = -1;
    bool ok = reader_start(plain, conf_text, quick, false, nullptr) &&
              reader_start(watched, conf_text, quick, false, nullptr) &&
              (web = web_start(watched.run.d.dir)) > 0;
    if (!ok)
        fprintf(stderr, "orvex-bench: the daemons or orvex-web did not start\n");
    std::vector<double> plain_x, watched_x, plain_cpu, watched_cpu, web_cpu;
    std::vector<double> plain_median, plain_p99, watched_median, watched_p99;
    std::vector<double> plain_paced_cpu, watched_paced_cpu, web_paced_cpu;
    const long paced = 100000;
    const double pace = 1000;
    size_t paced_dropped = 0;
    long lost = 0;
    size_t dropped = 0, dropped_before = 0;
    bool arrived = ok;
    std::string sent = reports(0, burst, nullptr); // same size for every burst
    auto x_link = [&](const Burst &b) { return double(sent.size()) / b.seconds / 960.0; };
    for (int round = 0; ok && round < repeats; round++) {
        fprintf(stderr, "orvex-bench: round %d of %d\n", round + 1, repeats);
        double web0 = web_settle(web);
        Burst p = burst_into(plain, burst, false), w = burst_into(watched, burst, false);
        web_cpu.push_back((web_settle(web) - web0) / double(burst));
        // Whether the guard dropped orvex-web since `before`; then waits
        // until it is back (it retries each second).
        auto dropped_since = [&](size_t &before) {
            size_t now = occurrences_in(daemon_file(watched.run.d, "stderr"), "fell behind");
            bool was = now > before;
            before = now;
            wait_until([&] {
                return occurrences_in(read_file(watched.run.d.dir + "/web.out"),
                                      "watching the guard") == now + 1;
            });
            return was;
        };
        dropped += dropped_since(dropped_before);
        web0 = web_settle(web);
        plain_paced_cpu.push_back(paced_into(plain, paced, pace, arrived));
        watched_paced_cpu.push_back(paced_into(watched, paced, pace, arrived));
        web_paced_cpu.push_back((web_settle(web) - web0) / double(paced));
        paced_dropped += dropped_since(dropped_before);
        for (const Burst *b : {&p, &w}) {
            arrived = arrived && b->arrived;
            lost += b->lost;
        }
        plain_x.push_back(x_link(p));
        watched_x.push_back(x_link(w));
        plain_cpu.push_back(p.cpu_ns / double(burst));
        watched_cpu.push_back(w.cpu_ns / double(burst));
        std::string fraction = "." + std::to_string(10 + round);
        Stats pl = reading_latency(plain.run, fraction),
              wl = reading_latency(watched.run, fraction);
        arrived = arrived && pl.n >= size_t(latency_samples(plain.run)) &&
                  wl.n >= size_t(latency_samples(watched.run));
        plain_median.push_back(pl.median);
        plain_p99.push_back(pl.p99);
        watched_median.push_back(wl.median);
        watched_p99.push_back(wl.p99);
    }
    if (ok) {
        std::string n = fmt("%.0f", double(burst));
        rows.push_back({"no watcher: throughput, " + n + " report lines at once",
                        spread(plain_x, "%.0fx") + " the link", "", true});
        rows.push_back({"orvex-web attached: the same", spread(watched_x, "%.0fx") + " the link",
                        fmt("≥ %.0fx (0.9 of the median without)", 0.9 * median(plain_x)),
                        arrived && median(watched_x) >= 0.9 * median(plain_x)});
        rows.push_back(
            {"lines lost in those bursts", fmt("%.0f", double(lost)), "0", arrived && lost == 0});
        rows.push_back({"CPU per line: monitor without, with orvex-web; orvex-web",
                        fmt("%.0f ns, %.0f ns; %.0f ns", median(plain_cpu), median(watched_cpu),
                            median(web_cpu)),
                        "", true});
        int samples = latency_samples(plain.run);
        rows.push_back({fmt("no watcher: log latency, %.0f readings: median, p99", samples),
                        spread(plain_median, "%.2f ms") + ", " + spread(plain_p99, "%.2f ms"), "",
                        true});
        rows.push_back({fmt("orvex-web attached: log latency, %.0f readings: median, p99", samples),
                        spread(watched_median, "%.2f ms") + ", " + spread(watched_p99, "%.2f ms"),
                        fmt("p99 ≤ %.2f ms (the median without + 0.5)", median(plain_p99) + 0.5),
                        arrived && median(watched_p99) <= median(plain_p99) + 0.5});
        rows.push_back({"bursts in which the guard dropped orvex-web (it fell behind)",
                        fmt("%.0f of %.0f", double(dropped), double(repeats)), "", true});
        std::string at = fmt("%.0f lines at ", double(paced)) + fmt("%.0fx the link", pace);
        rows.push_back({at + ": CPU per line: monitor without, with orvex-web; orvex-web",
                        fmt("%.0f ns, %.0f ns; %.0f ns", median(plain_paced_cpu),
                            median(watched_paced_cpu), median(web_paced_cpu)),
                        "", true});
        rows.push_back({at + ": runs in which the guard dropped orvex-web",
                        fmt("%.0f of %.0f", double(paced_dropped), double(repeats)), "0",
                        arrived && paced_dropped == 0});
    }
    stop_process(web);
    bool clean = daemon_finish(plain.run.d);
    clean = daemon_finish(watched.run.d) && clean;
    return ok && clean;
}

// The guard at duty, 4 report lines a second as a node sends them, without
// and with a client of its watch stream (orvex-web) attached, side by side
// over the same `seconds`: a subscriber must cost the guard nothing that
// shows, its CPU and wake-ups within 1.1x of the guard alone's.
bool measure_duty(bool quick, int seconds) {
    starting("the guard at 4 reports/s without and with a watch-stream client");
    Reader plain, watched;
    pid_t web = -1;
    bool ok = reader_start(plain, conf_text, quick, false, nullptr) &&
              reader_start(watched, conf_text, quick, false, nullptr) &&
              (web = web_start(watched.run.d.dir)) > 0;
    if (!ok)
        fprintf(stderr, "orvex-bench: the daemons or orvex-web did not start\n");
    if (ok) {
        // What the first burst left (its syncs, orvex-web's catch-up) done.
        web_settle(web);
        const int count = seconds * 4;
        std::string logged;
        std::string lines = reports(plain.from, count, &logged);
        std::vector<std::string> one;
        for (size_t at = 0; at < lines.size();) {
            size_t end = lines.find('\n', at) + 1;
            one.push_back(lines.substr(at, end - at));
            at = end;
        }
        long want_plain = file_size(plain.run.log) + long(logged.size());
        long want_watched = file_size(watched.run.log) + long(logged.size());
        ProcInfo p0 = proc_info(plain.pid), w0 = proc_info(watched.pid);
        auto next = clock_type::now();
        for (size_t i = 0; ok && i < one.size(); i++) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(250);
            // Each first in turn: the one sent to second is not always the
            // one whose turn finds the machine busier.
            DaemonRun &a = i % 2 == 0 ? plain.run : watched.run;
            DaemonRun &b = i % 2 == 0 ? watched.run : plain.run;
            ok = daemon_send(a.d, one[i]) && daemon_send(b.d, one[i]);
        }
        ok = ok && wait_for_size(plain.run.log, want_plain, std::chrono::seconds(30)) &&
             wait_for_size(watched.run.log, want_watched, std::chrono::seconds(30));
        // The last line's batch and sync are due within a second.
        std::this_thread::sleep_until(next + std::chrono::seconds(1));
        ProcInfo p1 = proc_info(plain.pid), w1 = proc_info(watched.pid);
        double span = std::chrono::duration<double>(seconds + 1.25).count();
        double plain_pct = (p1.cpu_ns - p0.cpu_ns) / (span * 1e9) * 100,
               watched_pct = (w1.cpu_ns - w0.cpu_ns) / (span * 1e9) * 100;
        double plain_per = (p1.cpu_ns - p0.cpu_ns) / 1e3 / count,
               watched_per = (w1.cpu_ns - w0.cpu_ns) / 1e3 / count;
        long plain_wakeups = p1.wakeups - p0.wakeups, watched_wakeups = w1.wakeups - w0.wakeups;
        std::string over = fmt("%.0f lines at 4/s", double(count));
        rows.push_back({over + ": the guard's CPU without, with a watch client",
                        fmt("%.4f %%, %.4f %%", plain_pct, watched_pct) +
                            fmt(" (%.0f µs, %.0f µs a line)", plain_per, watched_per),
                        "with ≤ 1.1x without", ok && watched_pct <= 1.1 * plain_pct});
        rows.push_back({over + ": the guard's wake-ups without, with a watch client",
                        fmt("%.0f, %.0f", double(plain_wakeups), double(watched_wakeups)),
                        "with ≤ 1.1x without",
                        ok && double(watched_wakeups) <= 1.1 * double(plain_wakeups)});
    }
    stop_process(web);
    bool clean = daemon_finish(plain.run.d);
    clean = daemon_finish(watched.run.d) && clean;
    return ok && clean;
}

// The processes of an installation in `dir`: the guard's (monitor, timer)
// and any other program whose working directory it is (orvex-bridge) or
// that is given (orvex-web).
std::vector<pid_t> installation(const DaemonRun &run, pid_t web) {
    std::vector<pid_t> all = {run.procs.monitor, run.procs.timer};
    for (pid_t p : processes_in(run.d.dir))
        if (read_file("/proc/" + std::to_string(p) + "/comm") == "orvex-bridge\n")
            all.push_back(p);
    if (web > 0)
        all.push_back(web);
    return all;
}

// The guard with every network channel (MQTT to a broker of the bench's
// own, HEARTBEAT and PUSH to a recording server, both on loopback), as
// the user runs it: report to MQTT and to push p50/p99, the guard's PSS,
// the whole installation's (guard, its network channels, orvex-web) PSS
// and CPU at rest and at 4 reports/s. The same program measures the tree
// before (the guard doing the network itself) and after (orvex-bridge).
bool measure_channels(bool quick) {
    starting("every channel: report to MQTT and to push, PSS and CPU of the installation");
    int samples = quick ? 100 : 600;
    std::string http = make_temp_dir();
    write_file(http + "/mode", "200");
    pid_t server = spawn_logged(
        {"/usr/bin/python3", ORVEX_SOURCE_DIR "/tests/http_server.py", http}, http + "/log");
    wait_until([&] { return file_exists(http + "/port"); });
    std::string port = read_file(http + "/port");
    while (!port.empty() && port.back() == '\n')
        port.pop_back();
    Broker broker;
    broker.port = free_port();
    std::string conf =
        conf_text.substr(0, conf_text.rfind('}')) + "    HEARTBEAT = \"http://127.0.0.1:" + port +
        "/check\";\n" + "    PUSH = \"http://127.0.0.1:" + port + "/alerts\";\n}\n" +
        "mqtt {\n    HOST = \"127.0.0.1\";\n    PORT = " + std::to_string(broker.port) +
        ";\n    TOPIC = \"bench\";\n}\n";
    DaemonRun run = prepare_run(conf, quick);
    chmod((run.d.dir + "/orvex.conf").c_str(), 0600);
    bool ok = broker_start(broker, run.d.dir) && daemon_start(run.d) && daemon_wait_ready(run.d);
    std::string sub = run.d.dir + "/sub";
    pid_t subscriber =
        ok ? spawn_logged({which("stdbuf"), "-oL", which("mosquitto_sub"), "-h", "127.0.0.1", "-p",
                           std::to_string(broker.port), "-v", "-t", "bench/#"},
                          sub)
           : -1;
    ok = ok && wait_until([&] {
             return read_file(sub).find("bench/availability online") != std::string::npos;
         });
    pid_t web = ok ? web_start(run.d.dir) : -1;
    if (!ok || web <= 0)
        fprintf(stderr, "orvex-bench: the guard, the broker or orvex-web did not start\n");
    if (ok && web > 0) {
        run.procs = daemon_processes(run.d);
        Stats mqtt = stats(latencies(
            run.d, samples, sub,
            [](int i) { return "CO Concentration: " + std::to_string(i) + ".25 ppm\n"; },
            [](int i) { return "bench/co " + std::to_string(i) + ".25\n"; }));
        rows.push_back(
            {fmt("report to MQTT (the subscriber's line), %.0f readings", double(mqtt.n)),
             latency_text(mqtt), "", mqtt.n >= size_t(samples)});
        if (!daemon_send(run.d, "Kitchen danger\n")) // the first one only logs
            ok = false;
        Stats push = stats(latencies(
            run.d, samples, http + "/requests.jsonl",
            [](int i) { return "Kitchen danger " + std::to_string(i) + "\n"; },
            [](int i) { return "Kitchen danger " + std::to_string(i) + "\""; }));
        rows.push_back(
            {fmt("report to push (the server's request), %.0f danger reports", double(push.n)),
             latency_text(push), "", push.n >= size_t(samples)});
        web_settle(web);
        std::vector<pid_t> all = installation(run, web);
        long guard_pss = pss_kib(run.procs.monitor) + pss_kib(run.procs.timer), all_pss = 0;
        for (pid_t p : all)
            all_pss += pss_kib(p);
        rows.push_back(
            {"PSS: the guard (monitor + timer) with every channel", mib(guard_pss), "", true});
        rows.push_back({fmt("PSS: the installation (%.0f processes: guard, channels, orvex-web)",
                            double(all.size())),
                        mib(all_pss), "", true});
        auto cpu_of = [&](int seconds, bool paced) {
            std::vector<ProcInfo> before;
            for (pid_t p : all)
                before.push_back(proc_info(p));
            auto next = clock_type::now(), end = next + std::chrono::seconds(seconds);
            std::string lines = reports(0, seconds * 4, nullptr);
            size_t at = 0;
            while (clock_type::now() < end) {
                std::this_thread::sleep_until(next);
                next += std::chrono::milliseconds(250);
                if (paced && at < lines.size()) {
                    size_t nl = lines.find('\n', at) + 1;
                    if (!daemon_send(run.d, lines.substr(at, nl - at)))
                        break;
                    at = nl;
                }
            }
            double ns = 0;
            long wakeups = 0;
            for (size_t i = 0; i < all.size(); i++) {
                ProcInfo now = proc_info(all[i]);
                ns += now.cpu_ns - before[i].cpu_ns;
                wakeups += now.wakeups - before[i].wakeups;
            }
            return std::make_pair(ns / (seconds * 1e9) * 100, wakeups);
        };
        int seconds = quick ? 10 : 30;
        auto rest = cpu_of(seconds, false);
        rows.push_back({fmt("the installation at rest over %.0f s: CPU, wake-ups", seconds),
                        fmt("%.4f %%, %.0f", rest.first, double(rest.second)), "", true});
        auto duty = cpu_of(seconds, true);
        rows.push_back({fmt("the installation at 4 reports/s over %.0f s: CPU, wake-ups", seconds),
                        fmt("%.4f %%, %.0f", duty.first, double(duty.second)), "", true});
    }
    stop_process(web);
    stop_process(subscriber);
    stop_process(server);
    broker_stop(broker);
    bool clean = daemon_finish(run.d);
    remove_tree(http);
    return ok && clean;
}

void print_table() {
    size_t w[3] = {11, 6, 6};
    auto width = [](const std::string &s) {
        size_t n = 0;
        for (unsigned char c : s)
            n += (c & 0xc0) != 0x80;
        return n;
    };
    for (const Row &r : rows) {
        w[0] = std::max(w[0], width(r.what));
        w[1] = std::max(w[1], width(r.result));
        w[2] = std::max(w[2], width(r.target));
    }
    auto cell = [&](const std::string &s, size_t n) { return s + std::string(n - width(s), ' '); };
    printf("| %s | %s | %s | met |\n", cell("measurement", w[0]).c_str(),
           cell("result", w[1]).c_str(), cell("target", w[2]).c_str());
    printf("|%s|%s|%s|-----|\n", std::string(w[0] + 2, '-').c_str(),
           std::string(w[1] + 2, '-').c_str(), std::string(w[2] + 2, '-').c_str());
    for (const Row &r : rows)
        printf("| %s | %s | %s | %s |\n", cell(r.what, w[0]).c_str(), cell(r.result, w[1]).c_str(),
               cell(r.target, w[2]).c_str(),
               r.target.empty() ? "   "
               : r.met          ? "yes"
                                : "NO ");
}

void print_machine() {
    struct utsname u;
    uname(&u);
    std::ifstream cpu("/proc/cpuinfo");
    std::string model = "unknown CPU";
    for (std::string line; std::getline(cpu, line);)
        if (line.rfind("model name", 0) == 0) {
            model = line.substr(line.find(':') + 2);
            break;
        }
    printf("machine: %s, %ld cores online, Linux %s\n\n", model.c_str(),
           sysconf(_SC_NPROCESSORS_ONLN), u.release);
}

} // namespace

int main(int argc, char **argv) {
    bool quick = argc > 1 && strcmp(argv[1], "--quick") == 0;
    bool floor_only = argc > 1 && strcmp(argv[1], "--floor") == 0;
    bool watched_only = argc > 1 && strcmp(argv[1], "--watched") == 0;
    if (argc > 1 && strcmp(argv[1], "--mail") == 0) {
        std::string why = daemon_skip_reason();
        if (!why.empty()) {
            fprintf(stderr, "orvex-bench: %s\n", why.c_str());
            return 1;
        }
        bool clean = measure_mail_delivery(argc > 2 && strcmp(argv[2], "--quick") == 0);
        print_machine();
        print_table();
        for (const Row &r : rows)
            if (!r.target.empty() && !r.met)
                return 2;
        return clean ? 0 : 1;
    }
    bool disk_only = argc > 1 && strcmp(argv[1], "--disk") == 0;
    bool duty_only = argc > 1 && strcmp(argv[1], "--duty") == 0;
    if (argc > 1 && strcmp(argv[1], "--channels") == 0) {
        std::string why = daemon_skip_reason();
        if (!why.empty()) {
            fprintf(stderr, "orvex-bench: %s\n", why.c_str());
            return 1;
        }
        bool clean = measure_channels(argc > 2 && strcmp(argv[2], "--quick") == 0);
        print_machine();
        print_table();
        return clean ? 0 : 1;
    }
    std::string why = daemon_skip_reason();
    if (!why.empty()) {
        fprintf(stderr, "orvex-bench: %s\n", why.c_str());
        return 1;
    }
    if (disk_only || duty_only) {
        int seconds = argc > 2 ? std::max(5, atoi(argv[2])) : disk_only ? 600 : 60;
        bool clean = disk_only ? measure_disk_writes(false, seconds) : measure_duty(false, seconds);
        print_machine();
        print_table();
        for (const Row &r : rows)
            if (!r.target.empty() && !r.met)
                return 2;
        return clean ? 0 : 1;
    }
    if (floor_only || watched_only) {
        int rounds = argc > 2 ? std::max(1, atoi(argv[2])) : 5;
        bool clean =
            floor_only ? measure_against_floor(false, rounds) : measure_watched(false, rounds);
        print_machine();
        print_table();
        for (const Row &r : rows)
            if (!r.target.empty() && !r.met)
                return 2;
        return clean ? 0 : 1;
    }
    run_in_process(quick);
    bool clean = run_daemon(quick);
    double plain_p99 = 1;
    for (const Row &r : rows)
        if (r.what.rfind("log latency", 0) == 0)
            sscanf(r.result.c_str() + r.result.find("p99 ") + 4, "%lf", &plain_p99);
    clean = measure_hung_mails(quick, plain_p99) && clean;
    clean = measure_status_flood(quick, plain_p99) && clean;
    clean = run_daemon_mqtt(quick, plain_p99) && clean;
    clean = measure_dns_hanging(quick, plain_p99) && clean;
    clean = run_daemon_watched(quick, plain_p99) && clean;
    clean = measure_duty(quick, quick ? 10 : 30) && clean;
    clean = measure_http_hanging(quick, plain_p99, false) && clean;
    clean = measure_http_hanging(quick, plain_p99, true) && clean;
    clean = measure_against_floor(quick, quick ? 1 : 3) && clean;
    clean = measure_disk_writes(quick, quick ? 30 : 120) && clean;
    clean = measure_mail_delivery(quick) && clean;
    print_machine();
    print_table();
    if (!clean)
        fprintf(stderr, "orvex-bench: processes outlived the daemon run\n");
    for (const Row &r : rows)
        if (!r.target.empty() && !r.met)
            return 2;
    return clean ? 0 : 1;
}
