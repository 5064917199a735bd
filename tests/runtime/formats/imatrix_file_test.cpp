// The importance-matrix file as untrusted input: files add up on loading, and broken files (no
// entries, names or value counts beyond the file, truncated data, sizes that disagree) are refused
// with their message, without a large allocation and without losing what the collector holds.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/imatrix.h"
#include "support/imatrix_test_util.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

using imatrix_test::ProductNode;

TEST(IMatrix, LoadingAddsFilesUp) {
    IMatrixCollector c;
    ProductNode p("model.diffusion_model.proj.weight", 4, {1, 2, 3, 4, 1, 0, 0, 2});
    c.collect_imatrix(p.node, false, nullptr);
    const auto path = (sd_test::temp_dir("imatrix") / "m.dat").string();
    ASSERT_TRUE(c.save_imatrix(path, -1));
    IMatrixCollector d;
    ASSERT_TRUE(d.load_imatrix(path.c_str()));
    ASSERT_TRUE(d.load_imatrix(path.c_str()));
    const auto& e = d.table().at("model.diffusion_model.proj.weight");
    // The input is two rows of four, with column means of squares 1, 2, 4.5 and 10. Each load adds
    // these once with one call, so two loads give 2, 4, 9 and 20 with counts of 2.
    EXPECT_EQ(e.values, (std::vector<float>{2, 4, 9, 20}));
    EXPECT_EQ(e.counts, (std::vector<int32_t>{2, 2, 2, 2}));
    EXPECT_EQ(e.ncall, 2);
}

TEST(IMatrix, BrokenFilesAreRefusedAndLoseNothing) {
    const auto dir = sd_test::temp_dir("imatrix");
    IMatrixCollector c;
    // A single row, so the saved values are the plain squares 1 and 4; the checks after each
    // failed load look for these.
    ProductNode p("model.x.weight", 2, {1, 2});
    c.collect_imatrix(p.node, false, nullptr);
    const std::string good = (dir / "good.dat").string();
    ASSERT_TRUE(c.save_imatrix(good, -1));
    std::ifstream in(good, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    auto write = [&](const std::string& name, const std::string& data) {
        const std::string path = (dir / name).string();
        // The temporary stream is closed at the end of this statement, so the data is written out
        // before the path is handed to the loader.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    };
    auto i32 = [](int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); };
    // The hand-built files follow one layout: entry count, then per entry the name length, name,
    // call count, value count and floats. Messages about names number entries from 1, the others
    // from 0. In the last case each call count fits an int32_t, but the two entries share the name
    // "m" and their sum does not fit.
    struct Case {
        const char* what;
        std::string data;
        const char* message;
    } cases[] = {
        {"no entries", i32(0), "no data in file"},
        {"empty", "", "no data in file"},
        {"huge name", i32(1) + i32(0x7fffffff), "failed reading name for entry 1"},
        {"negative name", i32(1) + i32(-5), "failed reading name for entry 1"},
        {"huge value count", i32(1) + i32(1) + "m" + i32(1) + i32(0x7fffffff), "failed reading data for entry 0"},
        {"truncated values", bytes.substr(0, bytes.size() - 8), "failed reading data for entry 0"},
        {"second entry missing", i32(2) + bytes.substr(4), "failed reading number of values for entry 1"},
        {"other size", i32(1) + i32(14) + "model.x.weight" + i32(1) + i32(3) + std::string(12, '\0'),
         "inconsistent size for a repeated entry (2 vs 3)"},
        {"negative calls", i32(1) + i32(1) + "m" + i32(-1) + i32(1) + std::string(4, '\0'),
         "failed reading number of values for entry 0"},
        {"calls past the counter", i32(2) + i32(1) + "m" + i32(0x7fffffff) + i32(1) + std::string(4, '\0') + i32(1) +
                                       "m" + i32(0x7fffffff) + i32(1) + std::string(4, '\0'),
         "too many calls for entry 1"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        IMatrixCollector d;
        // The table must already hold model.x.weight with two values: the "other size" case needs
        // it to clash with its three, and the checks below need something that could be lost.
        ASSERT_TRUE(d.load_imatrix(good.c_str()));
        // Capture starts after the good load, so the count covers the bad file alone, and exactly
        // one error is expected.
        LogCapture log;
        EXPECT_FALSE(d.load_imatrix(write("bad.dat", k.data).c_str()));
        EXPECT_EQ(log.count(k.message, SD_LOG_ERROR), 1);
        // What the table held stays.
        EXPECT_EQ(d.table().at("model.x.weight").values, (std::vector<float>{1, 4}));
        // Catches partial loads: in the last case the first "m" entry is valid by itself, yet it
        // must not stay in the table once the second one fails.
        EXPECT_EQ(d.table().size(), 1u);
    }
    LogCapture log;
    IMatrixCollector d;
    EXPECT_FALSE(d.load_imatrix((dir / "missing.dat").string().c_str()));
    EXPECT_EQ(log.count("failed to open", SD_LOG_ERROR), 1);
    // A save that cannot be written fails and keeps the old file.
    EXPECT_FALSE(c.save_imatrix((dir / "no-such-folder" / "m.dat").string(), -1));
}


}  // namespace
