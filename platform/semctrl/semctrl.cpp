/*
 * Wraps System V semaphore sets as locks, where 1 means free and 0 taken. A set is created or
 * opened by key, given its starting value, then locked and unlocked by id. The lock and unlock
 * calls all end in one helper that does a single semop.
 */
#include "platform/semctrl/semctrl.h"

#include <errno.h>
#include <sys/ipc.h>
#include <sys/sem.h>

#include "platform/log/log.h"

namespace {

// glibc leaves this to the caller.
union semun {
    int val;
    struct semid_ds* buf;
    unsigned short* array;
};

const int kMode = 0666;

int operate(int id, int n, short delta, short flags) {
    struct sembuf op;
    op.sem_num = static_cast<unsigned short>(n);
    op.sem_op = delta;
    op.sem_flg = flags;
    int rc;
    do {
        // A signal can interrupt a wait, so a blocking call starts over; a no-wait call returns at
        // once instead.
        rc = semop(id, &op, 1);
    } while (rc < 0 && errno == EINTR && !(flags & IPC_NOWAIT));
    return rc < 0 ? -1 : 0;
}

}  // namespace

extern "C" {

int semctrl_create_private(int n) {
    return semget(IPC_PRIVATE, n, IPC_CREAT | IPC_EXCL | kMode);
}

int semctrl_create_private_lock(void) {
    int id = semctrl_create_private(1);
    if (id >= 0 && semctrl_init_lock(id) < 0) return -1;
    return id;
}

int semctrl_create(int n, int key) {
    int id = semget(key, n, IPC_CREAT | IPC_EXCL | kMode);
    if (id < 0 && errno == EEXIST) id = semctrl_open(key);
    return id;
}

int semctrl_open(int key) {
    // A count of 0 accepts an existing set of whatever size.
    return semget(key, 0, kMode);
}

int semctrl_get_lock(int key) {
    int id = semctrl_open(key);
    if (id >= 0) return id;
    // IPC_EXCL lets just one process create the set, so a latecomer can't set a held lock back to
    // 1.
    id = semget(key, 1, IPC_CREAT | IPC_EXCL | kMode);
    // Another process created it in between: that set is the lock.
    if (id < 0 && errno == EEXIST) return semctrl_open(key);
    if (id < 0 || semctrl_init_lock(id) < 0) return -1;
    return id;
}

int semctrl_remove(int id) {
    return semctl(id, 0, IPC_RMID) < 0 ? -1 : 0;
}

int semctrl_set_value(int id, int n, int value) {
    union semun arg;
    arg.val = value;
    // SETVAL also clears the undo entries for this semaphore in other processes, so use it before
    // anyone holds the lock.
    return semctl(id, n, SETVAL, arg) < 0 ? -1 : 0;
}

int semctrl_init_lock(int id) {
    return semctrl_set_value(id, 0, 1);
}

int semctrl_set_all(int id, unsigned short* values) {
    union semun arg;
    arg.array = values;
    return semctl(id, 0, SETALL, arg) < 0 ? -1 : 0;
}

int semctrl_trylock_num(int id, int n) {
    return operate(id, n, -1, IPC_NOWAIT | SEM_UNDO);
}

int semctrl_trylock(int id) {
    return semctrl_trylock_num(id, 0);
}

int semctrl_lock_num(int id, int n) {
    return operate(id, n, -1, SEM_UNDO);
}

int semctrl_lock(int id) {
    return semctrl_lock_num(id, 0);
}

int semctrl_unlock_num(int id, int n) {
    // Locking takes 1 to 0 and records +1 to undo; unlocking restores 1 and records -1, so exit
    // changes nothing. Without the flag here, exit would raise the value to 2 and admit two
    // holders.
    return operate(id, n, 1, SEM_UNDO);
}

int semctrl_unlock(int id) {
    return semctrl_unlock_num(id, 0);
}

void semctrl_print_version(void) {
    log_info("\nInit %s, Version %s, Build at %s %s\n", "semctrl", "1.0.0.2", __DATE__, __TIME__);
}

}  // extern "C"
