#include <algorithm>
#include <gtest/gtest.h>

#include <zip.h>

#include "model_io/torch_io.h"
#include "model_io/zip_archive.h"
#include "model_io_test_util.h"
#include "pickle_builder.h"

namespace {

using mio_test::PickleBuilder;
using mio_test::TempDir;

std::string type_text(const TensorStorage& ts) {
    if (ts.is_f64) return "f64";
    if (ts.is_i64) return "i64";
    return ggml_type_name(ts.type);
}

void check_record(const nlohmann::json& w, const TensorStorage& ts) {
    EXPECT_EQ(ts.name, w["name"].get<std::string>());
    EXPECT_EQ(type_text(ts), w["type"].get<std::string>());
    EXPECT_EQ(std::max(ts.n_dims, 1), w["n_dims"].get<int>());
    auto ne = w["ne"].get<std::vector<int64_t>>();
    for (int d = 0; d < SD_MAX_DIMS; d++) EXPECT_EQ(ts.ne[d], d < static_cast<int>(ne.size()) ? ne[d] : 1) << d;
    EXPECT_TRUE(ts.storage_key.empty());
    EXPECT_EQ(ts.expected_type, GGML_TYPE_COUNT);
}

TEST(TorchZip, WrittenByPyTorch) {
    const std::string path = mio_test::data_path("torch_zip.pt");
    const auto want        = mio_test::expected()["torch_zip.pt"]["tensors"];
    ASSERT_TRUE(is_torch_zip_file(path));
    std::vector<TensorStorage> out;
    std::string err;
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), want.size());
    auto archive = ZipArchive::open(path);
    ASSERT_TRUE(archive);
    for (size_t i = 0; i < out.size(); i++) {
        const auto& w = want[i];
        SCOPED_TRACE(w["name"].get<std::string>());
        check_record(w, out[i]);
        EXPECT_EQ(out[i].index_in_zip, w["index_in_zip"].get<int>());
        EXPECT_EQ(out[i].offset, w["storage_offset_bytes"].get<uint64_t>());
        std::string entry;
        ASSERT_TRUE(archive->entry_name(out[i].index_in_zip, &entry));
        EXPECT_EQ(entry, w["entry"].get<std::string>());
        std::vector<uint8_t> data(static_cast<size_t>(out[i].nbytes_to_read()));
        ASSERT_TRUE(archive->read_entry_range(out[i].index_in_zip, out[i].offset, data.data(), data.size()));
        mio_test::expect_values(w["values"], mio_test::decode(w["type"], data.data(), out[i].nelements()), out[i].name);
    }
}

TEST(TorchLegacy, WrittenByPyTorch) {
    const std::string path = mio_test::data_path("torch_legacy.pt");
    const auto want        = mio_test::expected()["torch_legacy.pt"]["tensors"];
    EXPECT_FALSE(is_torch_zip_file(path));
    std::vector<TensorStorage> out;
    std::string err;
    ASSERT_TRUE(read_torch_legacy_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), want.size());
    const auto bytes = mio_test::read_bytes(path);
    for (size_t i = 0; i < out.size(); i++) {
        const auto& w = want[i];
        SCOPED_TRACE(w["name"].get<std::string>());
        check_record(w, out[i]);
        EXPECT_EQ(out[i].index_in_zip, -1);
        EXPECT_EQ(out[i].offset, w["offset"].get<uint64_t>());
        ASSERT_LE(out[i].offset + out[i].nbytes_to_read(), bytes.size());
        mio_test::expect_values(w["values"], mio_test::decode(w["type"], bytes.data() + out[i].offset, out[i].nelements()),
                                out[i].name);
    }

    // Cut inside the last storage: refused with the diagnostic for ".pt" paths.
    TempDir dir;
    auto cut = bytes;
    cut.resize(cut.size() - 3);
    mio_test::write_bytes(dir.file("cut.pt"), cut);
    EXPECT_FALSE(read_torch_legacy_file(dir.file("cut.pt"), out, &err));
    EXPECT_EQ(err.rfind("unsupported PyTorch file '" + dir.file("cut.pt") + "': first bytes 80-02-8A-0A-6C-FC-9C-46-F9-20-6A-A8-50-19-2E", 0), 0u)
        << err;
    mio_test::write_bytes(dir.file("cut.bin"), cut);
    err.clear();
    EXPECT_FALSE(read_torch_legacy_file(dir.file("cut.bin"), out, &err));
    EXPECT_EQ(err, "");
}

