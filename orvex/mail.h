// mail: the daemon's mails under way, for the monitor loop.
//
// send_mail (orvex.h) starts the mail command and returns at once; the
// commands under way are watched from the loop through these. Private to
// the daemon (orvex/).
#ifndef ORVEX_MAIL_H
#define ORVEX_MAIL_H

#include <poll.h>

// At most this many mail commands run at once; one more waits for the oldest.
const int mails_max = 4;

// Fills `fds` (room for mails_max) with the pidfds of the mails under way
// (POLLIN: ended). Returns how many.
int mail_pollfds(struct pollfd *fds);

// Milliseconds until the first mail under way reaches its time-out (0:
// now), or -1 when none runs.
int mail_next_ms();

// Reaps the mails that have ended and kills those past the time-out, writing
// a line to the log for each that did not go out.
void mail_collect();

#endif
