// orvex: the kitchen-guard monitor's records and routines.
//
// Principles of operation: start-up (main) loads CONF from "orvex.conf",
// fills DATA, sends standard output to "orvex.log" and enters loop(), which
// never returns. loop() polls the serial link, assembles lines in a
// LINE_BUFFER and hands each complete line to process_line(), which parses the
// reports, stores the readings in DATA and logs them on standard output.
//
// Return conventions: routines that can fail return 0 on success and a
// non-zero value on failure, after a perror-style report on standard error.
#ifndef ORVEX_ORVEX_H
#define ORVEX_ORVEX_H

#include <pthread.h>
#include <string>

// The four configuration values, each as "orvex.conf" gives it. The
// thresholds stay text; they are converted each time a reading is compared.
struct CONF {
    std::string mail;        // MAIL: address for every alert mail
    std::string temperature; // TEMPERATURE: room temperature threshold, °C
    std::string co;          // CO: CO threshold, ppm
    std::string co2;         // CO2: CO2 threshold, ppm
};

// The monitor's state. Counters (_num) count qualifying readings toward the
// next trigger; first-alert flags (_1st) stay 1 until the first alert mail of
// their quantity; the _shm pointers reach the shared window flags.
struct DATA {
    float ds18b20 = 0;  // last room temperature, °C
    float ch4 = 0;      // set to 1 by a danger report
    float rp2040 = 0;   // last onboard temperature of the node, °C
    float rp2040_f = 0; // the same in °F
    float co = 0;       // last CO concentration, ppm
    float co2 = 0;      // last CO2 concentration, ppm
    int ds18b20_num = 0;
    int ch4_num = 0; // danger reports: 0 before the first one, 1 after it
    int rp2040_num = 0;
    int co_num = 0;
    int co2_num = 0;
    int *ds18b20_shm = nullptr;
    int *co_shm = nullptr;
    int *co2_shm = nullptr;
    int ds18b20_1st = 1;
    int ch4_1st = 1;
    int co_1st = 1;
    int co2_1st = 1;
    int _time = 180; // alert window length, seconds
};

// Line assembly state: the bytes of the current line and where the next one
// goes. A line feed ends the line; a line that outgrows the buffer restarts
// from its beginning.
struct LINE_BUFFER {
    char receivedString[1024];
    int index;
};

// The one lock, shared by the monitor and the window timer. Set by
// create_mutex(); null before.
extern pthread_mutex_t *mutex;

// Opens `filename` for appending (created 0644 less the umask, never
// truncated) and puts it on standard output. Returns 0, or 1 after a report
// labelled "open" or "dup2"; standard output is then unchanged.
int redirect_stdout_to_file(const char *filename);

// Creates `mutex` in anonymous memory shared with later children, with the
// process-shared attribute. Returns 0, or 1 after a labelled report.
int create_mutex();

// Processes one complete line (without its line feed): the onboard, danger,
// room temperature, CO and CO2 checks in this order, each independently.
void process_line(const char *line, CONF &conf, DATA &data);

// Takes one received byte (its low 8 bits) into `rx`, processing the line
// when the byte is a line feed. `rx` starts zeroed.
void receive_byte(LINE_BUFFER &rx, int c, CONF &conf, DATA &data);

// The monitor loop on the serial descriptor `fd`. Never returns.
int loop(int fd, CONF &conf, DATA &data);

#endif
