/*
 * Loads tensors from fixtures and generated files into host memory and checks the bytes that
 * arrive. The loader first lists the records of a file, then asks a callback for a destination
 * tensor for each record and fills it, possibly from several worker threads and with the file
 * mapped or read. The helper load_all wraps that cycle and copies the results out, so one run can
 * be compared with another or with a direct conversion. Tests that install process-wide callbacks
 * remove them again before checking results. Failures inside the loader are recognised by their
 * log messages.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "ggml-cpu.h"
#include "loader_test_util.h"
#include "core/base/log.h"
#include "model_io/model_loader.h"
#include "model_io/model_sources.h"
#include "model_io/writers/model_writers.h"

namespace {

using loader_test::f32_tensor;
using loader_test::HostTensors;
using loader_test::write_safetensors;
using mio_test::TempDir;

// Loaded tensors by name: their type and bytes.
struct Loaded {
    // Type of the destination tensor, which may differ from the one asked for, since load_all
    // keeps the stored type in some cases.
    ggml_type type;
    std::vector<uint8_t> bytes;
};

// Loads every record into a host tensor of `dst_type` (the stored type when GGML_TYPE_COUNT)
// and returns the bytes, plus the number of distinct worker threads seen.
std::map<std::string, Loaded> load_all(ModelLoader& loader, int threads, bool mmap, ggml_type dst_type = GGML_TYPE_COUNT,
                                       size_t* workers_seen = nullptr, bool* ok = nullptr) {
    loader.set_n_threads(threads);
    HostTensors ctx;
    // The callback may run on several workers at once, and the map, the thread set and the tensor
    // context are all shared between them.
    std::mutex mu;
    std::map<std::string, ggml_tensor*> made;
    std::set<std::thread::id> ids;
    bool result = loader.load_tensors(
        [&](const TensorStorage& ts, ggml_tensor** dst) {
            std::lock_guard<std::mutex> lock(mu);
            ids.insert(std::this_thread::get_id());
            int n_dims = std::min(ts.n_dims, 4);
            // A ggml tensor has at most four dimensions, so the fifth extent is folded into the
            // fourth. With ne[4] = 1, the usual case, this changes nothing.
            int64_t ne[4] = {ts.ne[0], ts.ne[1], ts.ne[2], ts.ne[3] * ts.ne[4]};
            ggml_type type = dst_type == GGML_TYPE_COUNT ? ts.type : dst_type;
            // Quantised rows consist of whole blocks, 32 elements for Q8_0 and Q4_0, so a tensor
            // whose rows are not a multiple of that keeps its stored type. A tensor with rows of 6
            // elements, for example, would stay as it is.
            if (ggml_is_quantized(type) && ts.ne[0] % ggml_blck_size(type) != 0) type = ts.type;
            if (ts.type == GGML_TYPE_I32 || ts.type == GGML_TYPE_I8) type = ts.type;  // integers keep their type
            *dst = made[ts.name] = ctx.make(type, n_dims, ne);
            return true;
        },
        mmap);
    // Reported as well as expected below, so that a caller can add its own context to the failure.
    if (ok) *ok = result;
    EXPECT_TRUE(result);
    if (workers_seen) *workers_seen = ids.size();
    std::map<std::string, Loaded> out;
    // The bytes are copied because the destination tensors belong to the local context, which ends
    // with this function.
    for (const auto& [name, t] : made) {
        const auto* p = static_cast<const uint8_t*>(t->data);
        out[name]     = {t->type, std::vector<uint8_t>(p, p + ggml_nbytes(t))};
    }
    return out;
}

// Gives the spelling used in the expected-values file. An unlisted type becomes "?", so the
// comparison fails with the tensor's name instead of stopping inside the helper.
const char* fixture_type(ggml_type t) {
    switch (t) {
        case GGML_TYPE_F32: return "f32";
        case GGML_TYPE_F16: return "f16";
        case GGML_TYPE_BF16: return "bf16";
        case GGML_TYPE_I32: return "i32";
        case GGML_TYPE_I8: return "i8";
        case GGML_TYPE_Q8_0: return "q8_0";
        default: return "?";
    }
}

// Every fixture format loads the same bytes with one worker and with many, mapped or read,
// and the values are those the reference script took from the original tensors.
TEST(TensorLoading, EveryFormatLoadsTheSameBytesWithOneOrManyWorkers) {
    const auto expected = mio_test::expected();
    // Records in these files are expected to be handled by one worker at most, however many
    // threads are allowed.
    const std::set<std::string> zips = {"torch_zip.pt", "torch_strided.pt", "torch_deflated.pt"};
    for (const char* file : {"model.safetensors", "model.gguf", "model_5d.gguf", "torch_zip.pt", "torch_legacy.pt", "sharded",
                             "torch_strided.pt", "torch_deflated.pt", "torch_legacy_strided.pt"}) {
        SCOPED_TRACE(file);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(mio_test::data_path(file)));
        // The baseline: one worker, no mapping. The other modes are compared with it, and it is
        // compared with the expected values further down.
        const auto single = load_all(loader, 1, false);
        // A record that is skipped without an error would otherwise go unnoticed, as the
        // comparisons below run over what was loaded.
        ASSERT_EQ(single.size(), loader.tensor_storage_map.size());
        for (bool mmap : {false, true}) {
            ModelLoader copy = loader;
            copy.invalidate_file_data();
            size_t workers = 0;
            // This load is for counting the workers and the next one for comparing the bytes, so
            // both modes also load twice from the same loader.
            EXPECT_EQ(load_all(copy, 8, mmap, GGML_TYPE_COUNT, &workers).size(), single.size());
            auto many = load_all(copy, 8, mmap);
            for (const auto& [name, got] : single) EXPECT_EQ(got.bytes, many[name].bytes) << name << " mmap " << mmap;
            const bool zip = zips.count(file) > 0;
            // An upper limit and not an exact number, because a fast worker may finish the work
            // before another has taken any. There cannot be more active workers than tensors
            // either.
            EXPECT_LE(workers, zip ? 1u : std::min<size_t>(8, single.size()));
        }
        for (const auto& want : expected[file]["tensors"]) {
            const std::string name = want["name"];
            auto it                = single.find(name);
            if (it == single.end()) continue;  // tensors that only a format-specific test covers
            // Strided views arrive dense, in PyTorch's element order.
            std::string type = want["type"];
            // Destinations follow the narrowed type of the record, so the 64-bit names in the
            // expected file have to be mapped before comparing.
            if (type == "f64") type = "f32";
            if (type == "i64") type = "i32";
            // Fatal because the type decides how many bytes are decoded next; a wrong one would
            // make the decoding run past the loaded buffer.
            ASSERT_EQ(type, fixture_type(it->second.type)) << name;
            const size_t count = want["values"].size();
            mio_test::expect_values(want["values"], mio_test::decode(type, it->second.bytes.data(), count), name);
        }
    }
}

// 64-bit records arrive narrowed: floats to the nearest float, integers to their low 32 bits.
TEST(TensorLoading, SixtyFourBitRecordsAreNarrowed) {
    TempDir dir;
    // The values include one that has no exact float form, one close to the largest float, about
    // 3.4e38, and a negative zero.
    const std::vector<double> d = {1.5, -2.25, 1e-3, 3.0e38, -0.0, 123456789.123};
    // 4294967297 is 2^32 + 1, so its low 32 bits are 1, and those of -2^32 are 0. Clamping to the
    // int32 range would give different results for both.
    const std::vector<int64_t> i = {4294967297LL, -1, 7, -4294967296LL};
    write_safetensors(dir.file("m.safetensors"),
                      {{"d", "F64", {3, 2}, loader_test::raw_bytes(d)}, {"i", "I64", {4}, loader_test::raw_bytes(i)}});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.safetensors")));
    // Six doubles take 48 bytes in the file although the destination needs only 24. The amount to
    // read must therefore not be derived from the narrowed type.
    EXPECT_EQ(loader.tensor_storage_map.find("d")->second.nbytes_to_read(), 48);
    for (int threads : {1, 2}) {
        for (bool mmap : {false, true}) {
            ModelLoader copy = loader;
            auto got         = load_all(copy, threads, mmap);
            std::vector<float> f(6);
            std::memcpy(f.data(), got["d"].bytes.data(), 24);
            for (size_t k = 0; k < d.size(); k++) EXPECT_EQ(f[k], static_cast<float>(d[k]));
            std::vector<int32_t> n(4);
            std::memcpy(n.data(), got["i"].bytes.data(), 16);
            EXPECT_EQ(n, (std::vector<int32_t>{1, -1, 7, 0}));
            // Into another type the narrowed values are converted too.
            auto half = load_all(copy, threads, mmap, GGML_TYPE_F16);
            EXPECT_FLOAT_EQ(ggml_fp16_to_fp32(reinterpret_cast<const ggml_fp16_t*>(half["d"].bytes.data())[1]), -2.25f);
        }
    }
}

// Conversions on the way: each target type gives the bytes of the direct conversion, with one
// worker or several.
TEST(TensorLoading, TypeConversionMatchesDirectConversion) {
    TempDir dir;
    // Four rows of 64, which is two whole blocks of 32, so the quantised targets are really used
    // and load_all does not fall back to the stored type.
    const auto values = loader_test::ramp(64 * 4, 0.5f, -3.0f);
    std::vector<ggml_fp16_t> half(values.size());
    // Tensor 'h.weight' holds the same numbers as half floats, which adds a case where the source
    // has to be widened before it is quantised.
    ggml_fp32_to_fp16_row(values.data(), half.data(), static_cast<int64_t>(values.size()));
    write_safetensors(dir.file("m.safetensors"), {{"a.weight", "F32", {4, 64}, loader_test::f32_bytes(values)},
                                                  {"b.weight", "F32", {4, 64}, loader_test::f32_bytes(values)},
                                                  {"h.weight", "F16", {4, 64}, loader_test::raw_bytes(half)}});
    struct Case {
        ggml_type dst;
    };
    for (Case c : {Case{GGML_TYPE_F16}, Case{GGML_TYPE_BF16}, Case{GGML_TYPE_Q8_0}, Case{GGML_TYPE_Q4_0}, Case{GGML_TYPE_F32}}) {
        SCOPED_TRACE(ggml_type_name(c.dst));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(dir.file("m.safetensors")));
        auto one  = load_all(loader, 1, false, c.dst);
        // Changes the number of workers and the way of reading together, so a difference in either
        // would show up against the same expected bytes.
        auto many = load_all(loader, 3, true, c.dst);
        for (const auto& [name, got] : one) {
            const TensorStorage& ts = loader.tensor_storage_map.find(name)->second;
            std::vector<uint8_t> want(got.bytes.size());
            // The source must be the array the record was written from. Converting 'h.weight' from
            // the floats could give other bytes, since they have not been rounded to half
            // precision.
            const void* src = ts.type == GGML_TYPE_F32 ? static_cast<const void*>(values.data()) : half.data();
            convert_tensor(src, ts.type, want.data(), c.dst, 4, 64);
            EXPECT_EQ(got.bytes, want) << name;
            EXPECT_EQ(many[name].bytes, want) << name;
        }
    }
}

// The workers look importance values up under the converted name and quantise with them.
std::vector<float> g_importance;
// Names the workers asked for. It is filled on worker threads, hence the mutex; the test reads it
// after loading has finished.
std::set<std::string> g_asked;
std::mutex g_asked_mutex;
// Plain function, like the name conversion below, because the loader takes function pointers,
// which is also why the state it uses is global. Returning false means there are no values for
// that name, and the tensor is then quantised without any.
bool lookup(const std::string& name, std::vector<float>* values) {
    std::lock_guard<std::mutex> lock(g_asked_mutex);
    g_asked.insert(name);
    if (name != "internal.w") return false;
    *values = g_importance;
    return true;
}
// Adds a prefix so that the two names cannot be confused: were the lookup to receive the stored
// name "w", it would find nothing and the final comparison would fail.
std::string to_internal(std::string name, SDVersion) {
    return "internal." + name;
}

TEST(TensorLoading, ImportanceValuesReachTheQuantisation) {
    TempDir dir;
    const auto values = loader_test::ramp(64 * 2, 0.75f, -5.0f);
    write_safetensors(dir.file("m.safetensors"), {{"w", "F32", {2, 64}, loader_test::f32_bytes(values)}});
    g_importance.assign(64, 1.0f);
    // One value per column, shared by both rows. Every third is 50 and the others 1, since equal
    // weights throughout might not change the outcome.
    for (size_t k = 0; k < 64; k += 3) g_importance[k] = 50.0f;

    // Q4_0 packs 32 elements into 18 bytes, so a row of 64 takes 36 bytes and the two rows 72.
    std::vector<uint8_t> with(ggml_row_size(GGML_TYPE_Q4_0, 64) * 2), without(with.size());
    convert_tensor(values.data(), GGML_TYPE_F32, with.data(), GGML_TYPE_Q4_0, 2, 64, g_importance);
    convert_tensor(values.data(), GGML_TYPE_F32, without.data(), GGML_TYPE_Q4_0, 2, 64);
    ASSERT_NE(with, without) << "the fixture must make importance values matter";

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.safetensors")));
    // Loaded once before the callbacks are set, to show that the loader gives the plain result by
    // itself and that the later difference comes from the lookup.
    EXPECT_EQ(load_all(loader, 2, false, GGML_TYPE_Q4_0)["w"].bytes, without);
    set_tensor_name_conversion(&to_internal);
    set_importance_lookup(&lookup);
    auto got = load_all(loader, 2, false, GGML_TYPE_Q4_0);
    // Both callbacks are process-wide, so they are removed before the expectations and cannot
    // affect the tests that follow.
    set_importance_lookup(nullptr);
    set_tensor_name_conversion(nullptr);
    EXPECT_EQ(got["w"].bytes, with);
    EXPECT_TRUE(g_asked.count("internal.w"));
}

// Several tensors view each deflated storage entry: the entry is inflated once for all of
// them, and a selection of names inflates only the entries it needs.
TEST(TensorLoading, DeflatedEntriesAreInflatedOncePerEntry) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(mio_test::data_path("torch_deflated.pt")));
    struct Case {
        std::set<std::string> names;
        // Number of log lines about inflating that the load must write, which equals the number of
        // distinct storage entries behind the chosen names.
        int inflations;
    };
    // The second case names three views of one storage and therefore expects a single inflation;
    // the third names three tensors that between them need all three entries. An empty set of
    // names stands for no selection.
    const std::vector<Case> cases = {
        {{}, 3},  // entries of storages 0, 1 and 2; the empty storage needs no read
        {{"transposed", "column", "every_other"}, 1},
        {{"wide_t", "dense", "expanded"}, 3},
        {{"empty"}, 0},
    };
    for (const auto& c : cases) {
        HostTensors ctx;
        // Inflations can be counted only through the log, so the wording of that message is part
        // of what this test relies on.
        LogCapture logs;
        // Every case starts from a fresh copy of the opened loader, so an entry inflated for one
        // case cannot lower the count of the next.
        ModelLoader copy = loader;
        EXPECT_TRUE(copy.load_tensors(
            [&](const TensorStorage& ts, ggml_tensor** dst) {
                const int64_t ne[4] = {ts.ne[0], ts.ne[1], ts.ne[2], ts.ne[3]};
                *dst                = ctx.make(ts.type, std::max(ts.n_dims, 1), ne);
                return true;
            },
            false, c.names.empty() ? nullptr : &c.names));
        EXPECT_EQ(logs.count("inflating zip entry"), c.inflations) << loader_test::joined(logs);
    }
}

// Replaces every copy of the 4 bytes `from` in the file by `to`; answers how many there were.
int patch_bytes(const std::string& path, uint32_t from, uint32_t to) {
    auto bytes = mio_test::read_bytes(path);
    int n      = 0;
    for (size_t i = 0; i + 4 <= bytes.size(); i++) {
        uint32_t v;
        std::memcpy(&v, bytes.data() + i, 4);
        if (v != from) continue;
        std::memcpy(bytes.data() + i, &to, 4);
        n++;
    }
    mio_test::write_bytes(path, bytes);
    return n;
}

// The inflated entry is checked against its CRC-32, also when each tensor takes only a part.
TEST(TensorLoading, DeflatedEntryWithAWrongChecksumIsRefused) {
    TempDir dir;
    const std::string path = dir.file("bad_crc.pt");
    std::filesystem::copy_file(mio_test::data_path("torch_deflated.pt"), path);
    // The count guards the fixture: with any other number, the value has changed or also occurs
    // elsewhere, and the patch would damage something other than the checksums.
    ASSERT_EQ(patch_bytes(path, 0x3e667d78u, 0x3e667d79u), 2);  // storage 0, local and central header
    ModelLoader loader;
    // Opening must still succeed, because the checksum is compared when the entry is inflated, not
    // when the records are listed.
    ASSERT_TRUE(loader.init_from_file(path));
    // The selected tensor uses only part of the storage, so the checksum has to cover the whole
    // entry, not just the bytes that are handed out.
    const std::set<std::string> names = {"column"};
    HostTensors ctx;
    LogCapture logs;
    EXPECT_FALSE(loader.load_tensors(
        [&](const TensorStorage& ts, ggml_tensor** dst) {
            *dst = ctx.make(ts.type, 1, ts.ne);
            return true;
        },
        false, &names));
    EXPECT_TRUE(logs.contains("failed to read tensor 'column' from zip entry 'torch_deflated/data/0' of '" + path +
                                  "': its CRC-32 does not match its data",
                              SD_LOG_ERROR))
        << loader_test::joined(logs);
}

// A tensor of no elements may sit at the very end of its file (or zip entry): it loads, mapped
// or read, in every format.
TEST(TensorLoading, EmptyTensorsAtTheEndOfTheFileLoad) {
    TempDir dir;
    // Tensor 'w' fills the data section with its 8 bytes, which leaves the empty one starting
    // exactly at the end of the file.
    write_safetensors(dir.file("m.safetensors"), {f32_tensor("w", {2}), {"empty", "F32", {0, 3}, {}}});
    {
        HostTensors ctx;
        const int64_t two[1] = {2}, none[2] = {0, 3};
        ggml_tensor* w       = ctx.make(GGML_TYPE_F32, 1, two);
        ggml_tensor* empty   = ctx.make(GGML_TYPE_F32, 2, none);
        ggml_set_name(w, "w");
        ggml_set_name(empty, "empty");
        TensorWriteInfo a, b;
        // The write info repeats the extents by hand, as the writer takes them from here; they
        // must match the ggml tensor it points to.
        a.n_dims = 1, a.ne[0] = 2, a.tensor = w;
        b.n_dims = 2, b.ne[0] = 0, b.ne[1] = 3, b.tensor = empty;
        std::string err;
        ASSERT_TRUE(write_gguf_file(dir.file("m.gguf"), {a, b}, &err)) << err;
    }
    struct Case {
        std::string path;
        bool at_file_end;  // false: at the end of its zip entry
    };
    const std::vector<Case> cases = {
        {dir.file("m.safetensors"), true},
        {dir.file("m.gguf"), true},
        {mio_test::data_path("torch_legacy_strided.pt"), true},
        {mio_test::data_path("torch_deflated.pt"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(c.path));
        auto it = loader.tensor_storage_map.find("empty");
        ASSERT_NE(it, loader.tensor_storage_map.end());
        EXPECT_EQ(it->second.nelements(), 0);
        // Makes sure the fixture really has the awkward layout. An offset equal to the file size
        // is valid for zero bytes, and a bounds check that demands offset < size would refuse it.
        if (c.at_file_end) { EXPECT_EQ(it->second.offset, std::filesystem::file_size(c.path)); }
        for (bool mmap : {false, true}) {
            // Loads once in the stored type and once with a conversion, because both paths have to
            // cope with a count of zero.
            for (ggml_type type : {GGML_TYPE_COUNT, GGML_TYPE_F16}) {
                ModelLoader copy = loader;
                copy.invalidate_file_data();
                bool ok   = false;
                auto got  = load_all(copy, 2, mmap, type, nullptr, &ok);
                EXPECT_TRUE(ok) << "mmap " << mmap;
                EXPECT_EQ(got.count("empty"), 1u);
            }
        }
    }
}

// A record whose bytes lie outside its file or zip entry is refused before anything is read.
TEST(TensorLoading, RecordsOutsideTheirFileAreRefused) {
    struct Case {
        const char* label;
        const char* file;
        bool zip;
        bool mmap;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"plain read", "model.safetensors", false, false, "tensor 'bad' extends beyond its model file"},
        {"plain mapped", "model.safetensors", false, true, "tensor 'bad' extends beyond its model file"},
        {"zip entry", "torch_zip.pt", true, false, "tensor 'bad' exceeds its zip storage entry"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ModelLoader loader;
        TensorStorage ts;
        ts.name         = "bad";
        ts.n_dims       = 1;
        ts.ne[0]        = 16;
        ts.file_index   = loader.add_file_path(mio_test::data_path(c.file));
        // Only 8 bytes are left after this offset, fewer than the 16 elements need. The start
        // alone is valid, so the check has to consider the end of the range.
        ts.offset       = std::filesystem::file_size(mio_test::data_path(c.file)) - 8;
        // Selects an entry of the archive for the zip case; -1 marks a record that lies directly
        // in the file.
        ts.index_in_zip = c.zip ? 1 : -1;
        loader.add_tensor_storage(ts);
        HostTensors ctx;
        ggml_tensor* t = ctx.make(GGML_TYPE_F32, 1, ts.ne);
        LogCapture logs;
        EXPECT_FALSE(loader.load_tensors(
            [&](const TensorStorage&, ggml_tensor** dst) {
                *dst = t;
                return true;
            },
            c.mmap));
        EXPECT_TRUE(logs.contains(c.message)) << loader_test::joined(logs);
    }
}

TEST(TensorLoading, CallbackFailureAndSkipping) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(mio_test::data_path("model.safetensors")));
    // Returning true without setting a destination skips the tensor. Skipping all of them still
    // counts as a successful load.
    EXPECT_TRUE(loader.load_tensors([](const TensorStorage&, ggml_tensor**) { return true; }));
    LogCapture logs;
    // Returning false is different: it makes the whole load fail, and the log names the tensor
    // concerned.
    EXPECT_FALSE(loader.load_tensors([](const TensorStorage& ts, ggml_tensor**) {
        return ts.name != "model.diffusion_model.out.2.weight";
    }));
    EXPECT_TRUE(logs.contains("process tensor failed: 'model.diffusion_model.out.2.weight'"));
}

TEST(TensorLoading, DestinationOfTheWrongSizeIsAnErrorNotACrash) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(mio_test::data_path("model.safetensors")));
    HostTensors ctx;
    const int64_t ne[1] = {3};
    // Three elements do not match the selected record. The loader has to compare sizes before
    // writing, or it would overrun this buffer.
    ggml_tensor* small  = ctx.make(GGML_TYPE_F32, 1, ne);
    // Restricts the load to one tensor, since the callback hands out the same small destination
    // whatever it is asked for.
    std::set<std::string> one{"model.diffusion_model.input_blocks.0.0.weight"};
    LogCapture logs;
    EXPECT_FALSE(loader.load_tensors(
        [&](const TensorStorage&, ggml_tensor** dst) {
            *dst = small;
            return true;
        },
        false, &one));
    EXPECT_TRUE(logs.contains("model.diffusion_model.input_blocks.0.0.weight")) << loader_test::joined(logs);
}

TEST(TensorLoading, ChangedSourceIsNotLoaded) {
    TempDir dir;
    write_safetensors(dir.file("m.safetensors"), {f32_tensor("w", {2})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.safetensors")));
    // The file is altered after its records were listed, so the offsets held by the loader can no
    // longer be relied on.
    loader_test::touch(dir.file("m.safetensors"));
    LogCapture logs;
    bool called = false;
    EXPECT_FALSE(loader.load_tensors([&](const TensorStorage&, ggml_tensor**) {
        called = true;
        return true;
    }));
    // The change must be noticed before the first callback, so a caller has not yet made any
    // tensors when the load is refused.
    EXPECT_FALSE(called);
    EXPECT_TRUE(logs.contains("model source changed; refresh it before execution"));
}

// Collects the reported steps. It reaches the callback through the untyped data pointer, because a
// lambda used as a plain function pointer cannot capture anything.
struct ProgressLog {
    std::vector<std::pair<int, int>> steps;
};

TEST(TensorLoading, ProgressIsReported) {
    TempDir dir;
    std::vector<loader_test::StTensor> tensors;
    // Twelve tensors of 64 * 64 floats, 16384 bytes each, so the number of steps is known in
    // advance.
    for (int k = 0; k < 12; k++) tensors.push_back(f32_tensor("t" + std::to_string(k), {64, 64}));
    write_safetensors(dir.file("m.safetensors"), tensors);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.safetensors")));
    ProgressLog progress;
    set_progress_callback(
        [](int step, int steps, float, void* data) { static_cast<ProgressLog*>(data)->steps.emplace_back(step, steps); },
        &progress);
    LogCapture logs;
    HostTensors ctx;
    const bool ok = loader.load_tensors(
        [&](const TensorStorage& ts, ggml_tensor** dst) {
            // Static so that all calls of the lambda on the worker threads share one lock while
            // they use the context.
            static std::mutex mu;
            std::lock_guard<std::mutex> lock(mu);
            *dst = ctx.make(ts.type, ts.n_dims, ts.ne);
            return true;
        },
        false, nullptr, true);
    // Must come before any assertion that can leave the test, because the callback holds a pointer
    // to the local progress object.
    set_progress_callback(nullptr, nullptr);
    EXPECT_TRUE(ok);
    // Fatal, as calling back() on an empty vector is undefined.
    ASSERT_FALSE(progress.steps.empty());
    // Just the final report is fixed at 12 of 12. The steps before it depend on timing and are not
    // checked.
    EXPECT_EQ(progress.steps.back(), std::make_pair(12, 12));
    EXPECT_TRUE(logs.contains("loading tensors completed")) << loader_test::joined(logs);
}

}  // namespace
