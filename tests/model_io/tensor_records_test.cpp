/*
 * Tests the bookkeeping that comes before tensor data is read: record sizes and text form, an
 * insertion-ordered map, the loader's own state, and the stamps that tell whether a file has
 * changed. Records are made in memory by one helper, and the loader test sets and reads the
 * loader's fields directly, so no model file is parsed. Only the stamp test writes to disk, in a
 * temporary directory.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "core/base/cpu_cores.h"
#include "model_io/model_loader.h"
#include "model_io_test_util.h"

namespace {

// Extents that are not given keep the default of 1. Nothing checks the count, so ne must not be
// longer than the record's own array.
TensorStorage record(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name   = name;
    ts.type   = type;
    ts.n_dims = static_cast<int32_t>(ne.size());
    for (size_t i = 0; i < ne.size(); i++) ts.ne[i] = ne[i];
    return ts;
}

TEST(TensorStorage, DefaultsAndSizes) {
    TensorStorage ts;
    EXPECT_EQ(ts.type, GGML_TYPE_F32);
    EXPECT_EQ(ts.expected_type, GGML_TYPE_COUNT);
    EXPECT_EQ(ts.index_in_zip, -1);
    EXPECT_EQ(ts.n_dims, 0);
    for (int64_t e : ts.ne) EXPECT_EQ(e, 1);

    // Six elements take 24 bytes as F32 in memory, but the f64 flag says the file holds 8 bytes
    // for each, hence 48 to read.
    TensorStorage f64 = record("a", GGML_TYPE_F32, {3, 2});
    f64.is_f64        = true;
    EXPECT_EQ(f64.nbytes(), 24);
    EXPECT_EQ(f64.nbytes_to_read(), 48);
    EXPECT_EQ(record("b", GGML_TYPE_F16, {3, 2}).nbytes_to_read(), 12);
    // Q8_0 packs 32 elements into 34 bytes, so two rows of 64 make 4 blocks or 136 bytes.
    EXPECT_EQ(record("c", GGML_TYPE_Q8_0, {64, 2}).nbytes(), 4 * 34);
    EXPECT_EQ(record("d", static_cast<ggml_type>(4), {32}).nbytes(), 0);  // retired type: no block size

    // Sizes from hostile files saturate instead of overflowing.
    TensorStorage huge = record("h", GGML_TYPE_F64, {int64_t(1) << 40, int64_t(1) << 40});
    // 2^40 times 2^40 is 2^80, which no int64_t can hold, so both the element count and the byte
    // count stop at INT64_MAX.
    EXPECT_EQ(huge.nelements(), INT64_MAX);
    EXPECT_EQ(huge.nbytes(), INT64_MAX);
    TensorStorage q = record("q", static_cast<ggml_type>(41), {int64_t(3) << 61});  // 128-element blocks of 18 bytes
    // The element count itself fits, but multiplying it by 18 first would overflow. Dividing by
    // the block length first keeps the result exact.
    EXPECT_EQ(q.nbytes(), (int64_t(3) << 61) / 128 * 18);
    q.is_i64 = true;
    EXPECT_EQ(q.nbytes_to_read(), (int64_t(3) << 61) / 128 * 36);
    huge.is_f64 = true;
    // Doubling a size that is already saturated must not wrap round to a negative number.
    EXPECT_EQ(huge.nbytes_to_read(), INT64_MAX);

    TensorStorage fp8 = record("e", GGML_TYPE_F8_E4M3, {16});
    fp8.is_f8_e4m3    = true;
    EXPECT_EQ(fp8.nbytes_to_read(), 16);
}

TEST(TensorStorage, TextForm) {
    TensorStorage ts = record("w", GGML_TYPE_F16, {4, 3});
    EXPECT_EQ(ts.to_string(), "w | f16 | 2 [4, 3, 1, 1, 1]");
    // With both flags set the text says f64, and the f8_e5m2 flag set further down outranks the
    // two, so the order of the checks matters.
    ts.is_f64 = true;
    ts.is_i64 = true;
    EXPECT_EQ(ts.to_string(), "w | f64 | 2 [4, 3, 1, 1, 1]");
    ts.is_f8_e5m2 = true;
    EXPECT_EQ(ts.to_string(), "w | f8_e5m2 | 2 [4, 3, 1, 1, 1]");
}

TEST(OrderedMap, KeepsFirstInsertionOrder) {
    OrderedMap<std::string, int> m;
    m["b"] = 1;
    m["a"] = 2;
    m["c"] = 3;
    m["b"] = 9;  // replacing keeps the place
    // insert leaves an existing value alone, so "a" stays 2, whereas assigning through the
    // brackets replaced the value of "b".
    EXPECT_FALSE(m.insert({"a", 5}).second);
    EXPECT_TRUE(m.insert({"d", 4}).second);
    std::vector<std::string> keys;
    for (const auto& kv : m) keys.push_back(kv.first);
    EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "c", "d"}));
    EXPECT_EQ(m.find("b")->second, 9);
    EXPECT_EQ(m.find("a")->second, 2);
    EXPECT_EQ(m.find("zz"), m.end());

    OrderedMap<std::string, int> copy = m;
    copy["e"] = 5;
    EXPECT_EQ(m.size(), 4u);
    EXPECT_EQ(copy.find("c")->second, 3);  // the copy's index points into its own list
    copy.find("c")->second = 7;
    EXPECT_EQ(m.find("c")->second, 3);

    OrderedMap<std::string, int> target;
    target["x"] = 0;
    // The five entries move behind "x" and the source is left empty. Finding "e" afterwards shows
    // that the lookup index follows the moved entries.
    target.splice(copy);
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(target.size(), 6u);
    EXPECT_EQ(target.begin()->first, "x");
    EXPECT_EQ(target.find("e")->second, 5);
    target.clear();
    EXPECT_TRUE(target.empty());
    EXPECT_FALSE(target.contains("x"));
}

TEST(ModelLoader, ObjectBasics) {
    ModelLoader loader;
    EXPECT_EQ(loader.n_threads, sd_get_num_physical_cores());
    EXPECT_EQ(loader.version, VERSION_COUNT);
    EXPECT_EQ(loader.wtype_override, GGML_TYPE_COUNT);
    const int32_t cores = loader.n_threads;
    loader.set_n_threads(3);
    EXPECT_EQ(loader.n_threads, 3);
    // Zero and negative counts both mean the default, the number of physical cores.
    loader.set_n_threads(0);
    EXPECT_EQ(loader.n_threads, cores);
    loader.set_n_threads(-3);
    EXPECT_EQ(loader.n_threads, cores);

    // Put prepared data in place so that its removal can be seen: a new path must empty the list
    // and drop the ready flag.
    loader.file_data.push_back({});
    loader.file_data_ready = true;
    EXPECT_EQ(loader.add_file_path("a.safetensors"), 0u);
    EXPECT_TRUE(loader.file_data.empty());
    EXPECT_FALSE(loader.file_data_ready);
    loader.file_data.push_back({});
    loader.file_data_ready = true;
    EXPECT_EQ(loader.add_file_path("b.safetensors"), 1u);
    loader.file_data.push_back({});
    loader.file_data_ready = true;
    EXPECT_EQ(loader.add_file_path("a.safetensors"), 0u);  // known path: prepared data stays
    EXPECT_TRUE(loader.file_data_ready);

    loader.add_tensor_storage(record("x.weight", GGML_TYPE_F16, {4}));
    try {
        // This record differs from the first in type and extent, so the checks below can tell
        // which of the two was kept.
        loader.add_tensor_storage(record("x.weight", GGML_TYPE_F32, {8}));
        FAIL() << "duplicate accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "duplicate tensor in model source: x.weight");
    }
    ASSERT_EQ(loader.tensor_storage_map.size(), 1u);
    EXPECT_EQ(loader.tensor_storage_map.find("x.weight")->second.type, GGML_TYPE_F16);

    ModelLoader copy = loader;
    copy.add_tensor_storage(record("y.weight", GGML_TYPE_F32, {2}));
    copy.generation++;
    // Edits a record through the copy. If the two maps shared their entries, the original would
    // turn BF16 as well.
    copy.tensor_storage_map.find("x.weight")->second.type = GGML_TYPE_BF16;
    EXPECT_EQ(loader.tensor_storage_map.size(), 1u);
    EXPECT_EQ(loader.generation, 0u);
    EXPECT_EQ(loader.tensor_storage_map.find("x.weight")->second.type, GGML_TYPE_F16);
    const ModelLoader& same = copy;
    copy                    = same;  // self-assignment
    // An assignment that cleared its target before copying would leave nothing here.
    EXPECT_EQ(copy.tensor_storage_map.size(), 2u);
}

TEST(ModelLoader, FileStamps) {
    mio_test::TempDir dir;
    const std::string path = dir.file("w.bin");
    mio_test::write_text(path, "12345");
    ModelLoader::FileStamp stamp;
    ASSERT_TRUE(ModelLoader::read_file_stamp(path, stamp));
    EXPECT_EQ(stamp.path, path);
    EXPECT_EQ(stamp.size, 5u);
    EXPECT_TRUE(ModelLoader::file_unchanged(stamp));

    ModelLoader::FileStamp folder;
    // A directory can be stamped too, and its size is given as 0.
    ASSERT_TRUE(ModelLoader::read_file_stamp(dir.path(), folder));
    EXPECT_EQ(folder.size, 0u);

    // One more byte changes the size, so this is noticed even if both writes get the same time.
    mio_test::write_text(path, "123456");
    EXPECT_FALSE(ModelLoader::file_unchanged(stamp));
    // Take a fresh stamp, so that the next change differs from it in time alone.
    ASSERT_TRUE(ModelLoader::read_file_stamp(path, stamp));
    // Same size, new time.
    std::filesystem::last_write_time(path, stamp.mtime + std::chrono::seconds(2));
    EXPECT_FALSE(ModelLoader::file_unchanged(stamp));

    std::filesystem::remove(path);
    // A file that is gone counts as changed, not as an error.
    EXPECT_FALSE(ModelLoader::file_unchanged(stamp));
    ModelLoader::FileStamp missing;
    EXPECT_FALSE(ModelLoader::read_file_stamp(path, missing));
}

}  // namespace
