// Element types: the numbering and size table, scalar conversions, bit-exact decoding of golden
// blocks from an independent encoder, bit-exact reference quantisers of the simple formats, and
// quantise/dequantise round trips within each type's error bound.

#include "ggml_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Expected properties of one element type. Sizes are counted per block, not per element: q4_0
// packs 32 elements into 18 bytes, or 4.5 bits each. Plain types have blocks of one element.
struct TypeRow {
    ggml_type type;
    const char * name;
    int64_t blck;
    size_t size;
    bool quantized;
};

TEST(Types, TableMatchesTheFileFormatNumbers) {
    // Numbers 4 and 5 are written as casts because their slots have no usable type. Their block
    // size of 0 marks them as empty, so it must not be used as a divisor.
    const TypeRow rows[] = {
        {GGML_TYPE_F32, "f32", 1, 4, false},        {GGML_TYPE_F16, "f16", 1, 2, false},
        {GGML_TYPE_Q4_0, "q4_0", 32, 18, true},     {GGML_TYPE_Q4_1, "q4_1", 32, 20, true},
        {(ggml_type) 4, "DEPRECATED", 0, 0, false}, {(ggml_type) 5, "DEPRECATED", 0, 0, false},
        {GGML_TYPE_Q5_0, "q5_0", 32, 22, true},     {GGML_TYPE_Q5_1, "q5_1", 32, 24, true},
        {GGML_TYPE_Q8_0, "q8_0", 32, 34, true},     {GGML_TYPE_Q8_1, "q8_1", 32, 36, true},
        {GGML_TYPE_Q2_K, "q2_K", 256, 84, true},    {GGML_TYPE_Q3_K, "q3_K", 256, 110, true},
        {GGML_TYPE_Q4_K, "q4_K", 256, 144, true},   {GGML_TYPE_Q5_K, "q5_K", 256, 176, true},
        {GGML_TYPE_Q6_K, "q6_K", 256, 210, true},   {GGML_TYPE_Q8_K, "q8_K", 256, 292, true},
        {GGML_TYPE_IQ2_XXS, "iq2_xxs", 256, 66, true}, {GGML_TYPE_IQ2_XS, "iq2_xs", 256, 74, true},
        {GGML_TYPE_IQ3_XXS, "iq3_xxs", 256, 98, true}, {GGML_TYPE_IQ1_S, "iq1_s", 256, 50, true},
        {GGML_TYPE_IQ4_NL, "iq4_nl", 32, 18, true}, {GGML_TYPE_IQ3_S, "iq3_s", 256, 110, true},
        {GGML_TYPE_IQ2_S, "iq2_s", 256, 82, true},  {GGML_TYPE_IQ4_XS, "iq4_xs", 256, 136, true},
        {GGML_TYPE_I8, "i8", 1, 1, false},          {GGML_TYPE_I16, "i16", 1, 2, false},
        {GGML_TYPE_I32, "i32", 1, 4, false},        {GGML_TYPE_I64, "i64", 1, 8, false},
        {GGML_TYPE_F64, "f64", 1, 8, false},        {GGML_TYPE_IQ1_M, "iq1_m", 256, 56, true},
        {GGML_TYPE_BF16, "bf16", 1, 2, false},      {GGML_TYPE_TQ1_0, "tq1_0", 256, 54, true},
        {GGML_TYPE_TQ2_0, "tq2_0", 256, 66, true},  {GGML_TYPE_MXFP4, "mxfp4", 32, 17, true},
        {GGML_TYPE_NVFP4, "nvfp4", 64, 36, true},   {GGML_TYPE_Q1_0, "q1_0", 128, 18, true},
        {GGML_TYPE_Q2_0, "q2_0", 64, 18, true},     {GGML_TYPE_F8_E4M3, "f8_e4m3", 1, 1, false},
        {GGML_TYPE_F8_E5M2, "f8_e5m2", 1, 1, false},
    };
    for (const TypeRow & r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(ggml_type_name(r.type), r.name);
        EXPECT_EQ(ggml_blck_size(r.type), r.blck);
        EXPECT_EQ(ggml_type_size(r.type), r.size);
        EXPECT_EQ(ggml_is_quantized(r.type), r.quantized);
    }
    // Removed types keep their numbers, so that the types after them do not shift. Their names are
    // matched by substring because only the word REMOVED matters here.
    for (int t : {31, 32, 33, 36, 37, 38}) {
        EXPECT_EQ(ggml_type_size((ggml_type) t), 0u);
        EXPECT_EQ(ggml_blck_size((ggml_type) t), 0);
        EXPECT_NE(strstr(ggml_type_name((ggml_type) t), "REMOVED"), nullptr);
    }
    // Pins both enums: inserting a type or an operation changes these counts and has to be
    // reflected here.
    EXPECT_EQ(GGML_TYPE_COUNT, 45);
    EXPECT_EQ(GGML_OP_COUNT, 104);
    EXPECT_STREQ(ggml_op_name(GGML_OP_QUANTIZE_I8_CONVROT), "QUANTIZE_I8_CONVROT");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_SAGE_ATTN), "sage_attn(x,y,z)");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_SOL_ATTN), "sol_attn(x,y,z)");
    // Not every type converts both ways. Q8_1 has no decoder in this table, while the 8-bit floats
    // can be read but not written, so callers must check these pointers before using them.
    EXPECT_EQ(ggml_get_type_traits(GGML_TYPE_Q8_1)->to_float, nullptr);
    EXPECT_NE(ggml_get_type_traits(GGML_TYPE_F8_E5M2)->to_float, nullptr);
    EXPECT_EQ(ggml_get_type_traits(GGML_TYPE_F8_E5M2)->from_float_ref, nullptr);
    // 512 elements are two blocks of 256, at 144 bytes each.
    EXPECT_EQ(ggml_row_size(GGML_TYPE_Q4_K, 512), 288u);
}

