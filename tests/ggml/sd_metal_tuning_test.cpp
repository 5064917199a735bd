// Back-end-independent rules of the GPU back end: flash-attention vector-kernel tuning, device
// tokens, the registry entry points, and the snake-activation fusion matcher on graphs.

#include "sd_test_util.h"

#include "../../ggml/src/ggml-metal/ggml-metal-tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>

using namespace sd_test;
namespace mt = ggml_metal_tuning;

namespace {

// The override is global to the tuning code. Clearing it in a destructor keeps a failed test from
// changing the picks that later tests expect.
struct OverrideGuard {
    ~OverrideGuard() { mt::fa_vec_clear_override(); }
};

mt::fa_vec_cfg_t cfg(int q, int ne) { return mt::fa_vec_cfg_t{(uint8_t) q, (uint8_t) ne}; }

::testing::AssertionResult same(mt::fa_vec_cfg_t got, mt::fa_vec_cfg_t want) {
    if (got == want) return ::testing::AssertionSuccess();
    // The fields are uint8_t, which a stream would print as characters, so they are converted to
    // int for a readable message.
    return ::testing::AssertionFailure() << "got (" << (int) got.nqptg << ", " << (int) got.ne << "), want (" << (int) want.nqptg << ", "
                                         << (int) want.ne << ")";
}

} // namespace

TEST(SdMetalTuning, Buckets) {
    // Pairs the last length of one bucket with the first of the next. The limits are 1024, 4096
    // and 16384, and the last bucket is open ended.
    const std::pair<int64_t, int> ne11[] = {{0, 0}, {1023, 0}, {1024, 1}, {4095, 1}, {4096, 2}, {16383, 2}, {16384, 3}, {1 << 30, 3}};
    for (auto [n, b] : ne11) EXPECT_EQ(mt::fa_vec_ne11_bucket(n), b) << n;
    // Query counts up to 1, negative ones included, share bucket 0. Counts 2, 3 and 4 have a
    // bucket each, and 5 or more fall into bucket 4.
    const std::pair<int64_t, int> ne01[] = {{-1, 0}, {0, 0}, {1, 0}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {100, 4}};
    for (auto [n, b] : ne01) EXPECT_EQ(mt::fa_vec_ne01_bucket(n), b) << n;
}

TEST(SdMetalTuning, Baselines) {
    // Both head sizes matter: dk 128 gives 1 with dv 128 but 4 with dv 64. The baseline
    // configuration always has nqptg 1 in these rows, so ne is the part that varies.
    const struct {
        int dk, dv, ne;
    } rows[] = {{32, 32, 4},   {64, 64, 2},   {96, 64, 4},   {96, 96, 4},   {128, 128, 1}, {192, 128, 2}, {192, 192, 2},
                {256, 256, 1}, {320, 256, 2}, {512, 512, 1}, {576, 512, 2}, {80, 80, 4},   {128, 64, 4},  {40, 40, 4}};
    for (const auto & r : rows) {
        EXPECT_EQ(mt::fa_vec_baseline_ne(r.dk, r.dv), r.ne) << r.dk << "/" << r.dv;
        EXPECT_TRUE(same(mt::fa_vec_baseline_cfg(r.dk, r.dv), cfg(1, r.ne)));
    }
    // ne goes into the high byte and nqptg into the low one, so (2, 4) packs to 0x0402. Reading
    // 0x0104 gives nqptg 4 and ne 1.
    EXPECT_EQ(mt::fa_vec_cfg_pack(cfg(2, 4)), 0x0402);
    EXPECT_TRUE(same(mt::fa_vec_cfg_unpack(0x0104), cfg(4, 1)));
}

