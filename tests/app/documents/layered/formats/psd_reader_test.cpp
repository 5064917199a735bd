// The Photoshop reader on our own files, on files assembled field by field, and on damaged files.
#include "documents/layered/bytes.h"
#include "documents/layered/compose.h"
#include "documents/layered/names.h"
#include "documents/layered/psd_reader.h"
#include "documents/layered/psd_writer.h"

#include "app/documents/layered/layered_test_util.h"
#include "app/documents/layered/psd_fixture.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <array>
#include <bit>
#include <functional>
#include <regex>
#include <cstdio>
#include <cstdlib>

namespace talvora::PSD {
namespace {

using namespace test;

constexpr int kW = 40, kH = 30;

Layer ramp_layer(std::string name, Box b, uint8_t a, uint8_t tint) {
    Layer l;
    l.name = std::move(name);
    l.rgba.assign(size_t(kW) * kH * 4, 0);
    for (int y = b.top; y < b.bottom; ++y)
        for (int x = b.left; x < b.right; ++x) {
            uint8_t* p = &l.rgba[(size_t(y) * kW + x) * 4];
            p[0] = static_cast<uint8_t>(x * 6), p[1] = static_cast<uint8_t>(y * 8), p[2] = tint, p[3] = a;
        }
    return l;
}

const std::string kTopName = "\xC3\x89" "bauche \xE2\x9C\x93 \xE8\x8D\x89\xE7\xA8\xBF";  // Ébauche ✓ 草稿

// Bottom-most first: a background, a pass-through group holding a hidden layer and a 40 % multiply layer
// with half fill, and a top layer with a name outside ASCII and a mask.
std::vector<Layer> sample_layers() {
    std::vector<Layer> layers;
    layers.push_back(ramp_layer("Background", {0, 0, kW, kH}, 255, 30));
    layers.emplace_back().section = kGroupEnd;
    layers.push_back(ramp_layer("Hidden", {5, 5, 15, 12}, 255, 200));
    layers.back().visible = false;
    layers.push_back(ramp_layer("Multiply", {8, 10, 30, 25}, 180, 90));
    layers.back().opacity = 0.4;
    layers.back().blend = "multiply";
    layers.back().fill = 0.5;
    layers.emplace_back().name = tag({{"b", "pass"}}) + "Group";
    layers.back().section = kOpenGroup;
    layers.push_back(ramp_layer(kTopName, {20, 2, 38, 18}, 255, 250));
    Bytes mask(size_t(kW) * kH, 255);
    for (int y = 4; y < 9; ++y)
        for (int x = 22; x < 30; ++x) mask[size_t(y) * kW + x] = 0;
    layers.back().mask = mask;
    return layers;
}

// What the sample shows: its layers without the end-of-group marker, the group's members pointing at it.
Bytes sample_merged() {
    auto layers = sample_layers();
    layers.erase(layers.begin() + 1);
    layers[1].parent = layers[2].parent = 3;
    layers[3].blend = "pass";  // carried in the name's settings for the writer
    return composite(layers, kW, kH).value();
}

Bytes sample_file() { return write(kW, kH, sample_layers(), sample_merged()); }

Doc doc_of(Read read) {
    if (const auto* flat = std::get_if<Flat>(&read)) {
        ADD_FAILURE() << "opened flat: " << flat->why;
        return {};
    }
    return std::get<Doc>(std::move(read));
}

std::string why(const Read& read) {
    if (const auto* flat = std::get_if<Flat>(&read)) return flat->why;
    return "(layers)";
}

TEST(PsdReader, ReadsOurFileBack) {
    const auto written = sample_layers();
    const Doc doc = doc_of(read(sample_file()));
    ASSERT_EQ(doc.w, kW);
    ASSERT_EQ(doc.h, kH);
    ASSERT_EQ(doc.layers.size(), 5u);  // the end-of-group marker makes no layer
    struct Want {
        size_t from;  // index in the written array
        std::string name;
        nlohmann::json settings;
        std::optional<int> parent;
    };
    const std::vector<Want> want = {
        {0, "Background", {{"i", 0}}, std::nullopt},
        {2, "Hidden", {{"i", 1}, {"p", 3}}, 3},
        {3, "Multiply", {{"i", 2}, {"p", 3}, {"f", 0.502}}, 3},
        {4, "Group", {{"i", 3}, {"g", 1}, {"b", "pass"}}, std::nullopt},
        {5, kTopName, {{"i", 4}}, std::nullopt},
    };
    for (size_t i = 0; i < want.size(); ++i) {
        const Layer& got = doc.layers[i];
        const Layer& src = written[want[i].from];
        SCOPED_TRACE(want[i].name);
        const auto [settings, display] = meta(got.name);
        EXPECT_EQ(display, want[i].name);
        EXPECT_EQ(settings, want[i].settings);
        EXPECT_EQ(got.parent, want[i].parent);
        EXPECT_EQ(got.visible, src.visible);
        EXPECT_EQ(std::lround(got.opacity * 255), std::lround(src.opacity * 255));
        EXPECT_EQ(got.blend, src.section ? "source-over" : src.blend);
        EXPECT_EQ(got.section, src.section);
        EXPECT_EQ(got.mask, src.mask);
        ASSERT_EQ(got.rgba.size(), size_t(kW) * kH * 4);
        if (src.section == kPixelLayer) EXPECT_TRUE(got.rgba == src.rgba);
        else EXPECT_EQ(std::count(got.rgba.begin(), got.rgba.end(), 0), std::ptrdiff_t(got.rgba.size()));
    }
    EXPECT_NEAR(doc.layers[2].fill, 128 / 255.0, 1e-12);
}

TEST(PsdReader, PlainLayersKeepTheirNames) {
    std::vector<Layer> layers = {ramp_layer("One", {0, 0, 10, 10}, 255, 1), ramp_layer("Two", {5, 5, 9, 9}, 128, 2)};
    const Doc doc = doc_of(read(write(kW, kH, layers, composite(layers, kW, kH).value())));
    ASSERT_EQ(doc.layers.size(), 2u);
    EXPECT_EQ(doc.layers[0].name, "One");
    EXPECT_EQ(doc.layers[1].name, "Two");
    EXPECT_TRUE(doc.layers[1].rgba == layers[1].rgba);
}

TEST(PsdReader, LayerInfoBlockReadsAlone) {
    const auto layers = sample_layers();
    const Read whole = read(sample_file());
    const Read alone = readLayerInfo(layerInfo(kW, kH, layers, true), kW, kH);
    const Doc a = doc_of(whole);
    const Doc b = doc_of(alone);
    ASSERT_EQ(a.layers.size(), b.layers.size());
    for (size_t i = 0; i < a.layers.size(); ++i) {
        EXPECT_EQ(a.layers[i].name, b.layers[i].name);
        EXPECT_TRUE(a.layers[i].rgba == b.layers[i].rgba);
        EXPECT_EQ(a.layers[i].mask, b.layers[i].mask);
    }
    EXPECT_EQ(why(readLayerInfo(layerInfo(kW, kH, layers, false), 30001, kH)), "of its size");
    EXPECT_EQ(why(readLayerInfo(Bytes{0, 2}, kW, kH)), "the file ends too soon");
}

// A file of one solid 4 × 4 layer that a case then changes.
FixFile one_layer() {
    FixFile f;
    f.records = {FixRecord::solid("A", {0, 0, 4, 4}, 10, 20, 30, 255)};
    return f;
}

Bytes with(FixFile f, const std::function<void(FixFile&)>& change) {
    change(f);
    return f.bytes();
}

Bytes patched(Bytes b, size_t at, std::initializer_list<int> v) {
    for (int x : v) b[at++] = static_cast<uint8_t>(x);
    return b;
}

// A zlib stream of `data` made by Python's zlib module.
Bytes python_zlib(const Bytes& data) {
    std::string hexed;
    for (uint8_t b : data) {
        std::array<char, 3> h{};
        std::snprintf(h.data(), h.size(), "%02x", b);
        hexed += h.data();
    }
    const std::string cmd = "/usr/bin/python3 -c 'import sys, zlib; sys.stdout.buffer.write(zlib.compress("
                            "bytes.fromhex(sys.argv[1])))' " + hexed;
    Bytes out;
    FILE* pipe = ::popen(cmd.c_str(), "r");
    if (!pipe) return out;
    std::array<uint8_t, 4096> buf{};
    size_t n = 0;
    while ((n = std::fread(buf.data(), 1, buf.size(), pipe)) > 0) out.insert(out.end(), buf.begin(), buf.begin() + n);
    if (::pclose(pipe) != 0) out.clear();
    return out;
}

Bytes compressed_channel(int compression, const Bytes& stream) {
    W w;
    w.u16(compression);
    w.bytes(stream);
    return std::move(w.d);
}

// A 4 × 4 file up to the layer and mask information, which `section` gives whole (its length field
// first), then a raw merged picture.
Bytes layer_section(const Bytes& section) {
    FixFile f;
    Bytes b = f.bytes();
    const size_t at = 26 + 4 + 4;  // header, colour mode data and image resources, both empty
    b.resize(at);
    b.insert(b.end(), section.begin(), section.end());
    const Bytes merged = hex({0, 0});
    b.insert(b.end(), merged.begin(), merged.end());
    b.resize(b.size() + 3 * 16, 128);
    return b;
}

TEST(PsdReader, EveryFlatReason) {
    const Bytes ours = sample_file();
    Bytes twelve;
    {
        std::vector<Layer> layers;
        for (int i = 0; i < 12; ++i) layers.push_back(ramp_layer("L", {0, 0, 2, 2}, 255, 1));
        twelve = write(kW, kH, layers, Bytes(size_t(kW) * kH * 4, 0));
        // The header claims 10,000 × 10,000: twelve canvases of 400 MB each, never allocated.
        twelve = patched(twelve, 14, {0, 0, 0x27, 0x10, 0, 0, 0x27, 0x10});
    }
    auto many = [](int n) {
        FixFile f;
        for (int i = 0; i < n; ++i) f.records.push_back(FixRecord::solid("A", {0, 0, 1, 1}, 1, 2, 3, 255));
        return f.bytes();
    };
    auto block = [](const std::string& k, Bytes data) {
        return [k, data](FixFile& f) { f.records[0].blocks.emplace_back(k, data); };
    };
    auto channel0 = [](Bytes data) { return [data](FixFile& f) { f.records[0].channels[1].data = data; }; };
    const FixFile base = one_layer();
    struct Case {
        const char* what;
        Bytes file;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"three bytes", Bytes{'8', 'B', 'P'}, "the file ends too soon"},
        {"not a Photoshop file", patched(ours, 0, {'8', 'B', 'P', 'X'}), "it is not a Photoshop file"},
        {"version 2", patched(ours, 4, {0, 2}), "it is a large-document (PSB) file"},
        {"16-bit CMYK", patched(ours, 22, {0, 16, 0, 4}), "it is 16-bit"},
        {"1-bit", patched(ours, 22, {0, 1}), "it is 1-bit"},
        {"greyscale", patched(ours, 24, {0, 1}), "it is greyscale"},
        {"CMYK", patched(ours, 24, {0, 4}), "it is CMYK"},
        {"indexed", patched(ours, 24, {0, 2}), "it is not RGB"},
        {"width 30,001", patched(ours, 18, {0, 0, 0x75, 0x31}), "of its size"},
        {"height 0", patched(ours, 14, {0, 0, 0, 0}), "of its size"},
        {"no layer records", with(base, [](FixFile& f) { f.records.clear(); }), "it has no layers"},
        {"an empty layer and mask section", layer_section(hex({0, 0, 0, 0})), "it has no layers"},
        {"an empty layer info block", layer_section(hex({0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0})),
         "it has no layers (or 16-bit ones)"},
        {"201 layers", many(201), "it has 201 layers"},
        {"57 channels", with(base, [](FixFile& f) { f.records[0].channels.resize(57, {3, Bytes{0, 0}}); }),
         "a layer has 57 channels"},
        {"record signature", with(base, [](FixFile& f) { f.records[0].signature = "8BIX"; }), "a layer record is damaged"},
        {"Blend If", with(base, [](FixFile& f) {
             f.records[0].defaultRanges = false;
             f.records[0].ranges = openRanges();
             f.records[0].ranges[6] = 0x10;  // second range starts at 16
         }), "it uses Blend If"},
        {"levels", with(base, block("levl", Bytes(4, 0))), "it has adjustment or fill layers"},
        {"solid colour", with(base, block("SoCo", Bytes(4, 0))), "it has adjustment or fill layers"},
        {"vector mask", with(base, block("vmsk", Bytes(4, 0))), "it has vector masks"},
        {"16-bit layers", with(base, block("Lr16", Bytes(4, 0))), "it is 16- or 32-bit"},
        {"effects", with(base, block("lfx2", Bytes(4, 0))), "it has layer effects"},
        {"group signature", with(base, [](FixFile& f) {
             f.records[0].section(1);
             f.records[0].blocks.back().second[4] = 'X';
         }), "a group is damaged"},
        {"too big to open", twelve, "its layers are too big to open one by one (12 layers of 10000 x 10000)"},
        {"huge layer rectangle", with(base, [](FixFile& f) {
             f.records[0].bottom = 2000000000;
             f.records[0].right = 2000000000;
         }), "a layer is too big to open (2000000000 x 2000000000)"},
        {"PackBits literal past its row", with(base, channel0(hex({0, 1, 0, 2, 0, 2, 0, 2, 0, 2, 3, 10}))),
         "a layer's pixels are damaged"},
        {"PackBits row past its channel", with(base, channel0(hex({0, 1, 0, 2, 0, 2, 0, 2, 0, 9, 0xFD, 7}))),
         "a layer's pixels are damaged"},
        {"ZIP of two bytes", with(base, channel0(hex({0, 2, 0x78, 0x9C}))), "a layer's pixels are damaged"},
        {"ZIP not a stream", with(base, channel0(hex({0, 2, 0x78, 0x9C, 0xFF, 0xFF, 0xFF}))),
         "a layer's pixels could not be unpacked"},
        {"compression 4", with(base, channel0(hex({0, 4, 1, 2, 3}))), "a layer uses an unknown compression"},
        {"unknown blend", with(base, [](FixFile& f) { f.records[0].key = "lbrn"; }), "a layer uses the lbrn blend mode"},
        {"pass on a pixel layer", with(base, [](FixFile& f) { f.records[0].key = "pass"; }),
         "a layer uses the pass blend mode"},
        {"only a group", with(base, [](FixFile& f) { f.records[0].section(1); }), "it has no pixel layers"},
        {"Unicode name longer than the file", [&] {
             // A block claiming 4 GB holding nearly 2^31 code units, in a file of a few hundred bytes.
             W count;
             count.u32(0x7FFFFFF0);
             Bytes b = with(base, block("luni", count.d));
             const auto at = std::search(b.begin(), b.end(), std::begin("luni"), std::end("luni") - 1) - b.begin();
             return patched(b, static_cast<size_t>(at) + 4, {0xFF, 0xFF, 0xFF, 0xFF});
         }(), "the file ends too soon"},
        {"truncated channel", [&] {
             Bytes b = base.bytes();
             b.resize(b.size() - 40);
             return b;
         }(), "the file ends too soon"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(why(read(c.file)), c.reason) << c.what;
    }
    EXPECT_EQ(why(read(many(200))), "(layers)") << "200 layers open";
}

TEST(PsdReader, HugeSizeClaimIsRefusedWithoutAllocating) {
    // Records claiming 30,000 × 30,000 pixels each, in a file of a few hundred bytes.
    FixFile f;
    f.w = f.h = 30000;
    for (int i = 0; i < 3; ++i) {
        f.records.push_back(FixRecord::solid("A", {0, 0, 1, 1}, 1, 2, 3, 255));
        f.records.back().bottom = f.records.back().right = 30000;
    }
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    EXPECT_EQ(why(read(f.bytes())), "its layers are too big to open one by one (3 layers of 30000 x 30000)");
    // A lower limit refuses what the default one takes.
    FixFile small = one_layer();
    EXPECT_EQ(why(read(small.bytes(), 63)), "its layers are too big to open one by one (1 layers of 4 x 4)");
    EXPECT_EQ(why(read(small.bytes(), 64)), "(layers)");
    getrusage(RUSAGE_SELF, &after);
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes more at the peak";
}

TEST(PsdReader, ZipChannelsFromPythonsZlib) {
    // A 4 × 1 layer; the deltas 10 01 01 FF restore to 10 11 12 11 with prediction.
    const Bytes row = hex({0x10, 0x01, 0x01, 0xFF});
    const Bytes stream = python_zlib(row);
    ASSERT_GE(stream.size(), 3u) << "python3 zlib did not run";
    for (int compression : {2, 3}) {
        FixFile f;
        f.w = 4, f.h = 1;
        f.records = {FixRecord::solid("Z", {0, 0, 4, 1}, 0, 0, 0, 255)};
        for (auto& c : f.records[0].channels) c.data = compressed_channel(compression, stream);
        const Doc doc = doc_of(read(f.bytes()));
        ASSERT_EQ(doc.layers.size(), 1u);
        const Bytes want = compression == 2 ? row : hex({0x10, 0x11, 0x12, 0x11});
        for (int x = 0; x < 4; ++x) {
            for (int c = 0; c < 4; ++c) EXPECT_EQ(doc.layers[0].rgba[size_t(x) * 4 + c], want[size_t(x)]) << x;
        }
    }
    // A damaged stream: one byte of the DEFLATE data changed, or the stream cut short.
    Bytes damaged = stream;
    damaged[2] = 0xFF;  // a final block of the reserved type
    Bytes cut(stream.begin(), stream.end() - 6);
    for (const Bytes& bad : {damaged, cut}) {
        FixFile f;
        f.w = 4, f.h = 1;
        f.records = {FixRecord::solid("Z", {0, 0, 4, 1}, 0, 0, 0, 255)};
        f.records[0].channels[1].data = compressed_channel(2, bad);
        EXPECT_EQ(why(read(f.bytes())), "a layer's pixels could not be unpacked");
    }
}

TEST(PsdReader, LayersAsTheRecordsDescribeThem) {
    // Groups: marker, A, B, folder G inside marker ... folder Outer.
    {
        FixFile f;
        f.records.push_back(FixRecord::solid("", {0, 0, 1, 1}, 1, 1, 1, 255));
        f.records.back().section(3);
        f.records.push_back(FixRecord::solid("", {0, 0, 1, 1}, 1, 1, 1, 255));
        f.records.back().section(3);
        f.records.push_back(FixRecord::solid("A", {0, 0, 1, 1}, 1, 1, 1, 255));
        f.records.push_back(FixRecord::solid("", {0, 0, 1, 1}, 1, 1, 1, 255));
        f.records.push_back(FixRecord::solid("G", {0, 0, 1, 1}, 1, 1, 1, 255));
        f.records.back().section(1, "mul ");
        f.records.push_back(FixRecord::solid("", {0, 0, 1, 1}, 1, 1, 1, 255));
        f.records.back().section(2, "pass");
        f.records.back().opacity = 128;
        const Doc doc = doc_of(read(f.bytes()));
        ASSERT_EQ(doc.layers.size(), 4u);
        const std::vector<std::pair<std::string, nlohmann::json>> want = {
            {"A", {{"i", 0}, {"p", 2}}},
            {"Layer 2", {{"i", 1}, {"p", 2}}},
            {"G", {{"i", 2}, {"g", 1}, {"b", "multiply"}, {"p", 3}}},
            {"Group 4", {{"i", 3}, {"g", 1}, {"b", "pass"}, {"x", 1}}},
        };
        for (size_t i = 0; i < want.size(); ++i) {
            const auto [settings, display] = meta(doc.layers[i].name);
            EXPECT_EQ(display, want[i].first);
            EXPECT_EQ(settings, want[i].second) << display;
            EXPECT_EQ(doc.layers[i].blend, "source-over");
        }
        EXPECT_EQ(doc.layers[3].section, kClosedGroup);
        EXPECT_NEAR(doc.layers[3].opacity, 128 / 255.0, 1e-12);
        // A group's own channels are not decoded: its canvas is transparent.
        EXPECT_EQ(std::count(doc.layers[2].rgba.begin(), doc.layers[2].rgba.end(), 0), 4 * 4 * 4);
    }
    // Names: a Unicode block of "A", "b", 0; of count 0; fill, feather and density in the settings.
    {
        FixFile f;
        W luni;
        luni.u32(3);
        luni.u16('A');
        luni.u16('b');
        luni.u16(0);
        W empty;
        empty.u32(0);
        f.records = {FixRecord::solid("short", {0, 0, 1, 1}, 1, 1, 1, 255),
                     FixRecord::solid("kept", {0, 0, 1, 1}, 1, 1, 1, 255),
                     FixRecord::solid("fe", {0, 0, 1, 1}, 1, 1, 1, 255),
                     FixRecord::solid("fe2", {0, 0, 1, 1}, 1, 1, 1, 255)};
        f.records[0].blocks.emplace_back("luni", luni.d);
        f.records[1].blocks.emplace_back("luni", empty.d);
        f.records[1].blocks.emplace_back("iOpa", Bytes{128, 0, 0, 0});
        auto feathered = [](double feather, int density) {
            W m;
            for (int v : {0, 0, 4, 4}) m.u32(v);
            m.u8(255);
            m.u8(16);
            m.u8(3);  // density and feather follow
            m.u8(density);
            const auto bits = std::bit_cast<uint64_t>(feather);
            m.u32(static_cast<int64_t>(bits >> 32));
            m.u32(static_cast<int64_t>(bits & 0xFFFFFFFF));
            return std::move(m.d);
        };
        f.records[2].maskData = feathered(2.25, 128);
        f.records[3].maskData = feathered(2.24, 255);
        const Doc doc = doc_of(read(f.bytes()));
        ASSERT_EQ(doc.layers.size(), 4u);
        const std::vector<std::pair<std::string, nlohmann::json>> want = {
            {"Ab", {{"i", 0}}},
            {"kept", {{"i", 1}, {"f", 0.502}}},
            {"fe", {{"i", 2}, {"d", 0.502}, {"fe", 2.3}}},
            {"fe2", {{"i", 3}, {"fe", 2.2}}},
        };
        for (size_t i = 0; i < want.size(); ++i) {
            const auto [settings, display] = meta(doc.layers[i].name);
            EXPECT_EQ(display, want[i].first);
            EXPECT_EQ(settings, want[i].second) << display;
        }
        // No −2 channel: the mask is its default colour everywhere.
        ASSERT_TRUE(doc.layers[2].mask);
        EXPECT_EQ(*doc.layers[2].mask, Bytes(16, 255));
    }
    // Rectangles: wholly outside the canvas (transparent, still a pixel layer), partly outside, without an
    // alpha channel (opaque inside), without channel 0 (transparent).
    {
        FixFile f;
        f.records = {FixRecord::solid("out", {10, 10, 12, 12}, 9, 9, 9, 255),
                     FixRecord::solid("part", {-1, -1, 1, 1}, 50, 60, 70, 200),
                     FixRecord::solid("no alpha", {2, 2, 4, 4}, 1, 2, 3, 9),
                     FixRecord::solid("no red", {0, 0, 4, 4}, 1, 2, 3, 255)};
        f.records[2].channels.erase(f.records[2].channels.begin());
        f.records[3].channels.erase(f.records[3].channels.begin() + 1);
        const Doc doc = doc_of(read(f.bytes()));
        ASSERT_EQ(doc.layers.size(), 4u);
        EXPECT_EQ(doc.layers[0].rgba, Bytes(64, 0));
        Bytes part(64, 0);
        part[0] = 50, part[1] = 60, part[2] = 70, part[3] = 200;
        EXPECT_EQ(doc.layers[1].rgba, part);
        Bytes opaque(64, 0);
        for (int y = 2; y < 4; ++y)
            for (int x = 2; x < 4; ++x) {
                uint8_t* p = &opaque[size_t(y * 4 + x) * 4];
                p[0] = 1, p[1] = 2, p[2] = 3, p[3] = 255;
            }
        EXPECT_EQ(doc.layers[2].rgba, opaque);
        EXPECT_EQ(doc.layers[3].rgba, Bytes(64, 0));
        for (const Layer& l : doc.layers) EXPECT_EQ(meta(l.name).first, nlohmann::json::object()) << l.name;
    }
    // Masks: a group keeps its own (its −2 channel decoded), an end-of-group marker's makes nothing.
    {
        auto masked = [](FixRecord rec, uint8_t value) {
            W m;
            for (int v : {1, 1, 3, 3}) m.u32(v);  // top, left, bottom, right: the canvas pixels 1..2
            m.u8(0);
            m.u8(0);
            m.u16(0);
            rec.maskData = std::move(m.d);
            rec.channels.push_back({-2, filledChannel(4, value)});
            return rec;
        };
        FixFile f;
        f.records.push_back(masked(FixRecord::solid("", {0, 0, 1, 1}, 1, 1, 1, 255), 77));
        f.records.back().section(3);
        f.records.push_back(masked(FixRecord::solid("A", {0, 0, 4, 4}, 1, 2, 3, 255), 99));
        f.records.push_back(masked(FixRecord::solid("G", {0, 0, 1, 1}, 1, 1, 1, 255), 200));
        f.records.back().section(1);
        const Doc doc = doc_of(read(f.bytes()));
        ASSERT_EQ(doc.layers.size(), 2u);
        auto window = [](uint8_t v) {
            Bytes m(16, 0);
            for (int y = 1; y < 3; ++y)
                for (int x = 1; x < 3; ++x) m[size_t(y * 4 + x)] = v;
            return m;
        };
        EXPECT_EQ(doc.layers[0].mask, window(99));
        EXPECT_EQ(doc.layers[1].mask, window(200));
    }
    // The widest canvas opens; a layer count of −3 reads three records.
    {
        FixFile f = one_layer();
        f.w = 30000;
        f.h = 1;
        f.records = {FixRecord::solid("A", {0, 0, 1, 1}, 1, 2, 3, 255), FixRecord::solid("B", {0, 0, 1, 1}, 1, 2, 3, 255),
                     FixRecord::solid("C", {0, 0, 1, 1}, 1, 2, 3, 255)};
        f.count = -3;
        EXPECT_EQ(doc_of(read(f.bytes())).layers.size(), 3u);
    }
}

// Blocks and resources the reader steps over: an unknown block key, the "8B64" signature, a foreign
// block signature (which ends the record's blocks), and a foreign resource signature (which ends the
// resources, so a version resource after it is not seen).
TEST(PsdReader, BlocksAndResourcesItStepsOver) {
    W luni;
    luni.u32(2);
    luni.u16('U');
    luni.u16('n');
    W lsdk;
    lsdk.u32(1);
    lsdk.str("8BIM");
    lsdk.str("mul ");
    FixFile f = one_layer();
    f.records[0].blocks = {{"zzzz", Bytes(6, 1)}, {"luni", luni.d}};
    f.records.push_back(FixRecord::solid("folder", {0, 0, 1, 1}, 1, 1, 1, 255));
    f.records.back().blocks = {{"lsdk", lsdk.d}};
    f.records.back().blockSignature = "8B64";
    f.records.push_back(FixRecord::solid("short", {0, 0, 1, 1}, 1, 1, 1, 255));
    f.records.back().blocks = {{"luni", luni.d}};
    f.records.back().blockSignature = "XXXX";
    const Doc doc = doc_of(read(f.bytes()));
    ASSERT_EQ(doc.layers.size(), 3u);
    EXPECT_EQ(meta(doc.layers[0].name).second, "Un");
    EXPECT_EQ(doc.layers[1].section, kOpenGroup);
    EXPECT_EQ(meta(doc.layers[1].name).first["b"], "multiply");
    EXPECT_EQ(meta(doc.layers[2].name).second, "short");

    FixFile checked = one_layer();
    checked.merged = {Bytes(16, 200), Bytes(16, 200), Bytes(16, 200)};
    W foreign;
    foreign.str("8BIX");
    foreign.u16(1005);
    foreign.u16(0);
    foreign.u32(4);
    foreign.u32(0);
    checked.resources = foreign.d;
    const Bytes version = versionResource(false);
    checked.resources.insert(checked.resources.end(), version.begin(), version.end());
    EXPECT_EQ(why(read(checked.bytes())), "its layers do not add up to the picture saved with them (180.0)");
    checked.resources = version;
    EXPECT_EQ(why(read(checked.bytes())), "(layers)");
}

TEST(PsdReader, PackBitsRowsShortOfTheirWidthLeaveZeros) {
    // Row 0: a repeat of 2 bytes (of 4); row 1: a literal of 3 bytes.
    const Bytes data = hex({0, 1, 0, 2, 0, 4, 0xFF, 7, 2, 1, 2, 3});
    R r(data);
    EXPECT_EQ(plane(r, static_cast<int64_t>(data.size()), 4, 2), hex({7, 7, 0, 0, 1, 2, 3, 0}));
    EXPECT_EQ(r.p, static_cast<int64_t>(data.size()));
    R past(data);
    EXPECT_THROW(plane(past, static_cast<int64_t>(data.size()) + 1, 4, 2), Bad);
}

// Every truncation and many byte changes of a real file: the reader returns, layers or a reason.
TEST(PsdReader, DamagedFilesNeverCrash) {
    const Bytes file = sample_file();
    auto sane = [](const Read& got) {
        if (const auto* doc = std::get_if<Doc>(&got)) {
            for (const Layer& l : doc->layers) {
                ASSERT_EQ(l.rgba.size(), size_t(doc->w) * doc->h * 4);
                if (l.mask) {
                    ASSERT_EQ(l.mask->size(), size_t(doc->w) * doc->h);
                }
            }
        }
    };
    int cut_open = 0;
    // Every cut through the header and the layer records, then every seventh through the pixels.
    int cuts = 0;
    for (size_t n = 0; n < file.size(); n += n < 1500 ? 1 : 7, ++cuts) {
        const Read got = read(std::span<const uint8_t>(file.data(), n));
        sane(got);
        cut_open += std::holds_alternative<Doc>(got);
    }
    // Only cuts inside the merged picture, which the layers do not need, leave the layers readable.
    EXPECT_LT(cut_open, cuts / 2);
    Lcg next{0x9E3779B97F4A7C15ull};
    int opened = 0;
    for (int round = 0; round < 1500; ++round) {
        Bytes b = file;
        const int changes = 1 + static_cast<int>(next() % 3);
        for (int k = 0; k < changes; ++k) {
            // Mostly in the header and the layer records, where lengths and counts live.
            const size_t span = next() % 4 == 0 ? b.size() : std::min<size_t>(b.size(), 1200);
            b[next() % span] = static_cast<uint8_t>(next());
        }
        const Read got = read(b);
        sane(got);
        opened += std::holds_alternative<Doc>(got);
    }
    EXPECT_GT(opened, 0);
}

// A file cut short anywhere is found damaged, with the share of it that is there. Opened for what it
// still holds, a cut inside the layers' pixels keeps the layers before the cut as written and opens the
// others empty, naming them; a cut inside the records opens nothing; a cut inside the merged picture
// keeps every layer.
TEST(PsdReader, CutFilesSayWhatIsMissingAndKeepWhatIsWhole) {
    const Bytes file = sample_file();
    EXPECT_FALSE(damage(file));
    const Doc whole = doc_of(read(file));
    int emptied_some = 0, kept_all = 0, flat = 0, last_place = 0, last_into = 0;
    for (size_t n = 26; n < file.size(); n += 5) {
        SCOPED_TRACE(n);
        const std::span<const uint8_t> cut(file.data(), n);
        const auto d = damage(cut);
        ASSERT_TRUE(d);
        // Where it ends, in the order of the parts, and how far into a part as the cut moves on.
        const std::smatch m = [&] {
            std::smatch found;
            std::regex_match(d->why, found, std::regex("the file ends too soon, (before its layers|inside its layers, at ([0-9]+) % "
                                                       "of their length|before its merged picture|inside its merged picture, "
                                                       "at ([0-9]+) % of its length)"));
            return found;
        }();
        ASSERT_FALSE(m.empty()) << d->why;
        const int place = m[1].str().rfind("before its layers", 0) == 0 ? 0 : m[2].matched ? 1 : m[3].matched ? 3 : 2;
        const int into = m[2].matched ? std::stoi(m[2]) : m[3].matched ? std::stoi(m[3]) : 0;
        EXPECT_GE(place * 1000 + into, last_place * 1000 + last_into);
        last_place = place, last_into = into;
        EXPECT_EQ(d->layersCut, place < 2);
        EXPECT_TRUE(d->mergedMissing);
        std::vector<std::string> emptied;
        const Read got = read(cut, kReadLimit, &emptied);
        const auto* doc = std::get_if<Doc>(&got);
        if (!doc) {
            ++flat;
            EXPECT_TRUE(d->layersCut);
            continue;
        }
        ASSERT_EQ(doc->layers.size(), whole.layers.size());
        // The layers whose pixels are cut are the topmost pixel layers, from one of them up.
        bool cut_reached = false;
        std::vector<std::string> expected;
        for (size_t i = 0; i < doc->layers.size(); ++i) {
            const Layer& l = doc->layers[i];
            if (l.section != kPixelLayer) continue;
            const bool empty = std::count(l.rgba.begin(), l.rgba.end(), 0) == std::ptrdiff_t(l.rgba.size());
            if (!cut_reached && l.rgba != whole.layers[i].rgba) cut_reached = true;
            if (cut_reached) {
                EXPECT_TRUE(empty) << l.name;
                expected.push_back(meta(l.name).second);
            } else {
                EXPECT_TRUE(l.rgba == whole.layers[i].rgba) << l.name;
            }
        }
        EXPECT_EQ(emptied, expected);
        if (!emptied.empty()) {
            EXPECT_TRUE(d->layersCut);
        }
        (emptied.empty() ? kept_all : emptied_some)++;
    }
    EXPECT_GT(emptied_some, 0);
    EXPECT_GT(kept_all, 0);
    EXPECT_GT(flat, 0);
    EXPECT_EQ(last_place, 3);
    // Not a Photoshop file, or too short to say: no damage to report.
    EXPECT_FALSE(damage(std::span<const uint8_t>(file.data(), 20)));
    const Bytes png = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(damage(png));
}

// Runs `body` with the debug switch set or cleared, and returns what it printed.
std::string printed(bool debug, const std::function<void()>& body) {
    if (debug) ::setenv(kDebugVariable, "", 1);
    else ::unsetenv(kDebugVariable);
    ::testing::internal::CaptureStdout();
    body();
    ::unsetenv(kDebugVariable);
    return ::testing::internal::GetCapturedStdout();
}

TEST(PsdReader, LayersAreCheckedAgainstTheMergedPicture) {
    const Bytes ours = sample_file();
    // Our file: the merged picture is the composite (a 0.00 difference up to rounding).
    std::string line = printed(true, [&] { EXPECT_EQ(why(read(ours)), "(layers)"); });
    EXPECT_EQ(line.rfind("  (layers vs saved picture: ", 0), 0u) << line;
    EXPECT_LT(std::stod(line.substr(28)), 0.5) << line;
    EXPECT_EQ(printed(false, [&] { read(ours); }), "");

    // Another merged picture: white where the layers are not.
    const auto layers = sample_layers();
    const Bytes white = write(kW, kH, layers, Bytes(size_t(kW) * kH * 4, 255));
    std::string reason;
    line = printed(true, [&] { reason = why(read(white)); });
    ASSERT_EQ(reason.rfind("its layers do not add up to the picture saved with them (", 0), 0u) << reason;
    char shown[32] = {};
    std::snprintf(shown, sizeof shown, "%.1f)", std::stod(line.substr(28)));
    EXPECT_EQ(reason.substr(reason.find('(') + 1), shown) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.substr(line.size() - 2), ")\n");

    // A version resource saying there is no real merged picture switches the check off; so does a merged
    // picture that cannot be read. Neither prints.
    FixFile f = one_layer();
    f.merged = {Bytes(16, 200), Bytes(16, 200), Bytes(16, 200)};
    EXPECT_EQ(why(read(f.bytes())), "its layers do not add up to the picture saved with them (180.0)");
    f.resources = versionResource(false);
    EXPECT_EQ(printed(true, [&] { EXPECT_EQ(why(read(f.bytes())), "(layers)"); }), "");
    f.resources = versionResource(true);
    EXPECT_EQ(why(read(f.bytes())), "its layers do not add up to the picture saved with them (180.0)");
    f.mergedCompression = 2;
    EXPECT_EQ(printed(true, [&] { EXPECT_EQ(why(read(f.bytes())), "(layers)"); }), "");
    // A flat reason met before the check prints nothing either.
    f.records[0].key = "lbrn";
    EXPECT_EQ(printed(true, [&] { EXPECT_EQ(why(read(f.bytes())), "a layer uses the lbrn blend mode"); }), "");
}

}  // namespace
}  // namespace talvora::PSD