// Comparing bit patterns tells 0.0 from -0.0 and lets identical NaNs match, neither of which == on
// floats does. Copying through memcpy avoids an illegal pointer cast.
uint32_t bits(float f) {
    uint32_t u;
    memcpy(&u, &f, 4);
    return u;
}

TEST(Types, HalfConversionRoundsToNearestEven) {
    // The cases sit on rounding borders. 65520 is halfway between 65504, the largest half, and
    // 65536, and goes to infinity. 2.9802322e-8 is half the smallest subnormal and ties to zero,
    // while the next float up gives 0x0001. 1.00048828125 ties down to the even 0x3C00, and
    // 1.00146484375 ties up to the even 0x3C02.
    struct { float in; uint16_t out; } cases[] = {
        {0.0f, 0x0000}, {-0.0f, 0x8000}, {1.0f, 0x3C00}, {65504.0f, 0x7BFF}, {65520.0f, 0x7C00},
        {1e10f, 0x7C00}, {-INFINITY, 0xFC00}, {5.9604645e-8f, 0x0001}, {2.9802322e-8f, 0x0000},
        {2.98023259e-8f, 0x0001}, {1.0009765625f, 0x3C01}, {1.00048828125f, 0x3C00}, {1.00146484375f, 0x3C02},
        {6.1035156e-5f, 0x0400}, {NAN, 0x7E00}, {-NAN, 0xFE00},
    };
    for (auto & c : cases) {
        EXPECT_EQ(ggml_fp32_to_fp16(c.in), c.out) << c.in;
    }
    // Tries all 65536 halves. The counter is wider than 16 bits, since a 16-bit one would wrap
    // before reaching the limit. NaNs are skipped because their payload need not survive the round
    // trip.
    for (uint32_t h = 0; h < 0x10000; h++) {
        const float f = ggml_fp16_to_fp32((ggml_fp16_t) h);
        if (std::isnan(f)) continue;
        ASSERT_EQ(ggml_fp32_to_fp16(f), h) << h;
    }
}

