// The layered TIFF: its layout checked byte by byte and by independent TIFF readers (libtiff's tiffinfo
// and tiffdump, tifffile, the picture toolkit's decoder), read back by our reader (archive and layers),
// and our reader on files tifffile wrote in either byte order.
#include "documents/layered/layered_tiff.h"

#include "documents/layered/bytes.h"
#include "documents/layered/compose.h"
#include "documents/layered/names.h"
#include "documents/layered/pixels.h"
#include "documents/layered/psd_reader.h"
#include "documents/layered/psd_writer.h"
#include "shell/img.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/temp_dir.h"

namespace talvora::LayersFile {
namespace {

namespace fs = std::filesystem;
using PSD::Layer;
using PSD::test::hex;
using PSD::test::runPeer;

// Runs the TIFF writer and reader against known input. A test builds a Doc, hands its layers and
// merged picture to tiff() or saveTiff(), and then looks at the result in one of three ways: entry
// by entry through directory(), be16() and slice(); through read(), whose layer info psd() can
// turn into a Photoshop file; or through outside programs started with runPeer(). The expected
// layer block comes from padded_info(), which calls PSD::layerInfo directly. Tests that need an
// outside program skip themselves when it is missing.
constexpr int kW = 23, kH = 9;

// A background ramp, a group holding a masked multiply layer, and a 40 % layer on top; the merged
// picture opaque or with an alpha gradient.
struct Doc {
    // Bottom-most first, in a fixed order that tests index into: 0 Background, 1 the marker that
    // ends the group, 2 Multiply, 3 Group, 4 Top.
    std::vector<Layer> layers;
    // RGBA with four bytes a pixel. It is a pattern of its own and not the composite of the
    // layers, so a test that needs the two to agree has to replace it.
    Bytes merged;

