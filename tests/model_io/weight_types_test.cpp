/*
 * Checks how the type of a stored weight is chosen and how its values are converted. Rule text is
 * parsed into pattern and type pairs, the loader applies them together with a global override, and
 * the result is read from each record's expected type, where GGML_TYPE_COUNT means that no type is
 * requested. The loader tests add handmade records and open no model file. The conversion tests
 * mostly compare the converter with direct calls to the tensor library, and the last test covers
 * narrowing 64-bit values to 32 bits, also in place.
 */
#include <gtest/gtest.h>

#include <cmath>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"  // libstdc++ regex under the sanitizers
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#include "api/sd_api.h"
#include "support/log_capture.h"
#include "model_io/model_loader.h"

namespace {

// Builds a catalogue record without any data behind it. Extents are in the tensor library's order,
// so ne[0] is the row length, the one that decides whether a block type fits.
TensorStorage record(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name   = name;
    ts.type   = type;
    ts.n_dims = static_cast<int32_t>(ne.size());
    for (size_t i = 0; i < ne.size(); i++) ts.ne[i] = ne[i];
    return ts;
}

// Each row gives the rules that survive and the number of warnings. Empty pieces between commas
// vanish silently, while a bad piece costs one warning and leaves its neighbours in force:
// "attn=q4_K,ff=f16,x" keeps two rules and warns once, for "x".
TEST(TensorTypeRules, Parsing) {
    LogCapture log;
    struct Case {
        std::string text;
        TensorTypeRules want;
        int warnings;
    };
    const std::vector<Case> cases = {
        {"", {}, 0},
        {"a=q8_0,,b=q4_0", {{"a", GGML_TYPE_Q8_0}, {"b", GGML_TYPE_Q4_0}}, 0},
        {",,,", {}, 0},
        {"noequals", {}, 1},
        {"a=q9_9", {}, 1},
        {" a=q8_0", {{" a", GGML_TYPE_Q8_0}}, 0},
        {"a=q8_0 ", {}, 1},  // blanks stay part of the type name
        {"x=f32", {{"x", GGML_TYPE_F32}}, 0},
        {"a=b=q8_0", {}, 1},  // the pattern ends at the first '='
        {"=bf16", {{"", GGML_TYPE_BF16}}, 0},
        {"b=q8_K,c=DEPRECATED", {}, 2},  // no conversion to float, or a retired type
        {"attn=q4_K,ff=f16,x", {{"attn", GGML_TYPE_Q4_K}, {"ff", GGML_TYPE_F16}}, 1},
        {"a=Q8_0", {}, 1},  // names are compared exactly
    };
    for (const auto& c : cases) {
        // The capture is shared by all rows, so without clearing it the warning counts would add
        // up from one row to the next.
        log.clear();
        EXPECT_EQ(parse_tensor_type_rules(c.text), c.want) << c.text;
        EXPECT_EQ(log.count("ignoring invalid quant override", SD_LOG_WARN), c.warnings) << c.text;
    }
    // Integer and 64-bit types have no conversion to float in the tensor library's reference
    // traits, so rules cannot name them.
    if (ggml_get_type_traits(GGML_TYPE_I32)->to_float == nullptr) {
        log.clear();
        EXPECT_TRUE(parse_tensor_type_rules("a=i32,b=i8").empty());
        EXPECT_EQ(log.count("ignoring invalid quant override", SD_LOG_WARN), 2);
    }
}

TEST(WeightTypes, WhichTensorsMayBeRetyped) {
    ModelLoader loader;
    struct Case {
        TensorStorage ts;
        ggml_type type;
        bool want;
    };
    TensorStorage int8 = record("m.weight", GGML_TYPE_I8, {320, 4});
    int8.is_int8_tensorwise = true;
    // Q8_0 blocks hold 32 values, so a row of 320 fits and a row of 100 does not; Q4_K blocks hold
    // 256, so there 320 is refused and 256 fits. F16 has no block limit. From the int8 record on,
    // every row asks for F16, so those refusals cannot come from the row length: they come from
    // the int8 storage, the name or the rank.
    const std::vector<Case> cases = {
        {record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {320, 4}), GGML_TYPE_Q8_0, true},
        {record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {100, 4}), GGML_TYPE_Q8_0, false},
        {record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {100, 4}), GGML_TYPE_F16, true},
        {record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {320, 4}), GGML_TYPE_COUNT, false},
        {record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {256, 4}), GGML_TYPE_Q4_K, true},
        {record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {320, 4}), GGML_TYPE_Q4_K, false},
        {int8, GGML_TYPE_F16, false},
        {record("model.diffusion_model.out.2.bias", GGML_TYPE_F32, {320}), GGML_TYPE_F16, false},
        {record("a.scale", GGML_TYPE_F32, {320}), GGML_TYPE_F16, false},
        {record("a.weight_scale", GGML_TYPE_F32, {320}), GGML_TYPE_F16, false},
        {record("model.diffusion_model.time_embed.0.weight", GGML_TYPE_F32, {320, 4}), GGML_TYPE_F16, false},
        {record("model.diffusion_model.img_in.weight", GGML_TYPE_F32, {64, 4}), GGML_TYPE_F16, false},
        {record("te.text_model.embeddings.position_embedding.weight", GGML_TYPE_F32, {768, 4}), GGML_TYPE_F16, false},
        {record("model.diffusion_model.scale_shift_table", GGML_TYPE_F32, {64, 4}), GGML_TYPE_F16, false},
        {record("model.diffusion_model.pos_embed", GGML_TYPE_F32, {64, 4}), GGML_TYPE_F16, false},
        {record("model.diffusion_model.x_pad_token", GGML_TYPE_F32, {64}), GGML_TYPE_F16, false},
        {record("model.diffusion_model.final_layer.linear.weight", GGML_TYPE_F32, {64, 4}), GGML_TYPE_F16, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(loader.tensor_should_be_converted(c.ts, c.type), c.want) << c.ts.name << " " << c.ts.ne[0] << " " << c.type;
    }
}

