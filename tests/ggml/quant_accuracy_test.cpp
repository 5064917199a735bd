// Quantiser accuracy against the published quantisation searches of each block format
// (tools/gen_quant_accuracy_goldens.py): on Gaussian and uniform rows, with and without importance
// weights, our relative RMS error may not exceed the published method's.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ggml.h"

namespace {

// Each data set holds 16 rows of 4096 values, 65536 in all. One set of 4096 importance weights
// serves all 16 rows, so the weight vector is sized by the row and not by the whole set.
constexpr int64_t kRows = 16;
constexpr int64_t kPerRow = 4096;

// The multiplication wraps modulo 2^64, which is defined for unsigned arithmetic. In such a
// generator the low bits repeat with short periods, so the callers shift them away and keep the
// top 24 or 53 bits.
uint64_t lcg_next(uint64_t & s) {
    s = s * 6364136223846793005ull + 1442695040888963407ull;
    return s;
}

// The top 24 bits divided by 2^24 give a value in [0, 1), stretched to [-1, 1). A draw of 0 gives
// -1, 0x800000 gives 0 and 0xFFFFFF gives 1 - 2^-23, which a float still holds exactly.
std::vector<float> uniform(uint64_t seed, size_t n) {
    std::vector<float> out(n);
    uint64_t s = seed;
    for (size_t i = 0; i < n; i++) out[i] = (float) ((double) (lcg_next(s) >> 40) / 16777216.0 * 2.0 - 1.0);
    return out;
}

// Box-Muller: two uniform draws make one normal value, and the sine half of the pair is dropped,
// so n values use 2n draws.
std::vector<float> gaussian(uint64_t seed, size_t n) {
    std::vector<float> out(n);
    uint64_t s = seed;
    for (size_t i = 0; i < n; i++) {
        // The added 0.5 keeps u1 above zero, where the logarithm would be infinite. The smallest
        // u1 is 2^-54, which limits the output to about 8.65 in magnitude.
        const double u1 = ((double) (lcg_next(s) >> 11) + 0.5) / 9007199254740992.0;
        const double u2 = ((double) (lcg_next(s) >> 11) + 0.5) / 9007199254740992.0;
        out[i] = (float) (std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * M_PI * u2));
    }
    return out;
}

// The exponential of a normal value is positive, so no element gets a zero or negative weight. The
// seed differs from those of the two data sets, which keeps the weights unrelated to the Gaussian
// rows.
std::vector<float> importance(size_t n) {
    std::vector<float> g = gaussian(303, n), out(n);
    for (size_t i = 0; i < n; i++) out[i] = (float) std::exp((double) g[i]);
    return out;
}

// "type kind importance value" -> value
std::map<std::string, double> load_reference() {
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/ggml/quant_accuracy_golden.txt");
    // A file that cannot be opened is recorded as a failure but does not stop here. The map then
    // stays empty and the key check in the test ends the run.
    EXPECT_TRUE(in.good());
    std::map<std::string, double> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream ls(line);
        std::string type, kind, imp;
        double v = 0;
        ls >> type >> kind >> imp >> v;
        out[type + " " + kind + " " + imp] = v;
    }
    return out;
}

// Weighted squared error over weighted energy, summed over all rows before the root, so the result
// is one figure independent of the data's scale. A null imatrix means weight 1 throughout. Input
// whose weighted energy is zero would give 0/0.
double relative_rms(ggml_type type, const std::vector<float> & x, const float * imatrix) {
    const size_t rs = ggml_row_size(type, kPerRow);
    std::vector<uint8_t> q(rs * kRows);
    // The quantiser returns the number of bytes written, which has to equal the row size used
    // below to find the start of each row in q.
    EXPECT_EQ(ggml_quantize_chunk(type, x.data(), q.data(), 0, kRows, kPerRow, imatrix), rs * kRows);
    std::vector<float> y((size_t) kPerRow);
    double num = 0, den = 0;
    for (int64_t r = 0; r < kRows; r++) {
        ggml_get_type_traits(type)->to_float(q.data() + r * rs, y.data(), kPerRow);
        for (int64_t j = 0; j < kPerRow; j++) {
            const double w = imatrix ? imatrix[j] : 1.0;
            const double xv = x[(size_t) (r * kPerRow + j)];
            num += w * (xv - y[(size_t) j]) * (xv - y[(size_t) j]);
            den += w * xv * xv;
        }
    }
    return std::sqrt(num / den);
}

