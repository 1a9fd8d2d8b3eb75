// orvex-bridge: the guard's network channels (bridge/bridge.h).
#include "bridge/bridge.h"

#include <cstdio>

int main(int argc, char **argv) {
    BridgeOptions o;
    std::string problem = bridge_parse_args(argc, argv, o);
    // Help asked for is no mistake: the usage goes to stdout with status 0. Any other problem is
    // named first, and both go to stderr with status 64.
    if (!problem.empty()) {
        if (problem != "usage")
            fprintf(stderr, "orvex-bridge: %s\n", problem.c_str());
        fprintf(problem == "usage" ? stdout : stderr,
                "usage: orvex-bridge [--socket PATH]\n"
                "default: --socket orvex.sock (the guard's, in its working directory)\n");
        return problem == "usage" ? 0 : 64;
    }
    return bridge_run(o);
}
