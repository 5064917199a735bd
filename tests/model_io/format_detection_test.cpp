/*
 * Runs ModelLoader::parse_file over prepared fixtures and over small files that each test writes
 * into its own temporary folder. A test judges the outcome by the return value or exception, by
 * the captured log lines, and by the loader's records of names, offsets and source paths. A bad
 * source mostly shows up as a false return plus a log message, while a repeated tensor name is
 * expected to throw. Log capture accumulates until it is cleared, so tests that check for an
 * absent message clear it first.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "api/sd_api.h"
#include "support/log_capture.h"
#include "model_io/model_loader.h"
#include "model_io_test_util.h"
#include "pickle_builder.h"

namespace {

using mio_test::PickleBuilder;
using mio_test::TempDir;

// Keeps the map's own iteration order, because callers compare the result with an ordered list.
// Some of those lists are not alphabetical, so sorting here would break them.
std::vector<std::string> names_of(const ModelLoader& loader) {
    std::vector<std::string> out;
    for (const auto& kv : loader.tensor_storage_map) out.push_back(kv.first);
    return out;
}

// Gives each name an F32 tensor of two zeros, 8 bytes long and packed back to back: index 0 gets
// offsets [0,8], index 1 gets [8,16]. Names go into the JSON unescaped, so they must not hold
// quotes or backslashes.
std::vector<uint8_t> small_safetensors(const std::vector<std::string>& names) {
    std::string header = "{";
    std::vector<uint8_t> data;
    for (size_t i = 0; i < names.size(); i++) {
        if (i) header += ",";
        header += "\"" + names[i] + "\":{\"dtype\":\"F32\",\"shape\":[2],\"data_offsets\":[" + std::to_string(8 * i) + "," +
                  std::to_string(8 * i + 8) + "]}";
        // Grows in step with the offsets above, so the data ends exactly where the last tensor
        // does.
        data.resize(data.size() + 8, 0);
    }
    header += "}";
    return mio_test::safetensors_bytes(header, data);
}

void copy(const std::string& from, const std::string& to) {
    std::filesystem::create_directories(std::filesystem::path(to).parent_path());
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
}

TEST(FormatDetection, EveryFixtureFormat) {
    struct Case {
        const char* file;
        const char* log;
        size_t tensors;
    };
    const auto want = mio_test::expected();
    // The log text tells which reader took the file; a successful parse with the right tensor
    // count would not prove that alone.
    for (const Case c : {Case{"model.gguf", "using gguf format", 3}, Case{"model_5d.gguf", "using gguf format", 2},
                         Case{"model.safetensors", "using safetensors format", 8}, Case{"torch_zip.pt", "using torch zip format", 10},
                         Case{"torch_legacy.pt", "using torch legacy format", 9},
                         Case{"sharded/model.safetensors.index.json", "using safetensors index format", 3}}) {
        // A fresh capture and loader per case keep an earlier case's message or tensors from
        // satisfying this one.
        LogCapture log;
        ModelLoader loader;
        ASSERT_TRUE(loader.parse_file(mio_test::data_path(c.file), "")) << c.file;
        EXPECT_TRUE(log.contains(c.log, SD_LOG_INFO)) << c.file;
        EXPECT_EQ(loader.tensor_storage_map.size(), c.tensors) << c.file;
    }

    ModelLoader sharded;
    // Passing the folder instead of the index file makes the loader find the index itself. The
    // expected names are looked up unchanged, so they must already be full names under this
    // prefix.
    ASSERT_TRUE(sharded.parse_file(mio_test::data_path("sharded"), "text_encoders.llm."));
    EXPECT_EQ(sharded.file_paths.size(), 2u);  // the shards, not the index
    const auto& wt = want["sharded"]["tensors"];
    // Equal counts, together with finding each expected name below, rule out extra tensors.
    ASSERT_EQ(sharded.tensor_storage_map.size(), wt.size());
    for (const auto& w : wt) {
        auto it = sharded.tensor_storage_map.find(w["name"].get<std::string>());
        ASSERT_NE(it, sharded.tensor_storage_map.end()) << w["name"];
        EXPECT_EQ(it->second.offset, w["offset"].get<uint64_t>());
        const std::string shard = w["shard"].get<int>() == 1 ? "model-00001-of-00002.safetensors" : "model-00002-of-00002.safetensors";
        // Goes through file_index to compare paths rather than index values, so the test does not
        // depend on the order in which the shards were registered.
        EXPECT_EQ(sharded.file_paths[it->second.file_index], mio_test::data_path("sharded/" + shard));
    }
}

TEST(FormatDetection, PrefixesAndMetadata) {
    TempDir dir;
    const std::string path = dir.file("m.safetensors");
    // One name already starts with the prefix passed below and the other does not. The first must
    // stay as it is, not get the prefix twice, while "b.weight" becomes
    // "model.diffusion_model.b.weight".
    mio_test::write_bytes(path, small_safetensors({"model.diffusion_model.a.weight", "b.weight"}));
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(path, "model.diffusion_model."));
    // Header order is ascending by stored name: "b.weight" before "model.…".
    EXPECT_EQ(names_of(loader), (std::vector<std::string>{"model.diffusion_model.b.weight", "model.diffusion_model.a.weight"}));
    EXPECT_EQ(loader.file_paths, std::vector<std::string>{path});
    // This record keeps the names as stored in the file, so "b.weight" appears here without the
    // prefix.
    EXPECT_EQ(loader.safetensors_names[path], (std::set<std::string>{"model.diffusion_model.a.weight", "b.weight"}));

    // Parsing the same file again under the same prefix repeats every name.
    EXPECT_THROW(loader.parse_file(path, "model.diffusion_model."), std::runtime_error);

    ModelLoader meta;
    ASSERT_TRUE(meta.parse_file(mio_test::data_path("model.safetensors"), ""));
    EXPECT_EQ(meta.metadata.at("modelspec.title"), "fixture");
}

// Builds a legacy PyTorch file whose dictionary sets the key "w" twice. An ordinary dictionary
// would let the second entry replace the first, so the loader has to notice the repeat while
// reading the entries.
TEST(FormatDetection, DuplicateNamesInOneSource) {
    TempDir dir;
    PickleBuilder dup;
    // In pickle, 0x28 pushes a mark and 0x75 stores the key/value pairs above that mark in the
    // dictionary, so both "w" entries arrive in one batch.
    dup.ordered_dict().op(0x28).str("w").tensor("FloatStorage", "0", 4, 0, {4}, {1});
    dup.str("w").tensor("FloatStorage", "0", 4, 0, {4}, {1}).op(0x75).stop();
    std::vector<uint8_t> file = dup.bytes;
    // A second, minimal pickle follows the first: protocol 2, an empty list, stop.
    file.insert(file.end(), {0x80, 0x02, 0x5D, 0x2E});
    // The value 16 is followed by 16 zero bytes, the size of the four floats that both entries
    // refer to.
    mio_test::put_u64(file, 16);
    file.resize(file.size() + 16, 0);
    mio_test::write_bytes(dir.file("dup.pt"), file);
    ModelLoader loader;
    // Uses try/catch instead of EXPECT_THROW because the message matters too: it must give the
    // name with its prefix, not the bare "w".
    try {
        loader.parse_file(dir.file("dup.pt"), "model.diffusion_model.");
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "duplicate tensor in model source: model.diffusion_model.w");
    }
}

// Pins which check wins when a file's name and content disagree, and what gets logged when none of
// the formats fits.
TEST(FormatDetection, OrderOfTheProbes) {
    TempDir dir;
    LogCapture log;
    // A GGUF file with a safetensors name is GGUF.
    copy(mio_test::data_path("model_5d.gguf"), dir.file("x.safetensors"));
    ModelLoader a;
    EXPECT_TRUE(a.parse_file(dir.file("x.safetensors"), ""));
    EXPECT_TRUE(log.contains("using gguf format", SD_LOG_INFO));

    // A ".json" path is an index, even when it holds a safetensors file.
    copy(mio_test::data_path("model.safetensors"), dir.file("y.json"));
    ModelLoader b;
    EXPECT_FALSE(b.parse_file(dir.file("y.json"), ""));
    EXPECT_TRUE(log.contains("parsing safetensors index failed: '" + dir.file("y.json") + "'", SD_LOG_ERROR));

    // Unknown files: silent legacy attempt, then a warning.
    log.clear();
    // The log was cleared just before so that the check for an absent PyTorch warning covers this
    // file alone.
    mio_test::write_text(dir.file("notes.txt"), "hello");
    ModelLoader c;
    EXPECT_FALSE(c.parse_file(dir.file("notes.txt"), ""));
    EXPECT_TRUE(log.contains("unknown format " + dir.file("notes.txt"), SD_LOG_WARN));
    EXPECT_FALSE(log.contains("unsupported PyTorch file", SD_LOG_WARN));

    log.clear();
    // Same content as notes.txt, but the .pt name makes the failed PyTorch attempt worth a warning
    // of its own, in addition to the unknown-format one. Reusing the loader also shows that a
    // failed parse does not block the next call.
    mio_test::write_text(dir.file("broken.pt"), "hello");
    EXPECT_FALSE(c.parse_file(dir.file("broken.pt"), ""));
    EXPECT_TRUE(log.contains("unsupported PyTorch file '" + dir.file("broken.pt") + "'", SD_LOG_WARN));
    EXPECT_TRUE(log.contains("unknown format " + dir.file("broken.pt"), SD_LOG_WARN));

    log.clear();
    // A path that does not exist is an error about inspecting the source, not an unknown format.
    EXPECT_FALSE(c.parse_file(dir.file("missing.safetensors"), ""));
    EXPECT_TRUE(log.contains("cannot inspect model source '" + dir.file("missing.safetensors") + "'", SD_LOG_ERROR));
}

TEST(FormatDetection, DiffusersFolders) {
    TempDir dir;
    LogCapture log;
    const std::string root = dir.file("pipe");
    // Starts with just a unet and the second text encoder; the parse below must accept the folder
    // without a vae or a first text encoder.
    mio_test::write_bytes(root + "/unet/diffusion_pytorch_model.safetensors", small_safetensors({"conv_in.weight"}));
    mio_test::write_bytes(root + "/text_encoder_2/model.safetensors", small_safetensors({"text_model.final_layer_norm.weight"}));
    mio_test::write_text(root + "/model.safetensors.index.json", "{}");  // ignored beside a unet
    ModelLoader loader;
    ASSERT_TRUE(loader.parse_file(root, ""));
    EXPECT_EQ(names_of(loader), (std::vector<std::string>{"unet.conv_in.weight", "te.1.text_model.final_layer_norm.weight"}));
    EXPECT_TRUE(log.contains("using diffusers format", SD_LOG_INFO));

    // Completes the folder for a second loader. The caller's prefix "p." goes before the component
    // prefix, and the components come out as unet, vae, te, te.1, which is neither the order of
    // writing here nor the alphabetical order of the folders.
    mio_test::write_bytes(root + "/vae/diffusion_pytorch_model.safetensors", small_safetensors({"decoder.conv_in.weight"}));
    mio_test::write_bytes(root + "/text_encoder/model.safetensors", small_safetensors({"text_model.embeddings.x"}));
    ModelLoader full;
    ASSERT_TRUE(full.parse_file(root, "p."));
    EXPECT_EQ(names_of(full), (std::vector<std::string>{"p.unet.conv_in.weight", "p.vae.decoder.conv_in.weight",
                                                        "p.te.text_model.embeddings.x", "p.te.1.text_model.final_layer_norm.weight"}));

    // Folders with only model_index.json, or with nothing, fail at the missing unet.
    const std::string only_index = dir.file("only_index");
    mio_test::write_text(only_index + "/model_index.json", "{}");
    std::filesystem::create_directories(dir.file("empty"));
    // An error naming the unet path shows that both folders were treated as diffusers folders
    // rather than rejected as unknown.
    for (const std::string& folder : {only_index, dir.file("empty")}) {
        log.clear();
        ModelLoader l;
        EXPECT_FALSE(l.parse_file(folder, ""));
        EXPECT_TRUE(log.contains("cannot inspect model source '" + folder + "/unet/diffusion_pytorch_model.safetensors'", SD_LOG_ERROR));
    }
}

TEST(FormatDetection, ShardedIndexChecks) {
    TempDir dir;
    LogCapture log;
    mio_test::write_bytes(dir.file("s1.safetensors"), small_safetensors({"a.weight", "b.weight"}));
    mio_test::write_bytes(dir.file("s2.safetensors"), small_safetensors({"c.weight"}));
    const std::string index = dir.file("model.safetensors.index.json");

    // "s1.safetensors" and "./s1.safetensors" are the same shard and must be loaded once. Loading
    // it twice would repeat a.weight and b.weight and end in the duplicate exception instead of
    // three tensors.
    mio_test::write_text(index, R"({"weight_map":{"a.weight":"s1.safetensors","b.weight":"./s1.safetensors","c.weight":"s2.safetensors"}})");
    ModelLoader ok;
    EXPECT_TRUE(ok.parse_file(dir.path(), "")) << "root index of a folder";
    EXPECT_EQ(ok.tensor_storage_map.size(), 3u);

    // The index names a tensor its shard does not hold.
    mio_test::write_text(index, R"({"weight_map":{"a.weight":"s1.safetensors","c.weight":"s1.safetensors"}})");
    ModelLoader missing;
    EXPECT_FALSE(missing.parse_file(index, ""));
    EXPECT_TRUE(log.contains("safetensors index tensor 'c.weight' is missing from its declared shard", SD_LOG_ERROR));

    // A shard that does not exist.
    mio_test::write_text(index, R"({"weight_map":{"a.weight":"s9.safetensors"}})");
    ModelLoader absent;
    EXPECT_FALSE(absent.parse_file(index, ""));
    EXPECT_TRUE(log.contains("cannot inspect model source '" + dir.file("s9.safetensors") + "'", SD_LOG_ERROR));

    // The same tensor in two shards.
    mio_test::write_bytes(dir.file("s3.safetensors"), small_safetensors({"a.weight"}));
    // s3 holds a.weight, not the z.weight the index claims. The exception shows that the clash
    // with a.weight in s1 is raised before the missing z.weight could turn into a plain false
    // return.
    mio_test::write_text(index, R"({"weight_map":{"a.weight":"s1.safetensors","z.weight":"s3.safetensors"}})");
    ModelLoader dup;
    EXPECT_THROW(dup.parse_file(index, ""), std::runtime_error);
}

}  // namespace
