// Peak memory of the model-file readers on hostile files under 10 MB: each is refused, and the
// resident peak grows by less than 100 MB on the way; a file that loads needs little more than
// its tensors' bytes. Measured from the kernel's peak counter
// (reset before each file); AddressSanitizer's shadow and quarantine make the figure meaningless,
// so the test skips itself there.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "model_io/zip_archive.h"
#include "loader_test_util.h"
#include "model_io_test_util.h"
#include "pickle_builder.h"
#include "zip_builder.h"

#if defined(__SANITIZE_ADDRESS__)
#define SD_MEMORY_UNMEASURED "AddressSanitizer"
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SD_MEMORY_UNMEASURED "AddressSanitizer"
#endif
#endif

namespace {

using mio_test::PickleBuilder;
using mio_test::RawZipEntry;

// A field of /proc/self/status in kB, or -1.
long status_kb(const std::string& field) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
        if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// Resets the peak to the current resident size; false where the kernel does not allow it.
bool reset_peak() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    f.flush();
    return static_cast<bool>(f);
}

// A state dict of `pairs` entries, every one the same memoised key (of `key_bytes` bytes) and
// tensor: a few bytes of pickle per record of the catalogue.
std::vector<uint8_t> repeated_records_pickle(int pairs, size_t key_bytes) {
    PickleBuilder p;
    p.ordered_dict().op(0x28).str(std::string(key_bytes, 'k')).op(0x71).op(0);
    p.tensor("FloatStorage", "0", 4, 0, {4}, {1}).op(0x71).op(1);
    for (int i = 1; i < pairs; i++) p.op(0x68).op(0).op(0x68).op(1);
    p.op(0x75).stop();
    return p.bytes;
}

std::vector<uint8_t> many_pickles_zip(int entries, int pairs, size_t key_bytes, bool deflate) {
    std::vector<RawZipEntry> zip;
    const auto pickle = repeated_records_pickle(pairs, key_bytes);
    for (int i = 0; i < entries; i++) {
        const std::string name = "p" + std::to_string(i) + "/data.pkl";
        zip.push_back(deflate ? mio_test::deflated_entry(name, pickle) : mio_test::stored_entry(name, pickle));
        zip.push_back(mio_test::stored_entry("p" + std::to_string(i) + "/data/0", std::vector<uint8_t>(16)));
    }
    return mio_test::raw_zip_bytes(zip);
}

// One F32 tensor of `elements` at the start of storage entry "archive/data/0".
std::vector<uint8_t> one_tensor_zip(RawZipEntry storage, int64_t elements = 4) {
    PickleBuilder p;
    p.ordered_dict().op(0x28).str("w").tensor("FloatStorage", "0", elements, 0, {elements}, {1}).op(0x75).stop();
    return mio_test::raw_zip_bytes({mio_test::stored_entry("archive/data.pkl", p.bytes), std::move(storage)});
}

// A header whose "__metadata__" holds `count` empty objects in one array, then a tensor of an
// unknown type.
std::vector<uint8_t> metadata_tree_safetensors(size_t count) {
    std::string header = "{\"__metadata__\":{\"tree\":[";
    header.reserve(count * 3 + 128);
    for (size_t i = 0; i < count; i++) header += i ? ",{}" : "{}";
    header += "]},\"w\":{\"dtype\":\"C64\",\"shape\":[1],\"data_offsets\":[0,8]}}";
    return mio_test::safetensors_bytes(header, std::vector<uint8_t>(8));
}

// A GGUF header of `count` empty string values under distinct keys, the last of an unknown type.
std::vector<uint8_t> many_keys_gguf(uint64_t count) {
    std::vector<uint8_t> out = {'G', 'G', 'U', 'F'};
    mio_test::put_u32(out, 3);
    mio_test::put_u64(out, 0);
    mio_test::put_u64(out, count);
    char key[16];
    for (uint64_t i = 0; i < count; i++) {
        const int n = std::snprintf(key, sizeof key, "k%06llu", static_cast<unsigned long long>(i));
        mio_test::put_u64(out, static_cast<uint64_t>(n));
        out.insert(out.end(), key, key + n);
        mio_test::put_u32(out, i + 1 == count ? 999 : 8);
        if (i + 1 != count) mio_test::put_u64(out, 0);
    }
    return out;
}