// One loader goes through four overrides in a row. Each completed call works the expected types
// out afresh instead of adding to the previous call, so the order of the calls matters only for
// the last one, which throws and leaves earlier results standing.
TEST(WeightTypes, OverrideAndRules) {
    ModelLoader loader;
    loader.add_tensor_storage(record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {320, 4}));
    loader.add_tensor_storage(record("model.diffusion_model.odd.weight", GGML_TYPE_F32, {100, 4}));
    loader.add_tensor_storage(record("model.diffusion_model.out.2.bias", GGML_TYPE_F32, {320}));
    loader.add_tensor_storage(record("model.diffusion_model.time_embed.0.weight", GGML_TYPE_F32, {320, 4}));
    loader.add_tensor_storage(record("model.diffusion_model.attn.to_q.weight", GGML_TYPE_F32, {320, 4}));
    TensorStorage int8 = record("model.diffusion_model.attn.to_k.weight", GGML_TYPE_I8, {320, 4});
    int8.is_int8_tensorwise = true;
    loader.add_tensor_storage(int8);
    // Looks up with find, since operator[] would quietly insert an empty record for a misspelt
    // name. The result is not checked against end(), so the name must have been added above.
    auto expected_of = [&](const char* name) { return loader.tensor_storage_map.find(name)->second.expected_type; };

    // Pretends that file data was already prepared. The override must discard it: the list is
    // emptied, the ready flag drops and the generation reads 1 afterwards.
    loader.file_data.push_back({});
    loader.file_data_ready = true;
    loader.set_wtype_override(GGML_TYPE_Q8_0);
    EXPECT_EQ(loader.generation, 1u);
    EXPECT_FALSE(loader.file_data_ready);
    EXPECT_TRUE(loader.file_data.empty());
    EXPECT_EQ(expected_of("model.diffusion_model.out.2.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(expected_of("model.diffusion_model.odd.weight"), GGML_TYPE_COUNT);
    EXPECT_EQ(expected_of("model.diffusion_model.out.2.bias"), GGML_TYPE_COUNT);
    EXPECT_EQ(expected_of("model.diffusion_model.time_embed.0.weight"), GGML_TYPE_COUNT);

    loader.set_wtype_override(GGML_TYPE_F16, "attn=q4_0");
    EXPECT_EQ(loader.tensor_type_rules, "attn=q4_0");
    // The rule beats the global F16 for names containing "attn", but it cannot force a type on the
    // int8 record. The record with rows of 100, refused for Q8_0 above, now takes F16.
    EXPECT_EQ(expected_of("model.diffusion_model.attn.to_q.weight"), GGML_TYPE_Q4_0);
    EXPECT_EQ(expected_of("model.diffusion_model.attn.to_k.weight"), GGML_TYPE_COUNT);  // int8 tensorwise
    EXPECT_EQ(expected_of("model.diffusion_model.out.2.weight"), GGML_TYPE_F16);
    EXPECT_EQ(expected_of("model.diffusion_model.odd.weight"), GGML_TYPE_F16);

    // A rule's regular expression is searched, not matched whole; the first matching rule wins.
    loader.set_wtype_override(GGML_TYPE_COUNT, "to_.\\.weight$=q8_0,attn=f16");
    // Both patterns are found in this name: "to_.\.weight$" matches "to_q.weight" and stands
    // first, so Q8_0 wins over F16. With GGML_TYPE_COUNT as the global type, the record no rule
    // matches goes from F16 back to no request.
    EXPECT_EQ(expected_of("model.diffusion_model.attn.to_q.weight"), GGML_TYPE_Q8_0);
    EXPECT_EQ(expected_of("model.diffusion_model.out.2.weight"), GGML_TYPE_COUNT);

    // A bad expression throws when first used; the text is already stored.
    EXPECT_THROW(loader.set_wtype_override(GGML_TYPE_F16, "([=q8_0"), std::regex_error);
    // The failed call is not rolled back. The new rule text stays while the two records checked
    // below keep the types of the previous call, so a caller that catches the exception is left
    // with text and types that disagree.
    EXPECT_EQ(loader.tensor_type_rules, "([=q8_0");
    EXPECT_EQ(expected_of("model.diffusion_model.out.2.weight"), GGML_TYPE_COUNT);
    EXPECT_EQ(expected_of("model.diffusion_model.attn.to_q.weight"), GGML_TYPE_Q8_0);  // not visited yet
}

TEST(WeightTypes, StatisticsAndParameterMemory) {
    ModelLoader loader;
    EXPECT_EQ(loader.get_params_mem_size(nullptr), 0u);
    loader.add_tensor_storage(record("model.diffusion_model.out.2.weight", GGML_TYPE_F32, {64, 2}));
    loader.add_tensor_storage(record("first_stage_model.decoder.conv_in.weight", GGML_TYPE_F16, {64}));
    loader.add_tensor_storage(record("cond_stage_model.transformer.x.weight", GGML_TYPE_F16, {32}));
    loader.add_tensor_storage(record("te.text_model.y.weight", GGML_TYPE_Q8_0, {32}));
    loader.add_tensor_storage(record("vae.decoder.z.bias", GGML_TYPE_F32, {3}));
    // The name prefix decides the group: cond_stage_model and te.text_model count as conditioner,
    // model.diffusion_model as diffusion model, first_stage_model and vae as VAE. The three groups
    // share out all five records, so their counts add up to the overall statistics.
    EXPECT_EQ(loader.get_wtype_stat(), (std::map<ggml_type, uint32_t>{{GGML_TYPE_F32, 2}, {GGML_TYPE_F16, 2}, {GGML_TYPE_Q8_0, 1}}));
    EXPECT_EQ(loader.get_conditioner_wtype_stat(), (std::map<ggml_type, uint32_t>{{GGML_TYPE_F16, 1}, {GGML_TYPE_Q8_0, 1}}));
    EXPECT_EQ(loader.get_diffusion_model_wtype_stat(), (std::map<ggml_type, uint32_t>{{GGML_TYPE_F32, 1}}));
    EXPECT_EQ(loader.get_vae_wtype_stat(), (std::map<ggml_type, uint32_t>{{GGML_TYPE_F16, 1}, {GGML_TYPE_F32, 1}}));

    // 128 bytes of alignment per record, plus its bytes in the stored or requested type.
    EXPECT_EQ(loader.get_params_mem_size(nullptr), 5 * 128u + 512 + 128 + 64 + 34 + 12);
    // A Q8_0 block stores 32 values in 34 bytes. Requesting it turns the 128 F32 values from 512
    // bytes into 4 * 34, the 64 F16 values from 128 into 2 * 34 and the 32 F16 values from 64 into
    // 34. The record already in Q8_0 stays at 34, and the bias of 3 values keeps its 12 bytes of
    // F32.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q8_0), 5 * 128u + 4 * 34 + 2 * 34 + 34 + 34 + 12);
}

// Gives a repeatable sine wave within -3 and 3, not a straight ramp. The tolerances in the
// conversion test depend on this range, so a larger amplitude would need wider ones.
std::vector<float> ramp(size_t n, float scale = 0.37f) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; i++) v[i] = std::sin(static_cast<float>(i) * scale) * 3.0f;
    return v;
}

