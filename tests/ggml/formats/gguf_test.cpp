// GGUF: files from an independent writer read back exactly, the library's writer produces the
// independent writer's bytes, and a table of corrupted files is refused with a reason.

#include "ggml.h"
#include "ggml-backend.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string data_path(const char * name) { return std::string(SD_TEST_DATA_DIR) + "/ggml_formats/" + name; }

std::vector<uint8_t> read_file(const std::string & path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Captures the library's log while alive.
struct LogCapture {
    static std::string & text() {
        static std::string t;
        return t;
    }
    LogCapture() {
        text().clear();
        ggml_log_set([](ggml_log_level, const char * s, void *) { text() += s; }, nullptr);
    }
    ~LogCapture() { ggml_log_set(nullptr, nullptr); }
};

TEST(GgufRead, IndependentlyWrittenFileReadsBackExactly) {
    ggml_context * meta = nullptr;
    gguf_init_params params = {false, &meta};
    gguf_context * g = gguf_init_from_file(data_path("reference.gguf").c_str(), params);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_get_version(g), 3u);
    EXPECT_EQ(gguf_get_alignment(g), 64u);
    EXPECT_EQ(gguf_get_data_offset(g) % 64, 0u);

    auto key = [&](const char * k) {
        const int64_t id = gguf_find_key(g, k);
        EXPECT_GE(id, 0) << k;
        return id;
    };
    EXPECT_STREQ(gguf_get_val_str(g, key("general.architecture")), "test");
    EXPECT_EQ(gguf_get_val_u8(g, key("v.u8")), 200);
    EXPECT_EQ(gguf_get_val_i8(g, key("v.i8")), -100);
    EXPECT_EQ(gguf_get_val_u16(g, key("v.u16")), 60000);
    EXPECT_EQ(gguf_get_val_i16(g, key("v.i16")), -30000);
    EXPECT_EQ(gguf_get_val_u32(g, key("v.u32")), 4000000000u);
    EXPECT_EQ(gguf_get_val_i32(g, key("v.i32")), -2000000000);
    EXPECT_EQ(gguf_get_val_f32(g, key("v.f32")), 1.25f);
    EXPECT_TRUE(gguf_get_val_bool(g, key("v.bool")));
    EXPECT_STREQ(gguf_get_val_str(g, key("v.str")), "h\xc3\xa9llo");
    EXPECT_EQ(gguf_get_val_u64(g, key("v.u64")), (1ull << 63) + 5);
    EXPECT_EQ(gguf_get_val_i64(g, key("v.i64")), -(1ll << 62));
    EXPECT_EQ(gguf_get_val_f64(g, key("v.f64")), -2.5e100);
    const int64_t arr = key("v.arr_i32");
    EXPECT_EQ(gguf_get_kv_type(g, arr), GGUF_TYPE_ARRAY);
    EXPECT_EQ(gguf_get_arr_type(g, arr), GGUF_TYPE_INT32);
    ASSERT_EQ(gguf_get_arr_n(g, arr), 3u);
    EXPECT_EQ(((const int32_t *) gguf_get_arr_data(g, arr))[1], -2);
    const int64_t sarr = key("v.arr_str");
    ASSERT_EQ(gguf_get_arr_n(g, sarr), 3u);
    EXPECT_STREQ(gguf_get_arr_str(g, sarr, 1), "");
    EXPECT_STREQ(gguf_get_arr_str(g, sarr, 2), "ccc");
    EXPECT_EQ(gguf_get_arr_n(g, key("v.arr_empty")), 0u);
    EXPECT_EQ(gguf_find_key(g, "absent"), -1);

    ASSERT_EQ(gguf_get_n_tensors(g), 4);
    EXPECT_STREQ(gguf_get_tensor_name(g, 2), "t.q8_0");
    EXPECT_EQ(gguf_get_tensor_type(g, 2), GGML_TYPE_Q8_0);
    EXPECT_EQ(gguf_get_tensor_size(g, 2), 68u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 0), 0u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 1), 64u);
    EXPECT_EQ(gguf_get_tensor_offset(g, 3), 64u + 64u + 128u);
    EXPECT_EQ(gguf_get_tensor_ne(g, 3)[3], 3);

    // the data blob and the tensors pointing into it
    ASSERT_NE(meta, nullptr);
    EXPECT_NE(ggml_get_tensor(meta, "GGUF tensor data binary blob"), nullptr);
    ggml_tensor * f32 = ggml_get_tensor(meta, "t.f32");
    ASSERT_NE(f32, nullptr);
    EXPECT_EQ(((const float *) f32->data)[5], 2.5f);
    ggml_tensor * f16 = ggml_get_tensor(meta, "t.f16");
    EXPECT_EQ(ggml_fp16_to_fp32(((const ggml_fp16_t *) f16->data)[0]), -2.0f);
    ggml_tensor * q8 = ggml_get_tensor(meta, "t.q8_0");
    EXPECT_EQ(((const uint8_t *) q8->data)[67], (67 * 7) % 256);
    EXPECT_EQ(ggml_nbytes(q8), 68u);
    ggml_free(meta);
    gguf_free(g);

    // metadata-only context
    params = {true, &meta};
    g = gguf_init_from_file(data_path("reference.gguf").c_str(), params);
    ASSERT_NE(g, nullptr);
    ggml_tensor * t = ggml_get_tensor(meta, "t.i32");
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->data, nullptr);
    EXPECT_EQ(ggml_nbytes(t), 48u);
    EXPECT_EQ(ggml_get_first_tensor(meta), ggml_get_tensor(meta, "t.f32"));
    ggml_free(meta);
    gguf_free(g);
}

