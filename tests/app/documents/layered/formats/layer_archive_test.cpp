// The layer archive against byte fixtures written out from the format's tables, and damaged archives.
#include "documents/layered/layer_archive.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>

#include <string>

namespace talvora::LayersFile {
namespace {

using PSD::test::hex;

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Magic, reserved byte, version 1.
Bytes head() { return cat({text("TALVORA-LAYERS"), hex({0x00, 0x00, 0x00, 0x00, 0x01})}); }

// An archive of the manifest {"n":1} and the files a.png (3 bytes) and b.json (empty), by hand.
Bytes two_files() {
    return cat({head(), hex({0, 0, 0, 7}), text(R"({"n":1})"), hex({0, 0, 0, 2}),
                hex({0, 5}), text("a.png"), hex({0, 0, 0, 3, 0x89, 'P', 'N'}),
                hex({0, 6}), text("b.json"), hex({0, 0, 0, 0})});
}

TEST(LayerArchive, EmptyManifestWithoutFilesIsTwentyNineBytes) {
    const Bytes want = cat({head(), hex({0, 0, 0, 2, '{', '}', 0, 0, 0, 0})});
    ASSERT_EQ(want.size(), 29u);
    EXPECT_EQ(archive("{}", {}), want);
    const auto back = unarchive(want);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->manifest, nlohmann::json::object());
    EXPECT_TRUE(back->files.empty());
}

TEST(LayerArchive, FilesGoInAscendingNameOrderAndComeBackUnchanged) {
    Files files;
    files["b.json"] = {};
    files["a.png"] = {0x89, 'P', 'N'};
    EXPECT_EQ(archive(R"({"n":1})", files), two_files());

    const auto back = unarchive(two_files());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->manifest, nlohmann::json({{"n", 1}}));
    EXPECT_EQ(back->files, files);
    EXPECT_EQ(back->files.at("b.json"), Bytes{});
}

TEST(LayerArchive, ManifestTextIsStoredAsSentAndNamesOutsideAsciiRoundTrip) {
    const std::string manifest = "{ \"layers\" : [ ] ,\n \"t\": \"\xC3\xA9\" }";
    const std::string name = "\xE8\x8D\x89.png";
    const auto bytes = archive(manifest, {{name, Bytes(70000, 7)}});
    ASSERT_TRUE(bytes);
    EXPECT_EQ(Bytes(bytes->begin() + 23, bytes->begin() + 23 + static_cast<ptrdiff_t>(manifest.size())), text(manifest));
    const auto back = unarchive(*bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->manifest["t"], "\xC3\xA9");
    EXPECT_EQ(back->files.at(name), Bytes(70000, 7));
}

TEST(LayerArchive, WriterRefusesWhatTheLengthFieldsCannotHold) {
    EXPECT_TRUE(archive("{}", {{std::string(65535, 'n'), {}}}));
    EXPECT_FALSE(archive("{}", {{std::string(65536, 'n'), {}}}));
}

TEST(LayerArchive, LaterEntryOfTheSameNameWinsAndTrailingBytesAreIgnored) {
    const Bytes twice = cat({head(), hex({0, 0, 0, 2}), text("{}"), hex({0, 0, 0, 2}), hex({0, 1, 'x', 0, 0, 0, 1, 'A'}),
                             hex({0, 1, 'x', 0, 0, 0, 2, 'B', 'C'}), hex({1, 2, 3})});
    const auto back = unarchive(twice);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->files.size(), 1u);
    EXPECT_EQ(back->files.at("x"), hex({'B', 'C'}));

    Bytes longer = two_files();
    longer.insert(longer.end(), {0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    ASSERT_TRUE(unarchive(longer));
    EXPECT_EQ(unarchive(longer)->files.size(), 2u);
}

TEST(LayerArchive, DamagedArchivesAreRejected) {
    auto with = [](size_t at, std::initializer_list<int> bytes) {
        Bytes b = two_files();
        size_t i = at;
        for (int v : bytes) b[i++] = static_cast<uint8_t>(v);
        return b;
    };
    auto manifest = [](std::string_view m) {
        return cat({head(), hex({0, 0, 0, static_cast<int>(m.size())}), text(m), hex({0, 0, 0, 0})});
    };
    const struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty input", {}},
        {"other magic", with(0, {'t'})},
        {"reserved byte 1", with(14, {1})},
        {"version 2", with(18, {2})},
        {"version 0", with(18, {0})},
        {"manifest length past the end", with(19, {0x7F, 0xFF, 0xFF, 0xFF})},
        {"manifest a JSON array", manifest("[1,2]")},
        {"manifest not JSON", manifest("{\"n\":")},
        {"manifest empty", manifest("")},
        {"huge file count", with(30, {0xFF, 0xFF, 0xFF, 0xFF})},
        {"name length past the end", with(34, {0xFF, 0xFF})},
        {"data length past the end", with(41, {0xFF, 0xFF, 0xFF, 0xF0})},
        {"count one higher than the entries", with(33, {3})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(unarchive(c.bytes));
    }
}

TEST(LayerArchive, EveryCutShortArchiveIsRejected) {
    const Bytes whole = two_files();
    ASSERT_TRUE(unarchive(whole));
    for (size_t n = 0; n < whole.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_FALSE(unarchive(std::span(whole).first(n)));
    }
}

}  // namespace
}  // namespace talvora::LayersFile
