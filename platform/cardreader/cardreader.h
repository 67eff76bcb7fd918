#pragma once
// The card-reader library: a contactless reader chip on an I2C bus, the radio
// protocols of the cards it serves and the reads of their applications.
// Entries have C linkage because the device's other programs call them.
//
// All state is module-global; every entry takes the library's one lock, so
// callers on several threads take turns.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// ---- bus and chip ----

// Chip types as the chip table numbers them.
#define CARDREADER_CHIP_FM17660 1
#define CARDREADER_CHIP_FM17660K 3

// Radio protocols of cardreader_load_protocol.
#define CARDREADER_PROTO_ISO14443A 1
#define CARDREADER_PROTO_ISO14443B 5
#define CARDREADER_PROTO_FELICA 8
#define CARDREADER_PROTO_ISO15693 10

// Probes every known chip on "/dev/i2c-1" and every "/dev/*i2c*" device and
// selects the first that answers: 0, or -1. With a chip already open it
// succeeds at once and keeps that chip.
int cardreader_init(void);
// Probes the known chips on one I2C device path: 0 and the chip selected, or -1.
int cardreader_open(const char* device_path);
// Opens the path with bus driver bus_index (0-2) and selects chip chip_index
// (0-4), which must then answer its probe: 0, or -1 with nothing left open.
int cardreader_open_index(int bus_index, int chip_index, const char* path, int path_length);
// Closes the bus device: 0, or -1 when nothing was open.
int cardreader_close(void);
// The selected chip (CARDREADER_CHIP_*), -1 before any selection.
int cardreader_get_chip_type(void);

// The selected chip's operations; -1 (or nothing) without a selected chip.
int cardreader_load_protocol(int type);
// Field off and the framing state cleared.
int cardreader_reset(void);
// Sends tx with CRC both ways and reads the answer: its length, or -1.
int cardreader_transceive(const uint8_t* tx, int tx_length, uint8_t* rx, int rx_capacity);
// Chip control by kind (see CARDREADER_CTL_*); kinds above 9 do nothing.
int cardreader_control(int kind, void* buffer, int length, int capacity);
void cardreader_field_on(void);
void cardreader_field_off(void);

#define CARDREADER_CTL_SOFT_RESET 0
#define CARDREADER_CTL_READ_FIFO 1       // buffer, capacity: count or -1
#define CARDREADER_CTL_SEND 2            // buffer, length: 0 or -1
#define CARDREADER_CTL_SEND_RECEIVE 3    // buffer, length, capacity: count, -1, or 0 without answer
#define CARDREADER_CTL_SHORT_FRAME 4     // 7-bit last byte
#define CARDREADER_CTL_NO_CRC 5
#define CARDREADER_CTL_CRC 6             // also 8
#define CARDREADER_CTL_MIFARE_AUTH 7     // buffer: CardReaderMifareAuth
#define CARDREADER_CTL_CRC_TX_ONLY 9

// The record of a MIFARE Classic authentication by the chip.
typedef struct CardReaderMifareAuth {
    uint8_t block;      // block number
    uint8_t command;    // 0x60 key A, 0x61 key B
    uint8_t key[6];
    uint8_t keyLength;  // at most 6
    uint8_t uid[10];
    uint8_t uidLength;  // 4 or 7
} CardReaderMifareAuth;

// Chip registers: one bus transfer each (set and clear read, modify and
// write back); 0 or -1.
int cardreader_read_reg(uint8_t reg, uint8_t* value);
int cardreader_write_reg(uint8_t reg, uint8_t value);
int cardreader_set_reg_bits(uint8_t reg, uint8_t mask);
int cardreader_clear_reg_bits(uint8_t reg, uint8_t mask);
// One transfer with the register in front of the bytes (at most 257): 0 or -1.
int cardreader_write_block(uint8_t reg, const uint8_t* data, int length);
// Writes the register and the bytes, then reads answer_length (at most 258)
// bytes in the same transfer: 0 or -1.
int cardreader_write_read_block(uint8_t reg, const uint8_t* data, int length, uint8_t* answer,
                                int answer_length);

// ---- card applications ----
// Each read activates the card itself and ends with a halt (field off).

// The phone credential on the card that detection has just activated; the
// halt is left to the caller. 8 and the id, 0 when the card does not answer
// the SELECT, -1 otherwise.
int cardreader_read_phone_credential(uint8_t out[8]);

