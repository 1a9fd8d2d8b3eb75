// report: line assembly and the report kinds bound to the monitor's records.
#include "orvex/policy.h"
#include "orvex/rules.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

const char alarm_subject[] = "厨房危险(火灾)报警!!!";

// The monitor's side of each row of kind_rows, in its order.
const Quantity quantities[] = {
    {kind_rows[0], &DATA::ds18b20, nullptr, &DATA::ds18b20_num, &DATA::ds18b20_1st,
     &DATA::ds18b20_shm, &CONF::temperature},
    {kind_rows[1], &DATA::rp2040, &DATA::rp2040_f, &DATA::rp2040_num, nullptr, nullptr, nullptr},
    {kind_rows[2], &DATA::co, nullptr, &DATA::co_num, &DATA::co_1st, &DATA::co_shm, &CONF::co},
    {kind_rows[3], &DATA::co2, nullptr, &DATA::co2_num, &DATA::co2_1st, &DATA::co2_shm, &CONF::co2},
};
static_assert(sizeof quantities / sizeof *quantities == kind_count,
              "one binding for each row of the table of kinds");

void log_line(const Actions &act, const char *format, ...) {
    // Every line the rules write fits: a number printed from a float is at
    // most 50 bytes, the line's text some 40 more.
    char line[256];
    va_list ap;
    va_start(ap, format);
    vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    act.log(line);
}

// A reading's log line: the usual one without printf, the rest (NaN,
// infinity, a format of another kind) through it.
static void log_reading(const Actions &act, const char *format, double first, double second,
                        size_t n) {
    char line[256];
    const double values[2] = {first, second};
    if (print_fixed(line, sizeof line, format, values, n) == 0)
        log_line(act, format, first, second);
    else
        act.log(line);
}

// Whether `text` begins at `at`.
static bool begins(const char *at, const char *text) {
    while (*text != '\0' && *at == *text) {
        at++;
        text++;
    }
    return *text == '\0';
}

// Whether `pattern` begins with `selector` as literal text: bytes that
// scanf matches only by themselves (no white space, which matches any run
// of it, and no '%').
static bool begins_literally(const char *pattern, const char *selector) {
    for (; *selector != '\0'; pattern++, selector++) {
        unsigned char c = static_cast<unsigned char>(*selector);
        if (*pattern != *selector || c == '%' || c == ' ' || (c >= '\t' && c <= '\r'))
            return false;
    }
    return true;
}

// Whether a line may hold a report of the kind, as its selector says: a
// line holding the selector anywhere is read with the pattern. A line that
// begins with it holds it; one that does not is never read by a pattern
// that begins with the selector literally (each of the node's), so for
// such a kind no search of the whole line is needed to know. Whether it
// does is kept by the two texts' addresses: a kind's texts are constants.
static bool selected(const char *line, const Kind &kind) {
    if (begins(line, kind.selector))
        return true;
    struct Known {
        const char *selector, *pattern;
        bool literally;
    };
    static Known known[16];
    static size_t n = 0;
    size_t i = 0;
    while (i < n && (known[i].selector != kind.selector || known[i].pattern != kind.pattern))
        i++;
    bool literally = i < n ? known[i].literally : begins_literally(kind.pattern, kind.selector);
    if (i == n && n < sizeof known / sizeof *known)
        known[n++] = {kind.selector, kind.pattern, literally};
    if (literally)
        return false;
    return strstr(line, kind.selector) != nullptr;
}

MailAction kitchen_mail(MailAction mail, const std::string &kitchen) {
    if (kitchen.empty())
        return mail;
    return [mail = std::move(mail), suffix = " [" + kitchen + "]"](
               const std::string &to, const std::string &text, const char *subject, Alert alert) {
        return mail(to, text, (subject + suffix).c_str(), alert);
    };
}

// The danger rule on a line that names the danger. The rule says whether
// a mail is due; the policy, when there is one, holds the last word on
// sending it.
static void danger_report(const char *line, CONF &conf, DATA &data, const Actions &act,
                          Policy *policy) {
    if (danger_rule(data, act)) {
        if (policy != nullptr)
            policy_danger_mail(*policy, conf, line, act);
        else
            act.mail(conf.mail, line, alarm_subject, Alert::danger);
    }
    if (policy != nullptr)
        policy_danger_seen(*policy);
}

