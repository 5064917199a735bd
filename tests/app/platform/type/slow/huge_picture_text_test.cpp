// Text recognition of a white 16384 × 16384 PNG (a few MB of file, a gigabyte of pixels) with the real
// recogniser: it is read in bands, and the memory of the whole process tree stays a small part of what
// decoding it whole would take.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

#include "platform/linux/type/system_type.h"
#include "services/type/type.h"
#include "shell/base/base64.h"
#include "support/peak_memory.h"
#include "support/white_png.h"

using namespace talvora;

TEST(HugePictureText, AWhite16384SquarePngIsReadInBandsWithinItsBudget) {
    const std::string png = sd_test::white_png(16384, 16384);
    platform::TesseractRecognizer reader;
    if (!reader.supportedLanguages()) GTEST_SKIP() << "no language data for the recogniser";
    TypeX::use(nullptr, &reader);
    const std::string b64 = base64Encode(png);
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    const auto start = std::chrono::steady_clock::now();
    const Dict reply = TypeX::ocr({{"png", b64}});
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    const double peak = sd_test::peak_tree_mb();
    TypeX::use(nullptr, nullptr);
    std::printf("16384 x 16384 white PNG (%zu KB) read in %lld ms, peak of the process tree %.0f MB (%.0f MB before)\n",
                png.size() / 1024, static_cast<long long>(ms.count()), peak, before);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(reply["items"], Dict::array());
    // A band's pixels, the recogniser's copies of them and its models; decoded whole it took gigabytes.
    EXPECT_LT(peak - before, 400.0);
}