// A MIFARE Classic block (sector 0-63, block 0-3) with key type 5 (key A) or
// 6 (key B): 0 and 16 bytes; -1 bad arguments or a UID the chip can't use;
// -2 activation failed; -3 bad key type or authentication failed; -4 read failed.
int cardreader_read_classic_block(int sector, int block, const uint8_t key[6], int key_type, uint8_t out[16],
                                  int* out_length);

// A block of a MIFARE Plus SL3 card (key type 4, 16-byte AES key, mode-5
// read) or of a Classic card (5 or 6): 0 and 16 bytes, or -1.
int cardreader_read_block(int sector, int block, const uint8_t* key, int key_type, uint8_t out[16],
                          int* out_length);

// A record of the key-record table (and of cardreader_read_with_key_records).
typedef struct CardReaderKeyRecord {
    int32_t flags;        // bit 0: keys set, bit 1: aesKey set, bit 2: block set
    int32_t blockNumber;
    uint8_t keys[12];     // the first 6 bytes are a Classic key A
    uint8_t aesKey[16];
} CardReaderKeyRecord;

// Tries each record with non-zero flags on the presented card: Classic key A
// of its block (SAK 0x18) or an SL3 read of it (SAK 0x20). The index of the
// record that worked and 16 bytes; -2 activation failed; -3 no record worked
// or another card.
int cardreader_read_with_key_records(const CardReaderKeyRecord* records, int count, uint8_t out[16],
                                     int* out_length);

// The wake-up frame sent before a read: a value byte, two configured bytes
// and (value & 0x0F) bytes of the payload.
typedef struct CardReaderWakeup {
    uint8_t value;
    uint8_t config[2];
    uint8_t payload[15];
} CardReaderWakeup;

// DESFire reads. Key types: 1 DES (8-byte key), 2 2K3DES (16), 3 3K3DES
// (24), 4 AES (16); any other type skips authentication and the read fails.
// Application ids are 24-bit.
int cardreader_desfire_read_uid(uint8_t out[7], const uint8_t* key, int key_type);
// length bytes from offset into out (exactly length bytes are written): 0, or -1.
int cardreader_desfire_read_file(int32_t application_id, int file_number, const uint8_t* key, int key_type,
                                 int key_number, uint8_t* out, int length, int offset);
// Up to 16 bytes from offset 0: 0 and their count, or -1.
int cardreader_desfire_read_file_head(int32_t application_id, int file_number, const uint8_t* key, int key_type,
                                      int key_number, uint8_t out[16], int* out_length);
int cardreader_desfire_get_version(int* hardware_major, int* software_major);
// The wake-up variants send the frame first, read with command 0xAD and
// close with 0xEE. The UID variant authenticates key_number of the
// application (0 and 0 read as the plain UID read does).
int cardreader_desfire_read_uid_wakeup(uint8_t out[7], const uint8_t* key, int key_type, int32_t application_id,
                                       int key_number, const CardReaderWakeup* wakeup);
int cardreader_desfire_read_file_wakeup(int32_t application_id, int file_number, const uint8_t* key, int key_type,
                                        int key_number, uint8_t* out, int length, int offset,
                                        const CardReaderWakeup* wakeup);
int cardreader_desfire_read_head_wakeup(int32_t application_id, int file_number, const uint8_t* key, int key_type,
                                        int key_number, uint8_t out[16], int* out_length,
                                        const CardReaderWakeup* wakeup);

// CPU cards, every key an 8-byte single-DES key.
int cardreader_make_card_prepare(const uint8_t external_key[8], const uint8_t new_key[8]);
int cardreader_make_card(const uint8_t external_key[8], const uint8_t card_key[8], const uint8_t data[8]);
// length (1 to 250) bytes of the EF: length, or -1.
int cardreader_read_cpu_file(int df_file_id, int ef_file_id, const uint8_t key[8], uint8_t* out, int length);


// ---- detection, read policy and settings ----

// Detection flags.
#define CARDREADER_DETECT_A 0x01
#define CARDREADER_DETECT_B 0x02
#define CARDREADER_DETECT_FELICA 0x04
#define CARDREADER_DETECT_ISO15693 0x08
#define CARDREADER_DETECT_PHONE 0x10
#define CARDREADER_DETECT_PHONE_ONLY 0x20

// Detected types.
#define CARDREADER_TYPE_A 1
#define CARDREADER_TYPE_B 2
#define CARDREADER_TYPE_FELICA 4
#define CARDREADER_TYPE_ISO15693 8
#define CARDREADER_TYPE_PHONE 16
#define CARDREADER_TYPE_PHONE_ONLY 32
#define CARDREADER_TYPE_A_ATS5 64

