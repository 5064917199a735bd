// The picture toolkit: decoding each supported format, encoding, stored resolution, PDF pages, and what
// the page is handed for each kind of file.
#include <gtest/gtest.h>

#include <cairo-pdf.h>
#include <cairo.h>
#include <tiffio.h>
#include <webp/encode.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "shell/img.h"
#include "support/temp_dir.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

Bitmap gradient(int w, int h) {
    Bitmap b{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* p = &b.rgba[(size_t(y) * w + x) * 4];
            p[0] = uint8_t(x * 255 / std::max(1, w - 1));
            p[1] = uint8_t(y * 255 / std::max(1, h - 1));
            p[2] = 40;
            p[3] = 255;
        }
    return b;
}


// A TIFF written by libtiff itself, with a stored resolution.
std::string tiff_bytes(const Bitmap& b, float xres, uint16_t unit) {
    const fs::path p = sd_test::temp_dir("tiff") / "t.tif";
    TIFF* t = TIFFOpen(p.c_str(), "w");
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(b.w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(b.h));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 4);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    const uint16_t extra = EXTRASAMPLE_UNASSALPHA;
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, 1, &extra);
    TIFFSetField(t, TIFFTAG_XRESOLUTION, xres);
    TIFFSetField(t, TIFFTAG_YRESOLUTION, xres);
    TIFFSetField(t, TIFFTAG_RESOLUTIONUNIT, unit);
    for (int y = 0; y < b.h; ++y)
        TIFFWriteScanline(t, const_cast<uint8_t*>(&b.rgba[size_t(y) * b.w * 4]), uint32_t(y), 0);
    TIFFClose(t);
    std::string bytes = sd_test::file_bytes(p);
    fs::remove_all(p.parent_path());
    return bytes;
}

std::string pdf_bytes(double w, double h) {
    std::string out;
    cairo_surface_t* s = cairo_pdf_surface_create_for_stream(
        [](void* ctx, const unsigned char* data, unsigned int len) {
            static_cast<std::string*>(ctx)->append(reinterpret_cast<const char*>(data), len);
            return CAIRO_STATUS_SUCCESS;
        },
        &out, w, h);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_rectangle(cr, 0, 0, w / 2, h);  // left half red, right half left blank
    cairo_fill(cr);
    cairo_destroy(cr);
    cairo_surface_destroy(s);
    return out;
}

// A PNG with a pHYs chunk of `per_metre` pixels per metre (unit metre).
std::string png_with_phys(uint32_t per_metre) {
    std::string p = *Img::png(gradient(3, 2));
    std::string chunk("\0\0\0\x09pHYs", 8);
    for (int i = 0; i < 2; ++i)
        for (int s = 24; s >= 0; s -= 8) chunk.push_back(char((per_metre >> s) & 0xff));
    chunk.push_back('\x01');
    chunk.append(4, '\0');
    p.insert(33, chunk);
    return p;
}

std::string jfif_with_density(int unit, int x) {
    std::string j = *Img::encode(gradient(4, 4), ImageType::JPEG, 0.9);
    // stb writes a JFIF APP0 segment right after SOI: units at offset 13, X density at 14..15.
    EXPECT_EQ(j.compare(6, 4, "JFIF"), 0);
    j[13] = char(unit);
    j[14] = char(x >> 8);
    j[15] = char(x & 0xff);
    return j;
}

}  // namespace

TEST(Img, DecodesEachFormatToTheSamePixels) {
    const Bitmap src = gradient(17, 9);
    const std::string png = *Img::png(src);
    const auto from_png = Img::cg(png);
    ASSERT_TRUE(from_png);
    EXPECT_EQ(from_png->rgba, src.rgba);

    const auto from_tiff = Img::cg(tiff_bytes(src, 150, RESUNIT_INCH));
    ASSERT_TRUE(from_tiff);
    EXPECT_EQ(from_tiff->w, 17);
    EXPECT_EQ(from_tiff->rgba, src.rgba);

    uint8_t* webp = nullptr;
    const size_t n = WebPEncodeLosslessRGBA(src.rgba.data(), src.w, src.h, src.w * 4, &webp);
    ASSERT_GT(n, 0u);
    const auto from_webp = Img::cg(std::string_view(reinterpret_cast<char*>(webp), n));
    WebPFree(webp);
    ASSERT_TRUE(from_webp);
    EXPECT_EQ(from_webp->rgba, src.rgba);

    EXPECT_FALSE(Img::cg("not a picture"));
    EXPECT_FALSE(Img::cg(png.substr(0, 40)));  // truncated
}

