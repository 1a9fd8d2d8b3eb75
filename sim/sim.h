// orvex-node-sim: plays the sensor node at the other end of the serial link.
//
//     orvex-node-sim --link PATH [--scenario NAME | --replay FILE] [options]
//
// Principles of operation: the simulator opens a pseudo-terminal, links its
// slave to PATH (the daemon opens that path as its serial device) and writes
// report lines in the node's formats, each ended by a line feed. A scenario
// sends one set of reports a second (onboard temperature, room temperature,
// CO, CO2, with noise) and scripts an incident on top; a replay sends the
// lines of a file instead. SIGINT and SIGTERM stop it; it then removes its
// link. Whatever else stands at PATH (udev's /dev/serial0 on a board, a
// device, a file, a link to a pty in use) is left alone and the start is
// refused, naming it; only a stale link of its own (to a /dev/pts/N that is
// gone, left by a killed run) is replaced. Until the daemon reads, lines
// wait in the pty; when nobody reads for a while, lines are dropped with a
// warning, as a real link would.
//
// Return conventions: parse_sim_args returns 0 (run), 1 (help printed) or
// 2 (bad usage, `error` says why); sim_main returns the exit status, 0 when it
// ended by its duration, its input or a signal, 1 when the link cannot be set
// up (PATH is taken, among others), 2 on bad usage.
#ifndef ORVEX_SIM_H
#define ORVEX_SIM_H

#include <random>
#include <string>
#include <vector>

struct SimOptions {
    std::string link;
    std::string scenario = "calm"; // calm, fire, co-leak, co2
    std::string replay;            // file of lines to send instead of a scenario
    double rate = 4;               // replay: lines per second
    double speed = 1;              // scenario: how many times faster than real time
    double duration = 0;           // seconds until it ends by itself; 0: never
    unsigned seed = 0;             // noise; 0: from the clock
    std::string group = "dialout"; // the group that may open the link (mode 0660)
    bool group_given = false;      // --group: a group that must exist
    bool crlf = false; // --crlf: end each line with CR LF, as many nodes' serial libraries do
};

const char *sim_usage();
int parse_sim_args(int argc, const char *const argv[], SimOptions &options, std::string &error);

// Whether `name` is one of the scenarios.
bool known_scenario(const std::string &name);

// The report lines (without line feeds) that the node sends in second `t`
// of `scenario`. Resting values: onboard 31 °C, room 22 °C, CO 2 ppm,
// CO2 600 ppm, each with a little bounded noise.
//   calm     everything rests
//   fire     room temperature climbs 3.5 °C/s from second 5 (at 40 °C or
//            more from second 11 on); "Kitchen danger" reports every 4 s
//            from second 18
//   co-leak  CO climbs 9 ppm/s from second 5 (50 ppm or more from second 11)
//   co2      CO2 climbs 65 ppm/s from second 5 (900 ppm or more from second 10)
std::vector<std::string> scenario_reports(const std::string &scenario, int t, std::mt19937 &noise);

int sim_main(int argc, const char *const argv[]);

#endif
