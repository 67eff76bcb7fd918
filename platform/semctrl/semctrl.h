#pragma once
// Process-wide locks on System V semaphore sets. Set ids are ints, -1 is
// failure (errno tells why); nothing is logged.

#ifdef __cplusplus
extern "C" {
#endif

// Keys of the device's locks; each set has one semaphore, 1 = free.
enum SemctrlKey {
    upgrader_process = 0xC002,     // held while an upgrade checks and writes a package
    upgrader_lock_flash = 0xC004,  // held while flash is written
};

int semctrl_create_private(int n);
int semctrl_create_private_lock(void);
// Creates the set of n semaphores, or opens it when it exists.
int semctrl_create(int n, int key);
int semctrl_open(int key);
// Opens the set of the key, or creates it with one semaphore set to 1. A set
// that another process has just created reads 0 ("taken") until that process
// has set it to 1.
int semctrl_get_lock(int key);
int semctrl_remove(int id);
int semctrl_set_value(int id, int n, int value);
int semctrl_init_lock(int id);
int semctrl_set_all(int id, unsigned short* values);

// Lock operations keep an undo entry, so that a holder that dies releases
// its lock and lock/unlock pairs balance.
int semctrl_trylock_num(int id, int n);  // never waits: -1 when taken
int semctrl_trylock(int id);
int semctrl_lock_num(int id, int n);  // waits until free
int semctrl_lock(int id);
int semctrl_unlock_num(int id, int n);
int semctrl_unlock(int id);

void semctrl_print_version(void);

#ifdef __cplusplus
}
#endif
