// orvex-node-sim: scenarios, the pty link and the send loop.
#include "sim/sim.h"

#include "child/child.h"

#include "serial/serial.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

using clock_type = std::chrono::steady_clock;

const char *const scenarios[] = {"calm", "fire", "co-leak", "co2"};

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }

bool parse_number(const char *text, double min, double &out) {
    char *end;
    errno = 0;
    double v = strtod(text, &end);
    if (end == text || *end != '\0' || errno != 0 || !(v >= min) || v > 1e9)
        return false;
    out = v;
    return true;
}

std::string format(const char *fmt, double a, double b = 0) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, a, b);
    return buf;
}

// How far a reading has climbed above its resting value in second t: not
// at all before second 5, then `slope` a second, up to `most`.
double climb(int t, double slope, double most) {
    return t < 5 ? 0 : std::min(most, slope * (t - 5));
}

struct Link {
    int master = -1;
    int slave = -1;
    std::string path;
    std::string pts;
};

// Whether `target` names a pseudo-terminal as this simulator links one:
// openpty's "/dev/pts/N".
bool pty_name(const std::string &target) {
    const std::string dir = "/dev/pts/";
    return target.size() > dir.size() && target.compare(0, dir.size(), dir) == 0 &&
           target.find_first_not_of("0123456789", dir.size()) == std::string::npos;
}

// Makes `path` free for the link, or says why not. Only a link of the
// simulator's own that outlived its run (killed, so it never removed it) is
// taken away: a symbolic link to a /dev/pts/N that no longer exists (devpts
// removes a pty's node when its last holder closes it, so nobody uses that
// pty). Anything else is someone's: udev's /dev/serial0 -> ttyS0 on a board,
// a device, a file, or a link to a pty that is open (another simulator, or a
// terminal that took the number of a dead one), and the simulator must not
// destroy it.
bool free_path(const std::string &path, std::string &error) {
    struct stat st;
    if (lstat(path.c_str(), &st) < 0)
        return true;
    if (!S_ISLNK(st.st_mode)) {
        error = path + " exists and is not a link; not replacing it";
        return false;
    }
    char buf[PATH_MAX];
    ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
    std::string target(buf, size_t(n > 0 ? n : 0));
    if (!pty_name(target)) {
        error = path + " is a link to " + target +
                ", not one of the simulator's; not replacing it (move it aside for the run, "
                "or give --link another path)";
        return false;
    }
    if (stat(target.c_str(), &st) == 0 || errno != ENOENT) {
        error = path + " is a link to " + target +
                ", a terminal in use (another simulator?); not replacing it";
        return false;
    }
    if (unlink(path.c_str()) < 0 && errno != ENOENT) {
        error = path + ": " + strerror(errno);
        return false;
    }
    fprintf(stderr, "orvex-node-sim: replaced %s, a stale link to %s of an earlier run\n",
            path.c_str(), target.c_str());
    return true;
}

// Opens the pty and points `path` at its slave.
bool open_link(const SimOptions &o, Link &link, std::string &error) {
    const std::string &path = o.link;
    if (!free_path(path, error))
        return false;
    char name[PATH_MAX];
    if (openpty(&link.master, &link.slave, name, nullptr, nullptr) < 0) {
        error = std::string("openpty: ") + strerror(errno);
        return false;
    }
    // A pty is root:tty 0620: a guard running as a service user of group
    // dialout, as a serial port would let it, could not open it.
    struct group *g = getgrnam(o.group.c_str());
    if (g == nullptr && o.group_given) {
        error = "--group: no group " + o.group;
        return false;
    }
    if (g != nullptr &&
        (fchown(link.slave, uid_t(-1), g->gr_gid) < 0 || fchmod(link.slave, 0660) < 0))
        fprintf(stderr, "orvex-node-sim: the link stays %s's group: %s\n", name, strerror(errno));
    fcntl(link.master, F_SETFD, FD_CLOEXEC);
    fcntl(link.slave, F_SETFD, FD_CLOEXEC);
    fcntl(link.master, F_SETFL, fcntl(link.master, F_GETFL) | O_NONBLOCK);
    // Raw before the first line, so nothing is echoed back or translated.
    struct termios t;
    if (tcgetattr(link.slave, &t) == 0 && serial_termios(&t, 9600) == 0)
        tcsetattr(link.slave, TCSANOW, &t);
    link.path = path;
    link.pts = name;
    if (symlink(name, path.c_str()) < 0) {
        error = path + ": " + strerror(errno);
        return false;
    }
    return true;
}

void close_link(Link &link) {
    char target[PATH_MAX];
    ssize_t n = readlink(link.path.c_str(), target, sizeof target - 1);
    if (n >= 0 && std::string(target, size_t(n)) == link.pts) // still ours
        unlink(link.path.c_str());
    close(link.master);
    close(link.slave);
}