TEST(GgufWrite, WriterProducesTheIndependentWritersBytes) {
    ggml_init_params ip = {1 << 16, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 5);
    ggml_tensor * c = ggml_new_tensor_2d(ctx, GGML_TYPE_Q8_0, 32, 2);
    ggml_tensor * d = ggml_new_tensor_1d(ctx, GGML_TYPE_I8, 7);
    ggml_set_name(a, "a");
    ggml_set_name(b, "b");
    ggml_set_name(c, "c");
    ggml_set_name(d, "d");
    for (int i = 0; i < 6; i++) ((float *) a->data)[i] = (float) i * 0.25f;
    for (int i = 0; i < 5; i++) ((ggml_fp16_t *) b->data)[i] = ggml_fp32_to_fp16((float) (i - 2) * 1.5f);
    for (int i = 0; i < 68; i++) ((uint8_t *) c->data)[i] = (uint8_t) (i % 251);
    for (int i = 0; i < 7; i++) ((uint8_t *) d->data)[i] = (uint8_t) (i * 3);

    gguf_context * g = gguf_init_empty();
    for (ggml_tensor * t : {a, b, c, d}) gguf_add_tensor(g, t);
    EXPECT_EQ(gguf_get_tensor_offset(g, 3), 32u + 32u + 96u);
    EXPECT_EQ(gguf_find_tensor(g, "c"), 2);

    const std::string path = testing::TempDir() + "gguf_writer_test_" + std::to_string((long) getpid()) + ".gguf";
    ASSERT_TRUE(gguf_write_to_file(g, path.c_str(), false));
    const std::vector<uint8_t> want = read_file(data_path("writer_expected.gguf"));
    EXPECT_EQ(read_file(path), want);

    // header only, padded to the alignment
    FILE * f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(gguf_write_to_file_ptr(g, f, true));
    fclose(f);
    const std::vector<uint8_t> meta = read_file(path);
    EXPECT_EQ(meta.size(), gguf_get_meta_size(g));
    EXPECT_EQ(meta.size() % 32, 0u);
    EXPECT_TRUE(std::equal(meta.begin(), meta.end(), want.begin()));

    // and it reads back
    ggml_context * rctx = nullptr;
    gguf_context * r = gguf_init_from_buffer(want.data(), want.size(), {false, &rctx});
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(memcmp(ggml_get_tensor(rctx, "c")->data, c->data, 68), 0);
    ggml_free(rctx);
    gguf_free(r);
    gguf_free(g);
    ggml_free(ctx);
    std::remove(path.c_str());
}