    explicit Doc(bool transparent, int w = kW, int h = kH) {
        const size_t canvas = size_t(w) * h;
        auto layer = [&](std::string name, int x0, int y0, int x1, int y1, uint8_t tint) {
            Layer l;
            l.name = std::move(name);
            l.rgba = Bytes(canvas * 4, 0);
            // The box is clipped to the canvas, so small canvases work too. At 40 × 1 the Multiply
            // box starts at row 2, past the last row, so the loop does not run and the layer stays
            // fully transparent.
            for (int y = y0; y < std::min(y1, h); ++y)
                for (int x = x0; x < std::min(x1, w); ++x) {
                    uint8_t* p = &l.rgba[(size_t(y) * w + x) * 4];
                    p[0] = static_cast<uint8_t>(x * 11), p[1] = static_cast<uint8_t>(y * 29), p[2] = tint, p[3] = 255;
                }
            return l;
        };
        layers.push_back(layer("Background", 0, 0, w, h, 40));
        // Group layers carry no pixels. Their kind travels in a tag in front of the name, which is
        // why the end marker has a tag and no name of its own.
        auto group = [&](std::string name) {
            Layer l;
            l.name = std::move(name);
            return l;
        };
        // The marker stands below the group's members and the named group layer above them,
        // because the list runs from the bottom up. Moving either one changes which layers belong
        // to the group.
        layers.push_back(group(PSD::tag({{"s", 3}})));
        layers.push_back(layer("Multiply", 3, 2, 15, 8, 120));
        layers.back().blend = "multiply";
        Bytes mask(canvas, 255);
        // The width of 23 is not a multiple of 3, so the hidden columns shift from row to row: x =
        // 0, 3, 6 in row 0 but x = 1, 4, 7 in row 1. A mask read with a wrong row length would
        // therefore not match.
        for (size_t i = 0; i < canvas; i += 3) mask[i] = 0;
        layers.back().mask = mask;
        layers.push_back(group(PSD::tag({{"s", 1}, {"b", "pass"}}) + "Group"));
        layers.push_back(layer("Top \xE2\x9C\x93", 10, 0, 20, 5, 250));
        // 0.4 is 102 of 255, so it survives being stored as one byte.
        layers.back().opacity = 0.4;
        merged.resize(canvas * 4);
        for (size_t i = 0; i < canvas; ++i) {
            merged[i * 4] = static_cast<uint8_t>(i * 7), merged[i * 4 + 1] = static_cast<uint8_t>(i / 3);
            merged[i * 4 + 2] = static_cast<uint8_t>(i % 5 == 0 ? 200 : i);
            // The gradient runs from 255 down to 192 and starts again every 64 pixels, so opaque
            // pixels occur in the transparent picture too, at i = 0, 64, 128 and 192.
            merged[i * 4 + 3] = transparent ? static_cast<uint8_t>(255 - i % 64) : 255;
        }
    }
};

// The first directory of a big-endian file, entry by entry.
struct Entry {
    int tag, type;
    // The count is in units of the type, not in bytes. The value is the entry's last four bytes
    // read as one number, which is an offset when the data needs more than four bytes.
    uint32_t count, value;
    // The same four bytes unread. A SHORT held in the entry fills the first two, so 3 is stored as
    // 0, 3, 0, 0 and would read as 0x00030000 in `value`; such entries are compared here.
    Bytes raw;
};
uint32_t be16(const Bytes& b, size_t at) { return uint32_t(b[at]) << 8 | b[at + 1]; }
uint32_t be32(const Bytes& b, size_t at) { return be16(b, at) << 16 | be16(b, at + 2); }
// Bytes 4 to 7 of the file give the directory's offset; there a 16-bit entry count is followed by
// entries of 12 bytes. The map sorts by tag, so the order in the file is not visible in the
// result; the tiffdump test looks at that.
std::map<int, Entry> directory(const Bytes& file) {
    std::map<int, Entry> out;
    const uint32_t ifd = be32(file, 4);
    for (uint32_t i = 0; i < be16(file, ifd); ++i) {
        const size_t at = ifd + 2 + 12 * i;
        out[int(be16(file, at))] = {int(be16(file, at + 2)), int(be16(file, at + 2)), be32(file, at + 4),
                                    be32(file, at + 8), Bytes(file.begin() + at + 8, file.begin() + at + 12)};
        out[int(be16(file, at))].type = int(be16(file, at + 2));
    }
    return out;
}
// The range at to at + n must lie inside b, as nothing here checks it.
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// `see` is true when the merged picture has transparency, which turns the layer count at the start
// of the block negative. The length is rounded up to a multiple of 4 with zeros: 5 bytes become 8,
// and 8 stay 8.
Bytes padded_info(const Doc& d, bool see, int w = kW, int h = kH) {
    Bytes info = PSD::layerInfo(w, h, d.layers, see);
    info.resize((info.size() + 3) / 4 * 4, 0);
    return info;
}

// A file that cannot be opened gives empty bytes, so a missing file shows up as a failed
// comparison in the caller.
Bytes file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string t = s.str();
    return Bytes(t.begin(), t.end());
}

// Existing content is replaced. The stream is a temporary destroyed at the end of the statement,
// so the bytes are written out and the file is closed before another program is started on it.
void put_file(const fs::path& p, std::span<const uint8_t> b) {
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

TEST(LayeredTiff, OpaquePictureGivesThreeSamplesAndTheFixedEntries) {
    const Doc d(false);
    const auto file = tiff(kW, kH, d.layers, d.merged, 72);
    ASSERT_TRUE(file);
    const Bytes& f = *file;
    EXPECT_EQ(slice(f, 0, 4), hex({'M', 'M', 0, 42}));
    const auto dir = directory(f);
    std::vector<int> tags;
    for (const auto& [tag, e] : dir) tags.push_back(tag);
    // Tag 338 is absent because an opaque picture has no extra sample, and the archive's tag
    // because no archive was passed.
    EXPECT_EQ(tags, (std::vector<int>{254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 284, 296, 305, 34675, 37724}));
    // An empty `raw` marks data too long for the entry's four bytes, such as the three SHORTs of
    // tag 258, which take 6; some of these are followed to their offset below. Types are 2 ASCII,
    // 3 SHORT, 4 LONG, 5 RATIONAL and 7 UNDEFINED. Compression 0x8005 is 32773, PackBits.
    const struct {
        int tag, type;
        uint32_t count;
        Bytes raw;  // only for values held in the entry
    } want[] = {
        {254, 4, 1, hex({0, 0, 0, 0})},           {256, 4, 1, hex({0, 0, 0, kW})},
        {257, 4, 1, hex({0, 0, 0, kH})},          {258, 3, 3, {}},
        {259, 3, 1, hex({0x80, 0x05, 0, 0})},     {262, 3, 1, hex({0, 2, 0, 0})},
        {273, 4, kH, {}},                         {277, 3, 1, hex({0, 3, 0, 0})},
        {278, 4, 1, hex({0, 0, 0, 1})},           {279, 4, kH, {}},
        {282, 5, 1, {}},                          {283, 5, 1, {}},
        {284, 3, 1, hex({0, 1, 0, 0})},           {296, 3, 1, hex({0, 2, 0, 0})},
        {305, 2, 8, {}},                          {34675, 7, uint32_t(PSD::srgbICC().size()), {}},
        {37724, 7, uint32_t(36 + 12 + padded_info(d, false).size()), {}},
    };
    for (const auto& w : want) {
        SCOPED_TRACE(w.tag);
        const Entry& e = dir.at(w.tag);
        EXPECT_EQ(e.type, w.type);
        EXPECT_EQ(e.count, w.count);
        if (!w.raw.empty()) {
            EXPECT_EQ(e.raw, w.raw);
        }
    }
    EXPECT_EQ(slice(f, dir.at(258).value, 6), hex({0, 8, 0, 8, 0, 8}));
    EXPECT_EQ(slice(f, dir.at(305).value, 8), hex({'T', 'A', 'L', 'V', 'O', 'R', 'A', 0}));
    const std::string& icc = PSD::srgbICC();
    EXPECT_EQ(slice(f, dir.at(34675).value, icc.size()), Bytes(icc.begin(), icc.end()));

    // Strips: one a row from offset 8, back to back, each the PackBits of the row's R, G, B.
    uint32_t next = 8;
    for (int y = 0; y < kH; ++y) {
        // With nine rows both arrays are too long for their entries, so `value` is the offset of
        // an array of LONGs. With one row it would be the number itself, which has a test of its
        // own below.
        const uint32_t at = be32(f, dir.at(273).value + 4 * y), n = be32(f, dir.at(279).value + 4 * y);
        // Strips follow each other without padding, even after one of odd length.
        EXPECT_EQ(at, next);
        Bytes rgb, packed;
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) rgb.push_back(d.merged[(size_t(y) * kW + x) * 4 + c]);
        PSD::packBits(rgb, packed);
        EXPECT_EQ(slice(f, at, n), packed) << "row " << y;
        next = at + n;
    }

    // The Photoshop layer data, and the layer count not negated.
    const Bytes info = padded_info(d, false);
    const uint32_t ps = dir.at(37724).value;
    // The magic text is followed by a zero byte that belongs to the 36 bytes, hence the range one
    // past its end.
    EXPECT_EQ(slice(f, ps, 36), Bytes(psMagic.begin(), psMagic.end() + 1));
    // The block header is the signature, the key and a 32-bit length, 12 bytes in all, so the
    // layer info starts at 36 + 12 = 48. The upper two length bytes are expected to be 0, which
    // holds while the padded info stays below 65,536 bytes.
    EXPECT_EQ(slice(f, ps + 36, 12), (Bytes{'8', 'B', 'I', 'M', 'L', 'a', 'y', 'r', 0, 0, uint8_t(info.size() >> 8), uint8_t(info.size())}));
    EXPECT_EQ(slice(f, ps + 48, info.size()), info);
    // The count includes the group's end marker and the group layer itself: five records for three
    // layers with pixels.
    EXPECT_EQ(be16(f, ps + 48), 5u);
    EXPECT_EQ(info.size() % 4, 0u);
}

TEST(LayeredTiff, OneTransparentPixelGivesFourSamplesExtraSamplesAndANegativeLayerCount) {
    Doc d(false);
    // The pixel at x = 7, y = 5 gets alpha 254, the smallest possible step away from opaque, so
    // the writer may not round or sample when it looks for transparency.
    d.merged[(5 * kW + 7) * 4 + 3] = 254;
    const auto file = tiff(kW, kH, d.layers, d.merged, 72);
    ASSERT_TRUE(file);
    const auto dir = directory(*file);
    EXPECT_EQ(dir.at(258).count, 4u);
    EXPECT_EQ(slice(*file, dir.at(258).value, 8), hex({0, 8, 0, 8, 0, 8, 0, 8}));
    EXPECT_EQ(dir.at(277).raw, hex({0, 4, 0, 0}));
    ASSERT_TRUE(dir.count(338));
    EXPECT_EQ(dir.at(338).type, 3);
    // The value 2 means unassociated alpha: the colours are stored as they are, not multiplied by
    // alpha.
    EXPECT_EQ(dir.at(338).raw, hex({0, 2, 0, 0}));
    // 0x10000 - 5 is -5 as a 16-bit number. The minus sign tells a Photoshop reader that the first
    // extra channel is the merged picture's transparency.
    EXPECT_EQ(be16(*file, dir.at(37724).value + 48), 0x10000u - 5);
    // The strip of row 5 holds the row's four samples a pixel.
    Bytes row(d.merged.begin() + 5 * kW * 4, d.merged.begin() + 6 * kW * 4), packed;
    PSD::packBits(row, packed);
    EXPECT_EQ(slice(*file, be32(*file, dir.at(273).value + 20), be32(*file, dir.at(279).value + 20)), packed);
}

TEST(LayeredTiff, OneRowKeepsTheStripInTheEntries) {
    const Doc d(false, 40, 1);
    const auto file = tiff(40, 1, d.layers, d.merged, 72);
    ASSERT_TRUE(file);
    const auto dir = directory(*file);
    Bytes rgb, packed;
    for (int x = 0; x < 40; ++x)
        for (int c = 0; c < 3; ++c) rgb.push_back(d.merged[size_t(x) * 4 + c]);
    PSD::packBits(rgb, packed);
    EXPECT_EQ(dir.at(273).count, 1u);
    // A single LONG fits the entry, so this is the strip's offset itself, straight after the
    // 8-byte file header.
    EXPECT_EQ(dir.at(273).value, 8u);
    EXPECT_EQ(dir.at(279).value, packed.size());
    // The data blocks follow the strip at once (after a pad byte when its length is odd).
    EXPECT_EQ(dir.at(258).value, (8 + packed.size() + 1) / 2 * 2);
}

TEST(LayeredTiff, ResolutionIsHundredthsRoundedHalfAwayFromZero) {
    const Doc d(false, 2, 2);
    const struct {
        double ppi;
        uint32_t numerator;
    } cases[] = {{72, 7200}, {300, 30000}, {0.004, 1}, {96.125, 9613}, {9999.994, 999999}};
    // 96.125 gives 9612.5 and rounds up to 9613, while 9999.994 gives 999999.4 and rounds down.
    // 0.004 gives 0.4, which would round to 0; the expected 1 shows that the numerator is kept
    // above zero.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ppi);
        const auto file = tiff(2, 2, d.layers, d.merged, c.ppi);
        ASSERT_TRUE(file);
        const auto dir = directory(*file);
        for (int tag : {282, 283}) {
            EXPECT_EQ(be32(*file, dir.at(tag).value), c.numerator);
            EXPECT_EQ(be32(*file, dir.at(tag).value + 4), 100u);
        }
        // The two resolutions are equal, yet each tag has to point at a fraction of its own.
        EXPECT_NE(dir.at(282).value, dir.at(283).value);
    }
}