TEST(Types, BFloat16RoundsToNearestEvenAndQuietsNaN) {
    EXPECT_EQ(ggml_fp32_to_bf16(1.0f).bits, 0x3F80);
    // Near 1 the bf16 step is 2^-7. This value is 1 + 2^-8, halfway between 0x3F80 and 0x3F81; the
    // next is 1 + 3 * 2^-8, halfway between 0x3F81 and 0x3F82.
    EXPECT_EQ(ggml_fp32_to_bf16(1.00390625f).bits, 0x3F80);  // tie -> even
    EXPECT_EQ(ggml_fp32_to_bf16(1.01171875f).bits, 0x3F82);  // tie -> even (up)
    float snan;
    // The only mantissa bit set lies in the half that bf16 drops. Plain truncation would give
    // 0x7F80, which is infinity, so the conversion has to set the quiet bit to keep it a NaN.
    const uint32_t snan_bits = 0x7F800001u;
    memcpy(&snan, &snan_bits, 4);
    EXPECT_EQ(ggml_fp32_to_bf16(snan).bits, 0x7FC0);
    EXPECT_EQ(bits(ggml_bf16_to_fp32(ggml_bf16_t{0x4049})), 0x40490000u);
}

// One line of the golden file. The bytes are the encoded blocks; values is filled only for the
// kind "decode" and stays empty for "encode", whose input the test generates itself.
struct Golden {
    std::string kind, type;
    std::vector<uint8_t> bytes;
    std::vector<float> values;
};

// Parsed once and shared by the decode and encode tests. A file that cannot be opened gives an
// empty list rather than an error here; the counts at the end of both tests turn that into a
// failure.
const std::vector<Golden> & quant_goldens() {
    static const std::vector<Golden> g = [] {
        std::vector<Golden> out;
        std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/ggml/quant_golden.txt");
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            Golden gd;
            size_t n;
            std::string hex;
            // The order on a line is kind, type name, element count and hex bytes, followed by
            // that many numbers for decode lines only.
            ls >> gd.kind >> gd.type >> n >> hex;
            gd.bytes = ggml_test::from_hex(hex);
            if (gd.kind == "decode") {
                gd.values.resize(n);
                for (size_t i = 0; i < n; i++) {
                    double d;
                    ls >> d;
                    gd.values[i] = (float) d;
                }
            }
            out.push_back(gd);
        }
        return out;
    }();
    return g;
}

// Searches the library's own name table, so the golden file must use its exact spelling, such as
// q2_K. GGML_TYPE_COUNT stands for not found.
ggml_type type_by_name(const std::string & name) {
    for (int t = 0; t < GGML_TYPE_COUNT; t++) {
        if (name == ggml_type_name((ggml_type) t)) return (ggml_type) t;
    }
    return GGML_TYPE_COUNT;
}

TEST(Types, GoldenBlocksDecodeBitExactly) {
    int n_decode = 0;
    for (const Golden & g : quant_goldens()) {
        if (g.kind != "decode") continue;
        SCOPED_TRACE(g.type);
        const ggml_type t = type_by_name(g.type);
        ASSERT_NE(t, GGML_TYPE_COUNT);
        // Whole blocks times elements per block must give the number of golden values: 36 bytes of
        // q4_0 are 2 blocks, hence 64 values. This keeps the decoder from reading or writing past
        // the buffers.
        ASSERT_EQ(g.bytes.size() / ggml_type_size(t) * (size_t) ggml_blck_size(t), g.values.size());
        std::vector<float> out(g.values.size());
        ggml_get_type_traits(t)->to_float(g.bytes.data(), out.data(), (int64_t) out.size());
        for (size_t i = 0; i < out.size(); i++) {
            ASSERT_EQ(bits(out[i]), bits(g.values[i])) << "element " << i << ": " << out[i] << " vs " << g.values[i];
        }
        n_decode++;
    }
    // Without a minimum, an empty golden list would skip the loop and pass.
    EXPECT_GE(n_decode, 16);
}

TEST(Types, ReferenceQuantisersMatchTheIndependentEncoder) {
    int n = 0;
    for (const Golden & g : quant_goldens()) {
        if (g.kind != "encode") continue;
        SCOPED_TRACE(g.type);
        const ggml_type t = type_by_name(g.type);
        // The input is not stored in the file, so the seed, the length and the fixed sixth value
        // must match those used for the golden bytes. The seed depends on the length of the type
        // name: q4_0 gives 4246.
        std::vector<float> x = ggml_test::lcg(4242 + g.type.size(), 64);
        x[5] = 0.9375f;
        std::vector<uint8_t> out(ggml_row_size(t, 64));
        ggml_get_type_traits(t)->from_float_ref(x.data(), out.data(), 64);
        EXPECT_EQ(out, g.bytes);
        n++;
    }
    EXPECT_EQ(n, 6);
}

