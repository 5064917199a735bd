// FP8 storage types: traits, bit-exact decoding of all 256 bytes of both formats against an
// independent decoder, the row conversions, CPU copies to F32/F16/BF16 and their refusals, and
// the support test refusing products that read FP8 weights.

#include "sd_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace sd_test;

namespace {

// Comparing bit patterns separates -0 from +0 and lets equal NaNs match, neither of which float
// comparison does.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, sizeof(u));
    return u;
}

// The expected F32 bit patterns of one byte, read as each of the two formats. The byte itself is
// the row's index in the table.
struct Fp8Row {
    uint32_t e4m3, e5m2;
};

// Each entry is a decimal byte value followed by two hexadecimal words, E4M3 first. Exceptions are
// used because a helper that returns a value cannot use ASSERT; the test framework reports them as
// a failure of the calling test.
std::vector<Fp8Row> table() {
    std::ifstream in(data_path("fp8_table.txt"));
    if (!in) throw std::runtime_error("missing fp8_table.txt");
    std::vector<Fp8Row> rows(256);
    int byte;
    std::string a, b;
    int seen = 0;
    while (in >> byte >> a >> b) {
        // at() throws for a byte value outside 0 to 255, including a negative one, which the cast
        // turns into a huge index.
        rows.at((size_t) byte) = Fp8Row{(uint32_t) std::stoul(a, nullptr, 16), (uint32_t) std::stoul(b, nullptr, 16)};
        seen++;
    }
    if (seen != 256) throw std::runtime_error("fp8_table.txt is incomplete");
    return rows;
}

// NaNs compare by class and sign (the reference decoder carries no sign or payload on NaN).
void expect_same(float got, uint32_t want, uint8_t byte, const char * what) {
    float w;
    memcpy(&w, &want, sizeof(w));
    if (std::isnan(w)) {
        EXPECT_TRUE(std::isnan(got)) << what << " byte " << (int) byte;
        // The expected sign comes from the top bit of the input byte, since the table's NaN
        // carries none.
        EXPECT_EQ(std::signbit(got), (byte & 0x80) != 0) << what << " NaN sign, byte " << (int) byte;
    } else {
        EXPECT_EQ(bits(got), want) << what << " byte " << (int) byte;
    }
}

} // namespace

TEST(SdFp8, TypeTraits) {
    // These numbers identify the types, so they must not move when other types are added; the
    // count is what grows.
    EXPECT_EQ((int) GGML_TYPE_F8_E4M3, 43);
    EXPECT_EQ((int) GGML_TYPE_F8_E5M2, 44);
    EXPECT_EQ((int) GGML_TYPE_COUNT, 45);
    for (ggml_type t : {GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2}) {
        EXPECT_EQ(ggml_blck_size(t), 1);
        EXPECT_EQ(ggml_type_size(t), 1u);
        EXPECT_FALSE(ggml_is_quantized(t));
        const ggml_type_traits * tr = ggml_get_type_traits(t);
        ASSERT_NE(tr, nullptr);
        // There is no conversion from float to FP8: the types can be read but not produced through
        // the traits.
        EXPECT_EQ(tr->from_float_ref, nullptr);
    }
    EXPECT_STREQ(ggml_type_name(GGML_TYPE_F8_E4M3), "f8_e4m3");
    EXPECT_STREQ(ggml_type_name(GGML_TYPE_F8_E5M2), "f8_e5m2");
    EXPECT_EQ(ggml_get_type_traits(GGML_TYPE_F8_E4M3)->to_float, (ggml_to_float_t) dequantize_row_f8_e4m3);
    EXPECT_EQ(ggml_get_type_traits(GGML_TYPE_F8_E5M2)->to_float, (ggml_to_float_t) dequantize_row_f8_e5m2);
}

TEST(SdFp8, AllBytesOfBothFormatsScalarAndRow) {
    const auto ref = table();
    // The index wraps at 256, so the last seven elements are bytes 0 to 6 again. 263 is 16 * 16 +
    // 4 + 3, which puts those seven in the shorter steps after the blocks of 16.
    uint8_t all[256 + 7];
    for (int i = 0; i < 256 + 7; i++) all[i] = (uint8_t) i; // 263: 16-, 4- and 1-element steps
    std::vector<float> r43(263), r52(263);
    dequantize_row_f8_e4m3(all, r43.data(), 263);
    dequantize_row_f8_e5m2(all, r52.data(), 263);
    for (int i = 0; i < 263; i++) {
        const uint8_t b = all[i];
        expect_same(ggml_fp8_e4m3_to_fp32(b), ref[b].e4m3, b, "e4m3");
        expect_same(ggml_fp8_e5m2_to_fp32(b), ref[b].e5m2, b, "e5m2");
        // The row result is held against the scalar one bit for bit, NaN payload included, which
        // is stricter than the comparison with the table.
        EXPECT_EQ(bits(r43[i]), bits(ggml_fp8_e4m3_to_fp32(b))) << "e4m3 row, byte " << (int) b;
        EXPECT_EQ(bits(r52[i]), bits(ggml_fp8_e5m2_to_fp32(b))) << "e5m2 row, byte " << (int) b;
    }
}

