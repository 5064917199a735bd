// Entry points of the picture helpers.
#include "api/guard.h"
#include "api/sd_api.h"
#include "runtime/canny.h"

extern "C" bool preprocess_canny(sd_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                                 bool inverse) {
    return api_guard(__func__, false,
                     [&] { return canny_edges(image, high_threshold, low_threshold, weak, strong, inverse); });
}