TEST(LayeredTiff, ArchiveTagHoldsTheArchiveExactlyAtAnEvenOffset) {
    const Doc d(true);
    EXPECT_FALSE(directory(*tiff(kW, kH, d.layers, d.merged, 72)).count(tvTag));
    for (const std::string manifest : {"{}", "{\"a\":1}"}) {  // archives of odd and even length
        const auto packed = archive(manifest, {{"original.png", Bytes(33, 9)}});
        ASSERT_TRUE(packed);
        const auto file = tiff(kW, kH, d.layers, d.merged, 72, std::span<const uint8_t>(*packed));
        ASSERT_TRUE(file);
        const auto dir = directory(*file);
        ASSERT_TRUE(dir.count(tvTag));
        EXPECT_EQ(dir.at(tvTag).type, 7);
        EXPECT_EQ(dir.at(tvTag).count, packed->size());
        EXPECT_EQ(dir.at(tvTag).value % 2, 0u);
        EXPECT_EQ(slice(*file, dir.at(tvTag).value, packed->size()), *packed);
        EXPECT_EQ(be32(*file, 4) % 2, 0u);
        // The directory is the last thing in the file: a 2-byte count, 12 bytes an entry and the
        // 4-byte offset of the next directory. As dir.size() counts distinct tags, a repeated tag
        // would break this sum as well.
        EXPECT_EQ(be32(*file, 4) + 2 + 12 * dir.size() + 4, file->size());
    }
}

