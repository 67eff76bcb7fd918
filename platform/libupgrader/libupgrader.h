#pragma once
// The shared-memory segment that hands a firmware package from one process
// to another: a 32-bit value word at offset 4, the package from offset 8.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define UPGRADE_SHM_KEY 0xA130
#define UPGRADE_SHM_SIZE 0x2800000
#define UPGRADE_SHM_DATA_OFFSET 8
#define UPGRADE_SHM_DATA_SIZE (UPGRADE_SHM_SIZE - UPGRADE_SHM_DATA_OFFSET)

// The attached segment, found or created; null when it can't be had or is
// smaller than UPGRADE_SHM_SIZE.
void* libupgrader_get_shm(void);
// Detaches and removes the segment; nothing for null.
void libupgrader_free_shm(void* addr);
void libupgrader_set_value(void* addr, int32_t value);
int32_t libupgrader_get_value(void* addr);
// The payload, UPGRADE_SHM_DATA_SIZE bytes.
void* libupgrader_get_data(void* addr);
void libupgrader_print_version(void);

#ifdef __cplusplus
}
#endif