// Little builder for handcrafted (and broken) files.
struct Bytes {
    std::vector<uint8_t> b;
    template <typename T> Bytes & put(T v) {
        const uint8_t * p = (const uint8_t *) &v;
        b.insert(b.end(), p, p + sizeof(T));
        return *this;
    }
    Bytes & str(const std::string & s) {
        put<uint64_t>(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes & header(int64_t n_tensors, int64_t n_kv, uint32_t version = 3) {
        b.insert(b.end(), {'G', 'G', 'U', 'F'});
        return put<uint32_t>(version).put<int64_t>(n_tensors).put<int64_t>(n_kv);
    }
    Bytes & tensor(const std::string & name, std::vector<int64_t> ne, int32_t type, uint64_t offset) {
        str(name).put<uint32_t>((uint32_t) ne.size());
        for (int64_t n : ne) put<int64_t>(n);
        return put<int32_t>(type).put<uint64_t>(offset);
    }
    Bytes & pad(size_t a = 32) {
        while (b.size() % a) b.push_back(0);
        return *this;
    }
    Bytes & zeros(size_t n) {
        b.insert(b.end(), n, 0);
        return *this;
    }
};

struct BadFile {
    const char * what;
    std::function<Bytes()> build;
    const char * reason;
};

TEST(GgufRead, CorruptedFilesAreRefusedWithTheirReason) {
    const BadFile cases[] = {
        {"empty", [] { return Bytes{}; }, "unexpected end"},
        {"truncated header", [] { Bytes x; x.b = {'G', 'G', 'U', 'F', 3, 0}; return x; }, "unexpected end"},
        {"bad magic", [] { Bytes x; x.header(0, 0); x.b[0] = 'X'; return x; }, "invalid magic"},
        {"version 1", [] { return Bytes{}.header(0, 0, 1); }, "no longer supported"},
        {"version 4", [] { return Bytes{}.header(0, 0, 4); }, "unsupported version"},
        {"byte-swapped version", [] { return Bytes{}.header(0, 0, 0x03000000); }, "endianness"},
        {"negative tensor count", [] { return Bytes{}.header(-1, 0); }, "negative tensor count"},
        {"huge tensor count", [] { return Bytes{}.header(int64_t(1) << 60, 0); }, "exceeds the file size"},
        {"huge kv count", [] { return Bytes{}.header(0, int64_t(1) << 61); }, "exceeds the file size"},
        {"huge key length", [] { return Bytes{}.header(0, 1).put<uint64_t>(uint64_t(1) << 62).zeros(16); }, "exceeds the limit"},
        {"string past the end", [] { return Bytes{}.header(0, 1).put<uint64_t>(100).zeros(16); }, "runs past the end"},
        {"empty key", [] { return Bytes{}.header(0, 1).str("").put<int32_t>(GGUF_TYPE_UINT8).put<uint8_t>(1); }, "empty key"},
        {"duplicate key", [] {
             return Bytes{}.header(0, 2).str("k").put<int32_t>(GGUF_TYPE_UINT8).put<uint8_t>(1).str("k").put<int32_t>(GGUF_TYPE_UINT8).put<uint8_t>(1);
         }, "duplicate key"},
        {"unknown value type", [] { return Bytes{}.header(0, 1).str("k").put<int32_t>(99).zeros(8); }, "unknown value type"},
        {"nested array", [] { return Bytes{}.header(0, 1).str("k").put<int32_t>(GGUF_TYPE_ARRAY).put<int32_t>(GGUF_TYPE_ARRAY).put<uint64_t>(1).zeros(16); }, "invalid element type"},
        {"huge array", [] { return Bytes{}.header(0, 1).str("k").put<int32_t>(GGUF_TYPE_ARRAY).put<int32_t>(GGUF_TYPE_UINT8).put<uint64_t>(uint64_t(1) << 40); }, "entries"},
        {"array past the end", [] { return Bytes{}.header(0, 1).str("k").put<int32_t>(GGUF_TYPE_ARRAY).put<int32_t>(GGUF_TYPE_UINT32).put<uint64_t>(1000).zeros(8); }, "runs past the end"},
        {"string array past the end", [] { return Bytes{}.header(0, 1).str("k").put<int32_t>(GGUF_TYPE_ARRAY).put<int32_t>(GGUF_TYPE_STRING).put<uint64_t>(1000).zeros(8); }, "runs past the end"},
        {"truncated value", [] { return Bytes{}.header(0, 1).str("k").put<int32_t>(GGUF_TYPE_UINT64).put<uint16_t>(7); }, "runs past the end"},
        {"alignment not a power of two", [] { return Bytes{}.header(0, 1).str("general.alignment").put<int32_t>(GGUF_TYPE_UINT32).put<uint32_t>(48); }, "not a power of two"},
        {"alignment zero", [] { return Bytes{}.header(0, 1).str("general.alignment").put<int32_t>(GGUF_TYPE_UINT32).put<uint32_t>(0); }, "not a power of two"},
        {"alignment of the wrong type", [] { return Bytes{}.header(0, 1).str("general.alignment").put<int32_t>(GGUF_TYPE_UINT64).put<uint64_t>(32); }, "must be a u32"},
        {"five dimensions", [] { return Bytes{}.header(1, 0).tensor("t", {1, 1, 1, 1, 1}, 0, 0).pad().zeros(32); }, "dimensions"},
        {"negative extent", [] { return Bytes{}.header(1, 0).tensor("t", {4, -1}, 0, 0).pad().zeros(32); }, "negative extent"},
        {"element count overflow", [] { return Bytes{}.header(1, 0).tensor("t", {int64_t(1) << 40, int64_t(1) << 40}, 0, 0).pad().zeros(32); }, "too many elements"},
        {"byte size overflow", [] { return Bytes{}.header(1, 0).tensor("t", {int64_t(1) << 62}, 0, 0).pad().zeros(32); }, "too large"},
        {"unknown tensor type", [] { return Bytes{}.header(1, 0).tensor("t", {4}, 45, 0).pad().zeros(32); }, "unknown type"},
        {"negative tensor type", [] { return Bytes{}.header(1, 0).tensor("t", {4}, -3, 0).pad().zeros(32); }, "unknown type"},
        {"retired tensor type", [] { return Bytes{}.header(1, 0).tensor("t", {32}, 4, 0).pad().zeros(32); }, "retired type"},
        {"row not a whole block", [] { return Bytes{}.header(1, 0).tensor("t", {10}, GGML_TYPE_Q8_0, 0).pad().zeros(64); }, "multiple of 32"},
        {"duplicate tensor names", [] { return Bytes{}.header(2, 0).tensor("t", {8}, 0, 0).tensor("t", {8}, 0, 32).pad().zeros(64); }, "duplicate tensor name"},
        {"gapped offsets", [] { return Bytes{}.header(1, 0).tensor("t", {8}, 0, 32).pad().zeros(64); }, "has offset 32, expected 0"},
        {"out of order offsets", [] { return Bytes{}.header(2, 0).tensor("a", {8}, 0, 32).tensor("b", {8}, 0, 0).pad().zeros(64); }, "expected 0"},
        {"overflowing offset", [] { return Bytes{}.header(1, 0).tensor("t", {8}, 0, ~uint64_t(0) - 7).pad().zeros(64); }, "expected 0"},
        {"tensor data past the end", [] { return Bytes{}.header(1, 0).tensor("t", {1024}, 0, 0).pad().zeros(100); }, "too short for its tensor data"},
        {"tensor names equal up to a NUL byte", [] {
             return Bytes{}.header(2, 0).tensor(std::string("a\0b", 3), {8}, 0, 0).tensor(std::string("a\0c", 3), {8}, 0, 32).pad().zeros(64);
         }, "contains a NUL byte"},
        {"tensor name too long", [] { return Bytes{}.header(1, 0).tensor(std::string(200, 'n'), {8}, 0, 0).pad().zeros(32); }, "too long"},
        {"tensor info truncated", [] { return Bytes{}.header(1, 0).str("t").put<uint32_t>(2).put<int64_t>(4); }, "tensor count 1 exceeds the file size"},
    };
    for (const BadFile & c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes file = c.build();
        LogCapture log;
        ggml_context * meta = nullptr;
        gguf_context * g = gguf_init_from_buffer(file.b.data(), file.b.size(), {true, &meta});
        EXPECT_EQ(g, nullptr);
        EXPECT_EQ(meta, nullptr);
        EXPECT_NE(LogCapture::text().find(c.reason), std::string::npos) << "log: " << LogCapture::text();
        gguf_free(g);
    }
}

TEST(GgufRead, HandcraftedValidFilesAndSystemTypes) {
    // FP8 tensor types (43, 44) are accepted; zero tensors need no padding; sizes match nbytes
    Bytes f = Bytes{}.header(2, 0).tensor("e4m3", {16, 2}, GGML_TYPE_F8_E4M3, 0).tensor("e5m2", {3}, GGML_TYPE_F8_E5M2, 32).pad().zeros(64);
    ggml_context * meta = nullptr;
    gguf_context * g = gguf_init_from_buffer(f.b.data(), f.b.size(), {true, &meta});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_get_tensor_size(g, 0), 32u);
    EXPECT_EQ(ggml_nbytes(ggml_get_tensor(meta, "e5m2")), 3u);
    ggml_free(meta);
    gguf_free(g);

    Bytes empty = Bytes{}.header(0, 0);
    g = gguf_init_from_buffer(empty.b.data(), empty.b.size(), {true, nullptr});
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(gguf_get_n_tensors(g), 0);
    gguf_free(g);

    // a file on disk opened by path; a missing path fails cleanly
    const std::string path = testing::TempDir() + "gguf_valid_" + std::to_string((long) getpid()) + ".gguf";
    {
        std::ofstream out(path, std::ios::binary);
        out.write((const char *) f.b.data(), (std::streamsize) f.b.size());
    }
    g = gguf_init_from_file(path.c_str(), {true, nullptr});
    EXPECT_NE(g, nullptr);
    gguf_free(g);
    std::remove(path.c_str());
    LogCapture log;
    EXPECT_EQ(gguf_init_from_file("/nonexistent/file.gguf", {true, nullptr}), nullptr);
    EXPECT_NE(LogCapture::text().find("failed to open"), std::string::npos);
}

// A source of unknown length (callback without an expected size) whose header claims far more
// tensor data than it holds is refused before any memory is taken for the data.
TEST(GgufRead, CallbackSourceOfUnknownLengthWithForgedDataSize) {
    struct Src {
        const std::vector<uint8_t> * b;
    };
    auto cb = [](void * ud, void * out, uint64_t offset, size_t len) -> size_t {
        const std::vector<uint8_t> & b = *((Src *) ud)->b;
        if (offset >= b.size()) return 0;
        const size_t n = std::min<size_t>(len, (size_t)(b.size() - offset));
        memcpy(out, b.data() + offset, n);
        return n;
    };
    const Bytes forged = Bytes{}.header(1, 0).tensor("t", {int64_t(1) << 61}, GGML_TYPE_I8, 0).pad().zeros(64);
    const Bytes valid = Bytes{}.header(1, 0).tensor("t", {8}, GGML_TYPE_F32, 0).pad().zeros(32);
    LogCapture log;
    Src s{&forged.b};
    ggml_context * meta = nullptr;
    EXPECT_EQ(gguf_init_from_callback(cb, &s, 0, 0, {false, &meta}), nullptr);
    EXPECT_EQ(meta, nullptr);
    EXPECT_NE(LogCapture::text().find("too short for its tensor data"), std::string::npos) << LogCapture::text();
    s.b = &valid.b;
    gguf_context * g = gguf_init_from_callback(cb, &s, 0, 0, {false, &meta});
    ASSERT_NE(g, nullptr);
    ASSERT_NE(meta, nullptr);
    EXPECT_NE(ggml_get_tensor(meta, "GGUF tensor data binary blob"), nullptr);
    ggml_free(meta);
    gguf_free(g);
}

TEST(GgufRead, EveryTruncationOfAValidFileIsRefusedCleanly) {
    const std::vector<uint8_t> file = read_file(data_path("reference.gguf"));
    ASSERT_FALSE(file.empty());
    LogCapture log;
    for (size_t n = 0; n < file.size(); n++) {
        ggml_context * meta = nullptr;
        gguf_context * g = gguf_init_from_buffer(file.data(), n, {false, &meta});
        ASSERT_EQ(g, nullptr) << "prefix of " << n << " bytes accepted";
        ASSERT_EQ(meta, nullptr);
    }
}

} // namespace