// Tries the flagged protocols in the order A, FeliCa, ISO 15693, B, each
// attempt ending with a halt. out must hold 16 bytes. The bytes of the UID or
// credential, 0 when nothing was found.
int cardreader_detect_card(uint8_t* out, int flags, int* detected_type, uint16_t* atqa, uint8_t* sak);
// The read policy: the credential of the presented card into out (at least
// 64 bytes), its length (> 0), or -1.
int cardreader_read_card(uint8_t* out, int flags, int* detected_type);
// The CardTypeCode of the last card read (240 before any).
int cardreader_card_type(void);
// Copies the version text with its terminator: 0, or -1 for a null buffer.
int cardreader_get_version(char* buffer);

void cardreader_set_felica_full_id(int flag);
void cardreader_set_phone_uid_fallback(int flag);
void cardreader_set_typeb_id_mode(int mode);
void cardreader_set_fill_on_fail(int flag);
void cardreader_set_configured_only(int flag);
void cardreader_set_classic_slots_mode(int flag, int six_byte);
void cardreader_set_phone_credential(int flag);
// A partial read answers length bytes from offset; a read whose offset and
// length do not both lie in the 16-byte block gives -1.
void cardreader_set_classic_block_ex(int enable, const uint8_t key[6], int block_number, int partial, int length,
                                     int offset, int key_type);
void cardreader_set_classic_block(int enable, const uint8_t key[6], int block_number);
void cardreader_set_wakeup_frame(int enable, uint8_t value, const uint8_t config[2], const uint8_t payload[15]);
void cardreader_set_wakeup_uid_ex(int enable, const uint8_t key[16], int key_type, int32_t application_id,
                                  int key_number);
void cardreader_set_wakeup_uid(int enable, const uint8_t key[16], int key_type);
void cardreader_set_wakeup_file_ex(int enable, int32_t application_id, int file_number, int key_type, int key_number,
                                   const uint8_t key[16], int partial, int length, int offset);
void cardreader_set_wakeup_file(int enable, int32_t application_id, int file_number, int key_type, int key_number,
                                const uint8_t key[16]);
void cardreader_set_desfire_uid(int enable, const uint8_t key[16], int key_type);
void cardreader_set_desfire_file_ex(int enable, int32_t application_id, int file_number, int key_type,
                                    int key_number, const uint8_t key[16], int partial, int length, int offset);
void cardreader_set_desfire_file(int enable, int32_t application_id, int file_number, int key_type, int key_number,
                                 const uint8_t key[16]);
// No key diversification is available: while set, DESFire file reads fail.
void cardreader_set_desfire_diversify(int flag, int value);
// Key slots 0-2; other slots are ignored. The first 6 key bytes serve Classic.
void cardreader_set_classic_slot(int enable, const uint8_t key[16], int block_number);
void cardreader_set_classic_slot_at(int slot, int enable, const uint8_t key[16], int block_number);
void cardreader_set_plus_slot(int enable, const uint8_t key[16], int block_number);
void cardreader_set_plus_slot_at(int slot, int enable, const uint8_t key[16], int block_number);
void cardreader_set_cpu_card(int enable, int df_file_id, const uint8_t key[8], int ef_file_id);

// ---- glue for board control ----

// Probes the chip when needed and reads a card: 1-63 bytes into out, or -1.
int rfid_read_card(uint8_t* out, int flags, int* detected_type);
// 1 when a chip answers now, else 0.
int rfid_is_ready(void);
// Up to 3 probes until a chip answers, then "touch /tmp/fm17660" or
// "touch /tmp/fm17660k"; without a chip "touch /tmp/no_card" at every call.
// "/tmp/no_card" is never removed: other programs read it, and one failed
// probe turns the board's chip fallback off until the next boot.
// Returns the ready flag.
int rfid_probe_chip(void);

// The six-slot key-record table, ordered by use.
void rfid_cache_set_keys(int slot, const uint8_t keys[12]);
void rfid_cache_set_aes_key(int slot, const uint8_t key[16]);
void rfid_cache_set_block(int slot, int block_number);
void rfid_cache_touch(int slot);
void rfid_cache_reset(void);

// ---- log ----

// The library log. The sink gets each text formatted into 256 bytes (at most
// 255 characters); without a sink nothing is logged. The sink is called with
// the library's lock held and must not call back into the library.
typedef void (*cardreader_log_fn)(const char* text);
void cardreader_set_log_callback(cardreader_log_fn sink);
void cardreader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
