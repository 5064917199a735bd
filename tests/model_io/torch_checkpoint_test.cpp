/*
 * Tests the readers of PyTorch checkpoints, both zip archives and the older single-stream layout,
 * against files saved by PyTorch and against files built byte by byte. The readers parse only the
 * pickle metadata and return records that say where each tensor's bytes lie; the tests then fetch
 * those bytes through the archive or straight from the file and compare the decoded values.
 * Damaged files must be refused with an exact message or a known beginning of one. The last tests
 * go through the whole loader, to see that CRC faults and oversized entries are reported when data
 * is read.
 */
#include <algorithm>
#include <gtest/gtest.h>

#include "model_io/model_loader.h"
#include "model_io/torch_io.h"
#include "model_io/zip_archive.h"
#include "loader_test_util.h"
#include "model_io_test_util.h"
#include "pickle_builder.h"
#include "zip_builder.h"

namespace {

using mio_test::PickleBuilder;
using mio_test::TempDir;
using mio_test::write_zip;

// The flags are asked first because the type field alone does not say how wide the elements are in
// the file.
std::string type_text(const TensorStorage& ts) {
    if (ts.is_f64) return "f64";
    if (ts.is_i64) return "i64";
    return ggml_type_name(ts.type);
}

// Compares the parts of a record that both file layouts share. Where the data lies is left to the
// callers, since it means an entry and an offset in one layout and a file position in the other.
void check_record(const nlohmann::json& w, const TensorStorage& ts) {
    EXPECT_EQ(ts.name, w["name"].get<std::string>());
    EXPECT_EQ(type_text(ts), w["type"].get<std::string>());
    // A scalar may be recorded with 0 dimensions, while the reference data counts it as 1.
    EXPECT_EQ(std::max(ts.n_dims, 1), w["n_dims"].get<int>());
    auto ne = w["ne"].get<std::vector<int64_t>>();
    // The reference lists only the extents in use; the rest, up to SD_MAX_DIMS, must be 1.
    for (int d = 0; d < SD_MAX_DIMS; d++) EXPECT_EQ(ts.ne[d], d < static_cast<int>(ne.size()) ? ne[d] : 1) << d;
    EXPECT_TRUE(ts.storage_key.empty());
    EXPECT_EQ(ts.expected_type, GGML_TYPE_COUNT);
}

// Checks each record twice over: its fields against the reference, then the bytes it points to,
// read back through the archive and decoded.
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
        // This offset counts bytes from the start of the uncompressed entry, not of the archive
        // file, and is passed to read_entry_range as it is.
        EXPECT_EQ(out[i].offset, w["storage_offset_bytes"].get<uint64_t>());
        std::string entry;
        ASSERT_TRUE(archive->entry_name(out[i].index_in_zip, &entry));
        EXPECT_EQ(entry, w["entry"].get<std::string>());
        // The buffer takes the size in the file, which for f64 is larger than the size in memory
        // given by nbytes.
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
        // Without an archive the index stays -1, and the offset counts from the start of the file.
        EXPECT_EQ(out[i].index_in_zip, -1);
        EXPECT_EQ(out[i].offset, w["offset"].get<uint64_t>());
        // Must stop the test on failure, because the next step forms a pointer from this offset
        // and decodes through it.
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
    // rfind with position 0 matches only at the start of the string, so this tests a prefix
    // without searching the rest.
    EXPECT_EQ(err.rfind("unsupported PyTorch file '" + dir.file("cut.pt") + "': first bytes 80-02-8A-0A-6C-FC-9C-46-F9-20-6A-A8-50-19-2E", 0), 0u)
        << err;
    mio_test::write_bytes(dir.file("cut.bin"), cut);
    // For a path that does not end in ".pt" the reader refuses without writing a message, so the
    // text of the previous failure has to be emptied first.
    err.clear();
    EXPECT_FALSE(read_torch_legacy_file(dir.file("cut.bin"), out, &err));
    EXPECT_EQ(err, "");
}