TEST(LayeredTiff, WriterRefusesASizeItsPictureDoesNotHave) {
    const Doc d(false);
    EXPECT_FALSE(tiff(kW, kH + 1, d.layers, d.merged, 72));
    EXPECT_FALSE(tiff(0, kH, d.layers, d.merged, 72));
}

// --- reading ----------------------------------------------------------------------------------------

TEST(LayeredTiff, ReaderGivesBackTheArchiveAndThePaddedLayerInfo) {
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent);
        const Doc d(transparent);
        // The second file is empty and still has to come back as an entry with no bytes, not be
        // dropped.
        const auto packed = archive(R"({"layers":[1]})", {{"layer1.png", Bytes(5, 1)}, {"original.png", {}}});
        const auto file = tiff(kW, kH, d.layers, d.merged, 150, std::span<const uint8_t>(*packed));
        ASSERT_TRUE(file);
        const Found found = read(*file);
        ASSERT_TRUE(found.project);
        EXPECT_EQ(found.project->manifest, nlohmann::json::parse(R"({"layers":[1]})"));
        EXPECT_EQ(found.project->files, (Files{{"layer1.png", Bytes(5, 1)}, {"original.png", {}}}));
        ASSERT_TRUE(found.layr);
        EXPECT_EQ(*found.layr, padded_info(d, transparent));

        // The TIFF is a temporary that is gone after this statement, so what read() returns must
        // not point into it.
        const Found plain = read(*tiff(kW, kH, d.layers, d.merged, 150));
        EXPECT_FALSE(plain.project);
        EXPECT_EQ(plain.layr, padded_info(d, transparent));
    }
}

