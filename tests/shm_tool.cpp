// shm_tool: looks at and prepares the window flags' segments for the tests.
//
//     shm_tool show KEY                 prints "mode=600 uid=0 cuid=0 value=1 id=N"
//     shm_tool create KEY MODE [UID]    creates the segment (as UID when given)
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
        if (shmget(atoi(argv[2]), 4, IPC_CREAT | IPC_EXCL | int(strtol(argv[3], nullptr, 8))) < 0) {
            perror("shm_tool create");
            return 1;
        }
        return 0;
    }
    fprintf(stderr, "usage: shm_tool show KEY | shm_tool create KEY MODE [UID]\n");
    return 2;
}
