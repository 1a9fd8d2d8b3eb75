// shm_tool: looks at and prepares the window flags' segments for the tests.
//
//     shm_tool show KEY                 prints "mode=600 uid=0 cuid=0 value=1 id=N"
//     shm_tool create KEY MODE [UID [SIZE]]  creates the segment (as UID, of SIZE bytes, 4
//                                       when not given)
//     shm_tool hold KEY                 attaches the segment (made when missing) and
//                                       sleeps: a process that squats a window flag
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/shm.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc >= 3 && strcmp(argv[1], "show") == 0) {
        int id = shmget(atoi(argv[2]), 0, 0);
        struct shmid_ds ds;
        if (id < 0 || shmctl(id, IPC_STAT, &ds) < 0) {
            perror("shm_tool show");
            return 1;
        }
        int *flag = static_cast<int *>(shmat(id, nullptr, SHM_RDONLY));
        if (flag == reinterpret_cast<int *>(-1)) {
            perror("shm_tool shmat");
            return 1;
        }
        printf("mode=%o uid=%u cuid=%u value=%d id=%d\n", unsigned(ds.shm_perm.mode & 0777),
               unsigned(ds.shm_perm.uid), unsigned(ds.shm_perm.cuid), *flag, id);
        return 0;
    }
    if (argc >= 4 && strcmp(argv[1], "create") == 0) {
        if (argc >= 5 && setuid(uid_t(atoi(argv[4]))) < 0) {
            perror("shm_tool setuid");
            return 1;
        }
        size_t size = argc >= 6 ? size_t(atoi(argv[5])) : 4;
        if (shmget(atoi(argv[2]), size, IPC_CREAT | IPC_EXCL | int(strtol(argv[3], nullptr, 8))) <
            0) {
            perror("shm_tool create");
            return 1;
        }
        return 0;
    }
    if (argc >= 3 && strcmp(argv[1], "hold") == 0) {
        int id = shmget(atoi(argv[2]), 4, IPC_CREAT | 0600);
        if (id < 0 || shmat(id, nullptr, 0) == reinterpret_cast<void *>(-1)) {
            perror("shm_tool hold");
            return 1;
        }
        for (;;)
            pause();
    }
    fprintf(stderr, "usage: shm_tool show KEY | create KEY MODE [UID [SIZE]] | hold KEY\n");
    return 2;
}