TEST(ReaderMemory, PeakIsBoundedByTheFileAndItsTensors) {
#ifdef SD_MEMORY_UNMEASURED
    GTEST_SKIP() << "peak memory is not measured under " SD_MEMORY_UNMEASURED;
#else
    if (!reset_peak() || status_kb("VmHWM") < 0) GTEST_SKIP() << "the kernel's peak counter cannot be reset here";
    mio_test::TempDir dir;
    auto zip64_claim  = mio_test::deflated_zeros_entry("archive/data/0", 4);
    zip64_claim.size  = uint64_t(1) << 40;
    zip64_claim.zip64 = true;
    struct Case {
        const char* what;
        const char* file;
        std::vector<uint8_t> bytes;
        uint64_t tensor_bytes = 0;  // 0: refused
    };
    // 16 MiB of bytes that deflate barely shrinks, as weights are.
    std::vector<uint8_t> noise(1 << 20);
    uint32_t state = 12345;
    for (auto& b : noise) b = static_cast<uint8_t>((state = state * 1664525u + 1013904223u) >> 24);
    const int64_t elements = (16 << 20) / 4;
    std::vector<Case> cases;
    cases.push_back({"deflated data.pkl entries", "many.pt", many_pickles_zip(40, 12000, 1000, true)});
    cases.push_back({"stored data.pkl entries", "budget.pt", many_pickles_zip(100, 12000, 1000, false)});
    cases.push_back({"a deflate bomb", "bomb.pt", one_tensor_zip(mio_test::deflated_zeros_entry("archive/data/0", 256))});
    cases.push_back({"a zip64 size claim", "zip64.pt", one_tensor_zip(zip64_claim)});
    cases.push_back({"a large __metadata__ tree", "meta.safetensors", metadata_tree_safetensors(3u << 20)});
    cases.push_back({"many GGUF keys", "keys.gguf", many_keys_gguf(250000)});
    cases.push_back({"a deflated 16 MiB tensor", "deflated.pt",
                     one_tensor_zip(mio_test::deflated_entry("archive/data/0", noise, 16), elements), 16u << 20});
    std::vector<uint8_t> stored;
    for (int i = 0; i < 16; i++) stored.insert(stored.end(), noise.begin(), noise.end());
    cases.push_back({"a stored 16 MiB tensor", "stored.pt",
                     one_tensor_zip(mio_test::stored_entry("archive/data/0", std::move(stored)), elements), 16u << 20});
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir.file(c.file);
        if (c.tensor_bytes == 0) ASSERT_LT(c.bytes.size(), 10u << 20);
        mio_test::write_bytes(path, c.bytes);
        const size_t file_bytes = c.bytes.size();
        c.bytes                 = std::vector<uint8_t>();
        malloc_trim(0);
        ASSERT_TRUE(reset_peak());
        const long before = status_kb("VmRSS");
        bool loaded       = false;
        {
            ModelLoader loader;
            if (loader.init_from_file(path)) {
                loader_test::HostTensors ctx(c.tensor_bytes + (1 << 20));
                loaded = loader.load_tensors(
                    [&](const TensorStorage& ts, ggml_tensor** dst) {
                        *dst = ctx.make(ts.type, std::max(ts.n_dims, 1), ts.ne);
                        return true;
                    },
                    false);
            }
        }
        const long growth_kb = status_kb("VmHWM") - before;
        std::cout << c.what << " (" << file_bytes / 1024 << " KB): peak grew by " << growth_kb / 1024 << " MB\n";
        if (c.tensor_bytes == 0) {
            EXPECT_FALSE(loaded);
            EXPECT_LT(growth_kb, 100 * 1024);
        } else {
            EXPECT_TRUE(loaded);
            EXPECT_LT(growth_kb, static_cast<long>(c.tensor_bytes / 1024 * 5 / 2));
        }
    }
#endif
}

// A record whose type changes on loading is converted a few rows at a time into its destination: the
// peak grows by the destination and a bounded staging block, mapped or read, never by a second copy
// of the record (its mapped pages, a whole-record buffer or its 32-bit floats). The bytes are those of
// the whole record converted at once.
TEST(ReaderMemory, ConvertedRecordsAreNotHeldTwice) {
#ifdef SD_MEMORY_UNMEASURED
    GTEST_SKIP() << "peak memory is not measured under " SD_MEMORY_UNMEASURED;
#else
    if (!reset_peak() || status_kb("VmHWM") < 0) GTEST_SKIP() << "the kernel's peak counter cannot be reset here";
    mio_test::TempDir dir;
    const int64_t rows = 2048, cols = 8192;  // 32 MiB of F16, several staging blocks
    std::vector<ggml_fp16_t> half(static_cast<size_t>(rows * cols));
    uint32_t state = 99;
    for (auto& h : half) h = ggml_fp32_to_fp16(static_cast<float>((state = state * 1664525u + 1013904223u) >> 8) / 8388608.0f - 1.0f);
    const std::string path = dir.file("h.safetensors");
    loader_test::write_safetensors(path, {{"w.weight", "F16", {rows, cols}, loader_test::raw_bytes(half)}});
    std::vector<uint8_t> want(ggml_row_size(GGML_TYPE_BF16, cols) * static_cast<size_t>(rows));
    convert_tensor(half.data(), GGML_TYPE_F16, want.data(), GGML_TYPE_BF16, static_cast<int>(rows), static_cast<int>(cols));
    half = std::vector<ggml_fp16_t>();
    const long record_kb = static_cast<long>(want.size() / 1024);
    for (const bool mmap : {false, true}) {
        SCOPED_TRACE(mmap ? "mapped" : "read");
        std::vector<uint8_t> got;
        malloc_trim(0);
        ASSERT_TRUE(reset_peak());
        const long before = status_kb("VmRSS");
        {
            ModelLoader loader;
            ASSERT_TRUE(loader.init_from_file(path));
            loader.set_n_threads(2);
            loader_test::HostTensors ctx(want.size() + (1 << 20));
            ggml_tensor* t = nullptr;
            ASSERT_TRUE(loader.load_tensors(
                [&](const TensorStorage& ts, ggml_tensor** dst) {
                    *dst = t = ctx.make(GGML_TYPE_BF16, ts.n_dims, ts.ne);
                    return true;
                },
                mmap));
            const long growth_kb = status_kb("VmHWM") - before;
            std::cout << (mmap ? "mapped" : "read") << " F16 record of " << record_kb / 1024 << " MB loaded as BF16: peak grew by "
                      << growth_kb / 1024 << " MB\n";
            EXPECT_LT(growth_kb, record_kb + 24 * 1024);
            ASSERT_NE(t, nullptr);
            const auto* p = static_cast<const uint8_t*>(t->data);
            got.assign(p, p + ggml_nbytes(t));
        }
        EXPECT_TRUE(got == want) << "the staged conversion differs from the whole record's";
    }
#endif
}

}  // namespace
