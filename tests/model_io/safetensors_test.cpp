/*
 * Checks the safetensors reader, its quick probe and the shard index reader against fixture files
 * and against small files built byte by byte in a temporary folder. A typical test writes a JSON
 * header and data bytes through the mio_test helpers, calls the reader, then compares the records
 * or the exact error text. Records are compared by position, so the order of the returned vector
 * is part of what is tested, and offsets are measured from the start of the file. Refusal messages
 * are compared word for word in most places, so rewording one in the reader means changing it here
 * too.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "model_io/safetensors_io.h"
#include "model_io_test_util.h"

namespace {

using mio_test::TempDir;

// The 64-bit flags must be tested before the type, because a record read from F64 or I64 carries
// the narrower ggml type it will be loaded as. Going by ts.type alone would report "f32" for an
// F64 tensor and hide a lost flag.
std::string type_text(const TensorStorage& ts) {
    if (ts.is_f64) return "f64";
    if (ts.is_i64) return "i64";
    return ggml_type_name(ts.type);
}

TEST(Safetensors, IndependentWriterFixture) {
    const std::string path = mio_test::data_path("model.safetensors");
    const auto want        = mio_test::expected()["model.safetensors"];
    ASSERT_TRUE(is_safetensors_file(path));
    std::vector<TensorStorage> out;
    // The stale entry proves that the reader replaces the caller's map. If it merged into the map
    // instead, the comparison with the expected metadata would find one key too many.
    std::map<std::string, std::string> metadata = {{"stale", "x"}};
    std::set<std::string> names;
    std::string err;
    ASSERT_TRUE(read_safetensors_file(path, out, &err, &metadata, &names)) << err;
    EXPECT_EQ(metadata, (want["metadata"].get<std::map<std::string, std::string>>()));
    EXPECT_EQ(names, (want["names"].get<std::set<std::string>>()));

    // The raw file is read separately so that the tensor values can be decoded straight from the
    // offsets the reader reported, without going through any loading code.
    const auto bytes = mio_test::read_bytes(path);
    // This has to stop the test on a mismatch, since the loop below uses the same index for both
    // lists.
    ASSERT_EQ(out.size(), want["tensors"].size());
    for (size_t i = 0; i < out.size(); i++) {
        const auto& w        = want["tensors"][i];
        const TensorStorage& ts = out[i];
        SCOPED_TRACE(ts.name);
        EXPECT_EQ(ts.name, w["name"].get<std::string>());  // ascending name order
        EXPECT_EQ(type_text(ts), w["type"].get<std::string>());
        EXPECT_EQ(ts.n_dims, w["n_dims"].get<int>());
        auto ne = w["ne"].get<std::vector<int64_t>>();
        // Extents past those listed in the fixture must be 1, not 0, so that a product over all
        // SD_MAX_DIMS extents still gives the element count.
        for (int d = 0; d < SD_MAX_DIMS; d++) EXPECT_EQ(ts.ne[d], d < static_cast<int>(ne.size()) ? ne[d] : 1);
        EXPECT_EQ(ts.offset, w["offset"].get<uint64_t>());
        // A plain file has no zip entry, which is expressed as -1; GGML_TYPE_COUNT on the next
        // line likewise stands for no type chosen.
        EXPECT_EQ(ts.index_in_zip, -1);
        EXPECT_EQ(ts.expected_type, GGML_TYPE_COUNT);
        EXPECT_EQ(ts.is_int8_tensorwise, w.value("int8_tensorwise", false));
        // The bounds check is fatal because the decoding that follows reads through a raw pointer
        // at this offset. It uses nbytes_to_read, the size in the file, which for F64 is twice the
        // size of the narrowed type.
        ASSERT_LE(ts.offset + ts.nbytes_to_read(), bytes.size());
        size_t count = static_cast<size_t>(ts.nelements());
        mio_test::expect_values(w["values"], mio_test::decode(w["type"], bytes.data() + ts.offset, count), ts.name);
    }
}

// One malformed file and the complete error it must produce. The header is stored as JSON text so
// that it can hold things a JSON library would not write, such as duplicate keys or a comment.
struct BadCase {
    const char* what;
    std::string header;
    // Number of filler bytes after the header, which sets the limit that the data offsets are
    // checked against.
    size_t data_size;
    std::string message;  // with {path} for the file path
};

// Feeds one broken header at a time to the reader and expects a refusal with one particular
// message. Where a header breaks several rules, the expected message also pins down which check
// comes first.
TEST(Safetensors, HostileFilesAreRefused) {
    // The numbers are picked so that careless arithmetic would accept them. Extents 4294967296 by
    // 4294967296 multiply to 2^64, which wraps to 0 and would match the empty range [0,0]. The F64
    // extent 4611686018427387904 is 2^62, fits in an int64_t, and overflows only when multiplied
    // by 8 bytes. With shape [0, max, max] the product is 0 whatever the others are, so the large
    // extents have to be caught one by one. A gap such as [0,12] for two floats fails because 2 *
    // 4 is 8, not 12.
    const std::vector<BadCase> cases = {
        {"offsets past the end", R"({"a":{"dtype":"F32","shape":[4],"data_offsets":[0,20]}})", 16,
         "data offsets out of bounds for tensor 'a'"},
        {"offsets reversed", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[8,4]}})", 16,
         "data offsets out of bounds for tensor 'a'"},
        {"huge offset", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[18446744073709551615,4]}})", 16,
         "data offsets out of bounds for tensor 'a'"},
        {"negative offset", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[-4,4]}})", 16,
         "data offsets out of bounds for tensor 'a'"},
        {"size mismatch (gap)", R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,12]}})", 16,
         "size mismatch for tensor 'a' (F32)"},
        {"F64 needs 8 bytes an element", R"({"a":{"dtype":"F64","shape":[2],"data_offsets":[0,8]}})", 16,
         "size mismatch for tensor 'a' (F64)"},
        {"bad dtype", R"({"a":{"dtype":"C64","shape":[1],"data_offsets":[0,8]}})", 16, "unsupported dtype 'C64' (tensor 'a')"},
        {"negative extent", R"({"a":{"dtype":"F32","shape":[-1,4],"data_offsets":[0,0]}})", 16,
         "invalid dimensions for tensor 'a'"},
        {"extent product overflows", R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,0]}})", 16,
         "invalid dimensions for tensor 'a'"},
        {"huge extent float", R"({"a":{"dtype":"F32","shape":[1e300],"data_offsets":[0,0]}})", 16,
         "invalid storage size for tensor 'a'"},
        {"storage size overflows", R"({"a":{"dtype":"F64","shape":[4611686018427387904],"data_offsets":[0,0]}})", 16,
         "invalid storage size for tensor 'a'"},
        {"a zero extent hides overflowing ones",
         R"({"a":{"dtype":"F32","shape":[0,9223372036854775807,9223372036854775807],"data_offsets":[0,0]}})", 16,
         "invalid dimensions for tensor 'a'"},
        {"NUL in a name", R"({"a\u0000b":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})", 16,
         "tensor name 'a...' in '{path}' contains a NUL byte"},
        {"six dimensions", R"({"a":{"dtype":"F32","shape":[1,1,1,1,1,1],"data_offsets":[0,4]}})", 16, "invalid tensor 'a'"},
        {"U8 size mismatch", R"({"a":{"dtype":"U8","shape":[3],"data_offsets":[0,4]}})", 16, "size mismatch for tensor 'a'"},
        {"U8 negative", R"({"a":{"dtype":"U8","shape":[-3],"data_offsets":[0,4]}})", 16, "invalid dimensions for tensor 'a'"},
        {"quant metadata not U8", R"({"m.comfy_quant":{"dtype":"I8","shape":[2],"data_offsets":[0,2]}})", 16,
         "invalid dtype for ComfyUI quantization metadata tensor 'm.comfy_quant'"},
        {"quant metadata empty", R"({"m.comfy_quant":{"dtype":"U8","shape":[0],"data_offsets":[0,0]}})", 16,
         "invalid ComfyUI quantization metadata tensor 'm.comfy_quant' in '{path}'"},
        {"quant metadata past the end", R"({"m.comfy_quant":{"dtype":"U8","shape":[40],"data_offsets":[0,40]}})", 16,
         "data offsets out of bounds for tensor 'm.comfy_quant'"},
        {"quant metadata not JSON", R"({"m.comfy_quant":{"dtype":"U8","shape":[4],"data_offsets":[0,4]}})", 16,
         "parsing ComfyUI quantization metadata tensor failed: 'm.comfy_quant'"},
        {"overlapping data",
         R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]},"b":{"dtype":"F16","shape":[4],"data_offsets":[4,12]}})", 16,
         "overlapping data for tensors 'a' and 'b'"},
        {"duplicate names",
         R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[4,8]}})", 16,
         "duplicate tensor 'a' in safetensors header '{path}'"},
        {"header not JSON", "{\"a\":", 16, "parsing safetensors header failed: '{path}'"},
        {"header an array", "[1]", 16, "parsing safetensors header failed: '{path}'"},
        {"header a number", "1", 16, "parsing safetensors header failed: '{path}'"},
        {"entry an array", R"({"a":[1]})", 16, "tensor 'a' in safetensors header '{path}' is not an object"},
        {"dtype an object", R"({"a":{"dtype":{"F32":1},"shape":[1],"data_offsets":[0,4]}})", 16,
         "tensor 'a' in safetensors header '{path}' has no \"dtype\" string"},
        {"nested shape", R"({"a":{"dtype":"F32","shape":[[1]],"data_offsets":[0,4]}})", 16,
         "tensor 'a' in safetensors header '{path}' has a \"shape\" that is not an array of numbers"},
        {"shape a string", R"({"a":{"dtype":"F32","shape":"1","data_offsets":[0,4]}})", 16,
         "tensor 'a' in safetensors header '{path}' has a \"shape\" that is not an array of numbers"},
        {"offsets of text", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":["0",4]}})", 16,
         "tensor 'a' in safetensors header '{path}' has no \"data_offsets\" pair of numbers"},
        {"three offsets", R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,8]}})", 16,
         "tensor 'a' in safetensors header '{path}' has no \"data_offsets\" pair of numbers"},
        {"quant metadata dtype a number", R"({"m.comfy_quant":{"dtype":8,"shape":[2],"data_offsets":[0,2]}})", 16,
         "malformed entry 'm.comfy_quant' in safetensors header '{path}': \"dtype\" is not a string"},
        {"duplicate metadata", R"({"__metadata__":{},"__metadata__":{}})", 16,
         "duplicate tensor '__metadata__' in safetensors header '{path}'"},
        {"header with a comment", "{/* c */}", 0, "parsing safetensors header failed: '{path}'"},
    };
    TempDir dir;
    // The same path is overwritten for each case, so nothing remembered about an earlier file at
    // that path may influence the result.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("bad.safetensors");
        // The filler byte 0x41 is the letter A. For the case "quant metadata not JSON" the four
        // data bytes therefore read "AAAA", which no JSON parser accepts; zero or blank filler
        // would test something else.
        mio_test::write_bytes(path, mio_test::safetensors_bytes(c.header, std::vector<uint8_t>(c.data_size, 0x41)));
        std::vector<TensorStorage> out;
        std::string err;
        EXPECT_FALSE(read_safetensors_file(path, out, &err));
        std::string msg = c.message;
        // The path is known only once the temporary folder exists, so it is put in here. One
        // replacement is enough, as no message in the table holds the placeholder twice; 6 is the
        // length of "{path}".
        if (auto at = msg.find("{path}"); at != std::string::npos) msg.replace(at, 6, path);
        // Comparing the whole text, not a part of it, ensures that the file was refused for the
        // intended reason and not by an unrelated check.
        EXPECT_EQ(err, msg);
    }
}

