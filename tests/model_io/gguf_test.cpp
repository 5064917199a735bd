/*
 * Assembles GGUF files byte by byte, some valid and some broken on purpose, and checks what
 * read_gguf_file and GGUFReader make of them. Files whose tensors have at most four dimensions go
 * through the tensor library's reader, while a tensor with five sends the whole file to the
 * project's own reader. That is why many broken files carry a five-dimensional tensor: it picks
 * the path under test. Error texts are compared as well, since they show which reader or check
 * refused the file.
 */
#include <gtest/gtest.h>

#include "model_io/gguf_io.h"
#include "model_io/gguf_reader_ext.h"
#include "model_io_test_util.h"

namespace {

using mio_test::put_u32;
using mio_test::put_u64;
using mio_test::TempDir;

// Writes a 64-bit length and then the raw bytes without a terminator, so a name may contain a NUL
// byte and still be stored whole.
void put_str(std::vector<uint8_t>& out, const std::string& s) {
    put_u64(out, s.size());
    out.insert(out.end(), s.begin(), s.end());
}

// Raw description fields, written without any check so that tests can store negative extents or
// unknown types. The offset counts from the start of the data section, not of the file.
struct Info {
    std::string name;
    std::vector<int64_t> ne;
    uint32_t type;
    uint64_t offset;
};

// A GGUF file: header, the given raw key/value bytes, tensor descriptions, padding and data.
std::vector<uint8_t> gguf_bytes(const std::vector<Info>& tensors,
                                const std::vector<std::vector<uint8_t>>& kvs,
                                size_t data_size,
                                size_t alignment = 32) {
    // Fixed layout that later tests patch by position: magic at 0, version at 4, tensor count at
    // 8, key/value count at 16, and from 24 the first key/value or, without any, the first tensor
    // description.
    std::vector<uint8_t> out = {'G', 'G', 'U', 'F'};
    put_u32(out, 3);
    put_u64(out, tensors.size());
    put_u64(out, kvs.size());
    for (const auto& kv : kvs) out.insert(out.end(), kv.begin(), kv.end());
    for (const auto& t : tensors) {
        put_str(out, t.name);
        put_u32(out, static_cast<uint32_t>(t.ne.size()));
        for (int64_t e : t.ne) put_u64(out, static_cast<uint64_t>(e));
        put_u32(out, t.type);
        put_u64(out, t.offset);
    }
    while (out.size() % alignment) out.push_back(0);
    // The padding above uses the alignment argument, but no general.alignment key is written for
    // it; a test that wants the key must pass it among the key/values. An alignment of 1 leaves
    // the data directly behind the descriptions.
    out.resize(out.size() + data_size, 0x3C);
    return out;
}

// The 4 is the GGUF value type code for a 32-bit unsigned integer.
std::vector<uint8_t> kv_u32(const std::string& key, uint32_t value) {
    std::vector<uint8_t> out;
    put_str(out, key);
    put_u32(out, 4);
    put_u32(out, value);
    return out;
}

std::string type_text(const TensorStorage& ts) { return ggml_type_name(ts.type); }

// Compares a fixture with its expected records in file order, down to the decoded values. A failed
// ASSERT leaves just this helper, so the calling test still goes on to its own checks.
void check_fixture(const std::string& file) {
    const std::string path = mio_test::data_path(file);
    const auto want        = mio_test::expected()[file];
    ASSERT_TRUE(is_gguf_file(path));
    std::vector<TensorStorage> out;
    std::string err;
    ASSERT_TRUE(read_gguf_file(path, out, &err)) << err;
    const auto bytes = mio_test::read_bytes(path);
    ASSERT_EQ(out.size(), want["tensors"].size());
    for (size_t i = 0; i < out.size(); i++) {
        const auto& w        = want["tensors"][i];
        const TensorStorage& ts = out[i];
        SCOPED_TRACE(file + " " + ts.name);
        EXPECT_EQ(ts.name, w["name"].get<std::string>());
        EXPECT_EQ(type_text(ts), w["type"].get<std::string>());
        EXPECT_EQ(ts.n_dims, w["n_dims"].get<int>());
        auto ne = w["ne"].get<std::vector<int64_t>>();
        // Extents past the tensor's own dimensions must be 1, so that products over the full array
        // still give the element count.
        for (int d = 0; d < SD_MAX_DIMS; d++) EXPECT_EQ(ts.ne[d], d < static_cast<int>(ne.size()) ? ne[d] : 1);
        EXPECT_EQ(ts.offset, w["offset"].get<uint64_t>());
        // The offset is absolute within the file here. This has to be an ASSERT, because the
        // decoding below would otherwise read past the buffer.
        ASSERT_LE(ts.offset + ts.nbytes(), bytes.size());
        mio_test::expect_values(w["values"], mio_test::decode(w["type"], bytes.data() + ts.offset, ts.nelements()), ts.name);
    }
}

TEST(Gguf, FourDimensionFileThroughTheLibraryReader) {
    check_fixture("model.gguf");
    // Loads the same file with the own reader as well, which also copes with files of four
    // dimensions or fewer.
    GGUFReader reader;
    ASSERT_TRUE(reader.load(mio_test::data_path("model.gguf")));
    EXPECT_EQ(reader.alignment(), 64u);
    EXPECT_FALSE(reader.has_high_dims());
    EXPECT_EQ(reader.data_offset(), mio_test::expected()["model.gguf"]["data_offset"].get<uint64_t>());
}

TEST(Gguf, FiveDimensionFileThroughTheOwnReader) {
    check_fixture("model_5d.gguf");
    GGUFReader reader;
    ASSERT_TRUE(reader.load(mio_test::data_path("model_5d.gguf")));
    EXPECT_TRUE(reader.has_high_dims());
    // The reader reports four extents although the file has a tensor with more; the extents from
    // the fourth on are folded into one.
    EXPECT_EQ(reader.tensors()[0].shape, (std::vector<int64_t>{3, 3, 3, 8}));
}

TEST(Gguf, AlignmentKey) {
    TempDir dir;
    const std::string path = dir.file("a.gguf");
    struct Case {
        uint32_t value;
        uint64_t want;
    };
    // 0 and other values that are no power of two are refused, as the tensor library does.
    for (const Case c : {Case{64, 64}, Case{0, 0}, Case{48, 0}, Case{128, 128}}) {
        // Built without padding, so the descriptions end exactly 512 bytes before the end of the
        // file: 24 bytes of header, 33 for the key and 65 for the tensor make 122. Both 64 and 128
        // then round the data start up to 128.
        auto bytes = gguf_bytes({{"t", {3, 3, 3, 2, 2}, 0, 0}}, {kv_u32("general.alignment", c.value)}, 512, 1);
        mio_test::write_bytes(path, bytes);
        GGUFReader reader;
        if (c.want == 0) {
            EXPECT_FALSE(reader.load(path));
            EXPECT_EQ(reader.error(), "alignment " + std::to_string(c.value) + " is not a power of two");
            continue;
        }
        ASSERT_TRUE(reader.load(path));
        EXPECT_EQ(reader.alignment(), c.want);
        EXPECT_EQ(reader.data_offset() % c.want, 0u);
        // Padding must be shorter than one alignment step, here 128 - 122 = 6. The subtraction is
        // unsigned, so a data offset before the end of the descriptions would wrap to a huge value
        // and fail too.
        EXPECT_LT(reader.data_offset() - (bytes.size() - 512), c.want);
    }
}

TEST(Gguf, SmallAndEmptyFiles) {
    TempDir dir;
    const std::string path = dir.file("s.gguf");
    // One byte short of the magic, so the probe has to cope with a file smaller than what it looks
    // for.
    mio_test::write_bytes(path, {'G', 'G', 'U'});
    EXPECT_FALSE(is_gguf_file(path));
    mio_test::write_bytes(path, gguf_bytes({}, {}, 0));
    // Starts with three stale entries to show that reading replaces the contents of the vector
    // instead of appending.
    std::vector<TensorStorage> out(3);
    std::string err;
    ASSERT_TRUE(read_gguf_file(path, out, &err)) << err;
    EXPECT_TRUE(out.empty());
}

TEST(Gguf, HostileFilesAreRefused) {
    TempDir dir;
    const std::string path = dir.file("bad.gguf");
    // The own reader refuses a key of this length. The library's reader accepts it, which the end
    // of this test relies on.
    std::vector<uint8_t> key4097;
    put_str(key4097, std::string(4097, 'k'));
    put_u32(key4097, 4);
    put_u32(key4097, 1);
    // Type 9 is an array, and its element type is again 9, with one element.
    std::vector<uint8_t> nested_array;
    put_str(nested_array, "x.nested");
    put_u32(nested_array, 9);
    put_u32(nested_array, 9);
    put_u64(nested_array, 1);
    // Claims 2^60 elements of 8 bytes each, 2^63 bytes in total, which already exceeds the signed
    // 64-bit range.
    std::vector<uint8_t> huge_array;
    put_str(huge_array, "x.huge");
    put_u32(huge_array, 9);
    put_u32(huge_array, 12);
    put_u64(huge_array, uint64_t(1) << 60);
    // A string length of 2^64 - 1 would wrap around when added to any position above zero, so a
    // bounds check by plain addition would miss it.
    std::vector<uint8_t> huge_string;
    put_str(huge_string, "x.s");
    put_u32(huge_string, 8);
    put_u64(huge_string, ~uint64_t(0));
    // GGUF value types end at 12, so 13 is the first undefined one.
    std::vector<uint8_t> bad_value_type;
    put_str(bad_value_type, "x.t");
    put_u32(bad_value_type, 13);

    // 32 elements, or 128 bytes as F32. Second tensors in the cases therefore sit at offset 128
    // when they are meant to follow without a gap.
    const std::vector<int64_t> five = {2, 2, 2, 2, 2};
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // Several cases aim at arithmetic that wraps: an offset of 2^64 - 9 plus 128 bytes comes out
    // small, and three folded extents of 2^30 multiply to 2^90. Cases marked 4-D repeat a fault
    // without the fifth dimension and so expect the library reader's message instead. The
    // quantised case has rows of 16 values where type 8 packs 32 to a block.
    std::vector<Case> cases = {
        {"unknown type in a 5-D file", gguf_bytes({{"a", five, 0, 0}, {"b", {4}, 45, 128}}, {}, 256),
         "unsupported GGUF tensor type (tensor 'b')"},
        {"retired type in a 5-D file", gguf_bytes({{"a", five, 4, 0}}, {}, 256), "unsupported GGUF tensor type (tensor 'a')"},
        {"data past the end", gguf_bytes({{"a", five, 0, 0}, {"b", {8}, 0, 4096}}, {}, 256),
         "data of tensor 'b' lies outside the file"},
        {"data offset overflows", gguf_bytes({{"a", five, 0, ~uint64_t(0) - 8}}, {}, 256),
         "data of tensor 'a' lies outside the file"},
        {"4-D data past the end", gguf_bytes({{"a", {4, 4}, 0, 0}}, {}, 16),
         "invalid GGUF file '{path}' (refused by the tensor library's reader)"},
        {"folded extent overflows", gguf_bytes({{"a", {1, 1, 1, 1 << 30, 1 << 30, 1 << 30}, 0, 0}}, {}, 64),
         "failed to open '{path}' with GGUFReader"},
        {"negative extent", gguf_bytes({{"a", {2, 2, 2, 2, -2}, 0, 0}}, {}, 64), "failed to open '{path}' with GGUFReader"},
        {"block count far beyond the file", gguf_bytes({{"a", {int64_t(3) << 61, 1, 1, 1, 1}, 41, 0}}, {}, 64),
         "data of tensor 'a' lies outside the file"},
        {"4-D block count far beyond the file", gguf_bytes({{"a", {int64_t(3) << 61, 1, 1, 1}, 41, 0}}, {}, 64),
         "invalid GGUF file '{path}' (refused by the tensor library's reader)"},
        {"quantised row not whole blocks", gguf_bytes({{"a", {16, 1, 1, 1, 2}, 8, 0}}, {}, 256), "invalid shape for tensor 'a'"},
        {"key of 4097 bytes", gguf_bytes({{"a", five, 0, 0}}, {key4097}, 256), "failed to open '{path}' with GGUFReader"},
        {"array of arrays", gguf_bytes({{"a", five, 0, 0}}, {nested_array}, 256), "failed to open '{path}' with GGUFReader"},
        {"huge array", gguf_bytes({{"a", five, 0, 0}}, {huge_array}, 256), "failed to open '{path}' with GGUFReader"},
        {"huge string", gguf_bytes({{"a", five, 0, 0}}, {huge_string}, 256), "failed to open '{path}' with GGUFReader"},
        {"unknown value type", gguf_bytes({{"a", five, 0, 0}}, {bad_value_type}, 256), "failed to open '{path}' with GGUFReader"},
    };
    // Forged counts and a file cut inside the descriptions.
    auto forged = gguf_bytes({}, {}, 0);
    // Overwrites the tensor count at bytes 8 to 15 with 2^64 - 1, which no file could hold; the
    // reader must fail without trying to reserve room for that many.
    for (int i = 0; i < 8; i++) forged[8 + i] = 0xFF;
    cases.push_back({"forged tensor count", forged, "failed to open '{path}' with GGUFReader"});
    forged = gguf_bytes({}, {}, 0);
    for (int i = 0; i < 8; i++) forged[16 + i] = 0xFF;
    cases.push_back({"forged key/value count", forged, "failed to open '{path}' with GGUFReader"});
    // With alignment 1 and no data the file ends with the tensor's description, so dropping 10
    // bytes removes its 8-byte offset and half of its 4-byte type.
    auto cut = gguf_bytes({{"model.diffusion_model.x.weight", five, 0, 0}}, {}, 0, 1);
    cut.resize(cut.size() - 10);
    cases.push_back({"truncated descriptions", cut, "failed to open '{path}' with GGUFReader"});
    auto name_len = gguf_bytes({{"a", five, 0, 0}}, {}, 64);
    // Without key/values, byte 24 is where the length of the first tensor's name begins.
    for (int i = 0; i < 8; i++) name_len[24 + i] = 0xFF;
    cases.push_back({"forged name length", name_len, "failed to open '{path}' with GGUFReader"});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mio_test::write_bytes(path, c.bytes);
        std::vector<TensorStorage> out;
        std::string err;
        EXPECT_FALSE(read_gguf_file(path, out, &err));
        std::string msg = c.message;
        if (auto at = msg.find("{path}"); at != std::string::npos) msg.replace(at, 6, path);
        // Compares just the beginning of the error. If the error is shorter than the expected
        // text, substr returns it whole and the comparison fails normally.
        EXPECT_EQ(err.substr(0, msg.size()), msg) << err;  // the reason may follow
    }
    // Failures of the own reader alone do not matter when the library reads the file.
    mio_test::write_bytes(path, gguf_bytes({{"a", {4, 2}, 0, 0}}, {key4097}, 32));
    std::vector<TensorStorage> out;
    std::string err;
    EXPECT_TRUE(read_gguf_file(path, out, &err)) << err;
    EXPECT_EQ(out.size(), 1u);
}