TEST(SdMetalTuning, PickFollowsTheTableThenTheBaseline) {
    // The rows follow the order of the lookup. Keys shorter than 1024 take the baseline at once.
    // Otherwise a record for the exact buckets wins, then one for any key length that separates a
    // single query from several, then the baseline. For example, 2048 keys and 2 queries give
    // buckets (1, 1), whose record beats the (2, 2) meant for several queries.
    const struct {
        int fam;
        ggml_type type;
        int dk, dv;
        int64_t ne11, ne01;
        mt::fa_vec_cfg_t want;
    } cases[] = {
        {9, GGML_TYPE_F16, 128, 128, 2048, 2, cfg(1, 1)},   // exact bucket record (1, 1)
        {9, GGML_TYPE_F16, 128, 128, 5000, 8, cfg(2, 2)},   // any key length, more than one query
        {9, GGML_TYPE_F16, 128, 128, 5000, 1, cfg(1, 1)},   // no record: baseline
        {9, GGML_TYPE_F16, 128, 128, 1023, 8, cfg(1, 1)},   // short keys: baseline even when tuned
        {9, GGML_TYPE_F16, 128, 128, 1024, 8, cfg(2, 2)},   // 1024 consults the table
        {10, GGML_TYPE_Q8_0, 64, 64, 2000, 4, cfg(4, 4)},   // exact (1, 3)
        {10, GGML_TYPE_Q8_0, 64, 64, 2000, 1, cfg(1, 4)},   // any key length, single query
        {10, GGML_TYPE_Q8_0, 64, 64, 2000, 2, cfg(1, 2)},   // nothing: baseline ne 2
        {7, GGML_TYPE_F16, 64, 64, 20000, 1, cfg(1, 4)},
        {7, GGML_TYPE_F16, 64, 64, 20000, 3, cfg(1, 4)},
        {6, GGML_TYPE_F16, 128, 128, 5000, 8, cfg(1, 1)},   // family 6: baselines only
        {0, GGML_TYPE_F16, 64, 64, 5000, 8, cfg(1, 2)},
    };
    for (const auto & c : cases) {
        EXPECT_TRUE(same(mt::fa_vec_pick(c.fam, c.type, c.dk, c.dv, c.ne11, c.ne01), c.want))
            << "family " << c.fam << " " << ggml_type_name(c.type) << " " << c.dk << "/" << c.dv << " ne11 " << c.ne11 << " ne01 " << c.ne01;
    }
}

TEST(SdMetalTuning, OverrideWinsUntilCleared) {
    OverrideGuard guard;
    mt::fa_vec_set_override(cfg(4, 4));
    // Ten keys would normally take the baseline, so this shows that the override comes before the
    // rule for short keys. The family 3 case below shows the same for a family without records.
    EXPECT_TRUE(same(mt::fa_vec_pick(9, GGML_TYPE_F16, 128, 128, 10, 1), cfg(4, 4)));
    EXPECT_TRUE(same(mt::fa_vec_pick(9, GGML_TYPE_F16, 128, 128, 5000, 8), cfg(4, 4)));
    EXPECT_TRUE(same(mt::fa_vec_pick(3, GGML_TYPE_Q4_0, 96, 96, 100000, 1), cfg(4, 4)));
    mt::fa_vec_clear_override();
    EXPECT_TRUE(same(mt::fa_vec_pick(9, GGML_TYPE_F16, 128, 128, 10, 1), cfg(1, 1)));
}

