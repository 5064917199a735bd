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

// Pictures, edge maps and device listing.
#ifdef __cplusplus
extern "C" {
#endif

// A picture crossing the interface: interleaved 8-bit samples, rows top to bottom;
// sample (x, y, c) is data[(y * width + x) * channel + c].
typedef struct {
    uint32_t width;
    uint32_t height;
    uint32_t channel;
    uint8_t* data;
} sd_image_t;

// Replaces the colour channels of a picture by a white-on-black Canny edge map, in place
// (the alpha channel of a 2- or 4-channel picture is kept). False for a picture without pixels.
bool preprocess_canny(sd_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                      bool inverse);

// Writes "name\tdescription\n" per compute device of the tensor library into buf (NUL-terminated,
// truncated to size - 1 bytes) and returns the full listing's length; a null buf or size 0 only measures.
size_t sd_list_devices(char* buf, size_t size);

#ifdef __cplusplus
}
#endif
