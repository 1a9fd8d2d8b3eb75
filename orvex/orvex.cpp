// orvex: log redirection, the lock, line processing and the monitor loop.
#include "orvex/orvex.h"

#include "serial/serial.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

pthread_mutex_t *mutex = nullptr;

int redirect_stdout_to_file(const char *filename) {
    int fd = open(filename, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        perror("open");
        return 1;
    }
    // The mail command writes to the log through descriptor 1, so that one
    // must survive exec; the descriptor opened here need not.
    if (fd == STDOUT_FILENO)
        return fcntl(fd, F_SETFD, 0) < 0 ? 1 : 0;
    if (dup2(fd, STDOUT_FILENO) < 0) {
        perror("dup2");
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
    int err = pthread_mutex_init(static_cast<pthread_mutex_t *>(p), &attr);
    pthread_mutexattr_destroy(&attr);
    if (err != 0) {
        fprintf(stderr, "pthread_mutex_init: %s\n", strerror(err));
        return 1;
    }
    mutex = static_cast<pthread_mutex_t *>(p);
    return 0;
}

void process_line(const char *line, CONF & /*conf: read by the alarm rules*/, DATA &data) {
    if (strstr(line, "Onboard") != nullptr &&
        sscanf(line, "Onboard temperature %f°C %f°F\n", &data.rp2040, &data.rp2040_f) == 2) {
        data.rp2040_num++;
        printf("Onboard temperature %.02f°C %.02f°F\n", double(data.rp2040), double(data.rp2040_f));
    }
    // Danger reports ("Kitchen danger") are judged here by the danger rule.
    if (strstr(line, "Temperature") != nullptr &&
        sscanf(line, "Temperature: %f°C\n", &data.ds18b20) == 1) {
        printf("Temperature: %.3f°C\n", double(data.ds18b20));
        // The threshold rule for room temperature attaches here.
    }
    if (strstr(line, "CO") != nullptr && sscanf(line, "CO Concentration: %f ppm", &data.co) == 1) {
        printf("CO Concentration: %.2f ppm\n", double(data.co));
        // The threshold rule for CO attaches here.
    }
    if (strstr(line, "CO2") != nullptr) {
        if (sscanf(line, "CO2 Concentration: %f ppm", &data.co2) == 1) {
            printf("CO2 Concentration: %.2f ppm\n", double(data.co2));
            // The threshold rule for CO2 attaches here.
        }
        printf("\n");
    }
}

void receive_byte(LINE_BUFFER &rx, int c, CONF &conf, DATA &data) {
    char byte = char(c & 0xff);
    if (byte == '\n') {
        rx.receivedString[rx.index] = '\0';
        if (rx.index > 0)
            process_line(rx.receivedString, conf, data);
        rx.receivedString[0] = '\0';
        rx.index = 0;
        return;
    }
    rx.receivedString[rx.index++] = byte;
    if (rx.index > 1023)
        rx.index = 0;
}

int loop(int fd, CONF &conf, DATA &data) {
    // The alert window set-up runs here, before the first byte is read.
    LINE_BUFFER rx = {};
    for (;;) {
        // Take everything that is waiting: one byte per pass would cap the
        // reader at 100 bytes/s, below what the 9600-baud link delivers.
        int waiting;
        while ((waiting = serialDataAvail(fd)) > 0) {
            for (int i = 0; i < waiting; i++) {
                int c = serialGetchar(fd);
                if (c < 0)
                    break;
                receive_byte(rx, c, conf, data);
            }
        }
        delay(10);
    }
}
