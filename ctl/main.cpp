// orvexctl: see ctl.h.
#include "ctl/ctl.h"

int main(int argc, char **argv) { return ctl_main(argc, argv); }
