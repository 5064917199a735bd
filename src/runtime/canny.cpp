// Canny edge map: Gaussian smoothing, Sobel gradients, thinning across the gradient,
// double threshold and one in-place hysteresis pass.
#include "runtime/canny.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "api/sd_api.h"
#include "runtime/pixel_bytes.h"

namespace {

// A row-major float image, zero on creation. `at` does no bounds check, so callers must stay
// within 0..w-1 and 0..h-1.
struct Plane {
    int64_t w = 0, h = 0;
    std::vector<float> v;
    Plane(int64_t w_, int64_t h_) : w(w_), h(h_), v(static_cast<size_t>(w_ * h_), 0.0f) {}
    float& at(int64_t x, int64_t y) { return v[static_cast<size_t>(x + w * y)]; }
    float at(int64_t x, int64_t y) const { return v[static_cast<size_t>(x + w * y)]; }
};

// Zero-padded correlation: out(x, y) = sum_j sum_i in(x - p + i, y - p + j) * k(i, j).
Plane convolve(const Plane& in, const float* kernel, int kw, int kh, int p) {
    // The result goes to a new plane because later pixels still read the unmodified neighbours. It
    // keeps the input's size, and p centres the kernel when it is half the kernel size rounded
    // down: 2 for 5x5, 1 for 3x3.
    Plane out(in.w, in.h);
    for (int64_t y = 0; y < in.h; ++y) {
        for (int64_t x = 0; x < in.w; ++x) {
            float acc = 0.0f;
            for (int j = 0; j < kh; ++j) {
                int64_t sy = y - p + j;
                // Taps outside the picture add nothing, which acts like a black surround and
                // creates gradients along the picture's border.
                if (sy < 0 || sy >= in.h) {
                    continue;
                }
                for (int i = 0; i < kw; ++i) {
                    int64_t sx = x - p + i;
                    if (sx < 0 || sx >= in.w) {
                        continue;
                    }
                    acc = std::fmaf(in.at(sx, sy), kernel[i + kw * j], acc);
                }
            }
            out.at(x, y) = acc;
        }
    }
    return out;
}

// exp(-(dx^2 + dy^2) / (2 * 1.4^2)) / (2 * pi * 1.4^2), not renormalised.
constexpr float kG00 = 0.081201501f, kG10 = 0.062917963f, kG11 = 0.048751190f;
constexpr float kG20 = 0.029268902f, kG21 = 0.022678638f, kG22 = 0.010549911f;
// The weights add up to about 0.869, so smoothing darkens the picture evenly. This doesn't affect
// the result, as the magnitudes are later divided by their maximum.
constexpr float kGauss[25] = {
    kG22, kG21, kG20, kG21, kG22,  //
    kG21, kG11, kG10, kG11, kG21,  //
    kG20, kG10, kG00, kG10, kG20,  //
    kG21, kG11, kG10, kG11, kG21,  //
    kG22, kG21, kG20, kG21, kG22,
};
constexpr float kSobelX[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
// The positive row is on top, so gy is positive when the picture gets brighter upwards. The
// neighbour choice in the thinning step depends on this sign.
constexpr float kSobelY[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};

}  // namespace

// Works on float planes throughout and writes to the caller's pixels only in the last loop, after
// the final read from them.
bool canny_edges(sd_image_t image, float high_threshold, float low_threshold, float weak, float strong,
                 bool inverse) {
    if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel == 0) {
        return false;
    }
    const int64_t W = image.width, H = image.height, C = image.channel;
    auto sample     = [&](int64_t x, int64_t y, int64_t c) {
        return static_cast<float>(image.data[static_cast<size_t>((y * W + x) * C + c)]) / 255.0f;
    };