// The steps share their buffers: back, half, q8 and ref are overwritten along the way, and several
// steps read what an earlier one left. Moving or removing a step can therefore change the input or
// the reference of a later one.
TEST(ConvertTensor, AllowedConversions) {
    const int rows = 2, cols = 64;
    const size_t n = rows * cols;
    const std::vector<float> src = ramp(n);

    // F32 to F16 and back.
    std::vector<ggml_fp16_t> half(n);
    convert_tensor(src.data(), GGML_TYPE_F32, half.data(), GGML_TYPE_F16, rows, cols);
    std::vector<float> back(n);
    convert_tensor(half.data(), GGML_TYPE_F16, back.data(), GGML_TYPE_F32, rows, cols);
    for (size_t i = 0; i < n; i++) {
        EXPECT_EQ(half[i], ggml_fp32_to_fp16(src[i]));
        // Between 2 and 4 neighbouring 16-bit floats lie 1/512 apart, so rounding is off by at
        // most about 0.001.
        EXPECT_NEAR(back[i], src[i], 2e-3);
    }
    float one_half = 1.5f;
    ggml_fp16_t h;
    convert_tensor(&one_half, GGML_TYPE_F32, &h, GGML_TYPE_F16, 1, 1);
    // 1.5 is 1.1 in binary: the biased exponent 15 gives 0x3C00 and the top mantissa bit adds
    // 0x0200.
    EXPECT_EQ(h, 0x3E00);

    // F32 to Q8_0 without importance values quantises with ones.
    std::vector<uint8_t> q8(rows * 2 * 34), ref(rows * 2 * 34);
    // A row of 64 values is two blocks of 34 bytes, each a 16-bit scale and 32 signed bytes, hence
    // rows * 2 * 34.
    convert_tensor(src.data(), GGML_TYPE_F32, q8.data(), GGML_TYPE_Q8_0, rows, cols);
    std::vector<float> ones(cols, 1.0f);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, src.data(), ref.data(), 0, rows, cols, ones.data());
    EXPECT_EQ(q8, ref);
    // A longer importance vector is cut to the row length.
    std::vector<uint8_t> q8b(q8.size());
    convert_tensor(src.data(), GGML_TYPE_F32, q8b.data(), GGML_TYPE_Q8_0, rows, cols, std::vector<float>(1000, 1.0f));
    EXPECT_EQ(q8b, ref);

    // Q8_0 to F32 and to F16.
    convert_tensor(q8.data(), GGML_TYPE_Q8_0, back.data(), GGML_TYPE_F32, rows, cols);
    for (size_t i = 0; i < n; i++) {
        // The scale is the largest magnitude of the block over 127, at most 3 / 127 or about
        // 0.024, and rounding loses half a step, about 0.012.
        EXPECT_NEAR(back[i], src[i], 0.03);
    }
    convert_tensor(q8.data(), GGML_TYPE_Q8_0, half.data(), GGML_TYPE_F16, rows, cols);
    // Compares with the floats that the previous step left in back, so the direct route to F16
    // must equal decoding to F32 first and then halving.
    for (size_t i = 0; i < n; i++) EXPECT_EQ(half[i], ggml_fp32_to_fp16(back[i]));

    // Q4_0 to F16 dequantises then halves.
    std::vector<uint8_t> q4(rows * 2 * 18);
    // A Q4_0 block holds 32 values in 18 bytes: a 16-bit scale and 16 bytes of packed 4-bit
    // values.
    convert_tensor(src.data(), GGML_TYPE_F32, q4.data(), GGML_TYPE_Q4_0, rows, cols);
    std::vector<float> deq(n);
    ggml_get_type_traits(GGML_TYPE_Q4_0)->to_float(q4.data(), deq.data(), n);
    convert_tensor(q4.data(), GGML_TYPE_Q4_0, half.data(), GGML_TYPE_F16, rows, cols);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(half[i], ggml_fp32_to_fp16(deq[i]));

    // F16 to Q8_0 and quantised to quantised.
    convert_tensor(src.data(), GGML_TYPE_F32, half.data(), GGML_TYPE_F16, rows, cols);
    // The reference is quantised from the decoded half floats and not from src, because the
    // rounding to F16 may already have moved a value across a quantisation step.
    std::vector<float> from_half(n);
    ggml_fp16_to_fp32_row(half.data(), from_half.data(), n);
    ggml_quantize_chunk(GGML_TYPE_Q8_0, from_half.data(), ref.data(), 0, rows, cols, ones.data());
    convert_tensor(half.data(), GGML_TYPE_F16, q8.data(), GGML_TYPE_Q8_0, rows, cols);
    EXPECT_EQ(q8, ref);
    std::vector<uint8_t> q4b(q4.size());
    convert_tensor(q8.data(), GGML_TYPE_Q8_0, q4b.data(), GGML_TYPE_Q4_0, rows, cols);
    convert_tensor(q4b.data(), GGML_TYPE_Q4_0, back.data(), GGML_TYPE_F32, rows, cols);
    // The Q4_0 step is the largest magnitude over 8, at most about 0.375. A value at the clamped
    // end of the range can miss by a whole step, and the earlier Q8_0 rounding adds a little, so
    // 0.5 covers both.
    for (size_t i = 0; i < n; i++) EXPECT_NEAR(back[i], src[i], 0.5);

    // BF16 to F32 and to F16.
    std::vector<ggml_bf16_t> bf(n);
    for (size_t i = 0; i < n; i++) bf[i] = ggml_fp32_to_bf16(src[i]);
    convert_tensor(bf.data(), GGML_TYPE_BF16, back.data(), GGML_TYPE_F32, rows, cols);
    // Exact equality is right here: every BF16 value is also an F32 value, so widening loses
    // nothing.
    for (size_t i = 0; i < n; i++) EXPECT_EQ(back[i], ggml_bf16_to_fp32(bf[i]));
    convert_tensor(bf.data(), GGML_TYPE_BF16, half.data(), GGML_TYPE_F16, rows, cols);
    for (size_t i = 0; i < n; i++) EXPECT_EQ(half[i], ggml_fp32_to_fp16(ggml_bf16_to_fp32(bf[i])));

    // FP8 storage types convert through their own decoders.
    for (ggml_type fp8 : {GGML_TYPE_F8_E4M3, GGML_TYPE_F8_E5M2}) {
        const ggml_type_traits* tr = ggml_get_type_traits(fp8);
        ASSERT_NE(tr->to_float, nullptr) << ggml_type_name(fp8);
        std::vector<uint8_t> bytes(n);
        // 7 shares no factor with 256, so the 128 bytes are all different. They include 0x7F (i =
        // 18: 18 * 7 + 1 = 127), a NaN in both formats, which is why the comparisons below treat
        // NaN apart.
        for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
        std::vector<float> want(n);
        tr->to_float(bytes.data(), want.data(), n);
        convert_tensor(bytes.data(), fp8, back.data(), GGML_TYPE_F32, rows, cols);
        for (size_t i = 0; i < n; i++) {
            // NaN is unequal even to itself, so EXPECT_EQ would fail on a correct result. The F16
            // loop further down skips these entries, which leaves the bit pattern of a converted
            // NaN open.
            if (std::isnan(want[i])) {
                EXPECT_TRUE(std::isnan(back[i]));
            } else {
                EXPECT_EQ(back[i], want[i]);
            }
        }
        convert_tensor(bytes.data(), fp8, half.data(), GGML_TYPE_F16, rows, cols);
        for (size_t i = 0; i < n; i++) {
            if (!std::isnan(want[i])) {
                EXPECT_EQ(half[i], ggml_fp32_to_fp16(want[i]));
            }
        }
    }

    // Same type: a plain copy of whole blocks.
    std::vector<uint8_t> copy(q8.size());
    convert_tensor(q8.data(), GGML_TYPE_Q8_0, copy.data(), GGML_TYPE_Q8_0, rows, cols);
    EXPECT_EQ(copy, q8);

}

