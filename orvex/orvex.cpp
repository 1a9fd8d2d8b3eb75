// orvex: log redirection, the lock, line processing and the monitor loop.
#include "orvex/orvex.h"

#include "mqtt/mqtt.h"
#include "orvex/mail.h"
#include "orvex/notify.h"
#include "orvex/settings.h"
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
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

pthread_mutex_t *mutex = nullptr;
const char alarm_subject[] = "厨房危险(火灾)报警!!!";

namespace {

const char silence_subject[] = "厨房监测中断!!!";
const char restored_subject[] = "厨房监测恢复";

// The threshold texts are not checked at start-up: each comparison converts
// afresh, as atoi would, but a number beyond the int range is clamped instead
// of being undefined.
int threshold_value(const std::string &text) {
    long v = strtol(text.c_str(), nullptr, 10);
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

// The three quantities of the threshold rule, in the order of their checks:
// what selects and parses a report, what the log shows, and where the
// reading, its counter, first-alert flag, window flag and threshold live.
struct Quantity {
    const char *selector;
    const char *pattern;   // scanner pattern, one conversion
    const char *logged;    // printer format of the reading
    const char *number;    // the reading's number as the log shows it
    const char *published; // its MQTT topic below TOPIC
    const char *warning;   // printer format: the reading, the new count
    float DATA::*reading;
    int DATA::*count;
    int DATA::*first_alert;
    int *DATA::*window_flag;
    std::string CONF::*threshold;
};

const Quantity quantities[] = {
    {"Temperature", "Temperature: %f°C\n", "Temperature: %.3f°C\n", "%.3f", "temperature",
     "请注意室内温度%.3f°C超过%d次!\n", &DATA::ds18b20, &DATA::ds18b20_num, &DATA::ds18b20_1st,
     &DATA::ds18b20_shm, &CONF::temperature},
    {"CO", "CO Concentration: %f ppm", "CO Concentration: %.2f ppm\n", "%.2f", "co",
     "请注意室内CO浓度%.3f ppm超过%d次!\n", &DATA::co, &DATA::co_num, &DATA::co_1st, &DATA::co_shm,
     &CONF::co},
    {"CO2", "CO2 Concentration: %f ppm", "CO2 Concentration: %.2f ppm\n", "%.2f", "co2",
     "请注意室内CO2浓度%.3f ppm超过%d次!\n", &DATA::co2, &DATA::co2_num, &DATA::co2_1st,
     &DATA::co2_shm, &CONF::co2},
};

// Counts a reading at or above its threshold; every second one is a
// trigger, which mails once for the first alert and once more when the
// timer has raised the window flag since the last window mail.
void threshold_rule(const Quantity &q, const CONF &conf, DATA &data, const char *line,
                    const MailAction &mail) {
    float reading = data.*q.reading;
    int &count = data.*q.count;
    // NaN compares false: it neither counts nor resets the counter.
    if (!(reading >= float(threshold_value(conf.*q.threshold))))
        return;
    count++;
    printf(q.warning, double(reading), count);
    if (count <= 1)
        return;
    if (data.*q.first_alert == 1) {
        data.*q.first_alert = 0;
        mail(conf.mail, line, alarm_subject);
    }
    // Test, mail and lowering form one critical section, so a tick of the
    // timer never falls between the test and the lowering.
    int *flag = data.*q.window_flag;
    lock_mutex();
    if (*flag == 1) {
        mail(conf.mail, line, alarm_subject);
        *flag = 0;
    }
    unlock_mutex();
    count = 0;
}

// Hands a reading to the MQTT client, its number as the log shows it.
void publish(const char *name, const char *number, float value) {
    if (!mqtt_on())
        return;
    char text[64];
    snprintf(text, sizeof text, number, double(value));
    mqtt_reading(name, text);
}

void danger_rule(const CONF &conf, DATA &data, const char *line, const MailAction &mail) {
    data.ch4_num++;
    data.ch4 = 1;
    printf("Kitchen danger (fire) alarm detects CH4!!!\n");
    mqtt_danger();
    if (data.ch4_num > 1) {
        mail(conf.mail, line, alarm_subject);
        data.ch4_num = 1;
    }
}

// The window timer: raises all three flags every _time passes of about a
// second. It ends with the monitor, or every restart would add a timer and
// let twice as many window mails out.
[[noreturn]] void window_timer(DATA &data, pid_t monitor) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    prctl(PR_SET_NAME, "orvex-timer"); // so that ps tells it from the monitor
    if (getppid() != monitor)          // the monitor died before the line above
        _exit(0);
    int count = 0;
    for (;;) {
        lock_mutex();
        if (count >= data._time) {
            *data.ds18b20_shm = 1;
            *data.co_shm = 1;
            *data.co2_shm = 1;
            count = 0;
        }
        unlock_mutex();
        count++;
        delay(1000);
    }
}

// Returns the timer's pid, or -1 after a report labelled "fork".
pid_t fork_window_timer(DATA &data, int serial_fd) {
    pid_t monitor = getpid();
    fflush(stdout); // the child must not inherit unwritten log lines
    pid_t pid = fork();
    if (pid < 0) {
        perror("fork");
        return -1;
    }
    if (pid == 0) {
        // The timer never reads the link; holding it would keep a lost
        // device open behind the monitor's back.
        if (serial_fd >= 0)
            close(serial_fd);
        window_timer(data, monitor);
    }
    return pid;
}

using steady = std::chrono::steady_clock;

// The monitor watches its timer: without it no window mail would ever go
// out again, and nobody would know.
struct TimerWatch {
    pid_t pid = -1;
    int pidfd = -1;           // -1 where the kernel has none: then waitpid is asked
    steady::time_point retry; // of the fork, when it failed
};

void timer_started(TimerWatch &t, pid_t pid) {
    t.pid = pid;
    t.pidfd = pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
    t.retry = steady::now() + std::chrono::seconds(1);
}

std::string end_reason(int status) {
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status));
    return "exit status " + std::to_string(WEXITSTATUS(status));
}