// "__metadata__" keeps its string members only, whatever else it holds; members of a tensor
// entry other than its three are skipped however they nest, and a repeated one counts as given
// last.
TEST(Safetensors, MetadataStringsAndSkippedMembers) {
    // Two F32 elements take exactly the 8 data bytes written below, so this entry is valid and any
    // failure comes from what surrounds it.
    const std::string tensor = R"("w":{"dtype":"F32","shape":[2],"data_offsets":[0,8]})";
    struct Case {
        const char* what;
        std::string header;
        std::map<std::string, std::string> metadata;
        // Expected first extent. It tells which of two repeated shapes was used, as the next table
        // needs.
        int64_t ne0;
    };
    // In the first case "a" is given twice and the later "3" wins, while the number, the object
    // and the array are dropped along with the strings inside them. In the last case both readings
    // fit the 8 bytes: I8 with shape [8], or F32 with shape [1,2]. Only the type and ne[0] show
    // that the later members counted, since [1,2] is stored reversed and gives ne[0] = 2, not 8.
    const std::vector<Case> cases = {
        {"strings among trees",
         R"({"__metadata__":{"a":"1","n":2,"t":{"x":"deep","y":[["z"]]},"l":["s"],"b":"2","a":"3"},)" + tensor + "}",
         {{"a", "3"}, {"b", "2"}}, 2},
        {"metadata an array", R"({"__metadata__":["a","b"],)" + tensor + "}", {}, 2},
        {"metadata a string", R"({"__metadata__":"x",)" + tensor + "}", {}, 2},
        {"metadata after the tensors", "{" + tensor + R"(,"__metadata__":{"format":"pt"}})", {{"format", "pt"}}, 2},
        {"unknown members nest", R"({"w":{"x":{"dtype":"I8","shape":[[1]],"data_offsets":"no"},"dtype":"F32","y":[[],{}],)"
                                 R"("shape":[2],"data_offsets":[0,8]}})",
         {}, 2},
        {"repeated members", R"({"w":{"dtype":"I8","dtype":"F32","shape":[8],"shape":[1,2],"data_offsets":[0,8]}})", {}, 2},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file("m.safetensors");
        mio_test::write_bytes(path, mio_test::safetensors_bytes(c.header, std::vector<uint8_t>(8, 0)));
        std::vector<TensorStorage> out;
        // Filled beforehand so that the cases expecting an empty map also prove that old content
        // is cleared when the metadata is absent or is not an object.
        std::map<std::string, std::string> metadata = {{"stale", "x"}};
        std::string err;
        ASSERT_TRUE(read_safetensors_file(path, out, &err, &metadata)) << err;
        EXPECT_EQ(metadata, c.metadata);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].name, "w");
        EXPECT_EQ(out[0].type, GGML_TYPE_F32);
        EXPECT_EQ(out[0].ne[0], c.ne0);
        // The tensor starts at data offset 0, so its place in the file is the 8-byte length field
        // plus the header text. Data offsets in the header are relative, the one in the record is
        // absolute.
        EXPECT_EQ(out[0].offset, 8 + c.header.size());
    }
}