TEST(ConvertTensor, IntegerSourcesHaveNoFloatConversion) {
    if (ggml_get_type_traits(GGML_TYPE_I32)->to_float != nullptr) {
        GTEST_SKIP() << "the tensor library registers a float conversion for i32 (its reference traits have none)";
    }
    const int rows = 2, cols = 64;
    const size_t n = rows * cols;
    std::vector<float> back(n);
    std::vector<ggml_fp16_t> half(n);
    std::vector<int32_t> ints(n, 3);
    // Caught by hand and not with EXPECT_THROW because the message is checked too; it must name
    // the source type. FAIL ends the test if nothing is thrown.
    try {
        convert_tensor(ints.data(), GGML_TYPE_I32, back.data(), GGML_TYPE_F32, rows, cols);
        FAIL() << "I32 converted";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "type i32 unsupported for integer quantization: no dequantization available");
    }
    EXPECT_THROW(convert_tensor(ints.data(), GGML_TYPE_I32, half.data(), GGML_TYPE_F16, rows, cols), std::runtime_error);
}

}  // namespace

namespace {

TEST(Narrowing, SixtyFourBitSources) {
    // 1e40 lies beyond the largest F32, about 3.4e38, and must become infinity; 1.0 / 3.0 has to
    // be rounded.
    const std::vector<double> d = {0.5, -1.25, 3.0, 1e40, 1.0 / 3.0, -0.0};
    std::vector<float> f(d.size());
    f64_to_f32_vec(d.data(), f.data(), static_cast<int64_t>(d.size()));
    for (size_t i = 0; i < d.size(); i++) EXPECT_EQ(f[i], static_cast<float>(d[i])) << i;
    EXPECT_TRUE(std::isinf(f[3]));

    const std::vector<int64_t> v = {0, -1, 7, (int64_t(5) << 32) + 9, INT64_MIN, int64_t(1) << 31};
    std::vector<int32_t> n(v.size());
    i64_to_i32_vec(v.data(), n.data(), static_cast<int64_t>(v.size()));
    // Narrowing keeps the low 32 bits and does not saturate: 5 * 2^32 + 9 becomes 9, INT64_MIN
    // becomes 0, and 2^31 turns into the sign bit, INT32_MIN.
    EXPECT_EQ(n, (std::vector<int32_t>{0, -1, 7, 9, 0, INT32_MIN}));

    // In place: the 32-bit values land at the start of the same buffer.
    std::vector<double> buf = {1.5, 2.5, -4.0};
    // In place works only when elements are handled from first to last. Output i ends at byte 4 *
    // i + 4, never past the end of input i, whereas going backwards would write output 2 over
    // input 1 before it is read.
    f64_to_f32_vec(buf.data(), reinterpret_cast<float*>(buf.data()), 3);
    const float* out = reinterpret_cast<const float*>(buf.data());
    EXPECT_EQ(out[0], 1.5f);
    EXPECT_EQ(out[1], 2.5f);
    EXPECT_EQ(out[2], -4.0f);
    std::vector<int64_t> ibuf = {3, -2, int64_t(1) << 40};
    i64_to_i32_vec(ibuf.data(), reinterpret_cast<int32_t*>(ibuf.data()), 3);
    const int32_t* iout = reinterpret_cast<const int32_t*>(ibuf.data());
    EXPECT_EQ(iout[0], 3);
    EXPECT_EQ(iout[1], -2);
    EXPECT_EQ(iout[2], 0);

    // A count of zero or below must return without touching the pointers, which are null here.
    f64_to_f32_vec(nullptr, nullptr, 0);
    i64_to_i32_vec(nullptr, nullptr, -5);
}

}  // namespace
