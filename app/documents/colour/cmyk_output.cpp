/*
 * Turns a Base64 picture into a CMYK TIFF or JPEG with the ink profile embedded, and returns the
 * file as Base64. encodeCMYK flattens the picture over white, converts a fixed lattice of RGB
 * colours once through the two profiles, and interpolates every pixel in that lattice. The result,
 * four bytes a pixel with 255 as full ink, goes to one of two writers that build the file in
 * memory. latticeRGB and throughLattice must agree on the order of the points.
 */
#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <tiffio.h>

#include "documents/colour/arguments.h"
#include "documents/colour/colour.h"
#include "shell/img.h"
#include "shell/pictures/tiff_memory.h"

namespace talvora::ColorX {

namespace {

// Points along each axis, so 64 steps and 65 × 65 × 65 = 274,625 colours to convert, however large
// the picture. The values 64.0f, 63 and 0.2509804f below depend on it.
constexpr int kLattice = 65;

std::optional<std::string> writeTIFF(const std::vector<uint8_t>& cmyk, int w, int h, const std::string& icc,
                                     double ppi) {
    Img::TiffInMemory file("cmyk.tif");
    TIFF* tif = file.tif();
    if (!tif) return std::nullopt;
    // Strips of about 64 KB before compression: a width of 1000 gives 65536 / 4000 = 16 rows.
    // Above 16384 pixels the division gives 0, hence the minimum of 1. The width must not be 0.
    const uint32_t rows = std::max<uint32_t>(1, uint32_t(65536 / (size_t(w) * 4)));
    // TIFFSetField is variadic, so the compiler converts nothing to the type libtiff reads; the
    // casts do that, as with the 32-bit size of the profile.
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w)) && TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8) && TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 4) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_SEPARATED) &&
              TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows) &&
              TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(ppi)) && TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(ppi)) &&
              TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH) &&
              TIFFSetField(tif, TIFFTAG_SOFTWARE, "TALVORA") &&
              TIFFSetField(tif, TIFFTAG_ICCPROFILE, uint32_t(icc.size()), icc.data());
    // Rows are written in order from the top, as a compressed strip requires, and the first
    // failure ends the loop.
    for (int y = 0; ok && y < h; ++y)
        ok = TIFFWriteScanline(tif, const_cast<uint8_t*>(cmyk.data() + size_t(y) * size_t(w) * 4), uint32_t(y), 0) >= 0;
    ok = ok && TIFFWriteDirectory(tif);
    std::string bytes = file.finish();
    if (!ok) return std::nullopt;
    return bytes;
}

// ---- a JPEG file in memory

struct JpegFailure {
    // Must stay the first member: jpegFailed gets a pointer to it and casts that back to the whole
    // struct.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
};

