// report: line assembly and the five report kinds.
#include "orvex/policy.h"
#include "orvex/rules.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

const char alarm_subject[] = "厨房危险(火灾)报警!!!";

const Quantity quantities[3] = {
    {"Room temperature", "°C", "Temperature", "Temperature: %f°C\n", "Temperature: %.3f°C\n",
     "%.3f", "temperature", "请注意室内温度%.3f°C超过%d次!\n", &DATA::ds18b20, &DATA::ds18b20_num,
     &DATA::ds18b20_1st, &DATA::ds18b20_shm, &CONF::temperature},
    {"CO concentration", " ppm", "CO", "CO Concentration: %f ppm", "CO Concentration: %.2f ppm\n",
     "%.2f", "co", "请注意室内CO浓度%.3f ppm超过%d次!\n", &DATA::co, &DATA::co_num, &DATA::co_1st,
     &DATA::co_shm, &CONF::co},
    {"CO2 concentration", " ppm", "CO2", "CO2 Concentration: %f ppm",
     "CO2 Concentration: %.2f ppm\n", "%.2f", "co2", "请注意室内CO2浓度%.3f ppm超过%d次!\n",
     &DATA::co2, &DATA::co2_num, &DATA::co2_1st, &DATA::co2_shm, &CONF::co2},
};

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

namespace {

// Hands a reading to MQTT, its number as the log shows it.
void publish(const Actions &act, const char *name, const char *number, float value) {
    char text[64];
    snprintf(text, sizeof text, number, double(value));
    act.reading(name, text);
}

} // namespace

MailAction kitchen_mail(MailAction mail, const std::string &kitchen) {
    if (kitchen.empty())
        return mail;
    return [mail = std::move(mail), suffix = " [" + kitchen + "]"](
               const std::string &to, const std::string &text, const char *subject) {
        return mail(to, text, (subject + suffix).c_str());
    };
}

bool process_line(const char *line, CONF &conf, DATA &data, const Actions &act, Policy *policy) {
    bool recognised = false;
    if (strstr(line, "Onboard") != nullptr &&
        sscanf(line, "Onboard temperature %f°C %f°F\n", &data.rp2040, &data.rp2040_f) == 2) {
        recognised = true;
        data.rp2040_num++;
        log_line(act, "Onboard temperature %.02f°C %.02f°F\n", double(data.rp2040),
                 double(data.rp2040_f));
        publish(act, "onboard_temperature", "%.02f", data.rp2040);
    }
    if (strstr(line, "Kitchen danger") != nullptr) {
        recognised = true;
        // The rule says a mail is due; the policy, when there is one, holds
        // the last word on sending it.
        if (danger_rule(data, act)) {
            if (policy != nullptr)
                policy_danger_mail(*policy, conf, line, act);
            else
                act.mail(conf.mail, line, alarm_subject);
        }
        if (policy != nullptr)
            policy_danger_seen(*policy);
    }
    for (int i = 0; i < 3; i++) {
        const Quantity &q = quantities[i];
        if (strstr(line, q.selector) != nullptr &&
            sscanf(line, q.pattern, &(data.*q.reading)) == 1) {
            recognised = true;
            log_line(act, q.logged, double(data.*q.reading));
            publish(act, q.published, q.number, data.*q.reading);
            int mails = threshold_rule(q, conf, data, line, act);
            if (policy != nullptr && policy_reading(*policy, i,
                                                    {q.name, q.unit, q.number, data.*q.reading,
                                                     threshold_value(conf.*q.threshold), mails},
                                                    conf, act)) {
                // The incident is over: the next heat is a first alert
                // again, mailed at once rather than up to a window later.
                data.*q.first_alert = 1;
                data.*q.count = 0;
            }
        }
    }
    // Whether its report parsed or not, a line with "CO2" ends in an empty line.
    if (strstr(line, "CO2") != nullptr)
        act.log("\n");
    if (recognised && policy != nullptr)
        policy_report(*policy, conf, act);
    return recognised;
}

bool receive_byte(LineBuffer &rx, int c, CONF &conf, DATA &data, const Actions &act,
                  Policy *policy) {
    char byte = char(c & 0xff);
    if (byte == '\n') {
        rx.receivedString[rx.index] = '\0';
        bool recognised = rx.index > 0 && process_line(rx.receivedString, conf, data, act, policy);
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
                  const Actions &act, Policy *policy) {
    int reports = 0;
    for (size_t i = 0; i < n; i++)
        reports += receive_byte(rx, static_cast<unsigned char>(bytes[i]), conf, data, act, policy);
    return reports;
}
