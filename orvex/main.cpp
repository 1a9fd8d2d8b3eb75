// main: the daemon's start-up. The order of the steps is part of the
// contract: it decides what the starter sees and where messages go.
#include "orvex/conf.h"
#include "orvex/guard.h"
#include "orvex/logfile.h"
#include "orvex/notify.h"
#include "orvex/orvex.h"
#include "orvex/settings.h"
#include "orvex/window.h"
#include "say/say.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/resource.h>
#include <unistd.h>

namespace {

const char usage[] =
    "usage: orvex\n"
    "The kitchen guard takes no options. It reads orvex.conf in the directory it is\n"
    "started in, reads the sensor node on %s (or the DEVICE orvex.conf names),\n"
    "appends what it recognises to orvex.log there and mails alerts through pigeon.\n"
    "See the README (installed in the documentation directory, for instance\n"
    "/usr/share/doc/orvex).\n";

} // namespace

int main(int argc, char **) {
    // Anything on the command line is a mistake (orvex -h, a file name):
    // say how orvex is used and start nothing.
    if (argc > 1) {
        say_error(usage, device_path());
        return 2;
    }
    // SIGHUP means "reopen the log" to the running guard; until the loop
    // takes it, it waits rather than ending us.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, nullptr);
    // A log on a pipe whose reader went away is a failed write to be said,
    // not a silent death. The mail commands get the default back.
    signal(SIGPIPE, SIG_IGN);
    // Raise the priority first, so that a start without the right to do so
    // stops before anything else happens. To nice -20 itself: an increment
    // of -20 from a start at nice 10 would leave the guard at -10.
    errno = 0;
    int niceness = getpriority(PRIO_PROCESS, 0);
    if (errno != 0)
        niceness = 0;
    errno = 0;
    if (nice(-20 - niceness) == -1 && errno != 0) {
        say_errno("nice");
        return 1;
    }
    // Every step that can fail runs before the starter hears of success:
    // detached, the starter waits for our word (or, under systemd, we stay in
    // the foreground and say READY=1). Messages go to the streams we were
    // started with, as before.
    bool managed = notify_init();
    if (!managed)
        detach();

    if (claim_guard("orvex.pid") != 0)
        return 1;
    // One read of the file that was checked; every value comes from that
    // text. The device it may name is opened first, as it always was.
    ConfFile file;
    std::string device;
    if (conf_read("orvex.conf", file) != 0 || conf_device(file, "orvex.conf", device) != 0)
        return 1;
    if (!device.empty())
        use_device(device);
    pid_t holder = 0;
    int fd = claim_device(&holder);
    if (fd < 0) {
        if (errno == EAGAIN) {
            say_already_running(holder);
            return 1;
        }
        say_error("serial: cannot open %s: %s", device_path(), strerror(errno));
        // Under a service manager a missing device is a lost link, not a
        // failed start: an adapter slower than the boot, or away when the
        // guard was restarted, must not leave the kitchen unwatched for good.
        // The loop retries it and mails the silence, as for any lost link.
        // Started by hand, the starter hears of it at once. (The specified
        // line names neither the device nor the reason.)
        if (!managed) {
            printf("Unable to open device\n");
            return 1;
        }
    }

    CONF conf;
    Options options;
    options.managed = managed || getenv("INVOCATION_ID") != nullptr;
    if (conf_load(file, "orvex.conf", conf, options) != 0)
        return 1;

    DATA data;
    data._time = window_seconds;

    // The log is the guard's record: one that cannot be opened (a read-only
    // directory, a file we may not write) stops the start, as one that is
    // not a plain file of ours does, rather than a guard whose readings go
    // to whoever started it.
    int logged = redirect_stdout_to_file(options.log_file);
    if (logged == 1)
        say_error("%s: cannot be opened, the guard does not start without its log",
                  options.log_file);
    if (logged != 0)
        return 1;
    // A power cut can leave the log's end unfinished: cut back to its last
    // whole line before the first line of ours is glued to it.
    logfile_mend(options.log_file);

    if (create_mutex() != 0)
        return 1;
    window_flags(data);
    // The timer is forked there, then the starter hears that we run.
    return loop(fd, conf, data, options);
}
