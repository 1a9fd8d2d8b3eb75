// settings: one build's values, from the -D flags its target sets.
#include "orvex/settings.h"

const char *const serial_device = ORVEX_SERIAL_DEVICE;
const int window_seconds = ORVEX_WINDOW_SECONDS;
const int mail_timeout_seconds = ORVEX_MAIL_TIMEOUT_SECONDS;