TEST(SdMetalTuning, TableStructure) {
    size_t n = 0;
    const mt::fa_vec_record * t = mt::fa_vec_table(&n);
    ASSERT_GT(n, 0u);
    const std::set<int> fams = {7, 8, 9, 10};
    const std::set<int> types = {GGML_TYPE_F16, GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q8_0};
    const std::set<std::pair<int, int>> heads = {{32, 32},   {64, 64},   {96, 96},   {128, 128}, {192, 128},
                                                 {192, 192}, {256, 256}, {320, 256}, {512, 512}, {576, 512}};
    std::set<uint64_t> keys;
    for (size_t i = 0; i < n; i++) {
        const uint64_t k = t[i].key;
        // Unpacks the key from the low end: 8 bits of family, 8 of type, 16 each for dk and dv,
        // then 8 bits for the key-length bucket and 8 for the query bucket.
        const int fam = (int) (k & 0xFF), type = (int) ((k >> 8) & 0xFF), dk = (int) ((k >> 16) & 0xFFFF), dv = (int) ((k >> 32) & 0xFFFF);
        const int b11 = (int) ((k >> 48) & 0xFF), b01 = (int) (k >> 56);
        EXPECT_TRUE(fams.count(fam)) << i;
        EXPECT_TRUE(types.count(type)) << i;
        EXPECT_TRUE(heads.count({dk, dv})) << i;
        // The query field has two meanings. With the marker for any key length it is 0 for a
        // single query and 1 for several; otherwise it is a bucket from 0 to 4 beside a length
        // bucket from 0 to 3.
        EXPECT_TRUE(b11 == mt::k_ne11_any ? b01 <= 1 : (b11 <= 3 && b01 <= 4)) << i;
        // Encoding the decoded fields again must give the same number, which ties the shifts above
        // to the key function used by the lookup.
        EXPECT_EQ(mt::fa_vec_key(fam, type, dk, dv, b11, b01), k);
        const mt::fa_vec_cfg_t c = mt::fa_vec_cfg_unpack(t[i].cfg);
        EXPECT_TRUE(c.nqptg == 1 || c.nqptg == 2 || c.nqptg == 4) << i;
        EXPECT_TRUE(c.ne == 1 || c.ne == 2 || c.ne == 4) << i;
        // insert reports false for a key already present. Two records with one key would leave the
        // chosen configuration to the search order.
        EXPECT_TRUE(keys.insert(k).second) << "duplicate key at " << i;
    }
    // the stated rows
    auto has = [&](int fam, ggml_type ty, int dk, int dv, int b11, int b01, mt::fa_vec_cfg_t c) {
        // Scans the table directly, without the pick function, so a wrong row and a wrong lookup
        // can be told apart.
        for (size_t i = 0; i < n; i++)
            if (t[i].key == mt::fa_vec_key(fam, ty, dk, dv, b11, b01)) return mt::fa_vec_cfg_unpack(t[i].cfg) == c;
        return false;
    };
    EXPECT_TRUE(has(9, GGML_TYPE_F16, 128, 128, 255, 1, cfg(2, 2)));
    EXPECT_TRUE(has(9, GGML_TYPE_F16, 128, 128, 1, 1, cfg(1, 1)));
    EXPECT_TRUE(has(10, GGML_TYPE_Q8_0, 64, 64, 255, 0, cfg(1, 4)));
    EXPECT_TRUE(has(10, GGML_TYPE_Q8_0, 64, 64, 1, 3, cfg(4, 4)));
    EXPECT_TRUE(has(7, GGML_TYPE_F16, 64, 64, 255, 0, cfg(1, 4)));
    EXPECT_TRUE(has(7, GGML_TYPE_F16, 64, 64, 255, 1, cfg(1, 4)));
}

TEST(SdMetalTuning, EncoderRulesAndKernelNames) {
    OverrideGuard guard;
    // The baseline configuration keeps the plain name, and others get a suffix with both numbers.
    // For 64/64 the baseline is (1, 2), so (1, 4) needs the suffix even though its nqptg is 1.
    EXPECT_EQ(mt::fa_vec_kernel_name(GGML_TYPE_F16, 128, 128, cfg(1, 1)), "kernel_flash_attn_ext_vec_f16_dk128_dv128");
    EXPECT_EQ(mt::fa_vec_kernel_name(GGML_TYPE_F16, 128, 128, cfg(2, 2)), "kernel_flash_attn_ext_vec_f16_dk128_dv128_q2_ne2");
    EXPECT_EQ(mt::fa_vec_kernel_name(GGML_TYPE_Q8_0, 64, 64, cfg(1, 4)), "kernel_flash_attn_ext_vec_q8_0_dk64_dv64_q1_ne4");

    // One simdgroup serves up to 2048 keys, two serve up to 4096, and longer inputs use four. The
    // limits themselves belong to the smaller count.
    EXPECT_EQ(mt::fa_vec_nsg(2048), 1);
    EXPECT_EQ(mt::fa_vec_nsg(2049), 2);
    EXPECT_EQ(mt::fa_vec_nsg(4096), 2);
    EXPECT_EQ(mt::fa_vec_nsg(4097), 4);
    // (128 + 2 * 256 + 128) * 2 bytes per query and simdgroup
    EXPECT_EQ(mt::fa_vec_smem_bytes(cfg(2, 2), 128, 128, 5000), 2u * 4u * 768u * 2u);
    EXPECT_TRUE(same(mt::fa_vec_encoder_cfg(9, GGML_TYPE_F16, 128, 128, 5000, 8, 32768), cfg(2, 2)));
    // The limit is one byte below the 12288 that (2, 2) needs, so the encoder falls back to the
    // baseline.
    EXPECT_TRUE(same(mt::fa_vec_encoder_cfg(9, GGML_TYPE_F16, 128, 128, 5000, 8, 12287), cfg(1, 1))); // too little memory

    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // 64 breaks the upper limit, while 8 passes it and is stopped by the next check, so both
    // assertions are reached. The memory limit of 1 << 20 is generous, to keep the fallback for
    // scarce memory out of the way.
    mt::fa_vec_set_override(cfg(64, 1));
    EXPECT_DEATH(mt::fa_vec_encoder_cfg(9, GGML_TYPE_F16, 128, 128, 5000, 8, 1 << 20), lit("GGML_ASSERT(nqptg <= 32) failed"));
    mt::fa_vec_set_override(cfg(8, 1));
    EXPECT_DEATH(mt::fa_vec_encoder_cfg(9, GGML_TYPE_F16, 128, 128, 5000, 8, 1 << 20),
                 lit("GGML_ASSERT(nqptg == 1 || nqptg == 2 || nqptg == 4) failed"));
}

