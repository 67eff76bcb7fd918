/*
 * Finds or creates one System V shared-memory segment under a fixed key, so that separate
 * processes reach the same bytes. The pointer from the get call feeds the value and data
 * accessors, and goes to the free call last. The accessors take no lock, so the processes must
 * agree on who writes when.
 */
#include "platform/libupgrader/libupgrader.h"

#include <inttypes.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include "platform/log/log.h"

namespace {

const size_t kValueOffset = 4;

}  // namespace

extern "C" {

void* libupgrader_get_shm(void) {
    int id = shmget(UPGRADE_SHM_KEY, 0, 0);
    // The lookup above passes size 0, which matches an existing segment of whatever size; a
    // smaller one is thus found and refused by the check below.
    if (id < 0) id = shmget(UPGRADE_SHM_KEY, UPGRADE_SHM_SIZE, IPC_CREAT | 0666);
    if (id < 0) return nullptr;
    struct shmid_ds ds;
    if (shmctl(id, IPC_STAT, &ds) < 0) {
        log_info("shmctl() call failed\n");
    } else {
        log_info("Size of memory segment is %d\n", static_cast<int>(ds.shm_segsz));
        log_info("Numbre of attaches %d\n", static_cast<int>(ds.shm_nattch));
        // Callers fill and read the whole payload.
        if (ds.shm_segsz < UPGRADE_SHM_SIZE) {
            log_err("share memory too small: %d < %d\n", static_cast<int>(ds.shm_segsz), UPGRADE_SHM_SIZE);
            return nullptr;
        }
    }
    void* addr = shmat(id, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
        log_info("shmat failed\n");
        return nullptr;
    }
    log_info("Memory attached at %" PRIXPTR "\n", reinterpret_cast<uintptr_t>(addr));
    return addr;
}

void libupgrader_free_shm(void* addr) {
    if (!addr) return;
    int id = shmget(UPGRADE_SHM_KEY, 0, 0);
    if (id < 0) return;
    if (shmdt(addr) < 0) {
        log_err("detach the shared memory failed");
        return;
    }
    log_info("detach the shared memory");
    // Removal only marks the segment: a process still attached keeps its memory until it detaches.
    if (shmctl(id, IPC_RMID, nullptr) < 0) log_err("Failed to delete shared memory");
}

void libupgrader_set_value(void* addr, int32_t value) {
    if (addr) memcpy(static_cast<char*>(addr) + kValueOffset, &value, sizeof value);
}

int32_t libupgrader_get_value(void* addr) {
    // Null reads as 0, as does a newly created segment, which the kernel zero-fills.
    int32_t value = 0;
    if (addr) memcpy(&value, static_cast<char*>(addr) + kValueOffset, sizeof value);
    return value;
}

void* libupgrader_get_data(void* addr) {
    return addr ? static_cast<char*>(addr) + UPGRADE_SHM_DATA_OFFSET : nullptr;
}

void libupgrader_print_version(void) {
    log_info("\nInit %s, Version %s, Build at %s %s\n", "libupgrader", "1.0.0.27", __DATE__, __TIME__);
}

}  // extern "C"
