// The big-endian writer and reader, PackBits both ways and zlib streams, against byte fixtures written
// by hand from the formats' tables, plus damaged input.
#include "documents/layered/bytes.h"

#include "app/documents/layered/layered_test_util.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

namespace talvora::PSD {
namespace {

using test::hex;

TEST(LayeredBytes, WriterIsBigEndianAndWrapsNegativeValues) {
    W w;
    // Values wider than the field keep their low bits: 0x1FF is written as 0xFF, and -2 in sixteen
    // bits as 0xFF 0xFE.
    w.u8(0x1FF);
    w.u16(-2);
    w.u32(-1);
    w.u32(0x01020304);
    // str writes its bytes bare, with no length or terminator, while ustr puts a four-byte count
    // first: the empty string is four zeros, and "Ab" is 0 0 0 2 and then two bytes per unit.
    w.str("8B");
    w.ustr("");
    w.ustr("Ab");
    w.bytes(hex({9, 8}));
    EXPECT_EQ(w.d, hex({0xFF, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2, 3, 4, '8', 'B', 0, 0, 0, 0, 0, 0, 0, 2, 0,
                        0x41, 0, 0x62, 9, 8}));
}

TEST(LayeredBytes, UnicodeStringsCountCodeUnits) {
    W w;
    w.ustr("\xC3\xA9\xF0\x9F\x98\x80");  // é and one character outside the basic plane
    // The count is 3, not 2 characters or 6 bytes: é takes one unit (00E9), the other character a
    // surrogate pair (D83D DE00).
    EXPECT_EQ(w.d, hex({0, 0, 0, 3, 0x00, 0xE9, 0xD8, 0x3D, 0xDE, 0x00}));
    EXPECT_EQ(utf8(utf16("Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80")), "Gr\xC3\xBC\xC3\x9F \xF0\x9F\x98\x80");
    // Half a surrogate pair has no UTF-8 form, so it turns into U+FFFD instead of failing.
    EXPECT_EQ(utf8(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

TEST(LayeredBytes, ReaderReadsEveryWidth) {
    const Bytes b = hex({0xFF, 0xFE, 0x80, 0, 0, 0, 0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18, 'h', 'i', 7});
    R r(b);
    EXPECT_EQ(r.i16(), -2);
    EXPECT_EQ(r.i32(), INT32_MIN);
    EXPECT_DOUBLE_EQ(r.f64(), 3.141592653589793);
    EXPECT_EQ(r.str(2), "hi");
    EXPECT_EQ(r.u8(), 7u);
    // 2 + 4 + 8 + 2 + 1 bytes read: the end of the buffer.
    EXPECT_EQ(r.p, 17);
    EXPECT_EQ(r.str(0), "");  // nothing left, nothing asked
    R u(b);
    EXPECT_EQ(u.u16(), 0xFFFEu);
    EXPECT_EQ(u.u32(), 0x80000000u);
    u.skip(8);
    EXPECT_EQ(u.p, 14);
}

TEST(LayeredBytes, ReaderRefusesToPassTheEndAndKeepsItsPlace) {
    const Bytes b = hex({1, 2, 3, 4, 5, 6, 7});
    struct Case {
        const char* what;
        std::function<void(R&)> read;
        // Where the reader must stand after the throw. A refused read does not move, so the second
        // u16 leaves it at 6, where the first one ended.
        int64_t p_after;
    };
    const std::vector<Case> cases = {
        {"u32 with three left", [](R& r) { r.u32(); }, 4},
        {"u16 with three left", [](R& r) { r.u16(); r.u16(); }, 6},
        {"str past the end", [](R& r) { r.str(4); }, 4},
        {"negative str", [](R& r) { r.str(-1); }, 4},
        {"negative skip", [](R& r) { r.skip(-1); }, 4},
        {"negative need", [](R& r) { r.need(-1); }, 4},
        {"huge skip", [](R& r) { r.skip(INT64_MAX); }, 4},
    };
    for (const auto& c : cases) {
        // Starting at 4 of 7 leaves three bytes. With INT64_MAX, a check that added the length to
        // this position would overflow.
        R r(b, 4);
        try {
            c.read(r);
            ADD_FAILURE() << c.what << ": no error";
        } catch (const Bad& e) {
            EXPECT_EQ(e.why, "the file ends too soon") << c.what;
        }
        EXPECT_EQ(r.p, c.p_after) << c.what;
    }
    // f64 reads its halves one after the other: only the first is there.
    R half(b, 3);
    EXPECT_THROW(half.f64(), Bad);
    EXPECT_EQ(half.p, 7);
}

TEST(LayeredBytes, ReaderReplacesInvalidUtf8) {
    const Bytes b = hex({'a', 0xFF, 'b', 0xC3});
    R r(b);
    // One replacement stands for the stray 0xFF and one for the 0xC3 whose second byte is missing.
    // The literal is split before "b" because b is a hex digit and would be taken into the \xBD
    // escape.
    EXPECT_EQ(r.str(4), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

Bytes packed(const Bytes& run) {
    Bytes out;
    packBits(run, out);
    return out;
}

TEST(LayeredBytes, PackBitsFixtures) {
    Bytes x130(130, 0x78);
    Bytes alternating;
    // Neighbours always differ, since even places hold i, at most 128, and odd ones 0xAA. With no
    // repeats, the 129 bytes need a full literal of 128 (header 0x7F) and a second one holding the
    // last byte.
    for (int i = 0; i < 129; ++i) alternating.push_back(static_cast<uint8_t>(i % 2 ? 0xAA : i));
    Bytes want_alt = {0x7F};
    want_alt.insert(want_alt.end(), alternating.begin(), alternating.begin() + 128);
    want_alt.push_back(0x00);
    want_alt.push_back(alternating.back());
    struct Case {
        Bytes in, out;
    };
    // A header h from 0 up means h + 1 literal bytes; a negative one means 1 - h copies of the
    // next byte. So 0xFE gives three copies, and 130 equal bytes split into 128 (0x81) and 2
    // (0xFF). A pair inside a literal stays there: 0x61 0x62 0x62 0x63 takes five bytes, where
    // breaking out the pair would take six.
    const std::vector<Case> cases = {
        {hex({0x61, 0x62, 0x63, 0x63, 0x63}), hex({0x01, 0x61, 0x62, 0xFE, 0x63})},
        {hex({0x62, 0x62, 0x63}), hex({0xFF, 0x62, 0x00, 0x63})},
        {hex({0x61, 0x62, 0x62, 0x63}), hex({0x03, 0x61, 0x62, 0x62, 0x63})},
        {x130, hex({0x81, 0x78, 0xFF, 0x78})},
        {alternating, want_alt},
        {Bytes{}, Bytes{}},
        {hex({5}), hex({0, 5})},
    };
    for (const auto& c : cases) EXPECT_EQ(packed(c.in), c.out);
}

TEST(LayeredBytes, PackBitsRoundTripsAndNeverWritesMinus128) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        Bytes run(rng() % 700);
        const int alphabet = 1 + static_cast<int>(rng() % 4);  // few values: many repeats
        for (auto& b : run) b = static_cast<uint8_t>(rng() % alphabet);
        const Bytes enc = packed(run);
        for (size_t i = 0; i < enc.size();) {
            const int h = static_cast<int8_t>(enc[i]);
            ASSERT_NE(h, -128);
            // Steps from header to header: a repeat is the header and one value, a literal the
            // header and h + 1 bytes.
            i += h < 0 ? 2 : static_cast<size_t>(h) + 2;
        }
        // The run holds only values 0 to 3, so a byte unpack failed to write would show up as
        // 0xEE.
        Bytes back(run.size(), 0xEE);
        unpack(enc, 0, enc.size(), back, 0, back.size());
        ASSERT_EQ(back, run) << "trial " << trial;
    }
}

TEST(LayeredBytes, RowEncodersGatherOneChannelOfABox) {
    // A 3 × 2 RGBA picture; the green bytes of the box x 1..2, rows 0..1.
    Bytes px(3 * 2 * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = static_cast<uint8_t>(i);
    std::vector<int> counts;
    Bytes data;
    rle(px, 3, 4, 1, 1, 0, 2, 2, counts, data);
    EXPECT_EQ(counts, (std::vector<int>{3, 3}));
    // Green of pixel (x, y) is at (y × 3 + x) × 4 + 1, giving 5 and 9, then 17 and 21. Each row is
    // a literal of two behind the header 1, hence the counts of 3.
    EXPECT_EQ(data, hex({1, 5, 9, 1, 17, 21}));
    rle(px, 3, 4, 1, 1, 0, 2, 0, counts, data);
    EXPECT_EQ(counts.size(), 2u) << "a box of height 0 adds nothing";

    W w;
    channel(px, 3, 4, 3, Box{0, 1, 3, 2}, w);
    // Compression 1, one row count of 4, then the packed alpha bytes of row 1. The box ends before
    // its last two numbers, so rows 1 to 2 are a single row.
    EXPECT_EQ(w.d, hex({0, 1, 0, 4, 2, 15, 19, 23}));
}

TEST(LayeredBytes, UnpackStopsQuietlyButRefusesOverlongRuns) {
    Bytes out(6, 0);
    // Runs out of source after 3 bytes: the rest keeps what it held.
    unpack(hex({0xFE, 7}), 0, 2, out, 0, 6);
    EXPECT_EQ(out, hex({7, 7, 7, 0, 0, 0}));
    // A repeat longer than the row is cut at the row's end; -128 is skipped.
    Bytes row(4, 0);
    unpack(hex({0x80, 0x81, 9}), 0, 3, row, 0, 4);
    EXPECT_EQ(row, hex({9, 9, 9, 9}));
    // Written at an offset, within the limit.
    Bytes two(4, 0);
    // The literal holds three values but the limit is two, so the 3 is dropped and the last byte
    // stays 0.
    unpack(hex({0x02, 1, 2, 3}), 0, 4, two, 1, 2);
    EXPECT_EQ(two, hex({0, 1, 2, 0}));

    struct Case {
        const char* what;
        Bytes src;
        size_t to;
    };
    // Source that ends between runs is accepted, but a run that has begun must find all its bytes
    // before the given end, even when the array holds more, as in the third case.
    const std::vector<Case> damaged = {
        {"literal past the row's bytes", hex({0x04, 1, 2}), 3},
        {"repeat without its value", hex({0xFD}), 1},
        {"literal past the given end", hex({0x01, 1, 2}), 2},
        {"end beyond the source", hex({0x05, 1}), 100},
    };
    for (const auto& c : damaged) {
        Bytes dst(8, 0);
        try {
            unpack(c.src, 0, c.to, dst, 0, dst.size());
            ADD_FAILURE() << c.what;
        } catch (const Bad& e) {
            EXPECT_EQ(e.why, "a layer's pixels are damaged") << c.what;
        }
    }
}

TEST(LayeredBytes, RandomInputNeverReadsOrWritesOutOfBounds) {
    // Whatever the bytes and bounds, the outcome is a result or Bad.
    std::mt19937 rng(11);
    for (int trial = 0; trial < 2000; ++trial) {
        Bytes src(rng() % 40);
        for (auto& b : src) b = static_cast<uint8_t>(rng());
        Bytes dst(rng() % 30);
        // The ranges reach past both buffers on purpose: the source has at most 39 bytes and the
        // target 29.
        const size_t to = rng() % 50, at = rng() % 35, n = rng() % 40;
        try {
            unpack(src, 0, to, dst, at, n);
        } catch (const Bad& e) {
            ASSERT_EQ(e.why, "a layer's pixels are damaged");
        }
        // Damage to a zlib or raw stream is reported by an empty result, unlike unpack, which
        // throws.
        EXPECT_NO_THROW(inflate(src, dst.size()));
        EXPECT_NO_THROW(inflateRaw(src, dst.size()));
    }
}

TEST(LayeredBytes, ZlibRoundTripsAndRefusesDamage) {
    Bytes data(5000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>((i * 7) % 13);
    const Bytes z = deflate(data);
    // Two header bytes and a four-byte checksum are the least a zlib stream has; the indexing and
    // subspan below rely on it.
    ASSERT_GE(z.size(), 6u);
    EXPECT_EQ(z[0], 0x78);
    EXPECT_EQ(inflate(z, data.size()), data);
    // Raw DEFLATE: the zlib header skipped, the checksum after the stream ignored.
    EXPECT_EQ(inflateRaw(std::span(z).subspan(2), data.size()), data);

    EXPECT_FALSE(inflate(z, data.size() - 1)) << "more than wanted";
    EXPECT_FALSE(inflate(z, data.size() + 1)) << "less than wanted";
    EXPECT_FALSE(inflate(std::span(z).first(z.size() / 2), data.size())) << "truncated";
    Bytes bad = z;
    // The compressed data stays intact and only the checksum's last byte changes, so nothing else
    // can cause the refusal.
    bad[z.size() - 1] ^= 0xFF;
    EXPECT_FALSE(inflate(bad, data.size())) << "checksum";
    EXPECT_FALSE(inflate(hex({0x12, 0x34, 0x56}), 10)) << "not zlib";
    EXPECT_FALSE(inflateRaw(hex({0xFF, 0xFF, 0xFF, 0xFF}), 10)) << "not DEFLATE";
    EXPECT_FALSE(inflateRaw({}, 10));
    // A tiny stream that would expand hugely is cut off at the wanted size.
    const Bytes bomb = deflate(Bytes(4'000'000, 0));
    EXPECT_FALSE(inflate(bomb, 1000));
    // An empty input still makes a valid stream, and its result is a present but empty Bytes,
    // distinct from the missing value of a failure.
    EXPECT_EQ(inflate(deflate({}), 0), Bytes{});
}

}  // namespace
}  // namespace talvora::PSD
