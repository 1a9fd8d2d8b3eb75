// Fuzz target: arbitrary bytes through line assembly, line processing and
// the alarm rules, with arbitrary threshold and address texts.
//
// Input: TEMPERATURE \0 CO \0 CO2 \0 MAIL \0 BYTES FROM THE Link. Missing
// fields take the sample configuration's values. Mails go to an action that
// checks what it is given and sends nothing.
#include "kinds/kinds.h"
#include "orvex/orvex.h"
#include "orvex/window.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {
int flags[3];

// The report's numbers are read as sscanf reads them, whatever the line.
void check_scan(const std::string &bytes) {
    for (size_t at = 0; at <= bytes.size();) {
        size_t end = std::min(bytes.find('\n', at), bytes.size());
        std::string line = bytes.substr(at, end - at);
        for (const Kind &kind : kind_rows) {
            float fast[2] = {1.5f, 2.5f}, slow[2] = {1.5f, 2.5f};
            int got = scan_report(line.c_str(), kind.pattern, &fast[0], &fast[1]);
            int want = sscanf(line.c_str(), kind.pattern, &slow[0], &slow[1]);
            if (got != want || memcmp(fast, slow, sizeof fast) != 0)
                abort();
        }
        at = end + 1;
    }
}

// Every alarm mail carries the configured address, the alarm subject and
// the received line, which never holds its line feed.
CONF *current = nullptr;
int check_mail(const std::string &mail, const std::string &text, const char *subject, Alert) {
    if (mail != current->mail || strcmp(subject, alarm_subject) != 0 ||
        text.find('\n') != std::string::npos || text.size() > 1023)
        abort();
    return 0;
}
} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The log would flood the fuzzer's output.
    int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    if (create_mutex() != 0)
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string input(reinterpret_cast<const char *>(data), size);
    CONF conf{"cook@example.org", "40", "50", "900"};
    std::string *fields[] = {&conf.temperature, &conf.co, &conf.co2, &conf.mail};
    size_t at = 0;
    for (std::string *field : fields) {
        size_t end = input.find('\0', at);
        if (end == std::string::npos)
            break;
        *field = input.substr(at, end - at);
        at = end + 1;
    }
    current = &conf;
    DATA data_;
    data_.ds18b20_shm = &flags[0];
    data_.co_shm = &flags[1];
    data_.co2_shm = &flags[2];
    LineBuffer rx = {};
    // The daemon's own log writer and watch stream; only the mails are checked instead.
    static const Now turn;
    static Actions actions = [] {
        Actions a = daemon_actions(Options(), &turn);
        a.mail = check_mail;
        return a;
    }();
    check_scan(input.substr(at));
    // In blocks of varying size, as reads from the link deliver them; the
    // input's own bytes choose where blocks end.
    size_t i = at;
    while (i < input.size()) {
        size_t n =
            std::min(input.size() - i, size_t(static_cast<unsigned char>(input[i])) % 61 + 1);
        int reports = receive_block(rx, input.data() + i, n, conf, data_, actions, nullptr);
        if (reports < 0 || size_t(reports) > n || rx.index < 0 || rx.index > 1023)
            abort();
        i += n;
    }
    // The counters only ever count to a trigger and back.
    for (int n : {data_.ds18b20_num, data_.co_num, data_.co2_num})
        if (n < 0 || n > 1)
            abort();
    if (data_.ch4_num < 0 || data_.ch4_num > 1)
        abort();
    return 0;
}