// Files with a five-dimensional tensor are read by the own reader: it refuses what the tensor
// library refuses, and its records pass the same checks.
TEST(Gguf, OwnReaderFollowsTheLibraryRules) {
    TempDir dir;
    const std::string path = dir.file("f.gguf");
    const std::vector<int64_t> five = {2, 2, 2, 2, 2};
    // 2^62 fits a signed 64-bit extent, but the product of two of them does not.
    const int64_t big               = int64_t(1) << 62;
    // Patches the version field at bytes 4 to 7, lowest byte first, in an otherwise valid
    // five-dimensional file.
    auto version = [&](uint32_t v) {
        auto b = gguf_bytes({{"a", five, 0, 0}}, {}, 256);
        for (int i = 0; i < 4; i++) b[4 + i] = static_cast<uint8_t>(v >> (8 * i));
        return b;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        std::string message;
    };
    // The first tensor is valid in many of these cases and is there to select the own reader,
    // while the second carries the fault. For the overlap, 'a' fills bytes 0 to 127 and 'b' starts
    // at 64. Offset 32 would suit the default alignment but not the declared 64. A name of
    // GGML_MAX_NAME characters is one too long, as the limit leaves room for a terminator.
    const std::vector<Case> cases = {
        {"duplicate key", gguf_bytes({{"a", five, 0, 0}}, {kv_u32("k", 1), kv_u32("k", 2)}, 256),
         "failed to open '{path}' with GGUFReader: duplicate key 'k'"},
        {"unknown version", version(4), "failed to open '{path}' with GGUFReader: unsupported version 4"},
        {"version 1", version(1), "failed to open '{path}' with GGUFReader: unsupported version 1"},
        {"alignment 0", gguf_bytes({{"a", five, 0, 0}}, {kv_u32("general.alignment", 0)}, 256),
         "failed to open '{path}' with GGUFReader: alignment 0 is not a power of two"},
        {"NUL in a name", gguf_bytes({{"a", five, 0, 0}, {std::string("b\0c", 3), {4}, 0, 128}}, {}, 256),
         "tensor name 'b...' in '{path}' contains a NUL byte"},
        {"over-long name", gguf_bytes({{"a", five, 0, 0}, {std::string(GGML_MAX_NAME, 'n'), {4}, 0, 128}}, {}, 256),
         "tensor name '" + std::string(32, 'n') + "...' in '{path}' is empty or longer than " + std::to_string(GGML_MAX_NAME - 1) + " bytes"},
        {"duplicate name", gguf_bytes({{"a", five, 0, 0}, {"a", {4}, 0, 128}}, {}, 256), "duplicate tensor 'a' in '{path}'"},
        {"overlapping tensors", gguf_bytes({{"a", five, 0, 0}, {"b", {4}, 0, 64}}, {}, 256),
         "tensors 'a' and 'b' overlap in '{path}'"},
        {"data off the alignment", gguf_bytes({{"a", five, 0, 3}}, {}, 256),
         "data of tensor 'a' starts at offset 3, not a multiple of the file's alignment 32"},
        {"data off a larger alignment", gguf_bytes({{"a", five, 0, 32}}, {kv_u32("general.alignment", 64)}, 256),
         "data of tensor 'a' starts at offset 32, not a multiple of the file's alignment 64"},
        {"a zero extent hides overflowing ones", gguf_bytes({{"a", five, 0, 0}, {"b", {0, big, big, 1, 1}, 0, 128}}, {}, 256),
         "invalid shape for tensor 'b' in '{path}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        mio_test::write_bytes(path, c.bytes);
        std::vector<TensorStorage> out;
        std::string err;
        EXPECT_FALSE(read_gguf_file(path, out, &err));
        std::string msg = c.message;
        if (auto at = msg.find("{path}"); at != std::string::npos) msg.replace(at, 6, path);
        // Unlike the test above, the whole message must match, including the reason at its end.
        EXPECT_EQ(err, msg);
    }
    // The tensor library's own path gets the extent check too.
    mio_test::write_bytes(path, gguf_bytes({{"z", {0, big, big}, 0, 0}}, {}, 0));
    std::vector<TensorStorage> out;
    std::string err;
    EXPECT_FALSE(read_gguf_file(path, out, &err));
    EXPECT_EQ(err, "invalid shape for tensor 'z' in '" + path + "'");
    // A zero-element tensor at the very end of the file is valid.
    mio_test::write_bytes(path, gguf_bytes({{"a", five, 0, 0}, {"e", {0, 4, 1, 1, 1}, 0, 128}}, {}, 128));
    EXPECT_TRUE(read_gguf_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1].offset, mio_test::read_bytes(path).size());
}

}  // namespace