// Our file's flat picture through the picture toolkit, when it decodes at the canvas size.
std::optional<Bitmap> decoded(const Bytes& file) {
    auto flat = Img::cg(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
    // A picture of another size counts as not decoded, so callers can index the pixels by kW and
    // kH without a check.
    if (!flat || flat->w != kW || flat->h != kH) return std::nullopt;
    return flat;
}

// The picture toolkit (libtiff) decodes the flattened picture of our file as we passed it, and the
// layer info with that picture makes a Photoshop file.
TEST(LayeredTiff, FlatPictureDecodesAndMakesAPhotoshopFileWithTheLayers) {
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent);
        const Doc d(transparent);
        const auto file = tiff(kW, kH, d.layers, d.merged, 72);
        ASSERT_TRUE(file);
        const auto flat = decoded(*file);
        ASSERT_TRUE(flat);
        // libtiff hands the toolkit premultiplied samples, which it divides out again: exact where
        // opaque, within 1 otherwise (the alpha here is at least 192). tifffile checks the exact bytes.
        ASSERT_EQ(flat->rgba.size(), d.merged.size());
        int off = 0;
        for (size_t i = 0; i < d.merged.size(); ++i) {
            // i | 3 is the index of the alpha byte of the pixel that byte i belongs to: 5 gives 7.
            // Alpha itself is compared exactly, and so is the colour of an opaque pixel.
            const int limit = i % 4 == 3 || d.merged[i | 3] == 255 ? 0 : 1;
            // `off` counts each mismatch, but only the first five are printed; the check after the
            // loop still fails for the rest.
            if (std::abs(int(flat->rgba[i]) - int(d.merged[i])) > limit && off++ < 5) {
                ADD_FAILURE() << "byte " << i << ": " << int(flat->rgba[i]) << " != " << int(d.merged[i]);
            }
        }
        EXPECT_EQ(off, 0);
        const Bytes ps = psd(*read(*file).layr, flat->rgba, kW, kH);
        const Bytes info = padded_info(d, transparent);
        const int channels = transparent ? 4 : 3;
        // A Photoshop file has a 26-byte header with the channel count at 12. Two empty sections
        // of 4 bytes each bring the layer section's length to 34, the layer info's length to 38
        // and its data to 42.
        EXPECT_EQ(be16(ps, 12), uint32_t(channels));
        // The section's length covers the layer info, its own 4-byte length and the 4-byte length
        // of an empty global mask block.
        EXPECT_EQ(be32(ps, 34), info.size() + 8);
        EXPECT_EQ(slice(ps, 42, info.size()), info);
        // After the layer info come the 4-byte mask length, 2 bytes for the compression and one
        // uncompressed plane a channel.
        EXPECT_EQ(ps.size(), 42 + info.size() + 4 + 2 + size_t(channels) * kW * kH);
    }
}