// A zip archive from (name, bytes) entries, stored or deflated.
void write_zip(const std::string& path, const std::vector<std::pair<std::string, std::vector<uint8_t>>>& entries, bool deflate = false) {
    int error = 0;
    zip_t* z  = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    ASSERT_NE(z, nullptr);
    std::vector<std::vector<uint8_t>> keep;
    for (const auto& [name, bytes] : entries) {
        keep.push_back(bytes);
        zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
        zip_int64_t idx   = zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
        ASSERT_GE(idx, 0);
        zip_set_file_compression(z, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
    }
    ASSERT_EQ(zip_close(z), 0);
}

std::vector<uint8_t> state_dict_pickle(int64_t count, int64_t offset, std::vector<int64_t> sizes, const std::string& key = "0") {
    PickleBuilder p;
    p.ordered_dict().op(0x28).str("model.diffusion_model.out.2.weight");
    std::vector<int64_t> strides(sizes.size(), 1);
    for (size_t i = sizes.size(); i-- > 1;) strides[i - 1] = strides[i] * sizes[i];
    p.tensor("FloatStorage", key, count, offset, sizes, strides).op(0x75).stop();
    return p.bytes;
}

TEST(TorchZip, ArchivesAndTheirFaults) {
    TempDir dir;
    const std::string path = dir.file("c.ckpt");
    std::vector<TensorStorage> out;
    std::string err;
    const std::vector<uint8_t> storage(400, 0x11);

    write_zip(path, {{"archive/data.pkl", state_dict_pickle(100, 0, {100})}, {"archive/data/0", storage}});
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].index_in_zip, 1);
    EXPECT_EQ(out[0].offset, 0u);

    std::vector<uint8_t> ramp(400);
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i * 13);
    write_zip(path, {{"data/0", ramp}, {"data.pkl", state_dict_pickle(100, 0, {100})}}, true);
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    EXPECT_EQ(out[0].index_in_zip, 0);
    // Ranged reads of a compressed entry, inside and past its end.
    auto archive = ZipArchive::open(path);
    ASSERT_TRUE(archive);
    std::vector<uint8_t> part(50);
    ASSERT_TRUE(archive->read_entry_range(0, 333, part.data(), part.size()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), ramp.begin() + 333));
    EXPECT_FALSE(archive->read_entry_range(0, 351, part.data(), part.size()));
    EXPECT_FALSE(archive->read_entry_range(0, ~uint64_t(0), part.data(), 1));
    EXPECT_FALSE(archive->read_entry_range(7, 0, part.data(), 1));
    std::vector<uint8_t> whole;
    ASSERT_TRUE(archive->read_entry(0, &whole));
    EXPECT_EQ(whole, ramp);
    EXPECT_FALSE(archive->read_entry(0, &whole, 399));  // above the caller's limit

    // Two pickle entries give the records of both, in entry order.
    write_zip(path, {{"a/data.pkl", state_dict_pickle(100, 0, {100})}, {"a/data/0", storage},
                     {"b/data.pkl", state_dict_pickle(50, 0, {50})}, {"b/data/0", storage}});
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].index_in_zip, 1);
    EXPECT_EQ(out[1].index_in_zip, 3);

    // Entry names are only keys inside the archive: nothing is extracted, whatever they look like.
    write_zip(path, {{"../../evil/data.pkl", state_dict_pickle(100, 0, {100})}, {"../../evil/data/0", storage}});
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    EXPECT_EQ(out[0].index_in_zip, 1);

    // Duplicate names inside one state dict reach the catalogue, which refuses them.
    PickleBuilder dup;
    dup.ordered_dict().op(0x28).str("w").tensor("FloatStorage", "0", 4, 0, {4}, {1});
    dup.str("w").tensor("FloatStorage", "0", 4, 0, {4}, {1}).op(0x75).stop();
    write_zip(path, {{"archive/data.pkl", dup.bytes}, {"archive/data/0", storage}});
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    EXPECT_EQ(out.size(), 2u);

    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"tensor past its storage", {{"archive/data.pkl", state_dict_pickle(100, 1, {100})}, {"archive/data/0", storage}},
         "tensor 'model.diffusion_model.out.2.weight' exceeds storage entry 'archive/data/0'"},
        {"storage smaller than declared", {{"archive/data.pkl", state_dict_pickle(101, 0, {100})}, {"archive/data/0", storage}},
         "storage entry 'archive/data/0' is smaller than pickle metadata"},
        {"missing storage", {{"archive/data.pkl", state_dict_pickle(100, 0, {100})}, {"archive/data/1", storage}},
         "storage entry 'archive/data/0' was not found"},
        {"path tricks in the key", {{"archive/data.pkl", state_dict_pickle(1, 0, {1}, "../../etc/passwd")}, {"archive/data/0", storage}},
         "storage entry 'archive/data/../../etc/passwd' was not found"},
        {"storage under another prefix", {{"archive/data.pkl", state_dict_pickle(100, 0, {100})}, {"other/data/0", storage}},
         "storage entry 'archive/data/0' was not found"},
        {"no pickle", {{"archive/data/0", storage}}, "data.pkl was not found in '{path}'"},
        {"empty pickle", {{"archive/data.pkl", {}}}, "failed to read 'archive/data.pkl' from '{path}'"},
        {"pickle of no state dict", {{"archive/data.pkl", {0x80, 0x02, 0x5D, 0x2E}}},
         "torch pickle does not contain a supported state_dict in 'archive/data.pkl' of '{path}'"},
        {"pickle that fails silently", {{"archive/data.pkl", {0x80, 0x02, 0x30}}},
         "failed to parse torch zip pickle metadata in 'archive/data.pkl' of '{path}'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_zip(path, c.entries);
        ASSERT_TRUE(is_torch_zip_file(path));
        err.clear();
        EXPECT_FALSE(read_torch_zip_file(path, out, &err));
        std::string msg = c.message;
        if (auto at = msg.find("{path}"); at != std::string::npos) msg.replace(at, 6, path);
        EXPECT_EQ(err, msg);
    }

    // A file that starts like a zip archive reaches the zip reader, which says what is wrong.
    mio_test::write_text(path, "PK\x03\x04 not really a zip");
    EXPECT_TRUE(is_torch_zip_file(path));
    EXPECT_FALSE(read_torch_zip_file(path, out, &err));
    EXPECT_EQ(err, "failed to open '" + path + "' as a zip archive: Not a zip archive");

    // A real archive cut short is refused by the zip library, with its reason.
    auto bytes = mio_test::read_bytes(mio_test::data_path("torch_zip.pt"));
    bytes.resize(bytes.size() / 2);
    mio_test::write_bytes(path, bytes);
    EXPECT_TRUE(is_torch_zip_file(path));
    EXPECT_FALSE(read_torch_zip_file(path, out, &err));
    EXPECT_EQ(err.rfind("failed to open '" + path + "' as a zip archive: ", 0), 0u) << err;
}

