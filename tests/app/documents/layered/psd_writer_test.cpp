// Photoshop files as written, checked byte by byte against the format's tables.
#include "documents/layered/bytes.h"
#include "documents/layered/names.h"
#include "documents/layered/psd_writer.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/temp_dir.h"

namespace talvora::PSD {
namespace {

using test::hex;

// Copies n bytes starting at offset at. Nothing checks the range, so at + n must not pass the end
// of b. The tests take their offsets from lengths the file itself states.
Bytes slice(const Bytes& b, size_t at, size_t n) { return Bytes(b.begin() + at, b.begin() + at + n); }

// One layer record as the file holds it, read back field by field.
struct Record {
    int top, left, bottom, right;
    // Pairs of channel id and byte length in file order. The ids are signed: the tests expect -1
    // for alpha first, then 0 to 2 for the colours, and -2 for a mask last.
    std::vector<std::pair<int, uint32_t>> channels;
    std::string key;
    int opacity, clip, flags;
    Bytes mask_data;
    std::string short_name;
    size_t name_field = 0;  // bytes of the padded short name
    // Keyed by the four-character block key. If a record repeated a key, the later block would
    // replace the earlier one here.
    std::map<std::string, Bytes> blocks;
    // Same order as channels, but filled in a second pass, because the bytes do not lie inside the
    // record.
    std::vector<Bytes> channel_data;
};

// Parses a layer info section in two passes: first all the records, then the channel bytes of all
// the layers in the same order. The expectations inside check the fixed parts of the format for
// every test that calls it, and they do not stop the parse when they fail.
std::vector<Record> records(const Bytes& info, int* count = nullptr) {
    R r(info);
    // The count is signed, and a negative one still describes that many records, which is why the
    // vector is sized by its absolute value. The raw value goes to the caller through count when
    // asked for.
    const int n = r.i16();
    if (count) *count = n;
    std::vector<Record> out(static_cast<size_t>(std::abs(n)));
    for (auto& rec : out) {
        // The comma operators run left to right, so the four reads happen in file order: top,
        // left, bottom, right.
        rec.top = r.i32(), rec.left = r.i32(), rec.bottom = r.i32(), rec.right = r.i32();
        const int channels = r.u16();
        for (int c = 0; c < channels; ++c) {
            // The id is read in a statement of its own because the order in which two arguments of
            // one call are evaluated is not fixed.
            const int id = r.i16();
            rec.channels.emplace_back(id, r.u32());
        }
        EXPECT_EQ(r.str(4), "8BIM");
        rec.key = r.str(4);
        rec.opacity = r.u8(), rec.clip = r.u8(), rec.flags = r.u8();
        EXPECT_EQ(r.u8(), 0u);
        const int64_t extra_end = r.u32() + r.p;
        const uint32_t mask_len = r.u32();
        rec.mask_data = slice(Bytes(info.begin(), info.end()), static_cast<size_t>(r.p), mask_len);
        r.skip(mask_len);
        EXPECT_EQ(r.u32(), 40u);
        // Ten values of four bytes make up the 40 announced above. The figure is the same for
        // records with a fifth, mask channel.
        for (int i = 0; i < 10; ++i) EXPECT_EQ(r.u32(), 0x0000FFFFu);
        // Points at the length byte, not the first letter, since the padding to a multiple of four
        // counts that byte too. "abc" takes 1 + 3 = 4 bytes and needs no padding; "abcd" takes 5
        // and is padded to 8.
        const int64_t name_start = r.p;
        const int len = r.u8();
        rec.short_name = std::string(info.begin() + r.p, info.begin() + r.p + len);
        r.skip(len);
        while ((r.p - name_start) % 4 != 0) EXPECT_EQ(r.u8(), 0u);
        rec.name_field = static_cast<size_t>(r.p - name_start);
        // The tagged blocks fill what is left of the record. Each is skipped by exactly its stated
        // size, so padding not counted in that size would make the next signature check fail.
        while (r.p < extra_end) {
            EXPECT_EQ(r.str(4), "8BIM");
            const std::string k = r.str(4);
            const uint32_t size = r.u32();
            rec.blocks[k] = slice(Bytes(info.begin(), info.end()), static_cast<size_t>(r.p), size);
            r.skip(size);
        }
        EXPECT_EQ(r.p, extra_end);
    }
    // Has to wait until every record has been read, as the first layer's channel bytes begin only
    // after the last record.
    for (auto& rec : out) {
        for (auto [id, size] : rec.channels) {
            rec.channel_data.push_back(slice(info, static_cast<size_t>(r.p), size));
            r.skip(size);
        }
    }
    // The whole section must be used up. One extra byte is accepted only where the data ended on
    // an odd offset and the total is even: data ending at 101 fits a section of 102 bytes, while
    // data ending at 100 does not fit 101.
    EXPECT_EQ(r.p + (info.size() % 2 == 0 && r.p % 2 == 1 ? 1 : 0), static_cast<int64_t>(info.size()));
    return out;
}

// Paints the rectangle from (x0, y0) up to but not including (x1, y1) at alpha 200 and leaves the
// rest transparent. Red encodes the column and green the row, so a shifted crop shows in the
// values. Red wraps from column 29 on, where 29 × 9 = 261 becomes 5.
Layer pixels(const std::string& name, int w, int h, int x0, int y0, int x1, int y1) {
    Layer l{.name = name, .rgba = Bytes(size_t(w) * h * 4, 0)};
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
            uint8_t* p = &l.rgba[(size_t(y) * w + x) * 4];
            p[0] = static_cast<uint8_t>(x * 9), p[1] = static_cast<uint8_t>(y * 7), p[2] = 77, p[3] = 200;
        }
    return l;
}

// Builds the expected Unicode name block: the number of UTF-16 units, then the units, with no
// terminator or padding. "abc" gives 4 + 6 = 10 bytes.
Bytes luni(std::u16string_view units) {
    W w;
    w.u32(static_cast<int64_t>(units.size()));
    for (char16_t u : units) w.u16(u);
    return w.d;
}

TEST(PsdWriter, HeaderResourcesAndEmptyLayerSection) {
    const Bytes merged = hex({1, 2, 3, 255, 4, 5, 6, 255});
    const Bytes f = write(2, 1, {}, merged, 72);
    // Height comes before width, so the 2 × 1 picture reads 1 and then 2. The channel count is 3
    // because every merged pixel has alpha 255.
    EXPECT_EQ(slice(f, 0, 26), hex({'8', 'B', 'P', 'S', 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0, 2, 0, 8, 0, 3}));
    EXPECT_EQ(slice(f, 26, 4), hex({0, 0, 0, 0}));
    R r(f, 30);
    const int64_t resources_end = r.u32() + r.p;
    std::vector<int> ids;
    while (r.p < resources_end) {
        EXPECT_EQ(r.str(4), "8BIM");
        ids.push_back(static_cast<int>(r.u16()));
        // An empty resource name is a zero length byte padded to two bytes, read here as one zero
        // u16.
        EXPECT_EQ(r.u16(), 0u);
        const uint32_t n = r.u32();
        const Bytes data = slice(f, static_cast<size_t>(r.p), n);
        // The resolution is a 16.16 fixed-point number: 72 is 00 48 00 00. Each of the two
        // directions is followed by two u16 fields of 1.
        if (ids.back() == 1005) EXPECT_EQ(data, hex({0, 0x48, 0, 0, 0, 1, 0, 1, 0, 0x48, 0, 0, 0, 1, 0, 1}));
        // ICC profiles carry the signature "acsp" at byte 36, so this recognises a profile without
        // pinning its contents.
        if (ids.back() == 1039) EXPECT_EQ(std::string(data.begin() + 36, data.begin() + 40), "acsp");
        if (ids.back() == 1057) {
            W want;
            want.u32(1), want.u8(1), want.ustr("TALVORA"), want.ustr("Adobe Photoshop"), want.u32(1);
            EXPECT_EQ(data, want.d);
        }
        // Resource data of odd length is followed by a padding byte that the stated size leaves
        // out.
        r.skip(n + n % 2);
    }
    EXPECT_EQ(ids, (std::vector<int>{1005, 1039, 1057}));
    // Section length 10, then layer info length 2 holding a layer count of 0, then a zero length
    // for the global mask: 4 + 2 + 4 = 10. The merged data therefore starts 14 bytes on.
    EXPECT_EQ(slice(f, static_cast<size_t>(r.p), 14), hex({0, 0, 0, 0x0A, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0}));
    // Merged data: PackBits, 3 channels × 1 row, each row "01 a b".
    EXPECT_EQ(slice(f, static_cast<size_t>(r.p) + 14, f.size() - static_cast<size_t>(r.p) - 14),
              hex({0, 1, 0, 3, 0, 3, 0, 3, 1, 1, 4, 1, 2, 5, 1, 3, 6}));

    const Bytes hi = write(2, 1, {}, merged, 300);
    // Offset 46 is where the first resource's data begins: 26 header, 4 colour mode length, 4
    // resources length, 4 signature, 2 id, 2 name and 4 size. It relies on resource 1005 coming
    // first. 300 is 0x012C.
    EXPECT_EQ(slice(hi, 46, 4), hex({0x01, 0x2C, 0, 0}));
    // The fraction survives in the low half of the fixed-point number: 0.5 × 65536 = 0x8000.
    EXPECT_EQ(slice(write(2, 1, {}, merged, 72.5), 46, 4), hex({0, 0x48, 0x80, 0}));
}

TEST(PsdWriter, TransparentMergedPictureIsMattedOverWhite) {
    // Four pixels with alpha 128, 0, 255 and 254, covering half, none, full and the value just
    // below full.
    const Bytes merged = hex({200, 100, 0, 128, 10, 20, 30, 0, 9, 9, 9, 255, 1, 1, 1, 254});
    const Bytes f = write(4, 1, std::vector<Layer>{pixels("a", 4, 1, 0, 0, 1, 1)}, merged);
    EXPECT_EQ(slice(f, 12, 2), hex({0, 4}));
    R r(f, 30);
    r.skip(r.u32());
    r.skip(4);
    const uint32_t info_len = r.u32();
    // A second reader peeks at the layer count so that r stays put; the skip by info_len below has
    // to start at the count, which the length includes.
    EXPECT_EQ(static_cast<int16_t>(R(f, r.p).u16()), -1) << "negative layer count";
    r.skip(info_len);
    EXPECT_EQ(r.u32(), 0u);
    EXPECT_EQ(r.u16(), 1u);
    // The packed row lengths of all four channels stand together before the first row's data, so
    // they are collected before anything is unpacked.
    std::vector<int> counts;
    for (int i = 0; i < 4; ++i) counts.push_back(static_cast<int>(r.u16()));
    Bytes planes(16);
    for (int c = 0; c < 4; ++c) {
        unpack(f, static_cast<size_t>(r.p), static_cast<size_t>(r.p) + counts[c], planes, c * 4, 4);
        r.skip(counts[c]);
    }
    EXPECT_EQ(r.p, static_cast<int64_t>(f.size()));
    // Colours are blended with white by alpha, then the alpha plane follows. For the first pixel's
    // red, 200 × 128/255 + 255 × 127/255 = 227.4 gives 227; the fully transparent pixel becomes
    // plain white.
    EXPECT_EQ(planes, hex({227, 255, 9, 2, 177, 255, 9, 2, 127, 255, 9, 2, 128, 0, 255, 254}));

    // The layer's own pixel has alpha 200, yet the file gets three channels: the merged picture's
    // alpha decides, not the layers'.
    const Bytes opaque = write(1, 1, std::vector<Layer>{pixels("a", 1, 1, 0, 0, 1, 1)}, hex({1, 2, 3, 255}));
    EXPECT_EQ(slice(opaque, 12, 2), hex({0, 3}));
}

TEST(PsdWriter, PixelLayerRecords) {
    const int w = 30, h = 12;
    std::vector<Layer> layers;
    layers.push_back(pixels("abc", w, h, 10, 5, 20, 10));
    layers.push_back(pixels("abcd", w, h, 0, 0, 1, 1));
    // 0.5 × 255 = 127.5 is stored as 128, for the opacity and for the fill. Being hidden adds 2 to
    // the flags, so 8 becomes 10.
    layers.back().visible = false, layers.back().opacity = 0.5, layers.back().fill = 0.5, layers.back().clip = true;
    layers.push_back(Layer{.name = "", .opacity = 1.2, .rgba = Bytes(size_t(w) * h * 4, 0)});  // fully transparent
    // Seven bytes cannot be a 30 × 12 picture; the record is expected to come out empty instead of
    // failing. The opacity below zero is clamped to 0.
    layers.push_back(Layer{.name = "Caf\xC3\xA9 \xE2\x9C\x93", .opacity = -0.1, .blend = "multiply", .rgba = Bytes(7)});
    // The short name's length is a single byte, so it is cut at 255 characters, while the Unicode
    // block keeps all 300.
    layers.push_back(pixels(std::string(300, 'x'), w, h, 0, 0, w, h));
    layers.back().fill = 1;

    const auto recs = records(layerInfo(w, h, layers, false));
    ASSERT_EQ(recs.size(), 5u);
    const Record& a = recs[0];
    // The picture is cropped to its painted part, with bottom and right exclusive: rows 5 to 9 and
    // columns 10 to 19.
    EXPECT_EQ((std::vector<int>{a.top, a.left, a.bottom, a.right}), (std::vector<int>{5, 10, 10, 20}));
    ASSERT_EQ(a.channels.size(), 4u);
    EXPECT_EQ(a.channels[0].first, -1);
    EXPECT_EQ(a.channels[3].first, 2);
    // Alpha: u16 1, five row lengths, five rows of ten 200s (each packed as F7 C8).
    EXPECT_EQ(a.channel_data[0], hex({0, 1, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0xF7, 200, 0xF7, 200, 0xF7, 200, 0xF7, 200,
                                      0xF7, 200}));
    Bytes red_plane(50);
    for (int row = 0; row < 5; ++row) {
        R rr(a.channel_data[1], 2);
        rr.skip(row * 2);
        const size_t len = rr.u16();
        // Packed rows start at byte 12, after the compression word and five two-byte lengths (2 +
        // 5 × 2). Adding the lengths of the earlier rows gives the start of this one.
        size_t at = 12;
        for (int k = 0; k < row; ++k) at += R(a.channel_data[1], 2 + k * 2).u16();
        unpack(a.channel_data[1], at, at + len, red_plane, row * 10, 10);
    }
    // Columns 10 to 19 give reds of 90 to 171, which shows that the crop kept the right columns.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(red_plane[i], (10 + i % 10) * 9);
    EXPECT_EQ(a.key, "norm");
    EXPECT_EQ(a.opacity, 255);
    EXPECT_EQ(a.flags, 8);
    EXPECT_EQ(a.mask_data, Bytes{});
    EXPECT_EQ(a.short_name, "abc");
    EXPECT_EQ(a.name_field, 4u);
    EXPECT_EQ(a.blocks.at("luni"), luni(u"abc"));
    // A fill of 1 and an ordinary pixel layer are the defaults, and neither gets a block.
    EXPECT_EQ(a.blocks.count("iOpa") + a.blocks.count("lsct"), 0u);

    const Record& b = recs[1];
    EXPECT_EQ(b.name_field, 8u);
    EXPECT_EQ(b.flags, 10);
    EXPECT_EQ(b.opacity, 128);
    EXPECT_EQ(b.clip, 1);
    EXPECT_EQ(b.blocks.at("iOpa"), hex({128, 0, 0, 0}));

    for (int i : {2, 3}) {
        const Record& e = recs[static_cast<size_t>(i)];
        EXPECT_EQ((std::vector<int>{e.top, e.left, e.bottom, e.right}), (std::vector<int>{0, 0, 0, 0})) << i;
        // An empty channel still takes two bytes, a compression word of 0 with no rows after it.
        for (auto [id, len] : e.channels) EXPECT_EQ(len, 2u) << i;
        for (const auto& d : e.channel_data) EXPECT_EQ(d, hex({0, 0})) << i;
    }
    EXPECT_EQ(recs[2].opacity, 255);
    EXPECT_EQ(recs[2].short_name, "Layer");
    EXPECT_EQ(recs[2].blocks.at("luni"), hex({0, 0, 0, 0}));
    EXPECT_EQ(recs[3].opacity, 0);
    EXPECT_EQ(recs[3].key, "mul ");
    // Each character outside ASCII becomes one underscore however many UTF-8 bytes it has: two for
    // the é, three for the check mark.
    EXPECT_EQ(recs[3].short_name, "Caf_ _");
    EXPECT_EQ(recs[3].blocks.at("luni"), luni(u"Caf\u00e9 \u2713"));
    EXPECT_EQ(recs[4].short_name, std::string(255, 'x'));
    EXPECT_EQ(recs[4].blocks.at("luni").size(), 4u + 600);
    EXPECT_EQ(recs[4].blocks.count("iOpa"), 0u);
}

TEST(PsdWriter, GroupsMarkersAndNameSettings) {
    const int w = 8, h = 4;
    const Bytes empty(size_t(w) * h * 4, 0);
    // Settings travel in a prefix that tag builds in front of the name; "s" carries the section
    // type, with 1 an open group, 2 a closed one and 3 an end marker. The first entry is hidden
    // and masked on purpose, as a marker must drop both.
    std::vector<Layer> layers = {
        Layer{.name = tag({{"s", 3}}) + "ignored", .visible = false, .rgba = empty, .mask = Bytes(size_t(w) * h, 0)},
        pixels("inside", w, h, 0, 0, 2, 2),
        Layer{.name = tag({{"s", 1}, {"b", "pass"}, {"f", 0.5}}) + "Group", .visible = false, .rgba = {}},
        Layer{.name = tag({{"s", 2}, {"b", "multiply"}}) + "Closed", .rgba = {}},
        Layer{.name = "fields", .rgba = {}, .section = kOpenGroup, .fill = 0.3},
        Layer{.name = tag({{"s", 7}}) + "odd", .rgba = empty},
        Layer{.name = tag({{"c", true}, {"f", 2}, {"s", "1"}}) + "clipped", .rgba = empty},
    };
    layers[1].opacity = 0.4;
    // The setting "f" in this layer's name outranks the field: 2 is clamped to 1 and no fill block
    // appears, whereas 0.1 would have produced one.
    layers[6].fill = 0.1;
    const auto recs = records(layerInfo(w, h, layers, true));
    ASSERT_EQ(recs.size(), 7u);

    const Record& end = recs[0];
    EXPECT_EQ(end.short_name, "</Layer group>");
    EXPECT_EQ(end.blocks.at("luni"), luni(u"</Layer group>"));
    EXPECT_EQ(end.channels.size(), 4u) << "a marker has no mask";
    // 24 is 8 + 16, the 16 marking a record without pixels of its own. The hidden bit 2 is absent
    // although the layer was given as not visible.
    EXPECT_EQ(end.flags, 24);
    // Twelve bytes: the section type, the signature and the blend mode key.
    EXPECT_EQ(end.blocks.at("lsct"), hex({0, 0, 0, 3, '8', 'B', 'I', 'M', 'n', 'o', 'r', 'm'}));

    const Record& group = recs[2];
    EXPECT_EQ(group.key, "pass");
    EXPECT_EQ(group.flags, 26);
    EXPECT_EQ(group.short_name, "Group");
    EXPECT_EQ(group.blocks.at("lsct"), hex({0, 0, 0, 1, '8', 'B', 'I', 'M', 'p', 'a', 's', 's'}));
    EXPECT_EQ(group.blocks.count("iOpa"), 0u) << "groups carry no fill";
    for (auto [id, len] : group.channels) EXPECT_EQ(len, 2u);

    EXPECT_EQ(recs[3].key, "mul ");
    EXPECT_EQ(recs[3].blocks.at("lsct"), hex({0, 0, 0, 2, '8', 'B', 'I', 'M', 'm', 'u', 'l', ' '}));
    EXPECT_EQ(recs[3].flags, 24);
    // This group comes from the section field alone, without settings in its name, and gets the
    // same block.
    EXPECT_EQ(recs[4].blocks.at("lsct"), hex({0, 0, 0, 1, '8', 'B', 'I', 'M', 'n', 'o', 'r', 'm'}));

    const Record& odd = recs[5];
    EXPECT_EQ(odd.flags, 24);
    // A section type outside 1 to 3 is written as given and treated as a record without pixels.
    EXPECT_EQ(odd.blocks.at("lsct"), hex({0, 0, 0, 7, '8', 'B', 'I', 'M', 'n', 'o', 'r', 'm'}));
    for (auto [id, len] : odd.channels) EXPECT_EQ(len, 2u);

    // "c" as a boolean clips; "f" is clamped; "s" as text is ignored. The layer is fully transparent, so
    // empty, but still a pixel layer.
    const Record& clipped = recs[6];
    EXPECT_EQ(clipped.clip, 1);
    EXPECT_EQ(clipped.flags, 8);
    EXPECT_EQ(clipped.blocks.count("iOpa"), 0u) << "fill clamped to 1";
    EXPECT_EQ(recs[1].opacity, 102);
}

// Groups as the page sends them (flags in the names' settings, each group above its members, no end
// markers) and as our reader gives them (sections and parents): written as nested group records.
TEST(PsdWriter, GroupsOfTheLayerListBecomeNestedGroupRecords) {
    const int w = 8, h = 4;
    const size_t E = 6;  // the end-marker index: the list's size
    using N = std::vector<std::pair<size_t, int>>;
    // Bottom first: Back, A (in Outer), B (in Inner), Inner (in Outer, closed, multiply), Outer (pass), Top.
    std::vector<Layer> page = {
        pixels("Back", w, h, 0, 0, 8, 4),
        pixels(tag({{"i", 1}, {"p", 4}}) + "A", w, h, 0, 0, 2, 2),
        pixels(tag({{"i", 2}, {"p", 3}}) + "B", w, h, 2, 0, 4, 2),
        Layer{.name = tag({{"b", "multiply"}, {"g", 1}, {"i", 3}, {"p", 4}, {"x", 1}}) + "Inner", .visible = false,
              .rgba = Bytes(size_t(w) * h * 4, 0)},
        Layer{.name = tag({{"b", "pass"}, {"g", 1}, {"i", 4}}) + "Outer", .opacity = 0.5, .rgba = Bytes(size_t(w) * h * 4, 0)},
        pixels("Top", w, h, 4, 2, 8, 4),
    };
    // Pairs of list index and section type, bottom first. Since the file runs from bottom to top,
    // a group's end marker comes before its members and the group's own record after them.
    const N nested = {{0, kPixelLayer}, {E, kGroupEnd},   {1, kPixelLayer}, {E, kGroupEnd},
                      {2, kPixelLayer}, {3, kClosedGroup}, {4, kOpenGroup},  {5, kPixelLayer}};
    EXPECT_EQ(nesting(page), nested);

    std::vector<Layer> fields = page;
    // Strips the settings so that only the fields can describe the groups. The ids in the page's
    // names equal the list positions, so the parent indexes below describe the same tree.
    for (Layer& l : fields) l.name = meta(l.name).second;
    fields[1].parent = 4, fields[2].parent = 3, fields[3].parent = 4;
    fields[3].section = kClosedGroup, fields[3].blend = "multiply";
    fields[4].section = kOpenGroup, fields[4].blend = "pass";
    EXPECT_EQ(nesting(fields), nested);

    struct Case {
        const char* what;
        std::vector<std::optional<int>> parents;  // of layers 1 to 3
        N want;
    };
    const std::vector<Case> odd = {
        {"a parent that is no group", {0, 3, 4}, {{0, 0}, {1, 0}, {E, 3}, {E, 3}, {2, 0}, {3, 2}, {4, 1}, {5, 0}}},
        {"a parent past the list", {9, 3, 4}, {{0, 0}, {1, 0}, {E, 3}, {E, 3}, {2, 0}, {3, 2}, {4, 1}, {5, 0}}},
        {"a group holding itself", {4, 3, 3}, {{0, 0}, {E, 3}, {2, 0}, {3, 2}, {E, 3}, {1, 0}, {4, 1}, {5, 0}}},
        // Outer in Inner in Outer: Inner, the first found in the loop, stays at the top level.
        {"two groups holding each other", {4, 3, 4}, {{0, 0}, {E, 3}, {2, 0}, {E, 3}, {1, 0}, {4, 1}, {3, 2}, {5, 0}}},
    };
    for (const Case& c : odd) {
        SCOPED_TRACE(c.what);
        std::vector<Layer> layers = fields;
        // Case parents start at layer 1; layer 0, Back, never gets one.
        for (size_t i = 0; i < 3; ++i) layers[i + 1].parent = c.parents[i];
        // Only this case also needs a parent on Outer, and it is picked by its label, so the two
        // texts must stay the same.
        if (std::string(c.what) == "two groups holding each other") layers[4].parent = 3;
        EXPECT_EQ(nesting(layers), c.want);
    }

    // A list that already holds its records is written as it stands; one without groups too.
    const std::vector<Layer> given = {Layer{.name = tag({{"s", 3}})}, pixels("x", w, h, 0, 0, 1, 1),
                                      Layer{.name = tag({{"s", 1}}) + "G"}};
    // A type of -1 tells the writer to take the entry as it is, with no markers added.
    EXPECT_EQ(nesting(given), (N{{0, -1}, {1, -1}, {2, -1}}));
    EXPECT_EQ(nesting(std::vector<Layer>{pixels("x", w, h, 0, 0, 1, 1)}), (N{{0, -1}}));

    // The records: the markers unnamed and shown, the groups with their mode, visibility and opacity.
    const auto recs = records(layerInfo(w, h, page, false));
    ASSERT_EQ(recs.size(), 8u);
    std::vector<std::tuple<std::string, std::string, int>> got;
    for (const Record& r : recs) {
        const auto lsct = r.blocks.find("lsct");
        // The first eight bytes are type and signature, so what remains is the mode key.
        got.emplace_back(r.short_name, lsct == r.blocks.end() ? "" : std::string(lsct->second.begin() + 8, lsct->second.end()),
                         r.flags);
    }
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, int>>{{"Back", "", 8},
                                                                             {"</Layer group>", "norm", 24},
                                                                             {"A", "", 8},
                                                                             {"</Layer group>", "norm", 24},
                                                                             {"B", "", 8},
                                                                             {"Inner", "mul ", 26},
                                                                             {"Outer", "pass", 24},
                                                                             {"Top", "", 8}}));
    EXPECT_EQ(recs[5].blocks.at("lsct")[3], 2) << "closed";
    EXPECT_EQ(recs[6].opacity, 128);
    EXPECT_EQ(recs[5].key, "mul ");
    EXPECT_EQ(recs[6].key, "pass");
}

