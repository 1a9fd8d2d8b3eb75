// orvex-failed: see failed.h.
#include "failed/failed.h"

int main(int argc, char **argv) { return failed_main(argc, argv, ORVEX_CONF_DIR); }
