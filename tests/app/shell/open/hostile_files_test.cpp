// Small files that would take gigabytes or minutes to open, crafted here: Photoshop files whose merged
// picture and layers together exceed one opening's memory budget are refused with a sentence before
// anything is decoded, and a PDF page that draws too long is stopped at its deadline or on cancel. Each
// case prints the time it took and the peak memory of this process during it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "documents/layered/bytes.h"
#include "documents/layered/psd_reader.h"
#include "shell/img.h"
#include "shell/job.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace talvora;

namespace {

// The peak resident size since the last reset (VmHWM), in MB; the reset makes the next figure start
// from the memory in use now.
double hostilePeakMb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
    return -1;
}
void hostileResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// A run of `n` zero bytes in PackBits: runs of 128 (two bytes each) and the rest.
void zeroRow(int64_t n, PSD::Bytes& out) {
    for (; n >= 128; n -= 128) out.insert(out.end(), {static_cast<uint8_t>(-127), 0});
    if (n > 1) out.insert(out.end(), {static_cast<uint8_t>(1 - n), 0});
    else if (n == 1) out.insert(out.end(), {0, 0});
}

// The zlib stream of `n` zero bytes, made a megabyte at a time.
PSD::Bytes zlibZeros(int64_t n) {
    z_stream z{};
    deflateInit(&z, 1);
    std::vector<uint8_t> zeros(1 << 20, 0), chunk(1 << 16);
    PSD::Bytes out;
    for (int64_t left = n;;) {
        const auto take = static_cast<uInt>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        z.next_in = zeros.data();
        z.avail_in = take;
        left -= take;
        const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
        int rc = Z_OK;
        do {
            z.next_out = chunk.data();
            z.avail_out = static_cast<uInt>(chunk.size());
            rc = deflate(&z, flush);
            out.insert(out.end(), chunk.data(), chunk.data() + (chunk.size() - z.avail_out));
        } while (z.avail_out == 0);
        if (flush == Z_FINISH && rc == Z_STREAM_END) break;
    }
    deflateEnd(&z);
    return out;
}

// A Photoshop file of `side` × `side` pixels in `mode` (3 RGB, 4 CMYK) with `channels` merged channels
// in PackBits (only their row counts when `rowsLeftOut`), and, when `layer`, one layer covering the
// canvas whose four channels are zlib streams of zeros.
PSD::Bytes craftedPsd(int64_t side, int mode, int channels, bool layer, bool rowsLeftOut = false) {
    PSD::W f;
    f.str("8BPS");
    f.u16(1);
    for (int i = 0; i < 6; ++i) f.u8(0);
    f.u16(channels);
    f.u32(side);
    f.u32(side);
    f.u16(8);
    f.u16(mode);
    f.u32(0);  // colour mode data
    f.u32(0);  // resources
    if (!layer) {
        f.u32(0);
    } else {
        const PSD::Bytes zeros = zlibZeros(side * side);
        PSD::W info;
        info.u16(1);
        info.u32(0), info.u32(0), info.u32(side), info.u32(side);
        info.u16(4);
        for (int id : {-1, 0, 1, 2}) {
            info.u16(id);
            info.u32(static_cast<int64_t>(zeros.size()) + 2);
        }
        info.str("8BIMnorm");
        info.u8(255), info.u8(0), info.u8(8), info.u8(0);
        info.u32(4 + 4 + 4);  // extra data: no mask, no blending ranges, an empty name padded to 4
        info.u32(0);
        info.u32(0);
        info.u8(0), info.u8(0), info.u8(0), info.u8(0);
        for (int c = 0; c < 4; ++c) {
            info.u16(2);
            info.bytes(zeros);
        }
        if (info.d.size() % 2) info.u8(0);
        f.u32(static_cast<int64_t>(info.d.size()) + 8);
        f.u32(static_cast<int64_t>(info.d.size()));
        f.bytes(info.d);
        f.u32(0);
    }
    PSD::Bytes row;
    zeroRow(side, row);
    f.u16(1);
    for (int64_t r = 0; r < side * channels; ++r) f.u16(static_cast<int64_t>(row.size()));
    if (!rowsLeftOut)
        for (int64_t r = 0; r < side * channels; ++r) f.bytes(row);
    return std::move(f.d);
}