// Covers faults of the file as a whole, where there is no usable header to blame, and then a few
// layouts that look odd but must be read. The output vector and error string are shared by all
// steps, so later checks also depend on the reader resetting the vector.
TEST(Safetensors, ContainerLevelFaults) {
    TempDir dir;
    const std::string path = dir.file("c.safetensors");
    std::vector<TensorStorage> out;
    std::string err;

    EXPECT_FALSE(read_safetensors_file(dir.file("missing.safetensors"), out, &err));
    EXPECT_EQ(err, "failed to open '" + dir.file("missing.safetensors") + "'");

    // Eight zero bytes are a complete length field announcing a header of no bytes, so there is
    // nothing to parse even though the field itself can be read.
    mio_test::write_bytes(path, std::vector<uint8_t>(8, 0));  // exactly 8 bytes
    EXPECT_FALSE(read_safetensors_file(path, out, &err));
    EXPECT_EQ(err, "invalid safetensor file '" + path + "'");

    std::vector<uint8_t> oversize;
    // The field claims 1000 bytes while only three follow. The probe must agree with the reader
    // here, otherwise such a file would be recognised as safetensors and then fail to open.
    mio_test::put_u64(oversize, 1000);  // header longer than the file
    oversize.insert(oversize.end(), {'{', '}', ' '});
    mio_test::write_bytes(path, oversize);
    EXPECT_FALSE(read_safetensors_file(path, out, &err));
    EXPECT_EQ(err, "invalid safetensor file '" + path + "'");
    EXPECT_FALSE(is_safetensors_file(path));

    std::vector<uint8_t> huge;
    // Adding the 8 bytes of the length field to this value wraps round to 7, so a check written as
    // a sum against the file size would let it through.
    mio_test::put_u64(huge, ~uint64_t(0));  // forged length: refused before any allocation
    huge.push_back('{');
    mio_test::write_bytes(path, huge);
    EXPECT_FALSE(read_safetensors_file(path, out, &err));
    EXPECT_EQ(err, "invalid safetensor file '" + path + "'");

    // A header that fills the file with an empty data section is accepted.
    mio_test::write_bytes(path, mio_test::safetensors_bytes(R"({"e":{"dtype":"F32","shape":[0],"data_offsets":[0,0]}})", {}));
    ASSERT_TRUE(read_safetensors_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), 1u);
    // An extent of zero is kept as zero and gives an empty tensor, not one promoted to a single
    // element.
    EXPECT_EQ(out[0].ne[0], 0);

    // Gaps between tensors are allowed; shared bytes are not (see the table above).
    mio_test::write_bytes(path, mio_test::safetensors_bytes(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"b":{"dtype":"F32","shape":[1],"data_offsets":[8,12]},"c":{"dtype":"F32","shape":[0],"data_offsets":[2,2]}})",
                                                            std::vector<uint8_t>(16)));
    // Tensor 'a' covers bytes 0 to 4 and 'b' bytes 8 to 12, leaving a gap of four. The empty
    // tensor 'c' sits at byte 2, inside 'a', but holds no bytes and so shares none.
    ASSERT_TRUE(read_safetensors_file(path, out, &err)) << err;
    // The vector still held one record from the previous read; a count of 3 rather than 4 shows it
    // was replaced.
    EXPECT_EQ(out.size(), 3u);

    // "{}" is too short for the probe, but readable.
    mio_test::write_bytes(path, mio_test::safetensors_bytes("{}", {}));
    EXPECT_FALSE(is_safetensors_file(path));
    EXPECT_TRUE(read_safetensors_file(path, out, &err));

    // Wrong JSON types are refused with a message naming the tensor and the file; so is a shape
    // nested a million levels deep, without exhausting the stack.
    const std::string deep = std::string(1000000, '[') + std::string(1000000, ']');
    for (const std::string& header :
         {std::string(R"({"a":5})"), std::string(R"({"a":{"dtype":1,"shape":[1],"data_offsets":[0,4]}})"),
          std::string(R"({"a":{"dtype":"F32","shape":[1]}})"),
          std::string(R"({"a":{"dtype":"F32","shape":["x"],"data_offsets":[0,4]}})"),
          std::string(R"({"a":{"dtype":"F32","shape":5,"data_offsets":[0,4]}})"),
          R"({"a":{"dtype":"F32","data_offsets":[0,4],"shape":)" + deep + "}}"}) {
        mio_test::write_bytes(path, mio_test::safetensors_bytes(header, std::vector<uint8_t>(4)));
        // Cleared so that a message left by the previous header, which begins the same way, cannot
        // satisfy the check below.
        err.clear();
        // The trace is cut to 60 characters because the last header is over two million characters
        // long.
        EXPECT_FALSE(read_safetensors_file(path, out, &err)) << header.substr(0, 60);
        // Searching backwards from position 0 can match only at the start, so this asks whether
        // the message begins with the text. The rest of the message differs from header to header
        // and is left open.
        EXPECT_EQ(err.rfind("tensor 'a' in safetensors header '" + path + "' ", 0), 0u) << err;
    }
}

