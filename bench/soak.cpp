// orvex-soak: the guard under a long, busy run, checked whole at the end.
//
//     orvex-soak [--minutes N] [--rate LINES_PER_SECOND]
//
// The real daemon (the test build, on a pseudo-terminal, in private IPC
// and PID namespaces, with the stand-in pigeon) reads numbered CO reports
// at the given rate (default 500 a second for 12 minutes), with a danger
// report every 200 lines (each mailed), while its MQTT broker is restarted
// every minute and its log is rotated (renamed, then SIGHUP) every 90
// seconds. At the end every numbered report must stand in the logs exactly
// once and in order, every danger report must be logged, and the monitor's
// resident memory must not have grown past warm-up by more than 1 MiB.
// Needs root. Exit status 0 when all of that held, 1 otherwise.
#include "daemon.h"
#include "tempdir.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// The numbered reports, in the order the logs hold them.
std::vector<long> numbers_in(const std::string &log, long &dangers) {
    std::vector<long> found;
    size_t at = 0;
    const std::string co = "CO Concentration: ", danger = "Kitchen danger (fire) alarm";
    while (at < log.size()) {
        size_t end = log.find('\n', at);
        if (end == std::string::npos)
            end = log.size();
        if (log.compare(at, co.size(), co) == 0)
            found.push_back(atol(log.c_str() + at + co.size()));
        else if (log.compare(at, danger.size(), danger) == 0)
            dangers++;
        at = end + 1;
    }
    return found;
}

} // namespace

int main(int argc, char **argv) {
    double minutes = 12;
    int rate = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (strcmp(argv[i], "--minutes") == 0)
            minutes = atof(argv[i + 1]);
        else if (strcmp(argv[i], "--rate") == 0)
            rate = atoi(argv[i + 1]);
    }
    std::string why = daemon_skip_reason();
    if (!why.empty()) {
        fprintf(stderr, "orvex-soak: %s\n", why.c_str());
        return 77;
    }
    std::string scratch = make_temp_dir();
    Broker broker;
    if (!broker_start(broker, scratch)) {
        fprintf(stderr, "orvex-soak: the broker does not start\n");
        return 1;
    }
    // Thresholds no numbered report reaches: the run is about the path, not the rules.
    DaemonTest d = daemon_prepare("global {\n    MAIL = \"cook@example.org\";\n"
                                  "    TEMPERATURE = 1000;\n    CO = 100000000;\n"
                                  "    CO2 = 100000000;\n}\nmqtt {\n    HOST = \"127.0.0.1\";\n"
                                  "    PORT = " +
                                  std::to_string(broker.port) + ";\n}\n");
    if (symlink(FAKE_PIGEON_BIN, (d.dir + "/bin/pigeon").c_str()) != 0 || !daemon_start(d) ||
        !daemon_wait_ready(d)) {
        fprintf(stderr, "orvex-soak: the guard does not start\n");
        return 1;
    }
    printf("soak: %.1f minutes at %d lines a second in %s\n", minutes, rate, d.dir.c_str());
    fflush(stdout);

    auto start = clock_type::now();
    auto end = start + std::chrono::milliseconds(long(minutes * 60000));
    auto next_restart = start + std::chrono::minutes(1);
    auto next_rotation = start + std::chrono::seconds(90);
    auto next_sample = start;
    long sent = 0, dangers_sent = 0;
    int rotations = 0, restarts = 0;
    long rss_warm = 0, rss_last = 0, rss_max = 0;
    bool ok = true;
    // A hundred sends a second keep the rate smooth without a write per line.
    const int per_tick = std::max(1, rate / 100);
    auto tick = start;
    while (clock_type::now() < end && ok) {
        std::string batch;
        for (int k = 0; k < per_tick; k++) {
            if (sent > 0 && sent % 200 == 0) {
                batch += "Kitchen danger\n";
                dangers_sent++;
            }
            batch += "CO Concentration: " + std::to_string(sent++) + " ppm\n";
        }
        if (!daemon_send(d, batch)) {
            fprintf(stderr, "soak: the guard stopped reading after %ld reports\n", sent);
            ok = false;
            break;
        }
        auto now = clock_type::now();
        if (now >= next_restart) {
            broker_stop(broker);
            if (!broker_start(broker, scratch))
                fprintf(stderr, "soak: the broker did not come back\n");
            restarts++;
            next_restart += std::chrono::minutes(1);
        }
        if (now >= next_rotation) {
            rotations++;
            std::string old = d.dir + "/orvex.log." + std::to_string(rotations);
            Procs p = daemon_processes(d);
            if (rename((d.dir + "/orvex.log").c_str(), old.c_str()) != 0 ||
                !daemon_signal(d, p.monitor, SIGHUP)) {
                fprintf(stderr, "soak: rotation %d failed\n", rotations);
                ok = false;
            }
            next_rotation += std::chrono::seconds(90);
        }
        if (now >= next_sample) {
            ProcInfo info = proc_info(daemon_processes(d).monitor);
            rss_last = info.rss_kib;
            rss_max = std::max(rss_max, rss_last);
            // Past the first minute the monitor's working set is warm.
            if (rss_warm == 0 && now - start >= std::chrono::minutes(1))
                rss_warm = rss_last;
            next_sample += std::chrono::seconds(10);
        }
        tick += std::chrono::microseconds(1000000LL * per_tick / std::max(1, rate));
        std::this_thread::sleep_until(tick);
    }
    // The last report must reach the log before the logs are read.
    std::string last = "CO Concentration: " + std::to_string(sent - 1) + ".00 ppm";
    bool drained = daemon_wait_for(d, "orvex.log", last);
    std::string all;
    for (int r = 1; r <= rotations; r++)
        all += read_file(d.dir + "/orvex.log." + std::to_string(r));
    all += daemon_file(d, "orvex.log");
    long dangers_logged = 0;
    std::vector<long> got = numbers_in(all, dangers_logged);
    long out_of_order = 0, missing_or_extra = long(got.size()) - sent;
    for (size_t i = 0; i < got.size(); i++)
        if (got[i] != long(i))
            out_of_order++;
    bool rss_flat = rss_warm == 0 || rss_last <= rss_warm + 1024;
    printf("soak: sent %ld reports and %ld danger reports; %d broker restarts, %d rotations\n",
           sent, dangers_sent, restarts, rotations);
    printf("soak: logged %zu reports (%ld more than sent), %ld out of place; %ld danger lines\n",
           got.size(), missing_or_extra, out_of_order, dangers_logged);
    printf("soak: monitor RSS %ld KiB after warm-up, %ld KiB at the end, %ld KiB at most\n",
           rss_warm, rss_last, rss_max);
    ok = ok && drained && missing_or_extra == 0 && out_of_order == 0 &&
         dangers_logged == dangers_sent && rss_flat;
    printf("soak: %s\n", ok ? "every line once, in order; RSS flat" : "FAILED");
    daemon_finish(d, !ok);
    broker_stop(broker);
    remove_tree(scratch);
    return ok ? 0 : 1;
}