// Restarts the timer when it has ended; `ended` says the pidfd said so.
void watch_timer(TimerWatch &t, bool ended, DATA &data, int serial_fd) {
    if (t.pid < 0) {
        if (steady::now() >= t.retry)
            timer_started(t, fork_window_timer(data, serial_fd));
        return;
    }
    int status = 0;
    pid_t r = waitpid(t.pid, &status, ended ? 0 : WNOHANG);
    if (r != t.pid)
        return;
    if (t.pidfd >= 0)
        close(t.pidfd);
    fprintf(stderr, "window timer ended (%s), restarted\n", end_reason(status).c_str());
    // The same flags and lock: the new timer raises what the old one did.
    timer_started(t, fork_window_timer(data, serial_fd));
}

long long seconds_since(steady::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(steady::now() - t).count();
}

// What the loop knows of the link and of the node's last report.
struct LinkWatch {
    int fd = -1; // -1 while the link is lost
    steady::time_point lost_at;
    steady::time_point next_try; // of serialOpen while lost
    int retry_seconds = 1;
    steady::time_point last_report; // start-up until the first one
    time_t last_report_wall = 0;    // 0: none since start-up
    bool silent = false;            // the silence mail went out
};

const int retry_max_seconds = 30;

// A lost link is said once and then retried quietly, 1 s doubling to 30 s:
// an unplugged adapter must neither flood the journal nor spin the CPU.
void link_lost(LinkWatch &w, LineBuffer &rx, const char *reason) {
    fprintf(stderr, "serial: lost %s: %s\n", serial_device, reason);
    serialUnlock(w.fd);
    close(w.fd);
    w.fd = -1;
    // Half a line from before the loss must not be glued to the first
    // bytes after the return.
    rx.receivedString[0] = '\0';
    rx.index = 0;
    w.lost_at = steady::now();
    w.retry_seconds = 1;
    w.next_try = w.lost_at + std::chrono::seconds(w.retry_seconds);
}

void try_reopen(LinkWatch &w) {
    pid_t holder;
    w.fd = claim_device(&holder);
    if (w.fd >= 0) {
        fprintf(stderr, "serial: %s back after %lld s\n", serial_device, seconds_since(w.lost_at));
        return;
    }
    w.retry_seconds = std::min(2 * w.retry_seconds, retry_max_seconds);
    w.next_try = steady::now() + std::chrono::seconds(w.retry_seconds);
}

