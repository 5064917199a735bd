// The engine's one logging call. Lines are "<file base name>:<line, %-4d> - <message>\n"
// and go to the callback installed with sd_set_log_callback; without one they are dropped.
#pragma once

#include "api/sd_api.h"

void log_printf(sd_log_level_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define LOG_TRACE(...) log_printf(SD_LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) log_printf(SD_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...)  log_printf(SD_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...)  log_printf(SD_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) log_printf(SD_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)