TEST(SdMetalTuning, DeviceIdentification) {
    EXPECT_STREQ(ggml_metal_device_id_token(1), "GGML_METAL_DEVICE_M1");
    EXPECT_STREQ(ggml_metal_device_id_token(10), "GGML_METAL_DEVICE_M3_PRO");
    EXPECT_STREQ(ggml_metal_device_id_token(15), "GGML_METAL_DEVICE_M4_MAX");
    EXPECT_STREQ(ggml_metal_device_id_token(16), "GGML_METAL_DEVICE_M5");
    EXPECT_STREQ(ggml_metal_device_id_token(20), "GGML_METAL_DEVICE_A18_PRO");
    // The known numbers end at 20, so 0, negative numbers and 21 onwards all share the generic
    // token.
    for (int n : {0, -1, 21, 1000}) EXPECT_STREQ(ggml_metal_device_id_token(n), "GGML_METAL_DEVICE_GENERIC") << n;

    EXPECT_EQ(ggml_metal_device_model_from_name("Apple M1"), 1);
    EXPECT_EQ(ggml_metal_device_model_from_name("Apple M3 Pro"), 10);
    EXPECT_EQ(ggml_metal_device_model_from_name("Apple A18 Pro"), 20);
    // The whole name must match: a trailing space, a lower-case prefix or a missing prefix gives
    // 0. That number in turn maps to the generic token.
    for (const char * name : {"Apple M4 Ultra", "M3 Pro", "Apple M3 Pro ", "apple M1", "Apple ", "", "AMD Radeon"})
        EXPECT_EQ(ggml_metal_device_model_from_name(name), 0) << name;
    EXPECT_EQ(ggml_metal_device_model_from_name(nullptr), 0);

    // Stands in for the device query: a family counts as supported up to the number behind the
    // user pointer. The lambda captures nothing, so that it can be passed as a plain function
    // pointer.
    auto up_to = [](int n, void * user) { return n <= *(int *) user; };
    int top = 9;
    EXPECT_EQ(ggml_metal_gpu_family(up_to, &top), 9);
    top = 21;
    EXPECT_EQ(ggml_metal_gpu_family(up_to, &top), 21);
    // With no supported family the search must end and return 0.
    top = 0;
    EXPECT_EQ(ggml_metal_gpu_family(up_to, &top), 0);
}

TEST(SdMetalTuning, RegistryEntryPoints) {
    OverrideGuard guard;
    using set_fn = void (*)(int, int);
    using clear_fn = void (*)();
    using bucket_fn = int (*)(int64_t);
    using base_fn = int (*)(int, int);
    using token_fn = const char * (*)(ggml_backend_dev_t);
    // Entry points are found by name and come back without a type. The casts below must match the
    // real signatures, since neither compiler nor linker can check them.
    auto get = [](const char * name) { return ggml_backend_metal_tuning_get_proc_address(name); };
    auto set = (set_fn) get("ggml_backend_metal_tuning_set_fa_vec_override");
    auto clear = (clear_fn) get("ggml_backend_metal_tuning_clear_fa_vec_override");
    auto b11 = (bucket_fn) get("ggml_backend_metal_tuning_fa_vec_ne11_bucket");
    auto b01 = (bucket_fn) get("ggml_backend_metal_tuning_fa_vec_ne01_bucket");
    auto base = (base_fn) get("ggml_backend_metal_tuning_fa_vec_baseline_ne");
    auto token = (token_fn) get("ggml_backend_metal_tuning_device_token");
    // Stops the test before the calls below, because calling through a null pointer would crash
    // the whole program.
    ASSERT_TRUE(set && clear && b11 && b01 && base && token);
    EXPECT_EQ(get("ggml_backend_metal_tuning_unknown"), nullptr);
    EXPECT_EQ(get(nullptr), nullptr);
    set(2, 4);
    // With a single key the pick would be the baseline (1, 2). Getting (2, 4) shows that the
    // registry function sets the same override that the direct calls read.
    EXPECT_TRUE(same(mt::fa_vec_pick(9, GGML_TYPE_F16, 64, 64, 1, 1), cfg(2, 4)));
    clear();
    EXPECT_TRUE(same(mt::fa_vec_pick(9, GGML_TYPE_F16, 64, 64, 1, 1), cfg(1, 2)));
    EXPECT_EQ(b11(16384), 3);
    EXPECT_EQ(b01(5), 4);
    EXPECT_EQ(base(576, 512), 2);
    // A CPU device and a null device both give the generic token, so callers may ask without
    // knowing which kind of device they hold.
    EXPECT_STREQ(token(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)), "GGML_METAL_DEVICE_GENERIC");
    EXPECT_STREQ(token(nullptr), "GGML_METAL_DEVICE_GENERIC");
}