// Writes one line, ended as the node ends it; gives up after a second.
bool send_line(const Link &link, const std::string &line, bool crlf) {
    return !stop_requested && write_until(link.master, line + (crlf ? "\r\n" : "\n"),
                                          clock_type::now() + std::chrono::seconds(1)) == 0;
}

// Sleeps until `when`, the deadline or a stop, whichever is first. Returns
// false when the simulator should end.
bool wait_until(clock_type::time_point when, clock_type::time_point end) {
    while (!stop_requested) {
        auto now = clock_type::now();
        if (now >= end)
            return false;
        if (now >= when)
            return true;
        std::this_thread::sleep_for(std::min(when, end) - now);
    }
    return false;
}

} // namespace

const char *sim_usage() {
    return "usage: orvex-node-sim --link PATH [--scenario NAME | --replay FILE] [options]\n"
           "Plays the sensor node: links a pseudo-terminal to PATH and writes reports to it.\n"
           "  --link PATH        where the daemon finds the link (its serial device); a\n"
           "                     path that exists is refused, except a stale link left\n"
           "                     by a run of the simulator that was killed\n"
           "  --scenario NAME    calm (default), fire, co-leak or co2: one set of reports a\n"
           "                     second, with an incident scripted on top\n"
           "  --replay FILE      send the lines of FILE instead, then end\n"
           "  --rate N           replay: lines per second (default 4)\n"
           "  --speed N          scenario: run N times faster than real time (default 1)\n"
           "  --duration S       end after S seconds (default: run until stopped)\n"
           "  --seed N           noise seed, for a repeatable run\n"
           "  --group NAME       the group that may open the link (default dialout, mode\n"
           "                     0660, as a serial port)\n"
           "  --crlf             end each line with CR LF, as many serial libraries of\n"
           "                     microcontrollers do (default: LF alone)\n"
           "  -h, --help         this help\n";
}

bool known_scenario(const std::string &name) {
    return std::find(std::begin(scenarios), std::end(scenarios), name) != std::end(scenarios);
}

int parse_sim_args(int argc, const char *const argv[], SimOptions &o, std::string &error) {
    bool have_scenario = false;
    for (int i = 1; i < argc; i++) {
        std::string opt = argv[i];
        if (opt == "-h" || opt == "--help")
            return 1;
        if (opt == "--crlf") {
            o.crlf = true;
            continue;
        }
        if (i + 1 >= argc) {
            error = opt.rfind("--", 0) == 0 ? opt + " needs a value" : "unknown option " + opt;
            return 2;
        }
        const char *value = argv[++i];
        double number;
        if (opt == "--link") {
            o.link = value;
        } else if (opt == "--scenario") {
            o.scenario = value;
            have_scenario = true;
        } else if (opt == "--replay") {
            o.replay = value;
        } else if (opt == "--group") {
            o.group = value;
            o.group_given = true;
        } else if (opt == "--rate" || opt == "--speed" || opt == "--duration" || opt == "--seed") {
            bool may_be_zero = opt == "--duration" || opt == "--seed";
            if (!parse_number(value, may_be_zero ? 0 : 1e-3, number) ||
                (opt == "--seed" && (number > UINT_MAX || number != double(unsigned(number))))) {
                error = opt + ": not a valid number: " + value;
                return 2;
            }
            if (opt == "--rate")
                o.rate = number;
            else if (opt == "--speed")
                o.speed = number;
            else if (opt == "--duration")
                o.duration = number;
            else
                o.seed = unsigned(number);
        } else {
            error = "unknown option " + opt;
            return 2;
        }
    }
    if (o.link.empty()) {
        error = "--link PATH is missing";
        return 2;
    }
    if (!known_scenario(o.scenario)) {
        error = "unknown scenario '" + o.scenario + "' (calm, fire, co-leak, co2)";
        return 2;
    }
    if (have_scenario && !o.replay.empty()) {
        error = "--scenario and --replay exclude each other";
        return 2;
    }
    return 0;
}