TEST(PsdWriter, MasksAndOddBlocks) {
    const int w = 6, h = 5;
    Bytes all_white(size_t(w) * h, 255);
    Bytes square(size_t(w) * h, 0);
    for (int y = 1; y < 4; ++y)
        for (int x = 2; x < 5; ++x) square[y * w + x] = 255;
    std::vector<Layer> layers = {pixels("m", w, h, 0, 0, 3, 3), pixels("n", w, h, 1, 1, 2, 2),
                                 Layer{.name = "g", .rgba = {}, .mask = square, .section = kOpenGroup}};
    layers[0].mask = all_white;
    layers[1].mask = square;
    layers[1].maskOn = false;
    const auto recs = records(layerInfo(w, h, layers, false));
    ASSERT_EQ(recs.size(), 3u);
    EXPECT_EQ(recs[0].channels.size(), 5u);
    EXPECT_EQ(recs[0].channels[4].first, -2);
    // Rectangle 0, 0, 5, 6, then the value that holds outside it, the mask flags and two padding
    // bytes. An all-white mask covers the whole canvas and has 255 outside.
    EXPECT_EQ(recs[0].mask_data, hex({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 6, 255, 0, 0, 0}));
    // Five rows of six 255s: each row FB FF.
    EXPECT_EQ(recs[0].channel_data[4], hex({0, 1, 0, 2, 0, 2, 0, 2, 0, 2, 0, 2, 0xFB, 255, 0xFB, 255, 0xFB, 255, 0xFB,
                                            255, 0xFB, 255}));
    // The square spans rows 1 to 3 and columns 2 to 4, so the rectangle is 1, 2, 4, 5 with 0
    // outside. The 2 in the flags records that the mask is switched off.
    EXPECT_EQ(recs[1].mask_data, hex({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5, 0, 2, 0, 0}));
    EXPECT_EQ(recs[1].channel_data[4], hex({0, 1, 0, 2, 0, 2, 0, 2, 0xFE, 255, 0xFE, 255, 0xFE, 255}));
    EXPECT_EQ(recs[2].channels.size(), 5u) << "groups keep their masks";
    EXPECT_EQ(recs[2].mask_data, hex({0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 0}));

    // A single layer whose block comes out odd ends with one filler byte.
    for (const std::string name : {"a", "ab"}) {
        const Bytes info = layerInfo(1, 1, std::vector<Layer>{pixels(name, 1, 1, 0, 0, 1, 1)}, false);
        EXPECT_EQ(info.size() % 2, 0u) << name;
        // The result is not needed; the call is made for the expectations in records, which accept
        // at most one byte after the channel data.
        records(info);
    }
}

