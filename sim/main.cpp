// orvex-node-sim: the node simulator's entry point.
#include "sim/sim.h"

int main(int argc, char **argv) { return sim_main(argc, argv); }
