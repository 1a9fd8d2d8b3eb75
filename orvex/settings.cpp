// settings: one build's values, from the -D flags its target sets.
#include "orvex/settings.h"

const char *const serial_device = ORVEX_SERIAL_DEVICE;
const int window_seconds = ORVEX_WINDOW_SECONDS;
const int mail_timeout_seconds = ORVEX_MAIL_TIMEOUT_SECONDS;
const int timer_test_hold_seconds = ORVEX_TIMER_TEST_HOLD_SECONDS;
const char *const guard_registry = ORVEX_GUARD_REGISTRY;