std::string wall_time(time_t t) {
    struct tm tm;
    localtime_r(&t, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

void report_seen(LinkWatch &w, const CONF &conf, const MailAction &mail) {
    if (w.silent) {
        w.silent = false;
        mqtt_link(true);
        mail(conf.mail,
             "Reports from the sensor node resumed after " +
                 std::to_string(seconds_since(w.last_report)) + " s without one.",
             restored_subject);
    }
    w.last_report = steady::now();
    w.last_report_wall = time(nullptr);
}

// One mail per outage, whatever its length; the next report ends it.
void check_silence(LinkWatch &w, const CONF &conf, const Options &options, const MailAction &mail) {
    if (options.silence_seconds <= 0 || w.silent ||
        steady::now() < w.last_report + std::chrono::seconds(options.silence_seconds))
        return;
    w.silent = true;
    mqtt_link(false);
    std::string text =
        "No report from the sensor node for " + std::to_string(seconds_since(w.last_report)) + " s";
    text += w.last_report_wall == 0
                ? ", none since start-up."
                : "; the last one came at " + wall_time(w.last_report_wall) + ".";
    mail(conf.mail, text, silence_subject);
}

void reopen_log(int hangup, const Options &options) {
    struct signalfd_siginfo info;
    while (read(hangup, &info, sizeof info) == ssize_t(sizeof info)) {
    }
    fflush(stdout);
    // With the checks of start-up; when they refuse, the old file goes on.
    if (redirect_stdout_to_file(options.log_file) != 0)
        fprintf(stderr, "%s: not reopened, still writing to the file opened before\n",
                options.log_file);
}

// The sooner of two waits in milliseconds, -1 meaning none.
int min_ms(int a, int b) { return a < 0 ? b : b < 0 ? a : std::min(a, b); }

// How long the loop may sleep: until the next reopen of a lost link or the
// moment the silence alarm falls due, whichever comes first; with neither,
// until bytes arrive.
int ms_until_next_check(const LinkWatch &w, const Options &options) {
    steady::time_point next = steady::time_point::max();
    if (w.fd < 0)
        next = w.next_try;
    if (options.silence_seconds > 0 && !w.silent)
        next = std::min(next, w.last_report + std::chrono::seconds(options.silence_seconds));
    int wd = watchdog_ms();
    if (next == steady::time_point::max())
        return wd;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(next - steady::now());
    if (left.count() <= 0)
        return 0;
    // Rounded up: waking a hair early would only mean a second, empty pass.
    int ms = int(std::min<long long>((left.count() + 999) / 1000, INT_MAX));
    return wd < 0 ? ms : std::min(ms, wd);
}

} // namespace

int claim_device(pid_t *holder) {
    int fd = serialOpen(serial_device, 9600);
    if (fd < 0)
        return -1;
    if (serialLock(fd, holder) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int claim_guard(const char *pid_file) {
    // Another guard on these keys would share (and fight over) the flags.
    for (key_t key : {1, 2, 3}) {
        int id = shmget(key, 0, 0);
        struct shmid_ds ds;
        if (id >= 0 && shmctl(id, IPC_STAT, &ds) == 0 && ds.shm_nattch > 0) {
            fprintf(stderr, "orvex: already running (pid %d)\n", int(ds.shm_lpid));
            return 1;
        }
    }
    // A lock, not the file, says that a guard runs: it ends with the process
    // however it ends, so a killed guard never blocks the next start.
    int fd = open(pid_file, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fprintf(stderr, "%s: %s (going on without it)\n", pid_file, strerror(errno));
        return 0;
    }
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) < 0) {
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        int pid = fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK ? probe.l_pid : 0;
        fprintf(stderr, "orvex: already running (pid %d)\n", pid);
        close(fd);
        return 1;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(fd, 0) < 0 || pwrite(fd, pid.data(), pid.size(), 0) != ssize_t(pid.size()))
        fprintf(stderr, "%s: %s\n", pid_file, strerror(errno));
    return 0; // the descriptor stays open: it holds the lock
}

void window_flags(DATA &data) {
    data.ds18b20_shm = createSharedMemory(1, 4);
    data.co_shm = createSharedMemory(2, 4);
    data.co2_shm = createSharedMemory(3, 4);
    *data.ds18b20_shm = 0;
    *data.co_shm = 0;
    *data.co2_shm = 0;
}

const char *file_kind(mode_t mode) {
    return S_ISREG(mode)    ? "a regular file"
           : S_ISDIR(mode)  ? "a directory"
           : S_ISFIFO(mode) ? "a FIFO"
           : S_ISCHR(mode)  ? "a character device"
           : S_ISBLK(mode)  ? "a block device"
           : S_ISSOCK(mode) ? "a socket"
           : S_ISLNK(mode)  ? "a symbolic link"
                            : "not a file";
}

int redirect_stdout_to_file(const char *filename) {
    // Whoever can write the working directory must not steer our writes:
    // no symbolic link is followed (nor created through), and only a regular
    // file of our own is appended to. O_NONBLOCK: a FIFO must not hang us.
    int fd =
        open(filename,
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0644);
    struct stat st;
    if (fd < 0) {
        int saved = errno;
        if (lstat(filename, &st) == 0 && !S_ISREG(st.st_mode)) {
            fprintf(stderr, "%s: not a regular file but %s\n", filename, file_kind(st.st_mode));
            return 2;
        }
        errno = saved;
        perror("open");
        return 1;
    }
    if (fstat(fd, &st) < 0) {
        perror("open");
        close(fd);
        return 1;
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
        if (!S_ISREG(st.st_mode))
            fprintf(stderr, "%s: not a regular file but %s\n", filename, file_kind(st.st_mode));
        else
            fprintf(stderr, "%s: belongs to uid %u, not to us\n", filename, unsigned(st.st_uid));
        close(fd);
        return 2;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // The mail command writes to the log through descriptor 1, so that one
    // must survive exec; the descriptor opened here need not.
    if (fd == STDOUT_FILENO)
        return fcntl(fd, F_SETFD, 0) < 0 ? 1 : 0;
    if (dup2(fd, STDOUT_FILENO) < 0) {
        perror("dup2");
        close(fd);
        return 1;
    }
    // The descriptor stays open beside descriptor 1; the one a reopen
    // replaces is closed, or a rotated log would never free its space.
    static int beside = -1;
    if (beside >= 0)
        close(beside);
    beside = fd;
    return 0;
}

int check_conf_file(const char *name) {
    int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return 0; // missing or unreadable: the reader reports it
    struct stat st;
    int r = fstat(fd, &st);
    close(fd);
    if (r < 0)
        return 0;
    if (!S_ISREG(st.st_mode)) {
        fprintf(stderr, "%s: not a regular file but %s\n", name, file_kind(st.st_mode));
        return 1;
    }
    // As sshd with loose key files: another user who can rewrite the address
    // or the thresholds can silence the guard.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        fprintf(stderr, "%s: writable by group or others (mode %04o), refused\n", name,
                unsigned(st.st_mode & 07777));
        return 1;
    }
    return 0;
}