TEST(SdFp8, NamedValues) {
    // 0x7E has exponent field 15 and mantissa 6: 2^(15 - 7) * (1 + 6/8) = 448, the largest finite
    // value. E4M3 has no infinity, and only 0x7F and 0xFF are NaN.
    EXPECT_EQ(ggml_fp8_e4m3_to_fp32(0x7E), 448.0f);
    EXPECT_EQ(ggml_fp8_e4m3_to_fp32(0xFE), -448.0f);
    EXPECT_EQ(bits(ggml_fp8_e4m3_to_fp32(0x7F)), 0x7FC00000u);
    EXPECT_EQ(bits(ggml_fp8_e4m3_to_fp32(0xFF)), 0xFFC00000u);
    // 0x08 is the smallest normal value, 2^-6. 0x01 is the smallest subnormal, one eighth of that,
    // 2^-9.
    EXPECT_EQ(ggml_fp8_e4m3_to_fp32(0x08), std::ldexp(1.0f, -6));
    EXPECT_EQ(ggml_fp8_e4m3_to_fp32(0x01), std::ldexp(1.0f, -9));
    // Negative zero equals zero as a float, so only the bits show that the sign was kept.
    EXPECT_EQ(bits(ggml_fp8_e4m3_to_fp32(0x80)), 0x80000000u);

    // E5M2 follows the IEEE layout: the top exponent with a zero mantissa is infinity, and the
    // other three mantissas are NaN.
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0x7C), INFINITY);
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0xFC), -INFINITY);
    for (uint8_t b : {0x7D, 0x7E, 0x7F}) EXPECT_TRUE(std::isnan(ggml_fp8_e5m2_to_fp32(b))) << (int) b;
    EXPECT_TRUE(std::signbit(ggml_fp8_e5m2_to_fp32(0xFE)));
    // 0x7B has exponent field 30 and mantissa 3: 2^(30 - 15) * (1 + 3/4) = 57344. Below the
    // smallest normal value 2^-14, the two mantissa bits give steps of 2^-16.
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0x7B), 57344.0f);
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0x01), std::ldexp(1.0f, -16));
    EXPECT_EQ(ggml_fp8_e5m2_to_fp32(0x04), std::ldexp(1.0f, -14));
    EXPECT_EQ(bits(ggml_fp8_e5m2_to_fp32(0x80)), 0x80000000u);
}

TEST(SdFp8, CpuCopiesToFloatTypes) {
    for (ggml_type src_type : {GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2}) {
        for (ggml_type dst_type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_BF16}) {
            // Four rows do not divide evenly among three threads, so each thread's place in the
            // output has to come from its row numbers.
            for (int threads : {1, 3}) {
                SCOPED_TRACE(std::string(ggml_type_name(src_type)) + " -> " + ggml_type_name(dst_type));
                auto ctx = make_context();
                ggml_tensor * src = ggml_new_tensor_2d(ctx.get(), src_type, 64, 4);
                for (int i = 0; i < 256; i++) ((uint8_t *) src->data)[i] = (uint8_t) i;
                // Source and target differ in shape, [64, 4] against [256], but hold the same
                // number of elements. The copy keeps the flat order, so element i of the target is
                // the decoded byte i.
                ggml_tensor * dst = ggml_new_tensor_1d(ctx.get(), dst_type, 256);
                ggml_tensor * cpy = ggml_cpy(ctx.get(), src, dst);
                EXPECT_TRUE(cpu_supports(cpy));
                compute(ctx.get(), cpy, threads);
                for (int i = 0; i < 256; i++) {
                    const float f = src_type == GGML_TYPE_F8_E4M3 ? ggml_fp8_e4m3_to_fp32((uint8_t) i) : ggml_fp8_e5m2_to_fp32((uint8_t) i);
                    if (dst_type == GGML_TYPE_F32) {
                        const float got = ((const float *) dst->data)[i];
                        if (std::isnan(f)) { EXPECT_TRUE(std::isnan(got)) << i; }
                        else EXPECT_EQ(bits(got), bits(f)) << i;
                    } else if (dst_type == GGML_TYPE_F16) {
                        // Both formats fit in half precision without rounding: the largest finite
                        // value is 57344, below 65504, and the smallest step, 2^-16, is well above
                        // the half format's 2^-24.
                        EXPECT_EQ(((const ggml_fp16_t *) dst->data)[i], ggml_fp32_to_fp16(f)) << i;
                    } else {
                        EXPECT_EQ(((const ggml_bf16_t *) dst->data)[i].bits, ggml_fp32_to_bf16(f).bits) << i;
                    }
                }
                if (dst_type == GGML_TYPE_F16) {
                    // the NaN bytes become the canonical half NaN
                    const uint8_t nan_byte = src_type == GGML_TYPE_F8_E4M3 ? 0x7F : 0x7E;
                    EXPECT_EQ(((const ggml_fp16_t *) dst->data)[nan_byte], (ggml_fp16_t) 0x7E00);
                }
            }
        }
    }
}

