// closes: what the broker's closes of this guard's connection tell, as
// rules on the durations the caller measured.
#include "mqtt/mqtt.h"

CloseVerdict mqtt_close_lost(CloseWatch &w, double seconds_up) {
    // Within the pattern every loss is one more round of it: the other
    // client's next try, at most the longest wait later.
    if (w.likely && seconds_up < mqtt_lasting_seconds)
        return CloseVerdict::quiet;
    w.likely = false;
    w.closed_soon = seconds_up < mqtt_closed_soon_seconds ? w.closed_soon + 1 : 0;
    if (w.closed_soon < mqtt_closes_in_a_row)
        return CloseVerdict::loss;
    w.likely = true;
    return CloseVerdict::likely_takeover;
}

bool mqtt_close_lasts(CloseWatch &w, double seconds_up) {
    if (!w.likely || seconds_up < mqtt_lasting_seconds)
        return false;
    w = CloseWatch();
    return true;
}