// Error limit of one type, used directly by the round trip test and as the basis of the tolerance
// in the dot product test.
struct Bound {
    ggml_type type;
    float max_rel_rms; // RMS error relative to the RMS of the data
};

TEST(Types, QuantiseRoundTripStaysWithinEachTypesBound) {
    const Bound bounds[] = {
        {GGML_TYPE_F16, 0.001f},  {GGML_TYPE_BF16, 0.005f}, {GGML_TYPE_Q8_0, 0.01f},  {GGML_TYPE_Q5_0, 0.05f}, {GGML_TYPE_Q5_1, 0.05f},  {GGML_TYPE_Q4_0, 0.1f},   {GGML_TYPE_Q4_1, 0.1f},
        {GGML_TYPE_Q6_K, 0.03f},  {GGML_TYPE_Q5_K, 0.06f},  {GGML_TYPE_Q4_K, 0.12f},  {GGML_TYPE_Q3_K, 0.25f},
        {GGML_TYPE_Q2_K, 0.45f},  {GGML_TYPE_IQ4_NL, 0.12f}, {GGML_TYPE_IQ4_XS, 0.12f}, {GGML_TYPE_MXFP4, 0.2f},
    };
    // A multiple of both block lengths in the list, 32 and 256, so each type gets whole blocks.
    const int64_t n = 512;
    std::vector<float> x = ggml_test::lcg(77, n);
    // The factor climbs from 1 to about 3.97 and starts over every 97 elements. As 97 does not
    // divide a block length, blocks see different parts of the ramp.
    for (int64_t i = 0; i < n; i++) x[i] *= 1.0f + 3.0f * (float) (i % 97) / 97.0f; // uneven magnitudes
    double rms = 0;
    for (float v : x) rms += (double) v * v;
    rms = std::sqrt(rms / n);
    for (const Bound & b : bounds) {
        SCOPED_TRACE(ggml_type_name(b.type));
        std::vector<uint8_t> q(ggml_row_size(b.type, n));
        ggml_get_type_traits(b.type)->from_float_ref(x.data(), q.data(), n);
        std::vector<float> y(n);
        ggml_to_float_t to_float = ggml_get_type_traits(b.type)->to_float;
        to_float(q.data(), y.data(), n);
        double err = 0;
        for (int64_t i = 0; i < n; i++) err += (double) (x[i] - y[i]) * (x[i] - y[i]);
        err = std::sqrt(err / n);
        // Dividing by the RMS of the data makes the limit independent of the input's scale.
        EXPECT_LT(err / rms, b.max_rel_rms);
    }
}