TEST(SdFp8, SupportRefusesProductsWithFp8WeightsAndOtherCopyTargets) {
    auto ctx = make_context(1u << 20, true);
    for (ggml_type t : {GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2}) {
        ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), t, 64, 8);
        ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 3);
        // The type as such is not refused, only this use of it: the cast and the product with the
        // cast weight below are both supported.
        EXPECT_FALSE(cpu_supports(ggml_mul_mat(ctx.get(), w, x))) << ggml_type_name(t);
        // the linear block's fallback: cast the weight to BF16 first
        ggml_tensor * wb = ggml_cast(ctx.get(), w, GGML_TYPE_BF16);
        EXPECT_TRUE(cpu_supports(wb));
        EXPECT_TRUE(cpu_supports(ggml_mul_mat(ctx.get(), wb, x)));
        // These targets are refused by the support test, and the death test below shows that
        // computing such a copy anyway stops the process. A caller therefore has to ask first.
        EXPECT_FALSE(cpu_supports(ggml_cpy(ctx.get(), w, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I32, 64, 8))));
        EXPECT_FALSE(cpu_supports(ggml_cpy(ctx.get(), w, ggml_new_tensor_2d(ctx.get(), GGML_TYPE_Q8_0, 64, 8))));
    }
}

TEST(SdFp8Death, CopyToOtherTypesStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        ggml_type src;
        ggml_type dst;
        const char * msg;
    } cases[] = {
        {GGML_TYPE_F8_E4M3, GGML_TYPE_I32, "unsupported FP8 E4M3 conversion"},
        {GGML_TYPE_F8_E5M2, GGML_TYPE_I32, "unsupported FP8 E5M2 conversion"},
        {GGML_TYPE_F8_E4M3, GGML_TYPE_Q8_0, "unsupported FP8 E4M3 conversion"},
        {GGML_TYPE_F8_E5M2, GGML_TYPE_Q4_0, "unsupported FP8 E5M2 conversion"},
    };
    // The bytes 0x38 decode to ordinary numbers, 1.0 in E4M3 and 0.5 in E5M2, so the stop is due
    // to the target type and not to the data. The row length of 64 is a whole number of 32-value
    // blocks, as Q8_0 and Q4_0 need. The message names the source format only.
    for (const auto & c : cases) {
        EXPECT_DEATH(
            {
                auto ctx = make_context();
                ggml_tensor * src = ggml_new_tensor_2d(ctx.get(), c.src, 64, 2);
                memset(src->data, 0x38, ggml_nbytes(src));
                compute(ctx.get(), ggml_cpy(ctx.get(), src, ggml_new_tensor_2d(ctx.get(), c.dst, 64, 2)), 1);
            },
            c.msg);
    }
}

// The entry itself exists, but its function pointers are null. With no vec_dot there is no kernel
// for a product that reads such weights directly, so code that uses these traits must test the
// pointers before calling them.
TEST(SdFp8, CpuTraitsAreEmpty) {
    for (ggml_type t : {GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2}) {
        const ggml_type_traits_cpu * tr = ggml_get_type_traits_cpu(t);
        ASSERT_NE(tr, nullptr);
        EXPECT_EQ(tr->from_float, nullptr) << ggml_type_name(t);
        EXPECT_EQ(tr->vec_dot, nullptr) << ggml_type_name(t);
    }
}