// libjpeg does not allow error_exit to return, so this jumps back to the setjmp in compressCMYK.
void jpegFailed(j_common_ptr info) { std::longjmp(reinterpret_cast<JpegFailure*>(info->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}

// Compresses into `*out` (malloc'd by libjpeg); false on a libjpeg error. Only plain values live in this
// frame, which a libjpeg error leaves by a long jump.
bool compressCMYK(const uint8_t* cmyk, int w, int h, const std::string& icc, double ppi, double quality,
                  uint8_t* row, unsigned char** out, unsigned long* size) {
    jpeg_compress_struct info{};
    JpegFailure err{};
    info.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpegFailed;
    err.mgr.emit_message = jpegQuiet;
    // Set before jpeg_create_compress, because that call can already fail. `info` starts zeroed,
    // which lets jpeg_destroy_compress cope with an object not yet created.
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&info);
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, size);
    info.image_width = JDIMENSION(w);
    info.image_height = JDIMENSION(h);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, JCS_CMYK);
    jpeg_set_quality(&info, int(std::lround(quality * 100.0)), TRUE);
    // Has to follow jpeg_set_colorspace, which turns this header off for CMYK. The density set
    // next is stored in it, with unit 1 for dots per inch.
    info.write_JFIF_header = TRUE;
    info.density_unit = 1;
    info.X_density = info.Y_density = UINT16(std::min(std::lround(ppi), 65535L));
    jpeg_start_compress(&info, TRUE);
    // Markers such as the profile can be written only after jpeg_start_compress and before the
    // first scanline.
    jpeg_write_icc_profile(&info, reinterpret_cast<const JOCTET*>(icc.data()), unsigned(icc.size()));
    const size_t stride = size_t(w) * 4;
    while (info.next_scanline < info.image_height) {
        // Adobe's convention, which readers expect of a CMYK JPEG with the Adobe marker: inks inverted.
        const uint8_t* src = cmyk + size_t(info.next_scanline) * stride;
        for (size_t i = 0; i < stride; ++i) row[i] = uint8_t(255 - src[i]);
        JSAMPROW rows[1] = {row};
        jpeg_write_scanlines(&info, rows, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

// The row buffer is allocated here and not in compressCMYK, since a long jump out of that function
// would skip a vector's destructor.
std::optional<std::string> writeJPEG(const std::vector<uint8_t>& cmyk, int w, int h, const std::string& icc,
                                     double ppi, double quality) {
    std::vector<uint8_t> row(size_t(w) * 4);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool ok = compressCMYK(cmyk.data(), w, h, icc, ppi, quality, row.data(), &out, &size);
    std::optional<std::string> file;
    if (ok && out) file = std::string(reinterpret_cast<const char*>(out), size);
    std::free(out);
    return file;
}

// The RGB values of the picture drawn over opaque white.
std::vector<uint8_t> overWhite(const Bitmap& image) {
    std::vector<uint8_t> rgb(size_t(image.w) * size_t(image.h) * 3);
    for (size_t p = 0; p < rgb.size() / 3; ++p) {
        // The 127 rounds the division to the nearest value. A sample of 100 with alpha 128 gives
        // (12800 + 32385 + 127) / 255 = 177; alpha 0 gives 255, pure white.
        const unsigned a = image.rgba[p * 4 + 3];
        for (size_t c = 0; c < 3; ++c)
            rgb[p * 3 + c] = uint8_t((image.rgba[p * 4 + c] * a + 255u * (255u - a) + 127u) / 255u);
    }
    return rgb;
}

// The CMYK bytes of each RGB pixel, interpolated trilinearly in the converted lattice.
std::vector<uint8_t> throughLattice(const std::vector<uint8_t>& rgb, const std::vector<float>& lattice) {
    const size_t n = rgb.size() / 3;
    std::vector<uint8_t> cmyk(n * 4);
    const auto at = [&](int r, int g, int b, int ink) {
        return lattice[((size_t(r) * kLattice + size_t(g)) * kLattice + size_t(b)) * 4 + size_t(ink)];
    };
    for (size_t p = 0; p < n; ++p) {
        // The factor is 64 / 255, which spreads 0–255 over the lattice positions 0–64.
        const float fr = float(rgb[p * 3]) * 0.2509804f, fg = float(rgb[p * 3 + 1]) * 0.2509804f,
                    fb = float(rgb[p * 3 + 2]) * 0.2509804f;
        // Limited to 63 so that the neighbour at +1 exists. A sample of 255 becomes cell 63 with a
        // fraction of about 1, the last point; 100 becomes cell 25 with about 0.098.
        const int ir = std::min(int(fr), 63), ig = std::min(int(fg), 63), ib = std::min(int(fb), 63);
        const float dr = fr - float(ir), dg = fg - float(ig), db = fb - float(ib);
        for (int ink = 0; ink < 4; ++ink) {
            const auto alongB = [&](int r, int g) {
                return at(r, g, ib, ink) + (at(r, g, ib + 1, ink) - at(r, g, ib, ink)) * db;
            };
            const auto alongG = [&](int r) { return alongB(r, ig) + (alongB(r, ig + 1) - alongB(r, ig)) * dg; };
            const float v = alongG(ir) + (alongG(ir + 1) - alongG(ir)) * dr;
            cmyk[p * 4 + size_t(ink)] = Args::unit8(double(v));
        }
    }
    return cmyk;
}

// Blue runs fastest and red slowest, the order in which `at` computes its index.
std::vector<float> latticeRGB() {
    std::vector<float> points(size_t(kLattice) * kLattice * kLattice * 3);
    size_t i = 0;
    for (int r = 0; r < kLattice; ++r)
        for (int g = 0; g < kLattice; ++g)
            for (int b = 0; b < kLattice; ++b) {
                points[i++] = float(r) / 64.0f;
                points[i++] = float(g) / 64.0f;
                points[i++] = float(b) / 64.0f;
            }
    return points;
}

}  // namespace

Dict encodeCMYK(const Dict& args, const std::optional<std::string>& screen) {
    const auto file = Args::base64(args, "png");
    const auto image = file ? Img::cg(*file) : std::nullopt;
    if (!image || image->w <= 0 || image->h <= 0) return fail(kNoPicture);

    const Profile from = profile(Args::text(args, "from", "srgb"), screen);
    const Profile ink = from ? profile(Args::text(args, "cmyk", "generic-cmyk"), screen) : Profile();
    if (!from || !ink || space(ink) != "CMYK") return fail(kBadCMYKProfile);
    const auto icc = bytes(ink);
    if (!icc) return fail(kNoSpaces);
    // The picture's values are read as three-channel values of "from"; no other space can take them.
    if (channels(from) != 3) return fail(kNoCMYKConversion);

    const size_t points = size_t(kLattice) * kLattice * kLattice;
    const auto lattice = xform(latticeRGB(), points, from, ink, Args::text(args, "intent", "perceptual"),
                               Args::flag(args, "bpc", true));
    if (!lattice) return fail(kNoCMYKConversion);
    const std::vector<uint8_t> cmyk = throughLattice(overWhite(*image), *lattice);

    const double ppi = std::max(Args::number(args, "ppi").value_or(72.0), 1.0);
    std::optional<std::string> out;
    // Any format other than "jpeg" gives a TIFF. The quality is kept within 0.05–1, which
    // compressCMYK turns into 5–100.
    if (Args::text(args, "fmt", "tiff") == "jpeg") {
        const double quality = std::max(std::min(Args::number(args, "quality").value_or(1.0), 1.0), 0.05);
        out = writeJPEG(cmyk, image->w, image->h, *icc, ppi, quality);
    } else {
        out = writeTIFF(cmyk, image->w, image->h, *icc, ppi);
    }
    if (!out) return fail(kCannotWriteCMYK);
    return Dict{{"ok", true}, {"data", base64Encode(*out)}, {"bytes", out->size()}, {"profile", description(ink)}};
}

}  // namespace talvora::ColorX
