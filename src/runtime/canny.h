// Canny edge maps of interface pictures: Gaussian smoothing, Sobel gradients, thinning across the
// gradient, double threshold and one in-place hysteresis pass. The caller owns the pixels.
#pragma once

#include "api/sd_api.h"

// Replaces the colour channels of `image` by a white-on-black edge map (black-on-white when
// `inverse`), in place; the alpha channel of a 2- or 4-channel picture is kept. False, with the
// pixels untouched, for a picture without pixels.
bool canny_edges(sd_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                 bool inverse);