TEST(Types, QuantizeChunkWritesRowsAtTheirOffsetAndUsesImportance) {
    // One row is exactly one block of the 256-element types and eight blocks of the 32-element
    // ones.
    const int64_t n_per_row = 256, nrows = 3;
    std::vector<float> x = ggml_test::lcg(88, (size_t) (n_per_row * nrows));
    std::vector<float> imatrix(n_per_row, 1.0f);
    // Every seventh element weighs 50 times as much as the others, which gives a quantiser that
    // uses the weights something to trade off.
    for (int64_t i = 0; i < n_per_row; i += 7) imatrix[i] = 50.0f;
    for (ggml_type t : {GGML_TYPE_Q4_0, GGML_TYPE_Q5_0, GGML_TYPE_Q8_0, GGML_TYPE_Q2_K, GGML_TYPE_Q3_K, GGML_TYPE_Q4_K,
                        GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_IQ4_NL, GGML_TYPE_MXFP4}) {
        SCOPED_TRACE(ggml_type_name(t));
        if (n_per_row % ggml_blck_size(t) != 0) continue;
        const size_t rs = ggml_row_size(t, n_per_row);
        // The fill value makes bytes that the partial call leaves alone recognisable.
        std::vector<uint8_t> whole(rs * nrows), part(rs * nrows, 0xAB);
        EXPECT_EQ(ggml_quantize_chunk(t, x.data(), whole.data(), 0, nrows, n_per_row, imatrix.data()), rs * nrows);
        // second row alone lands at its own offset and equals the whole-tensor result
        EXPECT_EQ(ggml_quantize_chunk(t, x.data(), part.data(), n_per_row, 1, n_per_row, imatrix.data()), rs);
        // The start is passed in elements and the output pointer is that of the whole tensor:
        // starting at element 256 must write at byte rs, one row in.
        EXPECT_EQ(0, memcmp(part.data() + rs, whole.data() + rs, rs));
        EXPECT_EQ(part[0], 0xAB);
        // weighted error with the importance vector is no worse than the plain quantiser's
        std::vector<uint8_t> plain(rs);
        // The plain quantiser takes no weights. Only the first row is encoded and compared with
        // the first row of the weighted result.
        ggml_get_type_traits(t)->from_float_ref(x.data(), plain.data(), n_per_row);
        std::vector<float> y1(n_per_row), y2(n_per_row);
        ggml_get_type_traits(t)->to_float(whole.data(), y1.data(), n_per_row);
        ggml_get_type_traits(t)->to_float(plain.data(), y2.data(), n_per_row);
        double e1 = 0, e2 = 0;
        for (int64_t i = 0; i < n_per_row; i++) {
            e1 += imatrix[i] * (x[i] - y1[i]) * (x[i] - y1[i]);
            e2 += imatrix[i] * (x[i] - y2[i]) * (x[i] - y2[i]);
        }
        // The small slack absorbs rounding when both quantisers give the same or nearly the same
        // blocks.
        EXPECT_LE(e1, e2 * 1.0001 + 1e-12);
    }
}

TEST(Types, CpuDotProductsAgreeWithDequantisedProducts) {
    const int n = 256;
    std::vector<float> a = ggml_test::lcg(90, n), b = ggml_test::lcg(91, n);
    // error bound of each type's round trip; the product error scales with it
    const Bound types[] = {
        {GGML_TYPE_F32, 1e-6f},  {GGML_TYPE_F16, 0.001f},  {GGML_TYPE_BF16, 0.005f}, {GGML_TYPE_Q4_0, 0.1f},
        {GGML_TYPE_Q4_1, 0.1f},  {GGML_TYPE_Q5_0, 0.05f},  {GGML_TYPE_Q5_1, 0.05f},  {GGML_TYPE_Q8_0, 0.01f},
        {GGML_TYPE_Q2_K, 0.45f}, {GGML_TYPE_Q3_K, 0.25f},  {GGML_TYPE_Q4_K, 0.12f},  {GGML_TYPE_Q5_K, 0.06f},
        {GGML_TYPE_Q6_K, 0.03f}, {GGML_TYPE_IQ4_NL, 0.12f}, {GGML_TYPE_IQ4_XS, 0.12f}, {GGML_TYPE_MXFP4, 0.2f},
    };
    for (const Bound & bt : types) {
        const ggml_type t = bt.type;
        SCOPED_TRACE(ggml_type_name(t));
        const ggml_type_traits_cpu * tc = ggml_get_type_traits_cpu(t);
        ASSERT_NE(tc->vec_dot, nullptr);
        // The second operand is encoded in the type that the dot product expects as its partner,
        // which may differ from t, so its buffer is sized by that type.
        std::vector<uint8_t> qa(ggml_row_size(t, n)), qb(ggml_row_size(tc->vec_dot_type, n));
        ggml_get_type_traits_cpu(t)->from_float(a.data(), qa.data(), n);
        ggml_get_type_traits_cpu(tc->vec_dot_type)->from_float(b.data(), qb.data(), n);
        float s = 0;
        // The zeros are the result and row strides, which have no use when a single row pair is
        // computed.
        tc->vec_dot(n, &s, 0, qa.data(), 0, qb.data(), 0, 1);
        double want = 0;
        // The reference uses the original floats, so the quantisation errors of both operands
        // enter the difference.
        for (int i = 0; i < n; i++) want += (double) a[i] * b[i];
        // |a| and |b| are about sqrt(n/3): a relative error e gives a product error of about e*n/3/sqrt(n)
        EXPECT_NEAR(s, want, 3.0 * (bt.max_rel_rms + 0.01) * std::sqrt((double) n) / 3.0 + 1e-5);
    }
}

} // namespace
