#include "core/tensor/picture_resample.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace sd::picture8 {

namespace {

constexpr int kPrecision = 22;  // fixed-point bits of a weight: 32 bits less 8 sample bits less 2 headroom
constexpr double kPi     = 3.14159265358979323846;

double sinc(double x) {
    if (x == 0.0) return 1.0;
    x *= kPi;
    return std::sin(x) / x;
}

double support_of(Filter f) { return f == Filter::Lanczos ? 3.0 : 2.0; }

double weight(Filter f, double x) {
    if (f == Filter::Lanczos) return (x >= -3.0 && x < 3.0) ? sinc(x) * sinc(x / 3.0) : 0.0;
    constexpr double a = -0.5;
    x                  = std::fabs(x);
    if (x < 1.0) return ((a + 2.0) * x - (a + 3.0)) * x * x + 1.0;
    if (x < 2.0) return (((x - 5.0) * x + 8.0) * x - 4.0) * a;
    return 0.0;
}

// The taps of every output sample of one side: first input index, tap count and fixed-point weights
// (`width` slots per output sample).
struct Taps {
    int64_t width = 0;
    std::vector<int64_t> first, count;
    std::vector<int32_t> weights;
};

Taps make_taps(int64_t in, int64_t out, Filter f) {
    const double scale   = static_cast<double>(in) / static_cast<double>(out);
    const double stretch = std::max(scale, 1.0);
    const double support = support_of(f) * stretch;
    Taps t;
    t.width = static_cast<int64_t>(std::ceil(support)) * 2 + 1;
    t.first.resize(static_cast<size_t>(out));
    t.count.resize(static_cast<size_t>(out));
    t.weights.assign(static_cast<size_t>(out * t.width), 0);
    std::vector<double> w(static_cast<size_t>(t.width));
    for (int64_t o = 0; o < out; ++o) {
        const double centre = (static_cast<double>(o) + 0.5) * scale;
        // Truncation towards zero, as the integer conversion of the published code.
        const int64_t lo = std::max<int64_t>(static_cast<int64_t>(centre - support + 0.5), 0);
        const int64_t hi = std::min<int64_t>(static_cast<int64_t>(centre + support + 0.5), in);
        const int64_t n  = std::min(hi - lo, t.width);
        double sum       = 0.0;
        for (int64_t k = 0; k < n; ++k) {
            w[static_cast<size_t>(k)] = weight(f, (static_cast<double>(k + lo) - centre + 0.5) / stretch);
            sum += w[static_cast<size_t>(k)];
        }
        for (int64_t k = 0; k < n; ++k) {
            const double v = (sum != 0.0 ? w[static_cast<size_t>(k)] / sum : w[static_cast<size_t>(k)]) *
                             static_cast<double>(1 << kPrecision);
            t.weights[static_cast<size_t>(o * t.width + k)] = static_cast<int32_t>(v < 0.0 ? v - 0.5 : v + 0.5);
        }
        t.first[static_cast<size_t>(o)] = lo;
        t.count[static_cast<size_t>(o)] = std::max<int64_t>(n, 0);
    }
    return t;
}

uint8_t to_level(int64_t acc) {
    const int64_t v = acc >> kPrecision;  // floor: the rounding half was added up front
    return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255));
}

// One side resampled over `lines` lines: input samples `step_in` apart with lines `line_in` apart,
// output samples `step_out` apart with lines `line_out` apart.
void resample_side(const uint8_t* in, uint8_t* out, int64_t lines, int64_t out_len, int64_t step_in,
                   int64_t line_in, int64_t step_out, int64_t line_out, const Taps& t) {
    for (int64_t line = 0; line < lines; ++line) {
        const uint8_t* src = in + line * line_in;
        uint8_t* dst       = out + line * line_out;
        for (int64_t o = 0; o < out_len; ++o) {
            const int32_t* k    = t.weights.data() + o * t.width;
            const int64_t first = t.first[static_cast<size_t>(o)];
            int64_t acc         = int64_t{1} << (kPrecision - 1);
            for (int64_t j = 0; j < t.count[static_cast<size_t>(o)]; ++j) {
                acc += static_cast<int64_t>(src[(first + j) * step_in]) * k[j];
            }
            dst[o * step_out] = to_level(acc);
        }
    }
}

}  // namespace

Picture8 resize(const Picture8& p, int64_t width, int64_t height, Filter filter) {
    if (p.width < 1 || p.height < 1 || p.channels < 1 ||
        p.values.size() != static_cast<size_t>(p.width * p.height * p.channels)) {
        throw std::invalid_argument("picture resize: the picture is empty or its values do not fill " +
                                    std::to_string(p.width) + "x" + std::to_string(p.height) + "x" +
                                    std::to_string(p.channels));
    }
    if (width < 1 || height < 1) {
        throw std::invalid_argument("picture resize: target " + std::to_string(width) + "x" + std::to_string(height) +
                                    " has a side below 1");
    }
    Picture8 cur = p;
    if (width != cur.width) {
        Picture8 next{width, cur.height, cur.channels, std::vector<uint8_t>(static_cast<size_t>(width * cur.height * cur.channels))};
        // Lines are the rows of every plane: samples 1 apart, lines a row apart.
        resample_side(cur.values.data(), next.values.data(), cur.height * cur.channels, width, 1, cur.width, 1, width,
                      make_taps(cur.width, width, filter));
        cur = std::move(next);
    }
    if (height != cur.height) {
        Picture8 next{cur.width, height, cur.channels, std::vector<uint8_t>(static_cast<size_t>(cur.width * height * cur.channels))};
        const Taps t = make_taps(cur.height, height, filter);
        // Lines are the columns of each plane: samples a row apart, lines one apart.
        for (int64_t c = 0; c < cur.channels; ++c) {
            resample_side(cur.values.data() + c * cur.width * cur.height, next.values.data() + c * cur.width * height,
                          cur.width, height, cur.width, 1, cur.width, 1, t);
        }
        cur = std::move(next);
    }
    return cur;
}

}  // namespace sd::picture8
