#pragma once
// The card-reader library: a contactless reader chip on an I2C bus, the radio
// protocols of the cards it serves and the reads of their applications.
// Entries have C linkage because the device's other programs call them.
//
// All state is module-global and meant for one caller at a time.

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

// ---- log ----

// The library log. The sink gets each text formatted into 256 bytes (at most
// 255 characters); without a sink nothing is logged. The sink must not call
// back into the library.
typedef void (*cardreader_log_fn)(const char* text);
void cardreader_set_log_callback(cardreader_log_fn sink);
void cardreader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