// Puts the rules for turning a header entry into a record into one file: order by name, scalars,
// five dimensions, ignored entries and the flag for an 8-bit float type.
TEST(Safetensors, RecordRules) {
    TempDir dir;
    const std::string path = dir.file("r.safetensors");
    // Tensor 'b.weight' has 2*3*4*5*6 = 720 half floats, hence 1440 bytes; the scalar adds 4 and
    // the four F8_E5M2 elements another 4, which makes 1448. The entry 'c.scale_input' has an
    // unsupported dtype and reversed offsets, so the file can be read only if that entry is
    // dropped before either is checked.
    const std::string header =
        R"({"b.weight":{"dtype":"F16","shape":[2,3,4,5,6],"data_offsets":[0,1440]},)"
        R"("a.weight":{"dtype":"F32","shape":[],"data_offsets":[1440,1444]},)"
        R"("c.scale_input":{"dtype":"C64","shape":[9],"data_offsets":[9,1]},)"
        R"("d.bias":{"dtype":"F8_E5M2","shape":[4],"data_offsets":[1444,1448]},)"
        R"("__metadata__":{"s":"text","n":5}})";
    mio_test::write_bytes(path, mio_test::safetensors_bytes(header, std::vector<uint8_t>(1448)));
    std::vector<TensorStorage> out;
    std::map<std::string, std::string> metadata;
    std::set<std::string> names;
    std::string err;
    ASSERT_TRUE(read_safetensors_file(path, out, &err, &metadata, &names)) << err;
    EXPECT_EQ(metadata, (std::map<std::string, std::string>{{"s", "text"}}));
    // The names leave out the dropped entry and "__metadata__" as well, not just the record list.
    EXPECT_EQ(names, (std::set<std::string>{"a.weight", "b.weight", "d.bias"}));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "a.weight");
    // An empty shape is a scalar, which becomes one dimension of extent 1, so its element count is
    // 1 and matches its 4 bytes.
    EXPECT_EQ(out[0].n_dims, 1);
    EXPECT_EQ(out[0].nelements(), 1);
    EXPECT_EQ(out[0].offset, 8 + header.size() + 1440);
    EXPECT_EQ(out[1].name, "b.weight");
    EXPECT_EQ(out[1].n_dims, 4);
    // The shape [2,3,4,5,6] is reversed to 6, 5, 4, 3, 2, and the two outermost extents are then
    // multiplied together, 3 * 2 = 6, to fit four dimensions. The fifth slot goes back to 1.
    EXPECT_EQ(std::vector<int64_t>(out[1].ne, out[1].ne + 5), (std::vector<int64_t>{6, 5, 4, 6, 1}));
    EXPECT_EQ(out[2].type, GGML_TYPE_F8_E5M2);
    EXPECT_TRUE(out[2].is_f8_e5m2);
}