TEST(TorchZip, DamagedAndOversizedPickleEntries) {
    TempDir dir;
    const std::string path = dir.file("d.pt");
    std::vector<TensorStorage> out;
    std::string err;
    // A pickle entry whose bytes no longer match its CRC-32, stored and deflated.
    for (bool deflate : {false, true}) {
        SCOPED_TRACE(deflate);
        auto pickle = state_dict_pickle(4, 0, {4});
        write_zip(path, {{"archive/data.pkl", pickle}, {"archive/data/0", std::vector<uint8_t>(16)}}, deflate);
        auto bytes = mio_test::read_bytes(path);
        ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
        if (!deflate) {
            // Flip one byte of the model's name inside the stored pickle.
            auto at = std::search(bytes.begin(), bytes.end(), pickle.begin(), pickle.end());
            ASSERT_NE(at, bytes.end());
            at[10] ^= 0x01;
            mio_test::write_bytes(path, bytes);
            EXPECT_FALSE(read_torch_zip_file(path, out, &err));
            EXPECT_EQ(err, "failed to read 'archive/data.pkl' from '" + path + "': its CRC-32 does not match its data");
        }
    }
    // A pickle entry that inflates far beyond what a state dict needs is refused before reading.
    std::vector<uint8_t> huge(32u << 20, 0x4E);
    huge[0] = 0x80;
    huge[1] = 0x02;
    write_zip(path, {{"archive/data.pkl", huge}}, true);
    EXPECT_LT(mio_test::read_bytes(path).size(), 1u << 20);
    EXPECT_FALSE(read_torch_zip_file(path, out, &err));
    EXPECT_EQ(err, "failed to read 'archive/data.pkl' from '" + path + "': it holds 33554432 bytes, more than the 16777216 allowed");
}

