// pigeon: the mail command's entry point.
#include "pigeon/pigeon.h"

int main(int argc, char **argv) { return pigeon_main(argc, argv); }