// The layers of tag 37724 come back both ways the opening code may take: the layer info read on its
// own, and the Photoshop file made of it and the decoded flat picture, which must agree with the
// layers, so the merged picture here is their composite (with transparency when the background hides).
TEST(LayeredTiff, LayersOfThePhotoshopTagReadBack) {
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent);
        Doc d(false);
        // Background is the only layer that covers the whole canvas, so hiding it is enough to
        // make the composite transparent.
        d.layers[0].visible = !transparent;
        const auto merged = PSD::composite(d.layers, kW, kH);
        ASSERT_TRUE(merged);
        ASSERT_EQ(PSD::hasAlpha(*merged), transparent);
        d.merged = *merged;
        const auto file = tiff(kW, kH, d.layers, d.merged, 72);
        ASSERT_TRUE(file);
        const Found found = read(*file);
        ASSERT_TRUE(found.layr);
        const PSD::Read alone = PSD::readLayerInfo(*found.layr, kW, kH);
        ASSERT_TRUE(std::holds_alternative<PSD::Doc>(alone)) << std::get<PSD::Flat>(alone).why;
        const auto flat = decoded(*file);
        ASSERT_TRUE(flat);
        const PSD::Read whole = PSD::read(psd(*found.layr, flat->rgba, kW, kH));
        ASSERT_TRUE(std::holds_alternative<PSD::Doc>(whole)) << std::get<PSD::Flat>(whole).why;

        // Written bottom-most first: Background, end marker, Multiply, Group, Top; the marker makes no layer.
        const struct {
            // Index into Doc::layers, where the end marker still counts. `parent` counts in the
            // list as read, without the marker, so Multiply's parent is 2 although Group is
            // written at 3.
            size_t from;
            std::string name;
            int section;
            std::optional<int> parent;
        } want[] = {{0, "Background", PSD::kPixelLayer, std::nullopt},
                    {2, "Multiply", PSD::kPixelLayer, 2},
                    {3, "Group", PSD::kOpenGroup, std::nullopt},
                    {4, "Top \xE2\x9C\x93", PSD::kPixelLayer, std::nullopt}};
        for (const PSD::Doc& got : {std::get<PSD::Doc>(alone), std::get<PSD::Doc>(whole)}) {
            ASSERT_EQ(got.layers.size(), std::size(want));
            for (size_t i = 0; i < std::size(want); ++i) {
                const Layer& g = got.layers[i];
                const Layer& src = d.layers[want[i].from];
                SCOPED_TRACE(want[i].name);
                // The name may carry a tag in front; meta() splits it off, and its second part is
                // the plain name.
                EXPECT_EQ(PSD::meta(g.name).second, want[i].name);
                EXPECT_EQ(g.section, want[i].section);
                EXPECT_EQ(g.parent, want[i].parent);
                // Opacity is compared in steps of 1/255, the precision of one byte.
                EXPECT_EQ(std::lround(g.opacity * 255), std::lround(src.opacity * 255));
                EXPECT_EQ(g.mask, src.mask);
                if (want[i].section == PSD::kPixelLayer) {
                    EXPECT_EQ(g.blend, src.blend);
                    // The source pixels span the full canvas, so each layer has to come back at
                    // its position with zeros around it.
                    EXPECT_TRUE(g.rgba == src.rgba);
                }
            }
        }
    }
}