// Transposed, sliced and expanded views saved by PyTorch: catalogued with their strides, and
// gathered from their storage into the values PyTorch shows.
TEST(TorchZip, StridedViewsWrittenByPyTorch) {
    const auto want = mio_test::expected()["torch_strided.pt"]["tensors"];
    const std::string path = mio_test::data_path("torch_strided.pt");
    std::vector<TensorStorage> out;
    std::string err;
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), want.size());
    auto archive = ZipArchive::open(path);
    ASSERT_NE(archive, nullptr);
    for (size_t i = 0; i < out.size(); i++) {
        const auto& w = want[i];
        const TensorStorage& ts = out[i];
        SCOPED_TRACE(ts.name);
        EXPECT_EQ(ts.name, w["name"].get<std::string>());
        EXPECT_EQ(ts.index_in_zip, w["index_in_zip"].get<int>());
        EXPECT_EQ(ts.is_strided, !w["contiguous"].get<bool>());
        for (size_t d = 0; d < w["ne"].size(); d++) {
            EXPECT_EQ(ts.ne[d], w["ne"][d].get<int64_t>());
            if (ts.is_strided) { EXPECT_EQ(ts.strides[d], w["strides"][d].get<int64_t>()); }
        }
        std::vector<uint8_t> raw(static_cast<size_t>(ts.nbytes_to_read()));
        ASSERT_TRUE(archive->read_entry_range(ts.index_in_zip, ts.offset, raw.data(), raw.size()));
        std::vector<uint8_t> dense(static_cast<size_t>(ts.nelements() * ts.file_element_size()));
        gather_strided_tensor(ts, raw.data(), dense.data());
        mio_test::expect_values(w["values"], mio_test::decode(w["type"].get<std::string>(), dense.data(), ts.nelements()), ts.name);
    }
}

// A legacy file: magic, version, system info, the state dict, the key list and the storages.
std::vector<uint8_t> legacy_file(uint32_t version, const std::vector<uint8_t>& state, const std::vector<std::pair<std::string, size_t>>& storages) {
    std::vector<uint8_t> out = {0x80, 0x02, 0x8A, 0x0A, 0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19, 0x2E};
    out.insert(out.end(), {0x80, 0x02, 0x4D, static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), 0x2E});
    out.insert(out.end(), {0x80, 0x02, 0x7D, 0x2E});
    out.insert(out.end(), state.begin(), state.end());
    out.insert(out.end(), {0x80, 0x02, 0x5D, 0x2E});
    uint8_t fill = 1;
    for (const auto& [key, n] : storages) {
        mio_test::put_u64(out, n);
        out.resize(out.size() + n, fill++);
    }
    return out;
}

