// report: what pigeon tells its caller of each mail, one line per event.
#include "pigeon/pigeon.h"
#include "say/say.h"

#include <cerrno>
#include <unistd.h>

void report(const Report &r, const std::string &line, int level, const std::string &said) {
    if (r.fd >= 0 && !line.empty()) {
        // One write per line: the lines of pigeons that write at once never
        // mix (a pipe takes up to PIPE_BUF bytes whole). A reader that has
        // stopped costs us nothing: its descriptor may refuse at once.
        std::string l = line.substr(0, 3000) + "\n";
        while (write(r.fd, l.data(), l.size()) < 0 && errno == EINTR) {
        }
        return;
    }
    if (!said.empty())
        say(SayLevel(level), "pigeon: %s", said.c_str());
}