TEST(LayeredTiff, PhotoshopFileOfAnOddLayerBlockPadsItAndWritesMattedPlanes) {
    const Bytes layr = hex({0, 0, 7});
    const Bytes merged = hex({1, 2, 3, 255, 4, 5, 6, 255});
    const Bytes want = [&] {
        // Three channels, height 1, width 2, 8 bits, RGB mode.
        Bytes b = hex({'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 8, 0, 3});
        // Two empty sections, then a section of 12 bytes: the length 4, the three layer bytes with
        // one zero added, and the empty mask length. Compression 0 follows, and then the planes
        // one after another: 1 4, 2 5, 3 6.
        const Bytes rest = hex({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 12, 0, 0, 0, 4, 0, 0, 7, 0, 0, 0, 0, 0,
                                0, 0, 1, 4, 2, 5, 3, 6});
        b.insert(b.end(), rest.begin(), rest.end());
        return b;
    }();
    EXPECT_EQ(psd(layr, merged, 2, 1), want);
    const Bytes alpha = psd(layr, hex({1, 2, 3, 0, 4, 5, 6, 255}), 2, 1);
    EXPECT_EQ(be16(alpha, 12), 4u);
    // Colour that is not opaque is matted over white: (v × a + 255 × (255 − a) + 127) / 255.
    EXPECT_EQ(slice(alpha, alpha.size() - 8, 8), hex({255, 4, 255, 5, 255, 6, 0, 255}));
    const Bytes half = psd(layr, hex({1, 101, 201, 128, 4, 5, 6, 255}), 2, 1);
    // At alpha 128 the 101 becomes (101 × 128 + 255 × 127 + 127) / 255 = 45440 / 255 = 178. The
    // alpha plane at the end keeps 128 unchanged.
    EXPECT_EQ(slice(half, half.size() - 8, 8), hex({128, 4, 178, 5, 228, 6, 128, 255}));
}

// --- independent readers ----------------------------------------------------------------------------

class LayeredTiffPeers : public ::testing::Test {
protected:
    // The save test counts the entries of this directory, so it has to start out empty.
    void SetUp() override { dir = sd_test::temp_dir("layered-tiff"); }
    fs::path dir;
};

TEST_F(LayeredTiffPeers, LibtiffToolsShowTheLayout) {
    if (!fs::exists("/usr/bin/tiffinfo") || !fs::exists("/usr/bin/tiffdump")) {
        GTEST_SKIP() << "libtiff-tools is missing (scripts/setup.sh installs it)";
    }
    const Doc d(true);
    const fs::path file = dir / "layers.tif";
    const Bytes packed = *archive("{}", {});
    // saveTiff returns nothing on success and the message for the user on failure.
    ASSERT_EQ(saveTiff(file, kW, kH, d.layers, d.merged, 300, std::span<const uint8_t>(packed)), std::nullopt);

    const std::string info = runPeer("/usr/bin/tiffinfo '" + file.string() + "' 2>/dev/null");
    for (const char* line : {"Image Width: 23 Image Length: 9", "Resolution: 300, 300 pixels/inch", "Bits/Sample: 8",
                             "Compression Scheme: PackBits", "Photometric Interpretation: RGB color",
                             "Extra Samples: 1<unassoc-alpha>", "Samples/Pixel: 4", "Rows/Strip: 1",
                             "Planar Configuration: single image plane", "Software: TALVORA", "ICC Profile: <present>",
                             "Adobe Photoshop Document Data Block: 0x41,0x64,0x6f,0x62,0x65"}) {
        EXPECT_NE(info.find(line), std::string::npos) << line << " not in\n" << info;
    }
    const std::string dump = runPeer("/usr/bin/tiffdump '" + file.string() + "' 2>/dev/null");
    EXPECT_NE(dump.find("Magic: 0x4d4d <big-endian>"), std::string::npos) << dump;
    std::vector<int> tags;
    std::istringstream lines(dump);
    for (std::string line; std::getline(lines, line);) {
        const auto open = line.find(" ("), close = line.find(')');
        if (line.rfind("Magic", 0) == 0 || line.rfind("Directory", 0) == 0 || open == std::string::npos) continue;
        const std::string head = line.substr(0, open);
        // tiffdump puts a known tag's number in brackets after its name, as in "Compression
        // (259)". A line that starts with a digit has the number itself in front, so the bracket
        // is not used there.
        tags.push_back(std::isdigit(static_cast<unsigned char>(head[0])) ? std::stoi(head) : std::stoi(line.substr(open + 2, close - open - 2)));
    }
    // These are in the order of the file, which shows that the entries are written in ascending
    // order.
    EXPECT_EQ(tags, (std::vector<int>{254, 256, 257, 258, 259, 262, 273, 277, 278, 279, 282, 283, 284, 296, 305, 338,
                                      34675, 37724, 65000}));
    EXPECT_NE(dump.find("Compression (259) SHORT (3) 1<32773>"), std::string::npos);
    EXPECT_NE(dump.find("ExtraSamples (338) SHORT (3) 1<2>"), std::string::npos);
    EXPECT_NE(dump.find("BitsPerSample (258) SHORT (3) 4<8 8 8 8>"), std::string::npos);
}

TEST_F(LayeredTiffPeers, TifffileReadsTheFlatPictureAndSeesEveryBlockAtAnEvenOffset) {
    if (runPeer("/usr/bin/python3 -c 'import tifffile' 2>&1").rfind("FAILED", 0) == 0) {
        GTEST_SKIP() << "python3-tifffile is missing (scripts/setup.sh installs it)";
    }
    for (bool transparent : {false, true}) {
        SCOPED_TRACE(transparent);
        const Doc d(transparent);
        const fs::path file = dir / "flat.tif";
        const Bytes packed = *archive("{\"n\":12}", {{"b", Bytes(3, 0)}});
        ASSERT_EQ(saveTiff(file, kW, kH, d.layers, d.merged, 72, std::span<const uint8_t>(packed)), std::nullopt);
        // The error output is joined in, so a Python traceback ends up in the failure message.
        const std::string out = runPeer("/usr/bin/python3 '" SD_SOURCE_DIR "/tests/app/documents/layered/tifffile_peer.py' layout '" +
                                         file.string() + "' 2>&1");
        ASSERT_EQ(out.rfind("FAILED", 0), std::string::npos) << out;
        const auto got = nlohmann::json::parse(out);
        EXPECT_EQ(got["byteorder"], ">");
        const int samples = transparent ? 4 : 3;
        EXPECT_EQ(got["shape"], nlohmann::json::array({kH, kW, samples}));
        Bytes want;
        for (size_t i = 0; i < d.merged.size(); ++i) {
            // For an opaque picture the alpha bytes are left out, as the file has three samples a
            // pixel.
            if (samples == 4 || i % 4 != 3) want.push_back(d.merged[i]);
        }
        std::string hex_text;
        for (uint8_t b : want) {
            static constexpr char kDigits[] = "0123456789abcdef";
            hex_text += kDigits[b >> 4], hex_text += kDigits[b & 15];
        }
        EXPECT_EQ(got["pixels"], hex_text);

        // The blocks outside the entries in the layout's order, each at an even offset, then the directory.
        std::vector<int> order;
        int64_t last = 0;
        for (const auto& t : got["tags"]) {
            // Skips tags whose value sits in the entry and so has no block of its own.
            if (t[4].get<bool>()) continue;
            EXPECT_EQ(t[3].get<int64_t>() % 2, 0) << "tag " << t[0];
            EXPECT_GT(t[3].get<int64_t>(), last) << "tag " << t[0];
            last = t[3].get<int64_t>();
            order.push_back(t[0].get<int>());
        }
        // The list is the same for both pictures: tag 338, which only the transparent one has,
        // fits in its entry.
        EXPECT_EQ(order, (std::vector<int>{258, 273, 279, 282, 283, 305, 34675, 37724, 65000}));
        EXPECT_GT(got["ifd"].get<int64_t>(), last);
        EXPECT_EQ(got["ifd"].get<int64_t>() % 2, 0);
    }
}

// Files that another program wrote: big-endian ones give their Photoshop layers, little-endian ones
// do not (by design); the archive is found in either.
TEST_F(LayeredTiffPeers, TifffileWrittenFilesByByteOrder) {
    if (runPeer("/usr/bin/python3 -c 'import tifffile' 2>&1").rfind("FAILED", 0) == 0) {
        GTEST_SKIP() << "python3-tifffile is missing (scripts/setup.sh installs it)";
    }
    const Doc d(false);
    const Bytes info = padded_info(d, false);
    // Builds the content of tag 37724 by hand, with the same 48 bytes in front of the layer info
    // as our own writer.
    PSD::W ps;
    ps.str(psMagic);
    ps.u8(0);
    ps.str("8BIM");
    ps.str("Layr");
    ps.u32(static_cast<int64_t>(info.size()));
    ps.bytes(info);
    const Bytes packed = *archive("{\"from\":\"peer\"}", {{"x", {7}}});
    put_file(dir / "ps.bin", ps.d);
    put_file(dir / "archive.bin", packed);
    for (const char* order : {">", "<"}) {
        SCOPED_TRACE(order);
        const fs::path file = dir / "peer.tif";
        const std::string out = runPeer("/usr/bin/python3 '" SD_SOURCE_DIR "/tests/app/documents/layered/tifffile_peer.py' write '" +
                                         file.string() + "' '" + order + "' 37724='" + (dir / "ps.bin").string() +
                                         "' 65000='" + (dir / "archive.bin").string() + "' 2>&1");
        // The script prints nothing when it succeeds, and as its error output is joined in, a mere
        // warning fails the test too.
        ASSERT_EQ(out, "");
        const Found found = read(file_bytes(file));
        ASSERT_TRUE(found.project);
        EXPECT_EQ(found.project->manifest["from"], "peer");
        if (std::string(order) == ">") {
            EXPECT_EQ(found.layr, info);
        } else {
            EXPECT_FALSE(found.layr);
        }
    }
}

TEST_F(LayeredTiffPeers, SaveWritesAtomicallyAndRefusesWhatItCannotWrite) {
    const Doc d(false);
    const fs::path file = dir / "saved.tif";
    // The target already exists with other content, so saving has to replace it.
    put_file(file, hex({1, 2, 3}));
    ASSERT_EQ(saveTiff(file, kW, kH, d.layers, d.merged, 72), std::nullopt);
    EXPECT_EQ(file_bytes(file), *tiff(kW, kH, d.layers, d.merged, 72));
    // Only the saved file is left in the directory, with no temporary file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);

    Doc bad_mask(false);
    // Layer 2 is Multiply, whose mask needs one byte for each of the 207 pixels.
    bad_mask.layers[2].mask = Bytes(3, 0);
    // All the saves run while this table is filled, before the first check. In the first case the
    // picture does not match 30001 × 1 either, so its message also shows that the side limit is
    // tested first. Resolutions of exactly 1 and 10,000 are refused: both limits are exclusive.
    const struct {
        std::optional<std::string> got;
        std::string want;
    } cases[] = {
        {saveTiff(file, 30001, 1, d.layers, d.merged, 72), "A layered TIFF holds pictures of 1 to 30,000 pixels a side."},
        {saveTiff(file, kW, kH + 1, d.layers, d.merged, 72), "The flattened picture does not match the canvas size."},
        {saveTiff(file, kW, kH, bad_mask.layers, d.merged, 72), "A layer mask does not match the canvas size."},
        {saveTiff(file, kW, kH, d.layers, d.merged, 1), "The resolution must lie between 1 and 10,000 pixels per inch."},
        {saveTiff(file, kW, kH, d.layers, d.merged, 10000), "The resolution must lie between 1 and 10,000 pixels per inch."},
        {saveTiff(dir / "missing" / "x.tif", kW, kH, d.layers, d.merged, 72), "No such file or directory."},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
    // After all the refused saves the earlier file is still there byte for byte.
    EXPECT_EQ(file_bytes(file), *tiff(kW, kH, d.layers, d.merged, 72));
}

}  // namespace
}  // namespace talvora::LayersFile