TEST(TorchLegacy, LayoutsAndFaults) {
    TempDir dir;
    std::vector<TensorStorage> out;
    std::string err;

    // Storages come in byte-wise key order: "10" before "9".
    PickleBuilder p;
    p.op(0x7D).op(0x28).str("a").tensor("FloatStorage", "9", 2, 0, {2}, {1});
    p.str("b").tensor("FloatStorage", "10", 3, 1, {2}, {1}).op(0x75).stop();
    auto file = legacy_file(1001, p.bytes, {{"10", 12}, {"9", 8}});
    mio_test::write_bytes(dir.file("m.pt"), file);
    ASSERT_TRUE(read_torch_legacy_file(dir.file("m.pt"), out, &err)) << err;
    ASSERT_EQ(out.size(), 2u);
    const size_t data = file.size() - (8 + 12 + 8 + 8);
    EXPECT_EQ(out[1].offset, data + 8 + 4);   // "10": after its 8 bytes, storage offset 1
    EXPECT_EQ(out[0].offset, data + 8 + 12 + 8);  // "9" follows
    EXPECT_EQ(file[out[0].offset], 2);
    EXPECT_EQ(file[out[1].offset - 4], 1);

    // A raw pickle without the magic number: state dict, one more pickle, storages.
    std::vector<uint8_t> raw = p.bytes;
    raw.insert(raw.end(), {0x80, 0x02, 0x5D, 0x2E});
    for (size_t n : {12, 8}) {
        mio_test::put_u64(raw, n);
        raw.resize(raw.size() + n, 7);
    }
    mio_test::write_bytes(dir.file("raw.bin"), raw);
    ASSERT_TRUE(read_torch_legacy_file(dir.file("raw.bin"), out, &err)) << err;
    EXPECT_EQ(out.size(), 2u);

    // Version 1000 is refused; for ".pt" paths the text tells what the file looked like.
    mio_test::write_bytes(dir.file("v.pt"), legacy_file(1000, p.bytes, {{"10", 12}, {"9", 8}}));
    EXPECT_FALSE(read_torch_legacy_file(dir.file("v.pt"), out, &err));
    EXPECT_EQ(err, "unsupported PyTorch file '" + dir.file("v.pt") +
                       "': first bytes 80-02-8A-0A-6C-FC-9C-46-F9-20-6A-A8-50-19-2E-80-02-4D-E8-03-2E-80-02-7D-2E-80-02-7D-28-58-01-00"
                       ", raw_pickle=true, tar=false; raw pickle did not match the restricted state_dict layouts currently supported");
    mio_test::write_bytes(dir.file("v.ckpt"), legacy_file(1000, p.bytes, {{"10", 12}, {"9", 8}}));
    err.clear();
    EXPECT_FALSE(read_torch_legacy_file(dir.file("v.ckpt"), out, &err));
    EXPECT_EQ(err, "");

    // A tar archive.
    std::vector<uint8_t> tar(1024, 0);
    std::memcpy(tar.data(), "archive/", 8);
    std::memcpy(tar.data() + 257, "ustar", 5);
    mio_test::write_bytes(dir.file("t.pth"), tar);
    EXPECT_FALSE(read_torch_legacy_file(dir.file("t.pth"), out, &err));
    EXPECT_NE(err.find(", raw_pickle=false, tar=true; legacy tar PyTorch checkpoints are not supported yet"), std::string::npos) << err;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    PickleBuilder big;
    big.op(0x7D).str("a").tensor("FloatStorage", "0", int64_t(1) << 40, 0, {4}, {1}).op(0x73).stop();
    PickleBuilder past;
    past.op(0x7D).str("a").tensor("FloatStorage", "0", 2, 1, {2}, {1}).op(0x73).stop();
    const std::vector<Case> cases = {
        {"storage larger than the file", legacy_file(1001, big.bytes, {{"0", 16}})},
        {"tensor past its storage", legacy_file(1001, past.bytes, {{"0", 8}})},
        {"missing storages", legacy_file(1001, p.bytes, {})},
        {"no key-list pickle", [&] {
             auto f = legacy_file(1001, p.bytes, {});
             f.resize(f.size() - 4);
             return f;
         }()},
        {"garbage", std::vector<uint8_t>(64, 0x41)},
    };
    for (const auto& c : cases) {
        mio_test::write_bytes(dir.file("bad.pt"), c.bytes);
        err.clear();
        EXPECT_FALSE(read_torch_legacy_file(dir.file("bad.pt"), out, &err)) << c.what;
        EXPECT_EQ(err.rfind("unsupported PyTorch file '", 0), 0u) << c.what << ": " << err;
    }

    mio_test::write_bytes(dir.file("empty.pt"), {});
    EXPECT_FALSE(read_torch_legacy_file(dir.file("empty.pt"), out, &err));
    EXPECT_EQ(err, "empty file '" + dir.file("empty.pt") + "'");
    EXPECT_FALSE(read_torch_legacy_file(dir.file("none.pt"), out, &err));
    EXPECT_EQ(err, "failed to open '" + dir.file("none.pt") + "'");
}

}  // namespace