// Tests the small JSON tensor "m.comfy_quant" that describes how its sibling "m.weight" is
// quantised. The reader must find it in the data section, apply it to the weight and its scale,
// and keep it out of the records.
TEST(Safetensors, ComfyQuantMetadata) {
    TempDir dir;
    const std::string path = dir.file("q.safetensors");
    // Writes a file with a weight, its scale and the given metadata text. The weight takes 3072 *
    // 768 = 2359296 bytes at one byte per element, so the caller may choose only one-byte dtypes;
    // the scale's 3072 floats end at 2371584, where the metadata text begins.
    auto build = [&](const std::string& quant, const std::string& weight_dtype) {
        std::vector<uint8_t> data(3072 * 768 + 4 * 3072, 0);
        const size_t quant_at = data.size();
        data.insert(data.end(), quant.begin(), quant.end());
        std::string header = "{\"m.weight\":{\"dtype\":\"" + weight_dtype +
                             "\",\"shape\":[3072,768],\"data_offsets\":[0,2359296]},"
                             "\"m.weight_scale\":{\"dtype\":\"F32\",\"shape\":[3072,1],\"data_offsets\":[2359296,2371584]},"
                             "\"m.comfy_quant\":{\"dtype\":\"U8\",\"shape\":[" +
                             std::to_string(quant.size()) + "],\"data_offsets\":[" + std::to_string(quant_at) + "," +
                             std::to_string(quant_at + quant.size()) + "]}}";
        mio_test::write_bytes(path, mio_test::safetensors_bytes(header, data));
    };
    std::vector<TensorStorage> out;
    std::set<std::string> names;
    std::string err;

    build(R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":256})", "I8");
    ASSERT_TRUE(read_safetensors_file(path, out, &err, nullptr, &names)) << err;
    // Two records from three entries: the metadata tensor is consumed by the reader, though its
    // name is still listed in the set of names.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].name, "m.weight");
    EXPECT_EQ(out[0].type, GGML_TYPE_I8);
    EXPECT_EQ(out[0].ne[0], 768);
    EXPECT_EQ(out[0].ne[1], 3072);
    EXPECT_TRUE(out[0].is_int8_tensorwise);
    EXPECT_TRUE(out[0].convrot);
    EXPECT_EQ(out[0].convrot_group_size, 256);
    EXPECT_EQ(out[1].name, "m.weight_scale");
    // The scale is stored as [3072,1], which reverses to ne = {1, 3072}. With int8 metadata
    // present it is flattened to one dimension of 3072.
    EXPECT_EQ(out[1].n_dims, 1);
    EXPECT_EQ(out[1].ne[0], 3072);
    EXPECT_EQ(out[1].ne[1], 1);
    EXPECT_TRUE(names.count("m.comfy_quant"));

    // Both 32 and 48 divide the row length of 768, so dividing evenly is not enough for a group
    // size to be accepted. Zero and a negative size must be refused before anything divides by
    // them.
    for (int bad : {32, 48, 0, -16}) {
        build(R"({"format":"int8_tensorwise","convrot":true,"convrot_groupsize":)" + std::to_string(bad) + "}", "I8");
        EXPECT_FALSE(read_safetensors_file(path, out, &err));
        EXPECT_EQ(err, "invalid ComfyUI convrot group size for tensor 'm.weight'") << bad;
    }
    // With convrot off, the group size 48 that was refused above is stored as given, because the
    // check applies only when the rotation is in use.
    build(R"({"format":"int8_tensorwise","convrot":false,"convrot_groupsize":48})", "I8");
    ASSERT_TRUE(read_safetensors_file(path, out, &err)) << err;
    EXPECT_TRUE(out[0].is_int8_tensorwise);
    EXPECT_FALSE(out[0].convrot);
    EXPECT_EQ(out[0].convrot_group_size, 48);

    // F8_E4M3 also takes one byte per element, so the size check passes and the dtype itself has
    // to be compared.
    build(R"({"format":"int8_tensorwise"})", "F8_E4M3");
    EXPECT_FALSE(read_safetensors_file(path, out, &err));
    EXPECT_EQ(err, "ComfyUI int8_tensorwise weight is not I8: 'm.weight'");

    // A string where a boolean is expected counts as a parsing failure and names the metadata
    // tensor, not the weight it belongs to.
    build(R"({"format":"int8_tensorwise","convrot":"yes"})", "I8");
    EXPECT_FALSE(read_safetensors_file(path, out, &err));
    EXPECT_EQ(err, "parsing ComfyUI quantization metadata tensor failed: 'm.comfy_quant'");

    // An unknown format is not an error. The weight then loads as plain I8 and none of the int8
    // handling is applied.
    build(R"({"format":"other"})", "I8");
    ASSERT_TRUE(read_safetensors_file(path, out, &err)) << err;
    EXPECT_FALSE(out[0].is_int8_tensorwise);
    EXPECT_EQ(out[1].n_dims, 2);  // the scale keeps its shape without int8 metadata

    // One byte more than 65536. Blank text is not JSON either, so getting this message and not the
    // parsing one shows that the size is checked before the text is parsed.
    build(std::string(65537, ' '), "I8");
    EXPECT_FALSE(read_safetensors_file(path, out, &err));
    EXPECT_EQ(err, "invalid ComfyUI quantization metadata tensor 'm.comfy_quant' in '" + path + "'");
}