    Plane grey(W, H);
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            // Three or more channels are weighted into luminance; with one or two, the first
            // channel is the grey value.
            if (C >= 3) {
                float g      = std::fmaf(0.2989f, sample(x, y, 0), 0.587f * sample(x, y, 1));
                grey.at(x, y) = std::fmaf(0.114f, sample(x, y, 2), g);
            } else {
                grey.at(x, y) = sample(x, y, 0);
            }
        }
    }

    grey           = convolve(grey, kGauss, 5, 5, 2);
    const Plane gx = convolve(grey, kSobelX, 3, 3, 1);
    const Plane gy = convolve(grey, kSobelY, 3, 3, 1);

    Plane mag(W, H);
    float max_mag = -std::numeric_limits<float>::infinity();
    for (size_t i = 0; i < mag.v.size(); ++i) {
        mag.v[i] = std::sqrt(gx.v[i] * gx.v[i] + gy.v[i] * gy.v[i]);
        max_mag  = std::max(max_mag, mag.v[i]);
    }
    // A maximum of 0 means no gradient anywhere; skipping the division keeps the plane at 0
    // instead of NaN.
    if (std::isfinite(max_mag) && max_mag != 0.0f) {
        const float inv = 1.0f / max_mag;
        for (float& m : mag.v) {
            m *= inv;
        }
    }

    // Thinning across the gradient direction; the border stays 0.
    Plane e(W, H);
    if (W > 2 && H > 2) {
        for (int64_t y = 1; y < H - 1; ++y) {
            for (int64_t x = 1; x < W - 1; ++x) {
                float a = std::atan2(gy.at(x, y), gx.at(x, y)) * 180.0f / 3.1415927f;
                // Opposite directions lie on the same line, so the angle is folded into 0 to 180
                // degrees: -135 becomes 45.
                if (a < 0) {
                    a += 180.0f;
                }
                float q = 1.0f, r = 1.0f;
                if ((a >= 0 && a < 22.5f) || (a >= 157.5f && a <= 180.0f)) {
                    q = mag.at(x + 1, y);
                    r = mag.at(x - 1, y);
                } else if (a >= 22.5f && a < 67.5f) {
                    // 45 degrees points right and up, hence y - 1 together with x + 1. The other
                    // ranges pair the neighbours in the same way.
                    q = mag.at(x + 1, y - 1);
                    r = mag.at(x - 1, y + 1);
                } else if (a >= 67.5f && a < 112.5f) {
                    q = mag.at(x, y + 1);
                    r = mag.at(x, y - 1);
                } else if (a >= 112.5f && a < 157.5f) {
                    q = mag.at(x - 1, y - 1);
                    r = mag.at(x + 1, y + 1);
                }
                const float m = mag.at(x, y);
                // Ties survive, so a ridge two pixels wide with equal magnitudes keeps both
                // pixels.
                e.at(x, y)    = (m >= q && m >= r) ? m : 0.0f;
            }
        }
    }

    float max_e = -std::numeric_limits<float>::infinity();
    for (float v : e.v) {
        max_e = std::max(max_e, v);
    }
    // The low limit is a fraction of the high one, not of the maximum: with a maximum of 1 and
    // thresholds 0.2 and 0.5, the limits are 0.2 and 0.1.
    const float high = max_e * high_threshold;
    const float low  = high * low_threshold;
    for (float& v : e.v) {
        if (v >= high) {
            v = strong;
        } else if (v >= low) {
            v = weak;
        }
    }

    // For a width of 10 this clears columns 0 to 2 and 8 to 9. It has to follow the maximum above,
    // or the limits would change, and precede the linking below, so that cleared border pixels
    // can't promote their neighbours.
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            if (y < 3 || y > H - 3 || x < 3 || x > W - 3) {
                e.at(x, y) = 0.0f;
            }
        }
    }

    if (W > 2 && H > 2) {
        for (int64_t y = 1; y < H - 1; ++y) {
            for (int64_t x = 1; x < W - 1; ++x) {
                // The exact float comparison works because the value was assigned from `weak`
                // itself.
                if (e.at(x, y) != weak) {
                    continue;
                }
                const bool linked = e.at(x + 1, y - 1) == strong || e.at(x + 1, y) == strong ||
                                    e.at(x, y - 1) == strong || e.at(x, y + 1) == strong ||
                                    e.at(x - 1, y - 1) == strong || e.at(x - 1, y) == strong;
                // Written in place, so a promoted pixel counts as strong for those visited later.
                // With a strong pixel at x = 4, weak ones at 5 and 6 in the same row are both
                // promoted; of weak ones at 2 and 3, the pixel at 2 is visited while 3 is still
                // weak and gets no link from it.
                e.at(x, y) = linked ? strong : 0.0f;
            }
        }
    }

    // Two channels write 1 and four write 3, which leaves the last one, alpha, alone.
    const int64_t written = (C == 2 || C == 4) ? C - 1 : C;
    for (int64_t y = 0; y < H; ++y) {
        for (int64_t x = 0; x < W; ++x) {
            const uint8_t b = sd::unit_to_byte(inverse ? 1.0f - e.at(x, y) : e.at(x, y));
            for (int64_t c = 0; c < written; ++c) {
                image.data[static_cast<size_t>((y * W + x) * C + c)] = b;
            }
        }
    }
    return true;
}