std::vector<std::string> scenario_reports(const std::string &scenario, int t, std::mt19937 &noise) {
    // Bounded noise: readings wander, but an incident crosses its threshold
    // in the second the scenario says, whatever the seed.
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    double onboard = 31.0 + 0.3 * jitter(noise);
    double room = 22.0 + 0.2 * jitter(noise);
    double co = 2.0 + 0.4 * jitter(noise);
    double co2 = 600.0 + 10.0 * jitter(noise);
    if (scenario == "fire") {
        room += climb(t, 3.5, 56.0);
        co += climb(t, 1.0, 28.0); // smoke, below the usual threshold
    } else if (scenario == "co-leak") {
        co += climb(t, 9.0, 250.0);
    } else if (scenario == "co2") {
        co2 += climb(t, 65.0, 2400.0);
    }
    std::vector<std::string> lines = {
        format("Onboard temperature %.2f°C %.2f°F", onboard, onboard * 9.0 / 5.0 + 32.0),
        format("Temperature: %.2f°C", room),
        format("CO Concentration: %.2f ppm", co),
        format("CO2 Concentration: %.2f ppm", co2),
    };
    if (scenario == "fire" && t >= 18 && (t - 18) % 4 == 0)
        lines.push_back("Kitchen danger! CH4 detected");
    return lines;
}

namespace {

bool read_replay(const std::string &path, std::vector<std::string> &lines) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        fprintf(stderr, "orvex-node-sim: %s: %s\n", path.c_str(), strerror(errno));
        return false;
    }
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return true;
}

void catch_stop_signals() {
    struct sigaction sa = {};
    sa.sa_handler = on_stop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
}

// Scenario or replay time, from the start of the run.
struct Pacing {
    clock_type::time_point start, end;
    clock_type::time_point at(double seconds) const {
        return start + std::chrono::duration_cast<clock_type::duration>(
                           std::chrono::duration<double>(seconds));
    }
};

Pacing pacing(const SimOptions &o) {
    Pacing p;
    p.start = clock_type::now();
    p.end = o.duration > 0 ? p.at(o.duration) : clock_type::time_point::max();
    return p;
}

// Sends the replay's lines or the scenario's reports at their times, until
// the end, a stop, or the replay runs out. A reader that goes away is said
// once; its lines are dropped.
void play(const Link &link, const SimOptions &o, const std::vector<std::string> &replay) {
    bool warned = false;
    auto send = [&](const std::string &line) {
        if (!send_line(link, line, o.crlf) && !warned && !stop_requested) {
            fprintf(stderr, "orvex-node-sim: nobody reads %s; lines are dropped\n", o.link.c_str());
            warned = true;
        }
    };
    Pacing p = pacing(o);
    if (!o.replay.empty()) {
        for (size_t i = 0; i < replay.size() && wait_until(p.at(double(i) / o.rate), p.end); i++)
            send(replay[i]);
        return;
    }
    std::mt19937 noise(o.seed != 0 ? o.seed
                                   : unsigned(clock_type::now().time_since_epoch().count()));
    for (int t = 0; wait_until(p.at(t / o.speed), p.end); t++)
        for (const std::string &line : scenario_reports(o.scenario, t, noise))
            send(line);
}

// Gives the reader the time to take what is still queued: closing the pty
// throws it away. The last bytes written may still be on their way into the
// reader's queue (the tty layer moves them over in a work item of its own,
// which a loaded machine runs late) and the queue's count does not see them:
// poll() on our own end of the link runs that work first. Even so, a close
// right after the count fell to zero still lost a reader's last lines under
// load, so an empty queue counts only once it has stayed empty for a while.
// With nobody reading, it ends after a few seconds all the same.
void drain(const Link &link) {
    const auto settle = std::chrono::milliseconds(100);
    auto give_up = clock_type::now() + std::chrono::seconds(5);
    auto empty_since = clock_type::time_point::max();
    while (!stop_requested && clock_type::now() < give_up) {
        struct pollfd moved = {link.slave, POLLIN, 0};
        int queued = 0;
        if (poll(&moved, 1, 0) < 0 || ioctl(link.slave, FIONREAD, &queued) < 0)
            return;
        auto now = clock_type::now();
        if (queued > 0)
            empty_since = clock_type::time_point::max();
        else if (empty_since == clock_type::time_point::max())
            empty_since = now;
        else if (now - empty_since >= settle)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

} // namespace

int sim_main(int argc, const char *const argv[]) {
    SimOptions o;
    std::string error;
    int r = parse_sim_args(argc, argv, o, error);
    if (r == 1) {
        fputs(sim_usage(), stdout);
        return 0;
    }
    if (r != 0) {
        fprintf(stderr, "orvex-node-sim: %s\n", error.c_str());
        return 2;
    }
    std::vector<std::string> replay;
    if (!o.replay.empty() && !read_replay(o.replay, replay))
        return 1;
    catch_stop_signals();
    Link link;
    if (!open_link(o, link, error)) {
        fprintf(stderr, "orvex-node-sim: %s\n", error.c_str());
        if (link.master >= 0) {
            close(link.master);
            close(link.slave);
        }
        return 1;
    }
    play(link, o, replay);
    drain(link);
    close_link(link);
    return 0;
}