// Builds a state dict with one tensor whose storage is declared to hold count elements. The
// numbers are not checked against each other, so callers can describe tensors that do not fit.
std::vector<uint8_t> state_dict_pickle(int64_t count, int64_t offset, std::vector<int64_t> sizes, const std::string& key = "0") {
    PickleBuilder p;
    p.ordered_dict().op(0x28).str("model.diffusion_model.out.2.weight");
    std::vector<int64_t> strides(sizes.size(), 1);
    // Row-major strides, filled from the back: sizes {2, 3} give {3, 1}. With one dimension the
    // loop does not run and the stride stays 1.
    for (size_t i = sizes.size(); i-- > 1;) strides[i - 1] = strides[i] * sizes[i];
    p.tensor("FloatStorage", key, count, offset, sizes, strides).op(0x75).stop();
    return p.bytes;
}

TEST(TorchZip, ArchivesAndTheirFaults) {
    TempDir dir;
    const std::string path = dir.file("c.ckpt");
    // The same vector serves many reads. A successful read must replace what it holds, or the size
    // checks further down would count older records.
    std::vector<TensorStorage> out;
    std::string err;
    const std::vector<uint8_t> storage(400, 0x11);

    // 100 floats of 4 bytes fill the 400-byte storage exactly. The storage is the second entry,
    // hence index 1 below.
    write_zip(path, {{"archive/data.pkl", state_dict_pickle(100, 0, {100})}, {"archive/data/0", storage}});
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].index_in_zip, 1);
    EXPECT_EQ(out[0].offset, 0u);

    std::vector<uint8_t> ramp(400);
    // Neighbouring bytes differ, so a read that starts at the wrong place cannot match by chance
    // as it would with a constant fill.
    for (size_t i = 0; i < ramp.size(); i++) ramp[i] = static_cast<uint8_t>(i * 13);
    // Here the storage comes before the pickle and there is no leading directory, so neither the
    // order of entries nor a prefix may be taken for granted.
    write_zip(path, {{"data/0", ramp}, {"data.pkl", state_dict_pickle(100, 0, {100})}}, true);
    ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
    EXPECT_EQ(out[0].index_in_zip, 0);
    // Ranged reads of a compressed entry, inside and past its end.
    auto archive = ZipArchive::open(path);
    ASSERT_TRUE(archive);
    std::vector<uint8_t> part(50);
    ASSERT_TRUE(archive->read_entry_range(0, 333, part.data(), part.size()));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), ramp.begin() + 333));
    // 351 + 50 is 401, one byte past the end of the 400-byte entry.
    EXPECT_FALSE(archive->read_entry_range(0, 351, part.data(), part.size()));
    // Adding the length 1 to the largest offset wraps to 0, so a bounds check that only compares
    // the sum would let this through.
    EXPECT_FALSE(archive->read_entry_range(0, ~uint64_t(0), part.data(), 1));
    // The archive has two entries, so index 7 does not exist.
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
    // Both pickles use the key "0", and each must find the storage under its own prefix: entry 1
    // for "a" and entry 3 for "b".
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

    // One broken archive and the complete message it must give. "{path}" marks the place where the
    // path of the temporary file is filled in.
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::vector<uint8_t>>> entries;
        std::string message;
    };
    // The first two cases sit just over a limit: offset 1 plus 100 elements needs 101 of the 100
    // declared, and 101 declared floats need 404 bytes where the entry has 400.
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
        // The faults lie inside a well-formed archive, so the format check must still accept the
        // file and leave the refusal to the reader.
        ASSERT_TRUE(is_torch_zip_file(path));
        err.clear();
        EXPECT_FALSE(read_torch_zip_file(path, out, &err));
        std::string msg = c.message;
        // Replaces the first mark only, which is enough as no message holds two. The 6 is the
        // length of "{path}".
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
    // A zip archive keeps its central directory at the end, so half a file still begins like an
    // archive but has lost its list of entries.
    bytes.resize(bytes.size() / 2);
    mio_test::write_bytes(path, bytes);
    EXPECT_TRUE(is_torch_zip_file(path));
    EXPECT_FALSE(read_torch_zip_file(path, out, &err));
    // Only the beginning is compared, because the reason that follows is worded by the zip
    // library.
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
        // The intact archive has to load first, so that the refusal below can only come from the
        // changed byte.
        ASSERT_TRUE(read_torch_zip_file(path, out, &err)) << err;
        // Only in a stored entry do the pickle's bytes appear unchanged in the file, where a
        // search can find them.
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
    // The entry is 32 MiB, twice the limit of 16777216 bytes, and begins like a pickle, so its
    // size is the reason for the refusal.
    huge[0] = 0x80;
    huge[1] = 0x02;
    write_zip(path, {{"archive/data.pkl", huge}}, true);
    // A long run of one byte packs to almost nothing: the archive stays below 1 MiB, so its own
    // size gives no hint of what the entry inflates to.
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
        // Contiguous tensors must not carry the flag. Strides are compared below only for the
        // records that do.
        EXPECT_EQ(ts.is_strided, !w["contiguous"].get<bool>());
        for (size_t d = 0; d < w["ne"].size(); d++) {
            EXPECT_EQ(ts.ne[d], w["ne"][d].get<int64_t>());
            if (ts.is_strided) { EXPECT_EQ(ts.strides[d], w["strides"][d].get<int64_t>()); }
        }
        std::vector<uint8_t> raw(static_cast<size_t>(ts.nbytes_to_read()));
        ASSERT_TRUE(archive->read_entry_range(ts.index_in_zip, ts.offset, raw.data(), raw.size()));
        // The raw buffer holds the stretch of storage the view spans, while this one has a place
        // for each element. Their sizes can differ: a slice skips over storage, and an expanded
        // view uses the same bytes several times.
        std::vector<uint8_t> dense(static_cast<size_t>(ts.nelements() * ts.file_element_size()));
        // Picks the elements out by their strides into dense order, which is the order of the
        // reference values.
        gather_strided_tensor(ts, raw.data(), dense.data());
        mio_test::expect_values(w["values"], mio_test::decode(w["type"].get<std::string>(), dense.data(), ts.nelements()), ts.name);
    }
}

