#pragma once
// Inside view of libipc for its fuzz target; not part of the interface.

#include "platform/ipc/ipc.h"

namespace ipc_internal {

// Reads one record from an accepted connection and hands it to the callback.
void serveConnection(int fd, IpcMsgCallback callback, int user_value);

}  // namespace ipc_internal
