#pragma once
// Requests to the powerline adapter: vendor management messages and their
// confirmations. The adapter is addressed by text ("00:b0:52:00:00:01").
// Results: 0 success, 1 missing argument or (most requests) any failure, and
// for the version, 0xA008, file access and list requests the codes below.

#include <stdint.h>

#include "platform/libplc/mme.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LIBPLC_OK 0
#define LIBPLC_NO_ADDRESS 1
#define LIBPLC_FAILED 1
#define LIBPLC_NO_MEMORY 2
#define LIBPLC_ERROR 5

#define LIBPLC_VERSION_TEXT 64
#define LIBPLC_A040_OUT_SIZE 1500
#define LIBPLC_FILE_AREA 10240
#define LIBPLC_FILE_FRAGMENT 1024
#define LIBPLC_FILE_REQ_SIZE 1072
#define LIBPLC_FILE_CNF_SIZE 45

// Records sized for the largest count their fields can carry. Multi-byte
// fields hold the confirmation's little-endian values.
typedef struct LibplcA034Entry {
    uint16_t word;
    uint8_t bytes[4];
    uint32_t value;
} LibplcA034Entry;

typedef struct LibplcA034Cnf {
    uint8_t status;
    uint32_t word1;
    uint8_t byte1;
    uint8_t byte2;
    uint8_t data_length;
    uint8_t data[255];
    uint8_t entry_count;
    LibplcA034Entry entries[255];
    uint8_t bytes[4];
    uint32_t word2;
    uint8_t byte3;
    uint16_t bit_count;
    uint8_t bits[8192];
} LibplcA034Cnf;

typedef struct LibplcA038Cnf {
    uint8_t status;
    uint8_t byte1;
    uint8_t count;
    uint16_t words[255];
    uint16_t word2;
    uint8_t byte2;
    uint32_t values[256];
} LibplcA038Cnf;

typedef struct LibplcStation {
    uint8_t byte0;
    uint8_t mac[6];
    uint16_t words[4];
    int8_t gain;
} LibplcStation;

typedef struct LibplcNwInfo {
    uint8_t head[7];
    uint8_t byte1;
    uint8_t byte2;
    uint8_t mac[6];
    uint8_t station_count;
    LibplcStation stations[255];
} LibplcNwInfo;

typedef struct LibplcVersionEntry {
    uint8_t status;
    uint16_t word;
    uint8_t byte;
    uint8_t field1[16];
    char version[LIBPLC_VERSION_TEXT];
    uint8_t field2[16];
    uint8_t field3[64];
    struct LibplcVersionEntry* next;
    uint8_t mac[6];
} LibplcVersionEntry;

typedef struct LibplcA500Entry {
    uint8_t byte;
    uint8_t mac[6];
    struct LibplcA500Entry* next;
} LibplcA500Entry;

// A file moved to (operation 0) or from (7) the adapter, or data read into
// the receive area (other operations).
typedef struct LibplcFileAccessCmd {
    char name[32];
    uint8_t operation;
    uint8_t file_type;  // 2: no checksum
    char parameter[32];
    char file_name[128];
    int32_t received;
    uint8_t data[LIBPLC_FILE_AREA];
} LibplcFileAccessCmd;

// mac_text needs 18 bytes: on success it names the responder. version gets
// the adapter's 64-byte text, always terminated.
int libplc_get_version(const char* ifname, char* mac_text, char* version);
int libplc_get_version_list(const char* ifname, const char* mac_text, LibplcVersionEntry** list);
void libplc_free_version_list(LibplcVersionEntry* list);
int libplc_req_a008(const char* ifname, const char* mac_text, uint8_t* out);
int libplc_req_a01c(const char* ifname, const char* mac_text, const char* second_mac_text, uint8_t out[513]);
int libplc_req_a020(const char* ifname, const char* mac_text, uint8_t out[4]);
int libplc_req_a024(const char* ifname, const char* mac_text, uint8_t value, uint8_t out[65]);
int libplc_req_a030(const char* ifname, const char* mac_text, uint8_t out[43]);
int libplc_req_a034(const char* ifname, const char* mac_text, const uint8_t input[10], LibplcA034Cnf* out);
int libplc_req_a038(const char* ifname, const char* mac_text, const uint8_t input[9], LibplcA038Cnf* out);
int libplc_req_a040(const char* ifname, const char* mac_text, const uint8_t input[11],
                    uint8_t out[LIBPLC_A040_OUT_SIZE]);
int libplc_get_nw_info(const char* ifname, const char* mac_text, LibplcNwInfo* out);
int libplc_req_a100(const char* ifname, const char* mac_text, const uint8_t input[9], uint8_t* out);
int libplc_req_a104(const char* ifname, const char* mac_text, const uint8_t input[1036], uint8_t* out);
int libplc_req_a108(const char* ifname, const char* mac_text, uint8_t input, uint8_t out[1028]);
int libplc_req_a10c(const char* ifname, const char* mac_text, uint8_t out[7]);
// input holds 9 bytes; out 14.
int libplc_req_a410(const char* ifname, const char* mac_text, const uint8_t* input, uint8_t out[14]);
// The first 16-bit word of input is turned to big-endian in place.
int libplc_req_a4f0(const char* ifname, const char* mac_text, uint8_t input[152], uint8_t out[153]);
int libplc_req_a500_list(const char* ifname, const char* mac_text, LibplcA500Entry** list);
void libplc_free_a500_list(LibplcA500Entry* list);

int libplc_vs_file_access_send_req(const char* ifname, const char* mac_text,
                                   const uint8_t request[LIBPLC_FILE_REQ_SIZE],
                                   uint8_t confirmation[LIBPLC_FILE_CNF_SIZE], uint8_t data[LIBPLC_FILE_FRAGMENT]);
int libplc_vs_file_access_req(const char* ifname, const char* mac_text, LibplcFileAccessCmd* cmd);

#ifdef __cplusplus
}
#endif
