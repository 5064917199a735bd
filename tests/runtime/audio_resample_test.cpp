/*
 * Checks the helpers that fold interleaved channels into one and change a signal's sample rate.
 * Small exact vectors pin down the averaging, the empty results for bad arguments and the output
 * lengths. A constant and a sine then check signal quality against values known in advance, and a
 * data file under SD_TEST_DATA_DIR holds the resampler to stored outputs within 1e-6. The tests
 * share no state, so they can run in any order.
 */
#include "runtime/audio_resample.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sd::audio::downmix_to_mono;
using sd::audio::resample_audio;

TEST(AudioTest, DownmixAveragesChannels) {
    // The arguments are frames, then channels, over interleaved samples: the two frames (1, 3) and
    // (2, 4) average to 2 and 3.
    const float stereo[] = {1, 3, 2, 4};
    EXPECT_EQ(downmix_to_mono(stereo, 2, 2), (std::vector<float>{2, 3}));
    const float three[] = {1, 2, 6, -3, 0, 0};
    std::vector<float> m = downmix_to_mono(three, 2, 3);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_FLOAT_EQ(m[0], 9.0f * (1.0f / 3.0f));
    EXPECT_FLOAT_EQ(m[1], -1.0f);
    EXPECT_EQ(downmix_to_mono(stereo, 4, 1), (std::vector<float>{1, 3, 2, 4}));
    EXPECT_TRUE(downmix_to_mono(stereo, 2, 0).empty());
    EXPECT_TRUE(downmix_to_mono(stereo, 0, 2).empty());
    EXPECT_TRUE(downmix_to_mono(nullptr, 2, 2).empty());
}

TEST(AudioTest, ResampleBadInputAndEqualRates) {
    const float one[] = {0.25f};
    EXPECT_EQ(resample_audio(one, 1, 16000, 16000), (std::vector<float>{0.25f}));
    EXPECT_TRUE(resample_audio(nullptr, 1, 16000, 8000).empty());
    EXPECT_TRUE(resample_audio(one, 0, 16000, 8000).empty());
    EXPECT_TRUE(resample_audio(one, 1, 0, 8000).empty());
    EXPECT_TRUE(resample_audio(one, 1, 16000, 0).empty());
    // Nearly coprime rates would need a filter bank of billions of coefficients: refused.
    EXPECT_TRUE(resample_audio(one, 1, 1000003, 999983).empty());
}

// The length is n * out / in rounded up, so one sample taken to a third of the rate still gives
// one output instead of none.
TEST(AudioTest, OutputLengths) {
    std::vector<float> x(44100, 0.5f);
    EXPECT_EQ(resample_audio(x.data(), 44100, 44100, 16000).size(), 16000u);
    EXPECT_EQ(resample_audio(x.data(), 100, 16000, 48000).size(), 300u);
    EXPECT_EQ(resample_audio(x.data(), 100, 48000, 16000).size(), 34u);  // ceil(100 / 3)
    EXPECT_EQ(resample_audio(x.data(), 1, 48000, 16000).size(), 1u);
}

TEST(AudioTest, ConstantKeepsLevelAwayFromEnds) {
    std::vector<float> x(4800, 1.0f);
    // The first element spells out std::pair so that the element type can be deduced; the bare
    // braces after it could not provide it.
    for (auto [in, out] : {std::pair{48000u, 16000u}, {16000u, 48000u}, {44100u, 16000u}}) {
        std::vector<float> y = resample_audio(x.data(), x.size(), in, out);
        // Only the middle half is compared, because near the ends the filter reaches past the
        // signal. For 48000 to 16000, 4800 samples give 1600 outputs and indices 400 to 1199 are
        // checked.
        for (size_t i = y.size() / 4; i < 3 * y.size() / 4; ++i) {
            ASSERT_NEAR(y[i], 1.0f, 1e-3f) << in << " -> " << out << " at " << i;
        }
    }
}

TEST(AudioTest, SineMatchesAnalyticSignalInTheMiddle) {
    // A 440 Hz tone at 44.1 kHz resampled to 16 kHz is the same tone sampled at 16 kHz.
    const double f = 440.0;
    std::vector<float> x(44100);
    for (size_t n = 0; n < x.size(); ++n) {
        x[n] = static_cast<float>(std::sin(2 * std::numbers::pi * f * n / 44100.0));
    }
    std::vector<float> y = resample_audio(x.data(), x.size(), 44100, 16000);
    ASSERT_EQ(y.size(), 16000u);
    double max_err = 0;
    // Comparing sample by sample also checks timing: a shift of one output sample would give
    // errors up to about 2 pi * 440 / 16000 = 0.17, far over the limit.
    for (size_t i = 1000; i < 15000; ++i) {
        max_err = std::max(max_err, std::abs(y[i] - std::sin(2 * std::numbers::pi * f * i / 16000.0)));
    }
    EXPECT_LT(max_err, 2e-3);
}

// Reading stops at the first token that is not a number, so a damaged line comes back short and
// shows up in the callers' size checks.
std::vector<float> parse_floats(const std::string& line) {
    std::istringstream in(line);
    std::vector<float> v;
    float f;
    while (in >> f) {
        v.push_back(f);
    }
    return v;
}

TEST(AudioTest, MatchesNumpyReference) {
    std::ifstream in(SD_TEST_DATA_DIR "/audio/resample_reference.txt");
    ASSERT_TRUE(in) << "missing reference file";
    std::string header, xs, ys;
    int cases = 0;
    // A case is three lines: header, input samples, expected samples. The loop ends at the first
    // incomplete case.
    while (std::getline(in, header) && std::getline(in, xs) && std::getline(in, ys)) {
        std::istringstream h(header);
        std::string word;
        uint32_t in_rate = 0, out_rate = 0;
        size_t n = 0;
        h >> word >> in_rate >> out_rate >> n;
        std::vector<float> x = parse_floats(xs), expected = parse_floats(ys);
        ASSERT_EQ(x.size(), n);
        std::vector<float> got = resample_audio(x.data(), n, in_rate, out_rate);
        ASSERT_EQ(got.size(), expected.size()) << header;
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_NEAR(got[i], expected[i], 1e-6f) << header << " at " << i;
        }
        ++cases;
    }
    // Without this count an empty or cut-off file would pass, since the loop would simply run
    // fewer times.
    EXPECT_EQ(cases, 3);
}

}  // namespace
