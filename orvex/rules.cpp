// rules: the threshold rule and the danger rule.
#include "orvex/rules.h"

#include <climits>
#include <cstdlib>

int threshold_value(const std::string &text) {
    // The threshold texts are not checked at start-up: each comparison
    // converts afresh, as strtol reads them (white space of the C locale,
    // a sign, decimal digits); up to 18 digits without the call, which is
    // the larger part of a reading's cost to the rules.
    const char *s = text.c_str();
    while (*s == ' ' || (*s >= '\t' && *s <= '\r'))
        s++;
    bool negative = *s == '-';
    if (*s == '+' || *s == '-')
        s++;
    long v = 0;
    int n = 0;
    for (; *s >= '0' && *s <= '9' && n < 18; s++, n++)
        v = v * 10 + (*s - '0');
    if (*s >= '0' && *s <= '9')
        v = strtol(text.c_str(), nullptr, 10);
    else if (negative)
        v = -v;
    if (v > INT_MAX)
        return INT_MAX;
    if (v < INT_MIN)
        return INT_MIN;
    return int(v);
}

int threshold_rule(const Quantity &q, const CONF &conf, DATA &data, const char *line,
                   const Actions &act) {
    float reading = data.*q.reading;
    int &count = data.*q.count;
    float threshold = float(threshold_value(conf.*q.threshold));
    // NaN compares false: it neither counts nor resets the counter.
    if (!(reading >= threshold))
        return 0;
    count++;
    log_line(act, q.kind.warning, double(reading), count);
    int mails = 0;
    auto send = [&] {
        act.mail(conf.mail, line, alarm_subject, Alert::threshold);
        mails++;
    };
    // A mail the hush held is owed, and a reading far past the limit sends
    // it at once, trigger or not: smoke that thickens during a hush must
    // not wait for a window. When the rules mail for this reading anyway,
    // that mail is the one owed: one reading, one mail.
    bool owed = act.release && act.release(q.kind, reading, threshold);
    // A mail held back lowers its flags as one sent does: the end of the
    // hush raises the first alert's again.
    auto may_send = [&] {
        if (owed) {
            owed = false;
            return true;
        }
        return !(act.hold && act.hold(q.kind, reading, threshold));
    };
    if (count > 1) {
        if (data.*q.first_alert == 1) {
            data.*q.first_alert = 0;
            if (may_send())
                send();
        }
        // Test, mail and lowering form one critical section, so a tick of
        // the timer never falls between the test and the lowering.
        int *flag = data.*q.window_flag;
        bool held = act.lock();
        if (*flag == 1) {
            if (may_send())
                send();
            *flag = 0;
        }
        if (held)
            act.unlock();
        count = 0;
    }
    if (owed)
        send();
    return mails;
}

std::string person_text(const std::string &text) {
    size_t end = text.find_last_not_of('\r');
    return end == std::string::npos ? "" : text.substr(0, end + 1);
}

bool danger_rule(DATA &data, const Actions &act) {
    data.ch4_num++;
    data.ch4 = 1;
    act.log("Kitchen danger (fire) alarm detects CH4!!!\n");
    act.danger();
    if (data.ch4_num <= 1)
        return false;
    data.ch4_num = 1;
    return true;
}
