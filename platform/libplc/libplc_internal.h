#pragma once
// Inside views of libplc for its tests and fuzz targets: each confirmation's
// unpacker on a response buffer, without a socket.

#include <stdint.h>

#include "platform/libplc/libplc.h"

namespace libplc_internal {

// Each takes the confirmation from the buffer's read position; false when it
// is shorter than its layout or carries a count that does not fit.
bool unpackFixed(MmeBuffer* response, uint8_t* out, uint32_t size);
bool unpackVersion(MmeBuffer* response, char version[LIBPLC_VERSION_TEXT]);
bool unpackA034(MmeBuffer* response, LibplcA034Cnf* out);
bool unpackA038(MmeBuffer* response, LibplcA038Cnf* out);
bool unpackA040(MmeBuffer* response, const uint8_t input[11], uint8_t out[LIBPLC_A040_OUT_SIZE]);
bool unpackNwInfo(MmeBuffer* response, LibplcNwInfo* out);
bool unpackA410(MmeBuffer* response, uint16_t selector, uint8_t out[14]);
bool unpackVersionEntry(MmeBuffer* response, LibplcVersionEntry* out);
bool unpackA500Entry(MmeBuffer* response, LibplcA500Entry* out);
// 0, or 5 with the message printed.
int unpackFileAccess(MmeBuffer* response, uint8_t confirmation[LIBPLC_FILE_CNF_SIZE],
                     uint8_t data[LIBPLC_FILE_FRAGMENT]);

}  // namespace libplc_internal