TEST(Img, JpegQualityAppliesAndPngIgnoresIt) {
    const Bitmap src = gradient(64, 64);
    const auto q1 = Img::encode(src, ImageType::JPEG, 1.0);
    const auto q05 = Img::encode(src, ImageType::JPEG, 0.5);
    ASSERT_TRUE(q1 && q05);
    EXPECT_LT(q05->size(), q1->size());
    EXPECT_EQ(*Img::encode(src, ImageType::PNG, 0.1), *Img::encode(src, ImageType::PNG, 1.0));
    EXPECT_FALSE(Img::encode(Bitmap{2, 2, {}}, ImageType::PNG));
}

TEST(Img, StoredResolution) {
    EXPECT_NEAR(Img::ppi(png_with_phys(2835)), 72, 0.01);
    EXPECT_EQ(Img::ppi(png_with_phys(39)), 0);       // about 1 ppi
    EXPECT_EQ(Img::ppi(*Img::png(gradient(2, 2))), 0);  // none stored
    EXPECT_EQ(Img::ppi(jfif_with_density(1, 300)), 300);
    EXPECT_NEAR(Img::ppi(jfif_with_density(2, 100)), 254, 1e-9);
    EXPECT_EQ(Img::ppi(jfif_with_density(0, 300)), 0);  // aspect ratio only
    const Bitmap b = gradient(2, 2);
    EXPECT_EQ(Img::ppi(tiff_bytes(b, 150, RESUNIT_INCH)), 150);
    EXPECT_NEAR(Img::ppi(tiff_bytes(b, 100, RESUNIT_CENTIMETER)), 254, 1e-3);
    EXPECT_EQ(Img::ppi(tiff_bytes(b, 1, RESUNIT_INCH)), 0);
    EXPECT_EQ(Img::ppi(tiff_bytes(b, 100000, RESUNIT_INCH)), 0);
    EXPECT_EQ(Img::ppi("garbage"), 0);
}

TEST(Img, PdfFirstPageAtTheAskedSide) {
    const auto page = Img::renderPDF(pdf_bytes(612, 792), 3000);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->w, 2318);
    EXPECT_EQ(page->h, 3000);
    const uint8_t* left = &page->rgba[(size_t(1500) * page->w + 100) * 4];
    EXPECT_EQ(left[0], 255);
    EXPECT_EQ(left[3], 255);
    const uint8_t* right = &page->rgba[(size_t(1500) * page->w + 2200) * 4];
    EXPECT_EQ(right[3], 0);  // nothing drawn there: transparent
    EXPECT_FALSE(Img::renderPDF("%PDF-1.4 broken", 3000));
    // The PDF reader replaces an empty page box by a default one, so the empty case is a document
    // without pages.
    const std::string no_pages =
        "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[]/Count 0>>endobj\n"
        "trailer<</Root 1 0 R>>\n%%EOF\n";
    EXPECT_FALSE(Img::renderPDF(no_pages, 3000));
    EXPECT_FALSE(Img::renderPDF(pdf_bytes(612, 792), 0));
}

TEST(Img, ForWebPassesThroughOrConverts) {
    const auto same = Img::forWeb("not even a picture", "PNG");
    ASSERT_TRUE(same);
    EXPECT_EQ(same->first, "not even a picture");
    EXPECT_EQ(same->second, "image/png");
    EXPECT_EQ(Img::forWeb("x", "jpeg")->second, "image/jpeg");
    EXPECT_EQ(Img::forWeb("x", "GIF")->second, "image/gif");

    const Bitmap src = gradient(5, 3);
    const auto tiff = Img::forWeb(tiff_bytes(src, 72, RESUNIT_INCH), "heic");  // decoded by its contents
    ASSERT_TRUE(tiff);
    EXPECT_EQ(tiff->second, "image/png");
    EXPECT_EQ(Img::cg(tiff->first)->rgba, src.rgba);

    const auto pdf = Img::forWeb(pdf_bytes(100, 50), "PDF");
    ASSERT_TRUE(pdf);
    EXPECT_EQ(Img::cg(pdf->first)->w, 3000);
    EXPECT_FALSE(Img::forWeb("not a picture", "tiff"));
    EXPECT_FALSE(Img::forWeb("not a pdf", "ai"));
}
