#pragma once
// Process-wide logging of the platform libraries: each line goes to standard
// output and to syslog as "<ident> pid<pid>,tid<tid>,l<level>: <text>".

#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define MODEL_DEFAULT 29

// Device-model code, set by log_init from "/info/product_model_ex".
extern int ProductModel;

int log_init(const char* name, int level);
void log_deinit(void);
int log_set_level(int level);

void log_emerg(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_alert(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_crit(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_err(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_warning(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_notice(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_info(const char* format, ...) __attribute__((format(printf, 1, 2)));
void log_debug(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The level is compared unsigned: after log_set_level(-1) every level prints.
void log_print(unsigned int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_vprint(int level, const char* format, va_list args) __attribute__((format(printf, 2, 0)));

void log_load_product_model(void);

#ifdef __cplusplus
}
#endif