TEST(QuantAccuracy, EveryTypeIsAtLeastAsAccurateAsThePublishedSearch) {
    const std::map<std::string, double> ref = load_reference();
    const size_t n = (size_t) (kRows * kPerRow);
    const std::vector<std::pair<std::string, std::vector<float>>> data = {{"gaussian", gaussian(202, n)}, {"uniform", uniform(101, n)}};
    const std::vector<float> qw = importance((size_t) kPerRow);
    // A type added here needs four lines in the reference file: gaussian and uniform, each with
    // plain and importance.
    const ggml_type types[] = {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K,
                               GGML_TYPE_Q3_K, GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ4_NL, GGML_TYPE_IQ4_XS, GGML_TYPE_MXFP4,
                               GGML_TYPE_Q1_0, GGML_TYPE_Q2_0};
    for (ggml_type t : types) {
        for (const auto & [kind, x] : data) {
            for (bool imp : {false, true}) {
                const std::string key = std::string(ggml_type_name(t)) + " " + kind + " " + (imp ? "importance" : "plain");
                SCOPED_TRACE(key);
                const auto it = ref.find(key);
                // A missing key ends the whole test, since the lines below dereference the
                // iterator.
                ASSERT_NE(it, ref.end());
                const double ours = relative_rms(t, x, imp ? qw.data() : nullptr);
                RecordProperty(key, std::to_string(ours) + " vs " + std::to_string(it->second));
                // The factor leaves half a percent of slack: a reference of 0.0800 accepts up to
                // 0.0804.
                EXPECT_LE(ours, it->second * 1.005) << "ours " << ours << ", published search " << it->second;
            }
        }
    }
}

}  // namespace

// Blocks the two-bit format holds exactly come back exactly: its levels are -d, 0, d, 2d for a scale
// of either sign, so {-2, -1, 0, 1} s needs d = -s; a zero block stays zero; and the one-bit format
// gives ±(weighted mean magnitude).
TEST(QuantAccuracy, LowBitBlocksTheFormatHoldsComeBackExactly) {
    // The first block holds -0.75, -0.375, 0 and 0.375, which are 2d, d, 0 and -d for d = -0.375.
    // The second holds -0.375, 0, 0.375 and 0.75, which fit d = 0.375. A search limited to
    // positive scales would fail on the first.
    const std::vector<std::vector<float>> exact = {
        [] { std::vector<float> v(64); for (int i = 0; i < 64; i++) v[i] = 0.375f * (float) (i % 4 - 2); return v; }(),
        [] { std::vector<float> v(64); for (int i = 0; i < 64; i++) v[i] = 0.375f * (float) (i % 4 - 1); return v; }(),
        std::vector<float>(64, 0.0f),
    };
    for (const std::vector<float> & x : exact) {
        std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q2_0, 64));
        ggml_quantize_chunk(GGML_TYPE_Q2_0, x.data(), q.data(), 0, 1, 64, nullptr);
        std::vector<float> y(64);
        ggml_get_type_traits(GGML_TYPE_Q2_0)->to_float(q.data(), y.data(), 64);
        EXPECT_EQ(y, x);
    }
    std::vector<float> x(128), w(128, 1.0f);
    for (int i = 0; i < 128; i++) x[i] = i % 2 ? 1.0f : -0.25f;
    // The weights must change the answer for this check to mean something: without them the mean
    // magnitude would be (0.25 + 1) / 2 = 0.625, with them it is 1.75 / 4 = 0.4375.
    for (int i = 0; i < 128; i += 2) w[i] = 3.0f;   // mean magnitude (3 * 0.25 + 1) / 4
    std::vector<uint8_t> q(ggml_row_size(GGML_TYPE_Q1_0, 128));
    ggml_quantize_chunk(GGML_TYPE_Q1_0, x.data(), q.data(), 0, 1, 128, w.data());
    std::vector<float> y(128);
    ggml_get_type_traits(GGML_TYPE_Q1_0)->to_float(q.data(), y.data(), 128);
    for (int i = 0; i < 128; i++) EXPECT_EQ(y[i], i % 2 ? 0.4375f : -0.4375f) << i;
}