// Checks how an index file is turned into a list of shard paths, and which shard names are
// refused. The second half uses real files, links and a FIFO, as those rules depend on what is on
// disk.
TEST(SafetensorsIndex, ShardsInNameOrder) {
    const std::string index = mio_test::data_path("sharded/model.safetensors.index.json");
    const auto want         = mio_test::expected()["sharded"];
    std::vector<std::string> shards;
    std::string err;
    ASSERT_TRUE(read_safetensors_index_file(index, shards, &err)) << err;
    ASSERT_EQ(shards.size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        // The index stores bare file names; the reader returns them joined to the folder the index
        // lies in.
        EXPECT_EQ(shards[i], mio_test::data_path("sharded/" + want["shards"][i].get<std::string>()));
    }

    TempDir dir;
    struct Case {
        std::string text;
        std::vector<std::string> shards;
        // Empty for the cases that must succeed, which is also how the loop below tells the two
        // kinds apart.
        std::string message;
    };
    const std::string idx = dir.file("sub/i.json");
    const std::vector<Case> cases = {
        {R"({"weight_map":{"a":"s2.safetensors","b":"s1.safetensors","c":"s2.safetensors"}})",
         {dir.file("sub/s2.safetensors"), dir.file("sub/s1.safetensors")}, ""},
        {R"({"weight_map":{"a":"./s1.safetensors"}})", {dir.file("sub/s1.safetensors")}, ""},
        // Shards are plain file names inside the index's folder.
        {R"({"weight_map":{"a":"../weights/./part.safetensors"}})", {},
         "shard '../weights/./part.safetensors' of tensor 'a' in '" + idx + "' is not a file name inside the index's folder"},
        {R"({"weight_map":{"a":"/abs//x/../p.safetensors"}})", {},
         "shard '/abs//x/../p.safetensors' of tensor 'a' in '" + idx + "' is not a file name inside the index's folder"},
        {R"({"weight_map":{"a":"w/p.safetensors"}})", {},
         "shard 'w/p.safetensors' of tensor 'a' in '" + idx + "' is not a file name inside the index's folder"},
        {R"({"weight_map":{"a":".."}})", {}, "shard '..' of tensor 'a' in '" + idx + "' is not a file name inside the index's folder"},
        {R"({"weight_map":{"a":"x\u0000y"}})", {}, "shard 'x' of tensor 'a' in '" + idx + "' is not a file name inside the index's folder"},
        {R"({"weight_map":{}})", {}, "safetensors index has no tensors: '" + idx + "'"},
        {R"({"weight_map":{"a":5}})", {}, "invalid shard path for tensor 'a'"},
        {R"([1,2])", {}, "invalid safetensors index '" + idx + "'"},
        {R"({"weight_map":[]})", {}, "invalid safetensors index '" + idx + "'"},
        {R"({"weight_map":)", {}, "parsing safetensors index failed: '" + idx + "'"},
    };
    for (const auto& c : cases) {
        mio_test::write_text(idx, c.text);
        std::vector<std::string> got;
        // Needed because successful cases compare the error with the empty string.
        err.clear();
        // No shard has been written at this point, so accepting a name does not require that the
        // file exists.
        bool ok = read_safetensors_index_file(idx, got, &err);
        EXPECT_EQ(ok, c.message.empty()) << c.text;
        EXPECT_EQ(err, c.message) << c.text;
        if (ok) {
            EXPECT_EQ(got, c.shards) << c.text;
        }
    }
    EXPECT_FALSE(read_safetensors_index_file(dir.file("none.json"), shards, &err));
    EXPECT_EQ(err, "failed to open '" + dir.file("none.json") + "'");

    // A shard that is not a regular file (a FIFO would block its reader) is refused.
    ASSERT_EQ(::mkfifo(dir.file("sub/fifo.safetensors").c_str(), 0600), 0);
    mio_test::write_text(idx, R"({"weight_map":{"a":"fifo.safetensors"}})");
    // Opening a FIFO for reading blocks until someone opens it for writing, so the type must be
    // checked first. A mistake here shows up as a hanging test, not a failed one.
    EXPECT_FALSE(read_safetensors_index_file(idx, shards, &err));
    EXPECT_EQ(err, "shard '" + dir.file("sub/fifo.safetensors") + "' of '" + idx + "' is not a regular file");
    std::vector<TensorStorage> out;
    // The reader and the probe can be called without an index, so they have to make the same check
    // themselves.
    EXPECT_FALSE(read_safetensors_file(dir.file("sub/fifo.safetensors"), out, &err));
    EXPECT_EQ(err, "'" + dir.file("sub/fifo.safetensors") + "' is not a regular file");
    EXPECT_FALSE(is_safetensors_file(dir.file("sub/fifo.safetensors")));

    // A shard that is a link is followed only to a file of the index's folder.
    namespace fs = std::filesystem;
    mio_test::write_text(dir.file("outside.safetensors"), "x");
    mio_test::write_text(dir.file("sub/s1.safetensors"), "x");
    // A relative link target is resolved from the folder of the link, so this one leads from sub
    // to its parent folder.
    fs::create_symlink("../outside.safetensors", dir.file("sub/out.safetensors"));
    fs::create_symlink(dir.file("outside.safetensors"), dir.file("sub/absolute.safetensors"));
    // The first hop stays within the folder and only the second leaves it. Looking at just the
    // immediate target of the link would accept it.
    fs::create_symlink("out.safetensors", dir.file("sub/chain.safetensors"));
    fs::create_symlink("s1.safetensors", dir.file("sub/alias.safetensors"));
    for (const char* link : {"out", "absolute", "chain"}) {
        const std::string shard = dir.file(std::string("sub/") + link + ".safetensors");
        mio_test::write_text(idx, std::string(R"({"weight_map":{"a":")") + link + R"(.safetensors"}})");
        EXPECT_FALSE(read_safetensors_index_file(idx, shards, &err)) << link;
        EXPECT_EQ(err, "shard '" + shard + "' of '" + idx + "' is a link leading out of the index's folder");
    }
    mio_test::write_text(idx, R"({"weight_map":{"a":"alias.safetensors"}})");
    ASSERT_TRUE(read_safetensors_index_file(idx, shards, &err)) << err;
    // The shard is reported under the name of the link, not of the file behind it, so the path
    // still matches what the index says.
    EXPECT_EQ(shards, std::vector<std::string>{dir.file("sub/alias.safetensors")});
}

}  // namespace
