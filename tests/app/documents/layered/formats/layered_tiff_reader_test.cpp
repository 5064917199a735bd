// The layered TIFF reader on files it did not write: hand-made directories, little-endian files, damaged
// entries and Photoshop blocks, and every truncation and byte flip of a file we wrote.
#include "documents/layered/bytes.h"
#include "documents/layered/layered_tiff.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>

#include <array>

namespace talvora::LayersFile {
namespace {

using PSD::test::hex;

// A big-endian file of `data` from offset 8 and a directory of UNDEFINED entries (tag, count, value).
Bytes made_tiff(const Bytes& data, std::initializer_list<std::array<uint32_t, 3>> entries) {
    PSD::W w;
    w.str("MM");
    w.u16(42);
    w.u32(8 + data.size());
    w.bytes(data);
    w.u16(static_cast<int64_t>(entries.size()));
    for (const auto& e : entries) {
        w.u16(e[0]);
        w.u16(7);
        w.u32(e[1]);
        w.u32(e[2]);
    }
    w.u32(0);
    return w.d;
}

TEST(LayeredTiffReader, WalksDamagedDirectoriesWithoutFailing) {
    const Bytes packed = *archive("{}", {{"f", {1}}});
    PSD::W ps;
    ps.str(psMagic);
    ps.u8(0);
    for (const char* key : {"Lr16", "Layr"}) {
        ps.str("8BIM");
        ps.str(key);
        ps.u32(3);
        ps.bytes(hex({1, 2, 3}));  // no alignment between blocks
    }
    Bytes data = packed;
    data.insert(data.end(), ps.d.begin(), ps.d.end());
    const uint32_t n = uint32_t(packed.size()), m = uint32_t(ps.d.size());

    const Found both = read(made_tiff(data, {{tvTag, n, 8}, {psTag, m, 8 + n}}));
    EXPECT_TRUE(both.project);
    EXPECT_EQ(both.layr, hex({1, 2, 3}));

    // An entry running past the end is skipped, the next one still read.
    const Found past = read(made_tiff(data, {{tvTag, n + 1000, 8}, {psTag, m, 8 + n}}));
    EXPECT_FALSE(past.project);
    EXPECT_EQ(past.layr, hex({1, 2, 3}));
    // Count of 4 or less: the data would be in the entry.
    EXPECT_FALSE(read(made_tiff(data, {{tvTag, 4, 8}})).project);
    // A later archive entry replaces the earlier result, a broken one included.
    EXPECT_FALSE(read(made_tiff(data, {{tvTag, n, 8}, {tvTag, n - 1, 8}})).project);
    // A little-endian file: the archive is found, the Photoshop layers are not.
    {
        Bytes le = hex({'I', 'I', 42, 0});
        auto u16 = [&](uint32_t v) { le.push_back(uint8_t(v)), le.push_back(uint8_t(v >> 8)); };
        auto u32 = [&](uint32_t v) { u16(v & 0xFFFF), u16(v >> 16); };
        u32(8 + uint32_t(data.size()));
        le.insert(le.end(), data.begin(), data.end());
        u16(2);
        u16(tvTag), u16(7), u32(n), u32(8);
        u16(psTag), u16(7), u32(m), u32(8 + n);
        u32(0);
        const Found little = read(le);
        EXPECT_TRUE(little.project);
        EXPECT_FALSE(little.layr);
    }

    const struct {
        const char* what;
        Bytes file;
    } nothing[] = {
        {"8 bytes", hex({'M', 'M', 0, 42, 0, 0, 0, 8})},
        {"neither II nor MM", [&] { Bytes b = made_tiff(data, {{tvTag, n, 8}}); b[0] = 'X'; return b; }()},
        {"directory offset 0", [&] { Bytes b = made_tiff(data, {{tvTag, n, 8}}); b[4] = b[5] = b[6] = b[7] = 0; return b; }()},
        {"directory offset past the end", [&] { Bytes b = made_tiff(data, {{tvTag, n, 8}}); b[4] = 0x7F; return b; }()},
        {"no entries", made_tiff(data, {})},
        {"directory cut short", [&] { Bytes b = made_tiff(data, {{tvTag, n, 8}}); b.resize(b.size() - 9); return b; }()},
        {"Photoshop block without its magic", [&] { Bytes b = made_tiff(data, {{psTag, m, 8 + n}}); b[8 + n] = 'a'; return b; }()},
        {"Photoshop block whose first signature is bad", [&] { Bytes b = made_tiff(data, {{psTag, m, 8 + n}}); b[8 + n + 36] = 'x'; return b; }()},
        {"Photoshop block length past its end", [&] { Bytes b = made_tiff(data, {{psTag, m, 8 + n}}); b[8 + n + 44] = 0x40; return b; }()},
    };
    for (const auto& c : nothing) {
        SCOPED_TRACE(c.what);
        const Found f = read(c.file);
        EXPECT_FALSE(f.project);
        EXPECT_FALSE(f.layr);
    }
}

TEST(LayeredTiffReader, SurvivesEveryTruncationAndByteFlipOfOurFile) {
    PSD::Layer layer;
    layer.name = "Only";
    layer.rgba = Bytes(6 * 4 * 4, 0);
    for (size_t i = 0; i < layer.rgba.size(); ++i) layer.rgba[i] = static_cast<uint8_t>(i * 37);
    layer.mask = Bytes(6 * 4, 0);
    const auto packed = archive("{}", {{"a", Bytes(20, 3)}});
    const Bytes file = *tiff(6, 4, std::span(&layer, 1), layer.rgba, 72, std::span<const uint8_t>(*packed));
    ASSERT_TRUE(read(file).project);
    ASSERT_TRUE(read(file).layr);
    for (size_t n = 0; n < file.size(); n += 3) (void)read(std::span(file).first(n));
    for (size_t i = 0; i < file.size(); ++i) {
        Bytes f = file;
        f[i] ^= 0xA5;
        (void)read(f);
    }
}

}  // namespace
}  // namespace talvora::LayersFile