namespace {

// The context owns the memory of the graph and the tensors, so the raw pointers are valid only as
// long as this object lives. Calls such as build_snake(...).g in one expression work because the
// temporary lasts until that expression ends.
struct Snake {
    Context ctx;
    ggml_cgraph * g = nullptr;
    ggml_tensor *x = nullptr, *a = nullptr, *inv_b = nullptr, *out = nullptr;
};

// x [T, C] F32 (or x_type), a and inv_b [1, C]; `add_other` adds something else than x last;
// `sqr_twice` multiplies the square by itself instead of by inv_b.
Snake build_snake(int64_t T, int64_t C, ggml_type x_type = GGML_TYPE_F32, ggml_type a_type = GGML_TYPE_F32, bool add_other = false,
                  bool reuse_sin = false, int64_t ne2 = 1, bool sqr_twice = false) {
    Snake s;
    s.ctx = make_context(8u << 20);
    ggml_context * c = s.ctx.get();
    s.x = ggml_new_tensor_3d(c, x_type, T, C, ne2);
    s.a = ggml_new_tensor_2d(c, a_type, 1, C);
    s.inv_b = ggml_new_tensor_2d(c, GGML_TYPE_F32, 1, C);
    // Other types are left unfilled. Those graphs are only shown to the matcher and are not
    // computed.
    if (x_type == GGML_TYPE_F32) {
        const auto xv = lcg_f32(1, (size_t) (T * C * ne2));
        memcpy(s.x->data, xv.data(), ggml_nbytes(s.x));
    }
    if (a_type == GGML_TYPE_F32) {
        auto av = lcg_f32(2, (size_t) C);
        for (float & v : av) v = 3.0f * v + 0.1f;
        memcpy(s.a->data, av.data(), ggml_nbytes(s.a));
    }
    const auto bv = lcg_f32(3, (size_t) C);
    memcpy(s.inv_b->data, bv.data(), ggml_nbytes(s.inv_b));
    // Builds x + inv_b * sin(a * x)^2. a and inv_b have one value per channel, which ggml_mul
    // repeats along T.
    ggml_tensor * mul1 = ggml_mul(c, s.x, s.a);
    ggml_tensor * sn = ggml_sin(c, mul1);
    ggml_tensor * sq = ggml_sqr(c, sn);
    ggml_tensor * mul2 = ggml_mul(c, sq, sqr_twice ? sq : s.inv_b);
    // The duplicate has the same type and shape as x, so a matcher that compared shapes and not
    // the tensors themselves would accept it.
    ggml_tensor * other = add_other ? ggml_dup_tensor(c, s.x) : s.x;
    s.out = ggml_add(c, mul2, other);
    s.g = ggml_new_graph(c);
    // Expanding from the end of the chain puts mul, sin, sqr, mul and add at indices 0 to 4. The
    // tests rely on this order when they name a node by index.
    ggml_build_forward_expand(s.g, s.out);
    // Gives the sine a second reader. The extra node is appended behind the five, so the chain
    // still starts at index 0.
    if (reuse_sin) ggml_build_forward_expand(s.g, ggml_scale(c, sn, 2.0f));
    return s;
}

} // namespace