// A legacy file: magic, version, system info, the state dict, the key list and the storages.
std::vector<uint8_t> legacy_file(uint32_t version, const std::vector<uint8_t>& state, const std::vector<std::pair<std::string, size_t>>& storages) {
    std::vector<uint8_t> out = {0x80, 0x02, 0x8A, 0x0A, 0x6C, 0xFC, 0x9C, 0x46, 0xF9, 0x20, 0x6A, 0xA8, 0x50, 0x19, 0x2E};
    // The version is written low byte first, so 1001 becomes E9 03. Only its low 16 bits are kept.
    out.insert(out.end(), {0x80, 0x02, 0x4D, static_cast<uint8_t>(version), static_cast<uint8_t>(version >> 8), 0x2E});
    out.insert(out.end(), {0x80, 0x02, 0x7D, 0x2E});
    out.insert(out.end(), state.begin(), state.end());
    out.insert(out.end(), {0x80, 0x02, 0x5D, 0x2E});
    // Each storage is filled with its own number, counted from 1, so a test can tell from a single
    // byte which storage an offset landed in.
    uint8_t fill = 1;
    for (const auto& [key, n] : storages) {
        // An 8-byte number goes ahead of each storage. The key is not written, so callers must
        // list storages in the order in which the reader expects them.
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
    // "a" uses the whole of storage "9", while "b" starts at element 1 of the 3 in storage "10".
    p.op(0x7D).op(0x28).str("a").tensor("FloatStorage", "9", 2, 0, {2}, {1});
    p.str("b").tensor("FloatStorage", "10", 3, 1, {2}, {1}).op(0x75).stop();
    auto file = legacy_file(1001, p.bytes, {{"10", 12}, {"9", 8}});
    mio_test::write_bytes(dir.file("m.pt"), file);
    ASSERT_TRUE(read_torch_legacy_file(dir.file("m.pt"), out, &err)) << err;
    ASSERT_EQ(out.size(), 2u);
    // The storages end the file and take 8 + 12 + 8 + 8 = 36 bytes with their headers, so this is
    // where the header of "10" begins.
    const size_t data = file.size() - (8 + 12 + 8 + 8);
    EXPECT_EQ(out[1].offset, data + 8 + 4);   // "10": after its 8 bytes, storage offset 1
    EXPECT_EQ(out[0].offset, data + 8 + 12 + 8);  // "9" follows
    // "9" was written second and is filled with 2. Stepping back 4 bytes from "b" reaches the
    // first byte of "10", which is filled with 1.
    EXPECT_EQ(file[out[0].offset], 2);
    EXPECT_EQ(file[out[1].offset - 4], 1);

    // A raw pickle without the magic number: state dict, one more pickle, storages.
    std::vector<uint8_t> raw = p.bytes;
    raw.insert(raw.end(), {0x80, 0x02, 0x5D, 0x2E});
    // The sizes follow the same key order as above: 12 bytes for "10", then 8 for "9".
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
    // The message shows the first 32 bytes: 15 of the magic, 6 of the version pickle, where E8-03
    // is 1000, 4 of the system info and the first 7 of the state dict.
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
    // A tar header carries "ustar" at byte 257, and this is what separates the archive from other
    // files that are not pickles.
    std::memcpy(tar.data() + 257, "ustar", 5);
    mio_test::write_bytes(dir.file("t.pth"), tar);
    EXPECT_FALSE(read_torch_legacy_file(dir.file("t.pth"), out, &err));
    EXPECT_NE(err.find(", raw_pickle=false, tar=true; legacy tar PyTorch checkpoints are not supported yet"), std::string::npos) << err;

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
    };
    PickleBuilder big;
    // Declares 2^40 floats, or 2^42 bytes, while the file provides 16. The claim has to be checked
    // against the file's size.
    big.op(0x7D).str("a").tensor("FloatStorage", "0", int64_t(1) << 40, 0, {4}, {1}).op(0x73).stop();
    PickleBuilder past;
    // Offset 1 plus 2 elements reaches element 3 of a storage that has 2.
    past.op(0x7D).str("a").tensor("FloatStorage", "0", 2, 1, {2}, {1}).op(0x73).stop();
    const std::vector<Case> cases = {
        {"storage larger than the file", legacy_file(1001, big.bytes, {{"0", 16}})},
        {"tensor past its storage", legacy_file(1001, past.bytes, {{"0", 8}})},
        {"missing storages", legacy_file(1001, p.bytes, {})},
        {"no key-list pickle", [&] {
             auto f = legacy_file(1001, p.bytes, {});
             // With no storages listed, the key-list pickle is the last thing in the file, and its
             // 4 bytes are cut off here.
             f.resize(f.size() - 4);
             return f;
         }()},
        {"garbage", std::vector<uint8_t>(64, 0x41)},
    };
    for (const auto& c : cases) {
        mio_test::write_bytes(dir.file("bad.pt"), c.bytes);
        // Emptied each time, so that a message left by the previous case cannot satisfy the check.
        err.clear();
        EXPECT_FALSE(read_torch_legacy_file(dir.file("bad.pt"), out, &err)) << c.what;
        EXPECT_EQ(err.rfind("unsupported PyTorch file '", 0), 0u) << c.what << ": " << err;
    }

    // An empty file and a missing one have messages of their own, without the dump of first bytes.
    mio_test::write_bytes(dir.file("empty.pt"), {});
    EXPECT_FALSE(read_torch_legacy_file(dir.file("empty.pt"), out, &err));
    EXPECT_EQ(err, "empty file '" + dir.file("empty.pt") + "'");
    EXPECT_FALSE(read_torch_legacy_file(dir.file("none.pt"), out, &err));
    EXPECT_EQ(err, "failed to open '" + dir.file("none.pt") + "'");
}

}  // namespace

