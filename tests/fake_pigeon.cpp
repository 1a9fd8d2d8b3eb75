// A stand-in for the mail command: records each argument list and sends
// nothing.
//
// Appends one record per run to $PIGEON_RECORD (./pigeon.calls when unset):
// the argument count on a line, then each argument as "<length>:<bytes>\n",
// so any byte survives. $PIGEON_SAY: a line it prints on standard output
// first. $PIGEON_HANG: it never ends. $PIGEON_EXIT: its exit status.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

int main(int argc, char **argv) {
    std::string record = std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; i++)
        record += std::to_string(strlen(argv[i])) + ":" + argv[i] + "\n";
    const char *path = getenv("PIGEON_RECORD");
    int fd = open(path != nullptr ? path : "pigeon.calls", O_WRONLY | O_APPEND | O_CREAT, 0644);
    // One write: records of runs that overlap never interleave.
    if (fd < 0 || write(fd, record.data(), record.size()) != ssize_t(record.size())) {
        perror("fake pigeon");
        return 1;
    }
    if (const char *say = getenv("PIGEON_SAY"))
        printf("%s\n", say);
    fflush(stdout);
    if (getenv("PIGEON_HANG") != nullptr)
        for (;;)
            pause();
    const char *status = getenv("PIGEON_EXIT");
    return status != nullptr ? atoi(status) : 0;
}