TEST(SdMetalSnake, ChainMatchedAndFusedValuesEqualTheFiveOperations) {
    // The sizes cover a partial group, an exact one and several: 7 * 5 = 35 elements need 1 group
    // of 256, 256 * 1 need 1, and 300 * 3 = 900 need 4.
    for (auto [T, C] : {std::pair<int64_t, int64_t>{300, 3}, {7, 5}, {256, 1}}) {
        Snake s = build_snake(T, C);
        ASSERT_EQ(ggml_graph_n_nodes(s.g), 5);
        ggml_metal_snake_match m;
        ASSERT_TRUE(ggml_metal_match_snake(s.g, 0, &m)) << T << "x" << C;
        EXPECT_EQ(m.x, s.x);
        EXPECT_EQ(m.a, s.a);
        EXPECT_EQ(m.inv_b, s.inv_b);
        EXPECT_EQ(m.dst, s.out);
        EXPECT_EQ(m.T, T);
        EXPECT_EQ(m.C, C);
        // Node 1 is the sine. A match has to begin at the first multiplication, so starting inside
        // the chain is refused.
        EXPECT_FALSE(ggml_metal_match_snake(s.g, 1, &m));
        EXPECT_EQ(ggml_metal_snake_threadgroups(T, C), (T * C + 255) / 256);

        std::vector<float> fused((size_t) (T * C));
        ggml_metal_snake_reference((const float *) s.x->data, (const float *) s.a->data, (const float *) s.inv_b->data, fused.data(), T, C);
        ASSERT_EQ(ggml_graph_compute_with_ctx(s.ctx.get(), s.g, 2), GGML_STATUS_SUCCESS);
        const float * chain = (const float *) s.out->data;
        // The allowed difference grows with the value and has a floor of 1e-6 near zero. The two
        // sides compute the sine by separate code, so equal bits are not expected.
        for (int64_t i = 0; i < T * C; i++) ASSERT_NEAR(fused[i], chain[i], 1e-6f * (1.0f + std::fabs(chain[i]))) << i;
    }
}

TEST(SdMetalSnake, OtherChainsAreLeftAlone) {
    EXPECT_FALSE(ggml_metal_match_snake(build_snake(64, 4, GGML_TYPE_F32, GGML_TYPE_F32, true).g, 0, nullptr)) << "adds something else";
    EXPECT_FALSE(ggml_metal_match_snake(build_snake(64, 4, GGML_TYPE_F32, GGML_TYPE_F16).g, 0, nullptr)) << "a is F16";
    // A fused kernel writes only the final result, so a chain whose intermediate value is read
    // elsewhere has to stay as separate operations.
    EXPECT_FALSE(ggml_metal_match_snake(build_snake(64, 4, GGML_TYPE_F32, GGML_TYPE_F32, false, true).g, 0, nullptr)) << "sin used again";
    EXPECT_FALSE(ggml_metal_match_snake(build_snake(64, 4, GGML_TYPE_F32, GGML_TYPE_F32, false, false, 2).g, 0, nullptr)) << "x has ne2 = 2";
    // with T = 1 the square has inv_b's shape [1, C], yet mul2 has no source besides it
    EXPECT_FALSE(ggml_metal_match_snake(build_snake(1, 4, GGML_TYPE_F32, GGML_TYPE_F32, false, false, 1, true).g, 0, nullptr))
        << "square times itself";
    Snake out_marked = build_snake(64, 4);
    // Node 2 is the square. Marking it as an output means that its value must exist after the run,
    // although no other node reads it.
    ggml_set_output(ggml_graph_node(out_marked.g, 2));
    EXPECT_FALSE(ggml_metal_match_snake(out_marked.g, 0, nullptr)) << "sqr is a graph output";
    Snake ok = build_snake(64, 4);
    // This graph would match at index 0, so the refusal is due to the negative index alone.
    EXPECT_FALSE(ggml_metal_match_snake(ok.g, -1, nullptr));
    EXPECT_FALSE(ggml_metal_match_snake(nullptr, 0, nullptr));
}

TEST(SdMetalSnake, PipelineNames) {
    EXPECT_EQ(ggml_metal_snake_pipeline_name(GGML_TYPE_F32), "kernel_snake_f32");
    EXPECT_EQ(ggml_metal_snake_pipeline_name(GGML_TYPE_F16), "kernel_snake_f16");
    EXPECT_EQ(ggml_metal_snake_pipeline_name(GGML_TYPE_BF16), "kernel_snake_bf16");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Quantised types have no snake kernel, so asking for a name aborts instead of returning one
    // that could not be found.
    EXPECT_DEATH(ggml_metal_snake_pipeline_name(GGML_TYPE_Q8_0),
                 lit("GGML_ASSERT(type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16) failed"));
}
