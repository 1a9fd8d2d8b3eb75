// A stand-in for the mail command: records each argument list and sends
// nothing.
//
// Appends one record per run to $PIGEON_RECORD (./pigeon.calls when unset):
// the argument count on a line, then each argument as "<length>:<bytes>\n",
// so any byte survives. $PIGEON_SAY: a line it prints on standard output
// first. $PIGEON_HANG: it never ends. $PIGEON_EXIT: its exit status.
// $PIGEON_FDS: a file to which it appends the numbers of the descriptors it
// was started with, on one line; one past the standard three with what it
// is ("3=pipe", "5=socket"), as /proc names it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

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
    if (const char *fds = getenv("PIGEON_FDS")) {
        // Every descriptor, as /proc sees it; the directory's own is the one opened last.
        std::string line;
        int highest = -1;
        if (DIR *dir = opendir("/proc/self/fd")) {
            std::vector<int> open_fds;
            while (struct dirent *e = readdir(dir))
                if (e->d_name[0] != '.')
                    open_fds.push_back(atoi(e->d_name));
            highest = dirfd(dir);
            closedir(dir);
            std::sort(open_fds.begin(), open_fds.end());
            for (int n : open_fds) {
                if (n == highest || n == fd)
                    continue;
                line += std::to_string(n);
                char target[256] = "";
                std::string link = "/proc/self/fd/" + std::to_string(n);
                if (n > 2 && readlink(link.c_str(), target, sizeof target - 1) > 0)
                    line += std::string("=") +
                            std::string(target).substr(0, std::string(target).find(':'));
                line += " ";
            }
        }
        int out = open(fds, O_WRONLY | O_APPEND | O_CREAT, 0644);
        line += "\n";
        if (out < 0 || write(out, line.data(), line.size()) != ssize_t(line.size()))
            perror("fake pigeon");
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