namespace {

// State dict of F32 tensors (name, storage key, storage elements, offset, extent).
struct ViewSpec {
    // Views with the same key share one storage, and should then give the same count. Offset and
    // extent are in elements, not bytes.
    std::string name, key;
    int64_t count, offset, extent;
};
// Writes one-dimensional tensors with stride 1, in the order given. Nothing is checked, so a view
// may reach past its storage.
std::vector<uint8_t> views_pickle(const std::vector<ViewSpec>& views) {
    PickleBuilder p;
    p.ordered_dict().op(0x28);
    for (const auto& v : views) p.str(v.name).tensor("FloatStorage", v.key, v.count, v.offset, {v.extent}, {1});
    p.op(0x75).stop();
    return p.bytes;
}

// Loads every tensor of the file into host tensors; false with the error lines when it fails.
bool load_all_tensors(const std::string& path, std::map<std::string, std::vector<float>>* values, std::string* errors) {
    // Fails early, with errors untouched, when the file cannot be catalogued. Otherwise the result
    // is that of load_tensors, and the error lines are appended to whatever errors already holds.
    ModelLoader loader;
    if (!loader.init_from_file(path)) return false;
    loader_test::HostTensors ctx;
    // Created after the file is catalogued, so only messages from loading the data are collected.
    LogCapture logs;
    std::map<std::string, ggml_tensor*> made;
    const bool ok = loader.load_tensors(
        [&](const TensorStorage& ts, ggml_tensor** dst) {
            *dst = made[ts.name] = ctx.make(ts.type, std::max(ts.n_dims, 1), ts.ne);
            return true;
        },
        false);
    for (const auto& l : logs.lines()) {
        if (l.level == SD_LOG_ERROR) *errors += l.text;
    }
    // Runs after a failed load too, so the values mean something only when true is returned. The
    // data is read as floats, which fits the F32 tensors used here.
    for (const auto& [name, t] : made) {
        const float* f = static_cast<const float*>(t->data);
        (*values)[name].assign(f, f + ggml_nelements(t));
    }
    return ok;
}

// One changed byte of a stored storage entry that two tensors view: whichever view is read
// first finds it, the other too, and the loader names the entry and the file.
TEST(TorchZip, ChangedStoredByteIsFoundByEveryView) {
    TempDir dir;
    const std::string path = dir.file("views.pt");
    std::vector<float> storage(100);
    // The values differ from each other and are exact in binary, so they can be compared for
    // equality and a shifted view would show.
    for (size_t i = 0; i < storage.size(); i++) storage[i] = 0.5f * static_cast<float>(i);
    const auto storage_bytes = loader_test::f32_bytes(storage);
    // "a" covers elements 0 to 49 and "b" elements 50 to 99, which are bytes 0 to 199 and 200 to
    // 399 of the same entry.
    write_zip(path, {{"archive/data.pkl", views_pickle({{"a", "0", 100, 0, 50}, {"b", "0", 100, 50, 50}})},
                     {"archive/data/0", storage_bytes}});
    std::map<std::string, std::vector<float>> values;
    std::string errors;
    ASSERT_TRUE(load_all_tensors(path, &values, &errors)) << errors;
    EXPECT_EQ(values["a"], std::vector<float>(storage.begin(), storage.begin() + 50));
    EXPECT_EQ(values["b"], std::vector<float>(storage.begin() + 50, storage.end()));

    auto bytes = mio_test::read_bytes(path);
    auto at    = std::search(bytes.begin(), bytes.end(), storage_bytes.begin(), storage_bytes.end());
    ASSERT_NE(at, bytes.end());
    // Byte 300 belongs to element 75 of the storage, which is element 25 of "b".
    at[300] ^= 0x40;  // inside view b
    mio_test::write_bytes(path, bytes);

    // Of the three ranges only the second contains byte 300; the first is view "a" and the last
    // straddles the border at byte 200. All must be refused, because the CRC-32 covers the entry
    // as a whole.
    for (const auto& [offset, size] : {std::pair<uint64_t, uint64_t>{0, 200}, {200, 200}, {196, 8}}) {
        SCOPED_TRACE(offset);
        auto archive = ZipArchive::open(path);
        ASSERT_NE(archive, nullptr);
        std::vector<uint8_t> part(size);
        std::string why;
        EXPECT_FALSE(archive->read_entry_range(1, offset, part.data(), part.size(), &why));
        EXPECT_EQ(why, "its CRC-32 does not match its data");
        // Still refused when asked again: a failed check marks nothing as read.
        EXPECT_FALSE(archive->read_entry_range(1, offset, part.data(), part.size(), &why));
    }
    values.clear();
    errors.clear();
    EXPECT_FALSE(load_all_tensors(path, &values, &errors));
    // The error names "a" although the changed byte lies in "b", since reading either view checks
    // the complete entry.
    EXPECT_NE(errors.find("failed to read tensor 'a' from zip entry 'archive/data/0' of '" + path +
                          "': its CRC-32 does not match its data"),
              std::string::npos)
        << errors;
}

// Inflation stays within a ratio of each entry's compressed size and a multiple of the file's
// size, however much the headers declare; an entry inside both bounds loads.
TEST(TorchZip, InflationIsBoundedByRatioAndArchiveSize) {
    TempDir dir;
    const std::string path = dir.file("bomb.pt");
    const uint64_t floor   = ZipArchive::kInflateFloor;
    // The floor in MiB, the unit the zero-filled entries are sized in. The 33554432 expected below
    // is twice the floor, so that text must change if the floor does.
    const uint64_t mib     = floor >> 20;
    auto zip64_claim       = mio_test::deflated_zeros_entry("archive/data/0", 1);
    // The header now claims 2^40 bytes, though the data behind it is that of the smallest entry.
    // The claim alone must be enough for a refusal, before memory is set aside for it.
    zip64_claim.size       = uint64_t(1) << 40;
    zip64_claim.zip64      = true;
    struct Case {
        const char* what;
        std::vector<mio_test::RawZipEntry> storages;
        std::string reason;  // empty: loads
    };
    // Zeros pack far better than 64 to 1, so the entry at the floor loads because of the floor,
    // not the ratio. Twice the floor breaks the rule for one entry. Two entries at the floor each
    // pass that rule but together exceed the archive's total.
    const std::vector<Case> cases = {
        {"a small entry of zeros", {mio_test::deflated_zeros_entry("archive/data/0", 1)}, ""},
        {"an entry at the floor", {mio_test::deflated_zeros_entry("archive/data/0", mib)}, ""},
        {"a deflate bomb", {mio_test::deflated_zeros_entry("archive/data/0", 2 * mib)},
         "it inflates {packed} bytes to 33554432, more than 64 times as many"},
        {"a zip64 size claim", {zip64_claim}, "it inflates {packed} bytes to 1099511627776, more than 64 times as many"},
        {"entries at the floor, beyond the archive's total",
         {mio_test::deflated_zeros_entry("archive/data/0", mib), mio_test::deflated_zeros_entry("archive/data/1", mib)},
         "the archive's entries would inflate to more than {total} bytes, 64 times the file's size"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<ViewSpec> views;
        std::vector<mio_test::RawZipEntry> entries;
        for (size_t i = 0; i < c.storages.size(); i++) {
            // Each tensor needs just 4 floats, or 16 bytes, of its entry. The bounds still apply
            // to the size of the whole entry, not to the part a tensor uses.
            views.push_back({"w" + std::to_string(i), std::to_string(i), 4, 0, 4});
        }
        entries.push_back(mio_test::stored_entry("archive/data.pkl", views_pickle(views)));
        entries.insert(entries.end(), c.storages.begin(), c.storages.end());
        const auto bytes = mio_test::raw_zip_bytes(entries);
        // Shows that the archive on disk is small, so a refusal comes from what it would inflate
        // to.
        ASSERT_LT(bytes.size(), 10u << 20);
        mio_test::write_bytes(path, bytes);
        std::map<std::string, std::vector<float>> values;
        std::string errors;
        const bool ok = load_all_tensors(path, &values, &errors);
        // No reason means that the case must load, and the zeros must arrive as floats.
        if (c.reason.empty()) {
            EXPECT_TRUE(ok) << errors;
            EXPECT_EQ(values["w0"], std::vector<float>(4, 0.0f));
            continue;
        }
        EXPECT_FALSE(ok);
        std::string reason = c.reason;
        // The packed size depends on the compressor, so it is taken from the entry that was built
        // instead of being written into the table.
        const std::string packed = std::to_string(c.storages.front().data.size());
        // The total allowed is the floor plus 64 times the file's size. A file of 40000 bytes, for
        // instance, would get 16777216 + 2560000 = 19337216 bytes, less than two entries at the
        // floor need.
        const std::string total  = std::to_string(floor + 64 * bytes.size());
        if (auto p = reason.find("{packed}"); p != std::string::npos) reason.replace(p, 8, packed);
        if (auto p = reason.find("{total}"); p != std::string::npos) reason.replace(p, 7, total);
        // The reason must follow directly after the path, so that the message ties the fault to
        // the file.
        EXPECT_NE(errors.find("of '" + path + "': " + reason), std::string::npos) << errors;
    }
}

}  // namespace