// A one-page PDF (612 × 792 points) whose page content is `content`, Flate-compressed.
std::string craftedPdf(const std::string& content) {
    const PSD::Bytes packed = PSD::deflate(std::span(reinterpret_cast<const uint8_t*>(content.data()), content.size()));
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>",
        "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R >>",
        "<< /Length " + std::to_string(packed.size()) + " /Filter /FlateDecode >>\nstream\n" +
            std::string(packed.begin(), packed.end()) + "\nendstream",
    };
    std::string out = "%PDF-1.4\n";
    std::vector<size_t> at;
    for (size_t i = 0; i < objects.size(); ++i) {
        at.push_back(out.size());
        out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = out.size();
    out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t a : at) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", a);
        out += line;
    }
    out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override { dir = sd_test::temp_dir("hostile"); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path put(const std::string& name, std::string_view bytes) {
        std::ofstream(dir / name, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        return dir / name;
    }
    fs::path dir;
};

TEST_F(HostileFiles, PhotoshopFilesOverTheOpeningBudgetAreRefusedBeforeDecoding) {
    struct Case {
        std::string name;
        PSD::Bytes bytes;
        std::string cost;  // the memory the sentence names
    };
    std::vector<Case> cases;
    // A 16000 × 16000 zlib layer of zeros with a PackBits merged picture.
    cases.push_back({"zeros-layer.psd", craftedPsd(16000, 3, 3, true), "6.9 GB"});
    // Only a merged picture of 16384 × 16384.
    cases.push_back({"merged-only.psd", craftedPsd(16384, 3, 3, false), "3.0 GB"});
    // CMYK 16000 × 16000 whose rows are left out: 129 KB of row counts.
    cases.push_back({"cmyk.psd", craftedPsd(16000, 4, 4, false, true), "3.1 GB"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = put(c.name, std::string_view(reinterpret_cast<const char*>(c.bytes.data()), c.bytes.size()));
        const double before = hostilePeakMb();
        hostileResetPeak();
        const auto start = std::chrono::steady_clock::now();
        auto [job, message] = Job::file(file);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        const double peak = hostilePeakMb();
        EXPECT_FALSE(job);
        EXPECT_EQ(message.value_or(""), c.name + " cannot be opened: it would take " + c.cost +
                                            " of memory to open, more than the 2.0 GB allowed.");
        std::printf("%s: %zu KB, refused in %lld ms, peak %.0f MB (%.0f MB before)\n", c.name.c_str(),
                    c.bytes.size() / 1024, static_cast<long long>(ms), peak, before);
        RecordProperty(c.name + "_ms", std::to_string(ms));
        RecordProperty(c.name + "_peak_mb", std::to_string(static_cast<int>(peak)));
    }
}

TEST(OpeningBudget, CountsTheMergedPictureEveryLayerAndMaskAtTheCanvasSize) {
    // 1000 × 1000 RGB without layers: 3 MB of planes and 8 MB for the bitmap and the page's copy.
    const PSD::Bytes flat = craftedPsd(1000, 3, 3, false);
    EXPECT_EQ(PSD::openingCost(flat), 11'000'000);
    // One layer: 4 MB on the canvas, 4 MB of planes, 8 MB for the composite and the merged picture read again.
    const PSD::Bytes layered = craftedPsd(1000, 3, 3, true);
    EXPECT_EQ(PSD::openingCost(layered), 11'000'000 + 16'000'000);
    EXPECT_EQ(PSD::overBudget(layered, 27'000'000), std::nullopt);
    EXPECT_EQ(PSD::overBudget(layered, 26'999'999), "it would take 0.0 GB of memory to open, more than the 0.0 GB allowed");
    EXPECT_EQ(PSD::openingCost(PSD::Bytes{'n', 'o', 'p', 'e'}), std::nullopt);
    // A header cut short of its layers still counts its merged picture.
    const PSD::Bytes cut(layered.begin(), layered.begin() + 30);
    EXPECT_EQ(PSD::openingCost(cut), 11'000'000);
}

// 2,000,000 filled squares: a page poppler would draw for minutes.
TEST_F(HostileFiles, APdfPageThatDrawsTooLongIsStoppedAtItsDeadlineOrOnCancel) {
    std::string content;
    content.reserve(2'000'000 * 14);
    for (int i = 0; i < 2'000'000; ++i) content += "9 9 500 700 re f\n";
    const std::string pdf = craftedPdf(content);
    std::printf("the PDF: %zu KB\n", pdf.size() / 1024);
    content.clear();
    content.shrink_to_fit();

    struct Case {
        const char* what;
        Img::PdfLimits limits;
        std::string sentence;
    };
    // Cancelled `ms` after the drawing first asks.
    auto after = [](int ms) {
        auto first = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
        return [first, ms] {
            const auto now = std::chrono::steady_clock::now();
            if (!*first) *first = now;
            return now - **first >= std::chrono::milliseconds(ms);
        };
    };
    const std::vector<Case> cases = {
        {"deadline", Img::PdfLimits{2000, int64_t(2) << 30, nullptr},
         "The PDF\u2019s first page took longer than 2 seconds to draw, so it was not opened."},
        {"cancel", Img::PdfLimits{60000, int64_t(2) << 30, after(300)}, "The drawing of the PDF\u2019s first page was cancelled."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        hostileResetPeak();
        const auto start = std::chrono::steady_clock::now();
        auto page = Img::pdfPage(pdf, 3000, c.limits);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        ASSERT_TRUE(std::holds_alternative<std::string>(page));
        EXPECT_EQ(std::get<std::string>(page), c.sentence);
        std::printf("%s: stopped after %lld ms, peak of this process %.0f MB\n", c.what, static_cast<long long>(ms),
                    hostilePeakMb());
        RecordProperty(std::string(c.what) + "_ms", std::to_string(ms));
    }
}

TEST_F(HostileFiles, APdfPageDrawnInItsOwnProcessComesBackWhole) {
    // A red square of 50 points, drawn at 200 pixels on the page's longer side.
    const std::string pdf = craftedPdf("1 0 0 rg 0 0 50 50 re f\n");
    auto page = Img::pdfPage(pdf, 200);
    ASSERT_TRUE(std::holds_alternative<Bitmap>(page)) << std::get<std::string>(page);
    const Bitmap& b = std::get<Bitmap>(page);
    // The crafted page is 612 × 792 points: 155 × 200 pixels; the square is about 13 pixels a side at the
    // bottom left.
    EXPECT_EQ(b.w, 155);
    EXPECT_EQ(b.h, 200);
    const uint8_t* inside = &b.rgba[(size_t(195) * b.w + 5) * 4];
    EXPECT_EQ(std::vector<int>(inside, inside + 4), (std::vector<int>{255, 0, 0, 255}));
    const uint8_t* outside = &b.rgba[(size_t(10) * b.w + 100) * 4];
    EXPECT_EQ(outside[3], 0);
    EXPECT_EQ(Img::renderPDF(pdf, 200)->rgba, b.rgba);
    // Bytes that are no PDF.
    EXPECT_EQ(std::get<std::string>(Img::pdfPage("%PDF-1.4 nothing", 200)), "The PDF\u2019s first page could not be drawn.");
}

}  // namespace
