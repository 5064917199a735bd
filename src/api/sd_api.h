// The engine library's public interface: plain functions and records.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Log levels, from the most detailed tracing (0) to errors (4).
typedef enum {
    SD_LOG_TRACE = 0,
    SD_LOG_DEBUG = 1,
    SD_LOG_INFO  = 2,
    SD_LOG_WARN  = 3,
    SD_LOG_ERROR = 4,
} sd_log_level_t;

typedef void (*sd_log_cb_t)(sd_log_level_t level, const char* text, void* data);
typedef void (*sd_progress_cb_t)(int step, int steps, float time, void* data);

void sd_set_log_callback(sd_log_cb_t cb, void* data);
void sd_set_progress_callback(sd_progress_cb_t cb, void* data);

#ifdef __cplusplus
}
#endif
