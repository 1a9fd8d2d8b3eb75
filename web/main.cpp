// orvex-web: the kitchen's page, history and metrics (web/web.h).
#include "web/web.h"

#include <cstdio>

// Hands the parsed options to web_run, whose result is the exit code. The problem text "usage"
// counts as a request for help: the usage goes to stdout with exit 0; any other problem goes to
// stderr with 64.
int main(int argc, char **argv) {
    WebOptions o;
    std::string problem = web_parse_args(argc, argv, o);
    if (!problem.empty()) {
        if (problem != "usage")
            fprintf(stderr, "orvex-web: %s\n", problem.c_str());
        fprintf(problem == "usage" ? stdout : stderr,
                "usage: orvex-web [--socket PATH] [--listen ADDR:PORT] [--db PATH]\n"
                "                 [--password-file FILE] [--flush-seconds N] [--request-log FILE]\n"
                "                 [--host NAME]...\n"
                "defaults: --socket orvex.sock --listen 127.0.0.1:8089 --db orvex-web.db\n");
        return problem == "usage" ? 0 : 64;
    }
    return web_run(o);
}