int create_mutex() {
    // A lock in private memory would be copied by the fork and exclude
    // nothing: it lives in a shared mapping that the timer inherits.
    void *p = mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE,
                   MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) {
        perror("mmap");
        return 1;
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    int err = pthread_mutex_init(static_cast<pthread_mutex_t *>(p), &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        fprintf(stderr, "pthread_mutex_init: %s\n", strerror(err));
        return 1;
    }
    mutex = static_cast<pthread_mutex_t *>(p);
    return 0;
}

void lock_mutex() {
    int err = pthread_mutex_lock(mutex);
    if (err == EOWNERDEAD) {
        // The holder died. What the lock guards are single int stores, so
        // there is nothing half-done to repair: take the lock over.
        pthread_mutex_consistent(mutex);
    } else if (err != 0) {
        fprintf(stderr, "pthread_mutex_lock: %s\n", strerror(err));
    }
}

void unlock_mutex() { pthread_mutex_unlock(mutex); }

int *createSharedMemory(key_t key, size_t size) {
    int id = shmget(key, size, IPC_CREAT | 0600);
    if (id < 0) {
        perror("shmget");
        exit(1);
    }
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        perror("shmctl");
        exit(1);
    }
    // Whoever owns or created a flag can raise it (more mails) or lower it
    // (suppressed alerts): only a segment that is wholly ours is used.
    uid_t me = geteuid();
    if (ds.shm_perm.uid != me || ds.shm_perm.cuid != me) {
        fprintf(stderr, "createSharedMemory: the segment for key %d belongs to uid %u, not to us\n",
                int(key), unsigned(ds.shm_perm.uid != me ? ds.shm_perm.uid : ds.shm_perm.cuid));
        exit(1);
    }
    if ((ds.shm_perm.mode & 0777) != 0600) {
        ds.shm_perm.mode = 0600;
        if (shmctl(id, IPC_SET, &ds) < 0) {
            perror("shmctl");
            exit(1);
        }
    }
    void *p = shmat(id, nullptr, 0);
    if (p == reinterpret_cast<void *>(-1)) {
        perror("shmat");
        exit(1);
    }
    return static_cast<int *>(p);
}

