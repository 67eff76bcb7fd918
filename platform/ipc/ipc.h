#pragma once
// Small messages between the device's processes over unix stream sockets:
// each receiving process listens on "/var/ipc/<id>", each message travels
// over a connection of its own.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define IPC_ID_VA 1
#define IPC_ID_PHONE 2
#define IPC_ID_AUTOP 3
#define IPC_ID_LIGHTTPD 4
#define IPC_ID_NETCONFIG 5
#define IPC_ID_UPGRADER 6
#define IPC_ID_SIMULATOR 7
#define IPC_ID_TEST 8
#define IPC_ID_VOVIVUZ 9
#define IPC_ID_MAX 21

#define IPC_MSG_UPGRADE_STATUS 4

#define IPC_SOCKET_DIR "/var/ipc/"
#define IPC_DATA_MAX 4096
#define IPC_HEADER_SIZE 20

// The wire record; words in the machine's byte order. Only length bytes of
// it are valid: a received record is allocated at exactly that size.
typedef struct IpcMessage {
    int32_t length;  // IPC_HEADER_SIZE + data length
    int32_t msg_id;
    int32_t sender_id;
    int32_t param1;
    int32_t param2;
    uint8_t data[IPC_DATA_MAX];
} IpcMessage;

// Called on the receive thread for each record, which is freed when the
// callback returns. A callback must not call ipc_unregister.
typedef void (*IpcMsgCallback)(IpcMessage* msg, int user_value);

int ipc_set_id(int id);
// 0 sent, -1 failed, 1 data longer than IPC_DATA_MAX.
int ipc_send_msg(int dest_id, int msg_id, int param1, int param2, const void* data, int data_len);
// Sends to every id from 1 to IPC_ID_MAX, the own one included; always 0.
int ipc_broadcast_msg(int msg_id, int param1, int param2, const void* data, int data_len);
int ipc_register(IpcMsgCallback callback, int user_value);
int ipc_unregister(void);
int ipc_get_exit_flag(void);
void ipc_set_exit_flag(int value);
void ipc_print_version(void);

#ifdef __cplusplus
}
#endif