bool process_report(const char *line, const Quantity *qs, size_t n, CONF &conf, DATA &data,
                    const Actions &act, Policy *policy) {
    bool recognised = false;
    // The onboard report (two conversions) has always come first.
    for (size_t i = 0; i < n; i++) {
        const Quantity &q = qs[i];
        if (q.second == nullptr || !selected(line, q.kind) ||
            scan_report(line, q.kind.pattern, &(data.*q.reading), &(data.*q.second)) != 2)
            continue;
        recognised = true;
        data.*q.count += 1;
        log_reading(act, q.kind.logged, double(data.*q.reading), double(data.*q.second), 2);
        act.reading(q.kind, data.*q.reading);
    }
    if (strstr(line, "Kitchen danger") != nullptr) {
        recognised = true;
        danger_report(line, conf, data, act, policy);
    }
    for (size_t i = 0; i < n; i++) {
        const Quantity &q = qs[i];
        if (q.second != nullptr || !selected(line, q.kind) ||
            scan_report(line, q.kind.pattern, &(data.*q.reading), nullptr) != 1)
            continue;
        recognised = true;
        log_reading(act, q.kind.logged, double(data.*q.reading), 0.0, 1);
        act.reading(q.kind, data.*q.reading);
        if (q.threshold == nullptr) {
            data.*q.count += 1;
            continue;
        }
        int mails = threshold_rule(q, conf, data, line, act);
        if (policy != nullptr &&
            policy_reading(*policy, int(i),
                           {q.kind.title, q.kind.unit, q.kind.number, data.*q.reading,
                            threshold_value(conf.*q.threshold), mails},
                           conf, act)) {
            // The incident is over: the next heat is a first alert again,
            // mailed at once rather than up to a window later.
            data.*q.first_alert = 1;
            data.*q.count = 0;
        }
    }
    // Whether its report parsed or not, a line with "CO2" ends in an empty line.
    if (strstr(line, "CO2") != nullptr)
        act.log("\n");
    if (recognised && policy != nullptr)
        policy_report(*policy, conf, act);
    return recognised;
}

bool process_line(const char *line, CONF &conf, DATA &data, const Actions &act, Policy *policy) {
    return process_report(line, quantities, kind_count, conf, data, act, policy);
}

bool receive_byte(LineBuffer &rx, int c, CONF &conf, DATA &data, const Actions &act,
                  Policy *policy) {
    char byte = char(c & 0xff);
    if (byte == '\n') {
        rx.receivedString[rx.index] = '\0';
        bool recognised = false;
        if (rx.zero) {
            // A break or a framing error inside a report leaves a line that
            // parses up to the zero byte as a reading the node never sent
            // ("Temperature: 7" of 78 °C): no reading of it is believed.
            rx.dropped++;
            rx.dropped_since_report++;
            // A danger report holds no number to be misread, and a fire
            // that breaks the line must still alarm: the text before the
            // zero byte, where it names the danger, is judged as ever.
            if (strstr(rx.receivedString, "Kitchen danger") != nullptr) {
                recognised = true;
                danger_report(rx.receivedString, conf, data, act, policy);
                if (policy != nullptr)
                    policy_report(*policy, conf, act);
            }
        } else {
            recognised = rx.index > 0 && process_line(rx.receivedString, conf, data, act, policy);
            if (recognised)
                rx.dropped_since_report = 0;
        }
        rx.zero = false;
        rx.receivedString[0] = '\0';
        rx.index = 0;
        return recognised;
    }
    if (byte == '\0')
        rx.zero = true;
    rx.receivedString[rx.index++] = byte;
    if (rx.index > 1023)
        rx.index = 0;
    return false;
}

int receive_block(LineBuffer &rx, const char *bytes, size_t n, CONF &conf, DATA &data,
                  const Actions &act, Policy *policy) {
    // Runs between line feeds are copied whole; the copy stops where the
    // buffer is full, so an overlong line restarts from index 0 with the
    // same bytes left behind it as receive_byte leaves.
    const size_t size = sizeof rx.receivedString;
    int reports = 0;
    const char *end = bytes + n;
    while (bytes < end) {
        const char *feed = static_cast<const char *>(memchr(bytes, '\n', size_t(end - bytes)));
        const char *run_end = feed != nullptr ? feed : end;
        while (bytes < run_end) {
            size_t k = std::min(size_t(run_end - bytes), size - size_t(rx.index));
            if (!rx.zero && memchr(bytes, '\0', k) != nullptr)
                rx.zero = true;
            memcpy(rx.receivedString + rx.index, bytes, k);
            bytes += k;
            rx.index += int(k);
            if (size_t(rx.index) >= size)
                rx.index = 0;
        }
        if (feed == nullptr)
            break;
        reports += receive_byte(rx, '\n', conf, data, act, policy);
        bytes = feed + 1;
    }
    return reports;
}