bool process_line(const char *line, CONF &conf, DATA &data, const MailAction &mail) {
    bool recognised = false;
    if (strstr(line, "Onboard") != nullptr &&
        sscanf(line, "Onboard temperature %f°C %f°F\n", &data.rp2040, &data.rp2040_f) == 2) {
        recognised = true;
        data.rp2040_num++;
        printf("Onboard temperature %.02f°C %.02f°F\n", double(data.rp2040), double(data.rp2040_f));
        publish("onboard_temperature", "%.02f", data.rp2040);
    }
    if (strstr(line, "Kitchen danger") != nullptr) {
        recognised = true;
        danger_rule(conf, data, line, mail);
    }
    for (const Quantity &q : quantities) {
        if (strstr(line, q.selector) != nullptr &&
            sscanf(line, q.pattern, &(data.*q.reading)) == 1) {
            recognised = true;
            printf(q.logged, double(data.*q.reading));
            publish(q.published, q.number, data.*q.reading);
            threshold_rule(q, conf, data, line, mail);
        }
    }
    // Whether its report parsed or not, a line with "CO2" ends in an empty line.
    if (strstr(line, "CO2") != nullptr)
        printf("\n");
    return recognised;
}

bool receive_byte(LineBuffer &rx, int c, CONF &conf, DATA &data, const MailAction &mail) {
    char byte = char(c & 0xff);
    if (byte == '\n') {
        rx.receivedString[rx.index] = '\0';
        bool recognised = rx.index > 0 && process_line(rx.receivedString, conf, data, mail);
        rx.receivedString[0] = '\0';
        rx.index = 0;
        return recognised;
    }
    rx.receivedString[rx.index++] = byte;
    if (rx.index > 1023)
        rx.index = 0;
    return false;
}

int receive_block(LineBuffer &rx, const char *bytes, size_t n, CONF &conf, DATA &data,
                  const MailAction &mail) {
    int reports = 0;
    for (size_t i = 0; i < n; i++)
        reports += receive_byte(rx, static_cast<unsigned char>(bytes[i]), conf, data, mail);
    return reports;
}

int loop(int fd, CONF &conf, DATA &data, const Options &options) {
    if (data.ds18b20_shm == nullptr)
        window_flags(data);
    TimerWatch timer;
    timer_started(timer, fork_window_timer(data, fd));
    if (timer.pid < 0)
        exit(1);
    // Its network thread comes after the fork: the timer is one thread.
    if (!options.mqtt.host.empty() && !mqtt_start(options.mqtt))
        exit(1);
    // SIGHUP (blocked since start-up) reopens the log: a rotated or deleted
    // log must not be written on unseen.
    sigset_t hup;
    sigemptyset(&hup);
    sigaddset(&hup, SIGHUP);
    sigprocmask(SIG_BLOCK, &hup, nullptr);
    int hangup = signalfd(-1, &hup, SFD_CLOEXEC | SFD_NONBLOCK);
    notify_ready();
    // Every mail is also an alert on MQTT (when it is on).
    const MailAction mail = [](const std::string &to, const std::string &text,
                               const char *subject) {
        send_mail(to, text, subject);
        mqtt_alert(subject, text);
        return 0;
    };
    LinkWatch w;
    w.fd = fd;
    w.last_report = std::chrono::steady_clock::now();
    LineBuffer rx = {};
    char block[4096];
    for (;;) {
        // Besides the link: the timer's end and the mails under way.
        struct pollfd others[2 + mails_max];
        others[0] = {timer.pidfd, POLLIN, 0};
        others[1] = {hangup, POLLIN, 0};
        int n_others = 2 + mail_pollfds(others + 2);
        int wait = min_ms(ms_until_next_check(w, options), mail_next_ms());
        if (timer.pidfd < 0)
            wait = min_ms(wait, 1000);
        int r = serialWait(w.fd, wait, others, n_others);
        watchdog_ping();
        if (r < 0) {
            link_lost(w, rx, strerror(errno));
        } else if (r > 0) {
            ssize_t n = serialRead(w.fd, block, sizeof block);
            if (n == 0) {
                link_lost(w, rx, "end of file");
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                link_lost(w, rx, strerror(errno));
            } else if (n > 0 && receive_block(rx, block, size_t(n), conf, data, mail) > 0) {
                report_seen(w, conf, mail);
            }
        }
        if (w.fd < 0 && std::chrono::steady_clock::now() >= w.next_try)
            try_reopen(w);
        check_silence(w, conf, options, mail);
        mail_collect();
        watch_timer(timer, (others[0].revents & POLLIN) != 0, data, w.fd);
        if (others[1].revents & POLLIN)
            reopen_log(hangup, options);
    }
}
