// GGUF files carrying FP8 tensors: written and read back with their types and bytes; a type
// number past the FP8 types is refused.

#include "ggml.h"
#include "gguf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::vector<uint8_t> read_all(const std::string & path) {
    std::vector<uint8_t> out;
    FILE * f = fopen(path.c_str(), "rb");
    if (!f) return out;
    uint8_t buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

struct Fp8File {
    std::string path;
    std::vector<uint8_t> bytes;
};

Fp8File write_fp8_file() {
    ggml_init_params ip = {1u << 20, nullptr, false};
    ggml_context * ctx = ggml_init(ip);
    ggml_tensor * a = ggml_new_tensor_2d(ctx, GGML_TYPE_F8_E4M3, 16, 16);
    ggml_tensor * b = ggml_new_tensor_1d(ctx, GGML_TYPE_F8_E5M2, 100);
    ggml_set_name(a, "blk.0.weight_e4m3");
    ggml_set_name(b, "blk.0.weight_e5m2");
    for (int i = 0; i < 256; i++) ((uint8_t *) a->data)[i] = (uint8_t) i;
    for (int i = 0; i < 100; i++) ((uint8_t *) b->data)[i] = (uint8_t) (i + 60);
    gguf_context * g = gguf_init_empty();
    gguf_set_val_str(g, "general.name", "fp8");
    gguf_add_tensor(g, a);
    gguf_add_tensor(g, b);
    Fp8File f;
    // ctest runs the tests of this file as processes at once: each writes its own file
    f.path = testing::TempDir() + "sd_fp8_" + std::to_string((long) getpid()) + "_" +
             testing::UnitTest::GetInstance()->current_test_info()->name() + ".gguf";
    EXPECT_TRUE(gguf_write_to_file(g, f.path.c_str(), false));
    gguf_free(g);
    ggml_free(ctx);
    f.bytes = read_all(f.path);
    return f;
}

} // namespace

TEST(SdFp8Gguf, TensorsReadBackWithTypesAndBytes) {
    const Fp8File f = write_fp8_file();
    ASSERT_FALSE(f.bytes.empty());
    ggml_context * ctx = nullptr;
    gguf_init_params p = {false, &ctx};
    gguf_context * g = gguf_init_from_file(f.path.c_str(), p);
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(gguf_get_n_tensors(g), 2);
    const int64_t ia = gguf_find_tensor(g, "blk.0.weight_e4m3");
    const int64_t ib = gguf_find_tensor(g, "blk.0.weight_e5m2");
    ASSERT_GE(ia, 0);
    ASSERT_GE(ib, 0);
    EXPECT_EQ(gguf_get_tensor_type(g, ia), GGML_TYPE_F8_E4M3);
    EXPECT_EQ(gguf_get_tensor_type(g, ib), GGML_TYPE_F8_E5M2);
    ggml_tensor * a = ggml_get_tensor(ctx, "blk.0.weight_e4m3");
    ggml_tensor * b = ggml_get_tensor(ctx, "blk.0.weight_e5m2");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(a->type, GGML_TYPE_F8_E4M3);
    EXPECT_EQ(a->ne[0], 16);
    EXPECT_EQ(a->ne[1], 16);
    EXPECT_EQ(ggml_nbytes(b), 100u);
    for (int i = 0; i < 256; i++) ASSERT_EQ(((const uint8_t *) a->data)[i], (uint8_t) i);
    for (int i = 0; i < 100; i++) ASSERT_EQ(((const uint8_t *) b->data)[i], (uint8_t) (i + 60));
    // and they decode through the type table
    float v[2];
    ggml_get_type_traits(a->type)->to_float((const uint8_t *) a->data + 0x7E, v, 1);
    ggml_get_type_traits(b->type)->to_float((const uint8_t *) b->data + (0x7B - 60), v + 1, 1);
    EXPECT_EQ(v[0], 448.0f);
    EXPECT_EQ(v[1], 57344.0f);
    gguf_free(g);
    ggml_free(ctx);
    std::remove(f.path.c_str());
}

TEST(SdFp8Gguf, TypeNumberPastTheTableIsRefused) {
    Fp8File f = write_fp8_file();
    std::remove(f.path.c_str());
    const std::string name = "blk.0.weight_e5m2";
    auto it = std::search(f.bytes.begin(), f.bytes.end(), name.begin(), name.end());
    ASSERT_NE(it, f.bytes.end());
    // name, then n_dims (u32 = 1), ne[0] (i64), type (i32)
    const size_t type_at = (size_t) (it - f.bytes.begin()) + name.size() + 4 + 8;
    ASSERT_LT(type_at + 4, f.bytes.size());
    int32_t type;
    memcpy(&type, &f.bytes[type_at], 4);
    ASSERT_EQ(type, (int32_t) GGML_TYPE_F8_E5M2);
    for (int32_t bad : {(int32_t) GGML_TYPE_COUNT, -1}) {
        std::vector<uint8_t> forged = f.bytes;
        memcpy(&forged[type_at], &bad, 4);
        gguf_init_params p = {true, nullptr};
        EXPECT_EQ(gguf_init_from_buffer(forged.data(), forged.size(), p), nullptr) << bad;
    }
    gguf_init_params p = {true, nullptr};
    gguf_context * ok = gguf_init_from_buffer(f.bytes.data(), f.bytes.size(), p);
    EXPECT_NE(ok, nullptr);
    gguf_free(ok);
}
