#pragma once
// The card-reader library: a contactless reader chip on an I2C bus, the radio
// protocols of the cards it serves and the reads of their applications.
// Entries have C linkage because the device's other programs call them.

#ifdef __cplusplus
extern "C" {
#endif

// The library log. The sink gets each text formatted into 256 bytes (at most
// 255 characters); without a sink nothing is logged. The sink must not call
// back into the library.
typedef void (*cardreader_log_fn)(const char* text);
void cardreader_set_log_callback(cardreader_log_fn sink);
void cardreader_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

#ifdef __cplusplus
}
#endif