TEST(PsdWriter, SaveWritesAtomicallyAndRefusesWhatPhotoshopCannotHold) {
    const auto dir = sd_test::temp_dir("psd-save");
    const auto target = dir / "out.psd";
    const std::vector<Layer> layers = {pixels("a", 3, 2, 0, 0, 3, 2)};
    const Bytes merged(3 * 2 * 4, 255);
    ASSERT_EQ(save(target, 3, 2, layers, merged), std::nullopt);
    std::ifstream in(target, std::ios::binary);
    const Bytes back((std::istreambuf_iterator<char>(in)), {});
    // The saved file must equal what write returns for the same input, so the byte checks above
    // hold for files on disk too.
    EXPECT_EQ(back, write(3, 2, layers, merged));

    // The 24 merged bytes do not fit 30001 × 1 either, so this message also shows that the side
    // limit is checked before the picture's size.
    EXPECT_EQ(save(target, 30001, 1, {}, merged), "A Photoshop file holds pictures of 1 to 30,000 pixels a side.");
    EXPECT_EQ(save(target, 3, 3, layers, merged), "The flattened picture does not match the canvas size.");
    std::vector<Layer> bad_mask = layers;
    bad_mask[0].mask = Bytes(5, 0);
    EXPECT_EQ(save(target, 3, 2, bad_mask, merged), "A layer mask does not match the canvas size.");
    EXPECT_EQ(save(target, 3, 2, layers, merged, 70000), "The resolution must lie between 0 and 65,536 pixels per inch.");
    // Only the presence of an error is checked here, not its wording.
    EXPECT_TRUE(save(dir / "missing" / "x.psd", 3, 2, layers, merged));
    // The file that was there is untouched by every refusal, and no temporary file is left behind.
    std::ifstream again(target, std::ios::binary);
    EXPECT_EQ(Bytes((std::istreambuf_iterator<char>(again)), {}), back);
    // A single directory entry, out.psd itself, must remain after the successful save and all the
    // refusals.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

}  // namespace
}  // namespace talvora::PSD
