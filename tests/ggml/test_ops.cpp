// Light operations against numpy goldens (tools/gen_ggml_goldens.py), each computed with 1 and
// with 4 threads: the two results must be identical and match the golden within tolerance.

#include "ggml_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using ggml_test::GraphRunner;

namespace {

// The map is loaded on the first call and shared by every later one. It is returned by reference
// because callers compare an iterator from one call with end() from another, which only works on
// the same map.
const std::map<std::string, std::vector<float>> & goldens() {
    static const auto g = ggml_test::load_floats(std::string(SD_TEST_DATA_DIR) + "/ggml/ops_golden.txt");
    return g;
}

// One row of the table of operations. The name serves both as the key into the golden file and as
// the suffix of the generated test name, so it has to be unique and made of letters, digits and
// underscores.
struct OpCase {
    const char * name;
    // Called once for each thread count, with a new runner each time, so it must build the same
    // graph from the same seeds on every call. Otherwise the comparison between thread counts
    // would mean nothing.
    std::function<ggml_tensor *(GraphRunner &)> build;
    // Relative for golden values above 1 in magnitude and absolute below that; 0.0f demands exact
    // equality, which suits operations that only move, select or round values.
    float tol;
};

// All cases built through here share seed 20 and so read the same 66 inputs. A row of 33 leaves
// one element over after groups of 4, 8 or 16, so a vectorised loop must also get its remainder
// right.
ggml_tensor * unary(GraphRunner & r, ggml_unary_op op) {
    return ggml_unary(r.ctx, r.input({33, 2}, 20, 4.0f), op);
}

// The list is addressed by index from the test body, the range and the name generator. As a
// function-local static it is built on first use, so it is ready when the test list is generated,
// and references to its entries stay valid.
const std::vector<OpCase> & op_cases() {
    static const std::vector<OpCase> cases = {
        {"add_bcast", [](GraphRunner & r) { return ggml_add(r.ctx, r.input({5, 4, 3, 2}, 1), r.input({5, 1, 3, 1}, 2)); }, 1e-6f},
        {"mul_bcast", [](GraphRunner & r) { return ggml_mul(r.ctx, r.input({5, 4, 3, 2}, 3), r.input({1, 4, 1, 2}, 4)); }, 1e-6f},
        {"sub_bcast", [](GraphRunner & r) { return ggml_sub(r.ctx, r.input({7, 3}, 5), r.input({7, 1}, 6)); }, 1e-6f},
        {"div_bcast", [](GraphRunner & r) { return ggml_div(r.ctx, r.input({6, 2, 2}, 7), r.input({6, 2, 1}, 8, 1.0f, 3.0f)); }, 1e-6f},
        {"add_permuted", [](GraphRunner & r) {
             // a is a permuted view (element stride 4 floats): the add reads it through its strides
             ggml_tensor * a = ggml_permute(r.ctx, r.input({4, 5, 3}, 9), 1, 0, 2, 3);
             // These two checks guard the premise of the case. Swapping the first two axes of {4,
             // 5, 3} gives {5, 4, 3} with neighbours 16 bytes apart instead of 4; a contiguous
             // tensor would leave the strided read untested.
             EXPECT_FALSE(ggml_is_contiguous(a));
             EXPECT_NE(a->nb[0], ggml_type_size(a->type));
             return ggml_add(r.ctx, a, r.input({5, 4, 3}, 10));
         }, 1e-6f},
        {"cont_permute", [](GraphRunner & r) { return ggml_cont(r.ctx, ggml_permute(r.ctx, r.input({3, 4, 5, 2}, 11), 1, 2, 0, 3)); }, 0.0f},
        {"scale_bias", [](GraphRunner & r) { return ggml_scale_bias(r.ctx, r.input({9, 3}, 12), 0.5f, 0.25f); }, 1e-6f},
        {"sqr", [](GraphRunner & r) { return ggml_sqr(r.ctx, r.input({17}, 13)); }, 1e-6f},
        {"sqrt", [](GraphRunner & r) { return ggml_sqrt(r.ctx, ggml_scale_bias(r.ctx, ggml_abs(r.ctx, r.input({17}, 13)), 1.0f, 0.1f)); }, 1e-6f},
        {"log", [](GraphRunner & r) { return ggml_log(r.ctx, ggml_scale_bias(r.ctx, ggml_abs(r.ctx, r.input({17}, 13)), 1.0f, 0.5f)); }, 1e-6f},
        {"sin", [](GraphRunner & r) { return ggml_sin(r.ctx, r.input({17}, 13, 3.0f)); }, 1e-6f},
        {"cos", [](GraphRunner & r) { return ggml_cos(r.ctx, r.input({17}, 13, 3.0f)); }, 1e-6f},
        {"silu", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_SILU); }, 1e-6f},
        {"gelu", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_GELU); }, 1e-6f},
        {"gelu_quick", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_GELU_QUICK); }, 1e-6f},
        {"gelu_erf", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_GELU_ERF); }, 1e-6f},
        {"sigmoid", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_SIGMOID); }, 1e-6f},
        {"tanh", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_TANH); }, 1e-6f},
        {"relu", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_RELU); }, 0.0f},
        {"exp", [](GraphRunner & r) { return unary(r, GGML_UNARY_OP_EXP); }, 1e-6f},
        {"leaky_relu", [](GraphRunner & r) { return ggml_leaky_relu(r.ctx, r.input({33, 2}, 20, 4.0f), 0.2f, false); }, 1e-6f},
        {"swiglu", [](GraphRunner & r) { return ggml_swiglu(r.ctx, r.input({8, 3}, 21)); }, 1e-6f},
        {"swiglu_swapped", [](GraphRunner & r) { return ggml_swiglu_swapped(r.ctx, r.input({8, 3}, 21)); }, 1e-6f},
        {"geglu", [](GraphRunner & r) { return ggml_geglu(r.ctx, r.input({8, 3}, 21)); }, 1e-6f},
        {"swiglu_split", [](GraphRunner & r) { return ggml_swiglu_split(r.ctx, r.input({4, 3}, 22), r.input({4, 3}, 23)); }, 1e-6f},
        {"swiglu_oai", [](GraphRunner & r) {
             return ggml_swiglu_oai(r.ctx, r.input({4, 3}, 22, 10.0f), r.input({4, 3}, 23, 10.0f), 1.702f, 7.0f);
         }, 1e-5f},
        {"sum", [](GraphRunner & r) { return ggml_sum(r.ctx, r.input({5, 3, 2}, 24)); }, 1e-6f},
        {"sum_rows", [](GraphRunner & r) { return ggml_sum_rows(r.ctx, r.input({5, 3, 2}, 24)); }, 1e-6f},
        {"mean", [](GraphRunner & r) { return ggml_mean(r.ctx, r.input({5, 3, 2}, 24)); }, 1e-6f},
        {"argmax", [](GraphRunner & r) {
             // The values are generated here because they must be rounded before they become an
             // input; 24 of them fill the 6 by 4 tensor. Rounding to small integers allows equal
             // maxima within a row, and then the golden also fixes which index wins.
             std::vector<float> v = ggml_test::lcg(25, 24);
             for (float & x : v) x = std::nearbyint(x * 2.0f); // numpy rounds half to even too
             return ggml_argmax(r.ctx, r.input_values(GGML_TYPE_F32, {6, 4}, v));
         }, 0.0f},
        {"argsort_desc", [](GraphRunner & r) { return ggml_argsort(r.ctx, r.input({7, 3}, 26), GGML_SORT_ORDER_DESC); }, 0.0f},
        {"argsort_top_k", [](GraphRunner & r) { return ggml_cont(r.ctx, ggml_argsort_top_k(r.ctx, r.input({7, 3}, 26), 3)); }, 0.0f},
        {"clamp", [](GraphRunner & r) { return ggml_clamp(r.ctx, ggml_scale(r.ctx, r.input({10}, 27), 1.0f), -0.3f, 0.4f); }, 0.0f},
        {"concat_0", [](GraphRunner & r) { return ggml_concat(r.ctx, r.input({2, 3, 2, 2}, 28), r.input({1, 3, 2, 2}, 29), 0); }, 0.0f},
        {"concat_1", [](GraphRunner & r) { return ggml_concat(r.ctx, r.input({2, 3, 2, 2}, 28), r.input({2, 1, 2, 2}, 29), 1); }, 0.0f},
        {"concat_2", [](GraphRunner & r) { return ggml_concat(r.ctx, r.input({2, 3, 2, 2}, 28), r.input({2, 3, 1, 2}, 29), 2); }, 0.0f},
        {"concat_3", [](GraphRunner & r) { return ggml_concat(r.ctx, r.input({2, 3, 2, 2}, 28), r.input({2, 3, 2, 1}, 29), 3); }, 0.0f},
        {"repeat_4d", [](GraphRunner & r) { return ggml_repeat_4d(r.ctx, r.input({2, 1, 3, 1}, 30), 4, 3, 3, 2); }, 0.0f},
        {"pad_ext", [](GraphRunner & r) { return ggml_pad_ext(r.ctx, r.input({3, 2, 2, 1}, 31), 1, 2, 0, 1, 1, 0, 0, 1); }, 0.0f},
        {"pad_ext_circular", [](GraphRunner & r) { return ggml_pad_ext_circular(r.ctx, r.input({3, 2, 2, 1}, 31), 1, 2, 0, 1, 1, 0, 0, 1); }, 0.0f},
        {"roll", [](GraphRunner & r) { return ggml_roll(r.ctx, r.input({5, 4, 3}, 32), 2, -1, 1, 0); }, 0.0f},
        {"timestep_embedding_8", [](GraphRunner & r) {
             return ggml_timestep_embedding(r.ctx, r.input_values(GGML_TYPE_F32, {4}, {0.0f, 1.5f, 999.0f, 0.25f}), 8, 10000);
         }, 1e-5f},
        {"timestep_embedding_7", [](GraphRunner & r) {
             // An odd dimension cannot be split evenly into cosines and sines: 7 / 2 gives 3 of
             // each, and the golden also pins what fills the remainder.
             return ggml_timestep_embedding(r.ctx, r.input_values(GGML_TYPE_F32, {4}, {0.0f, 1.5f, 999.0f, 0.25f}), 7, 10000);
         }, 1e-5f},
        {"get_rows", [](GraphRunner & r) {
             // The second dimension of the indices matches the third of the source, so each group
             // of three picks from its own slice: rows 4, 0, 2 from the first and 1, 1, 3 from the
             // second. The repeated 1 must yield the same row twice.
             return ggml_get_rows(r.ctx, r.input({4, 5, 2}, 33), r.input_values(GGML_TYPE_I32, {3, 2}, {4, 0, 2, 1, 1, 3}));
         }, 0.0f},
        {"get_rows_f16", [](GraphRunner & r) {
             // Widening a half to a float is exact, so a zero tolerance still holds here; the only
             // rounding happens when the F16 input is made.
             return ggml_get_rows(r.ctx, r.input({4, 5, 2}, 33, 1.0f, 0.0f, GGML_TYPE_F16), r.input_values(GGML_TYPE_I32, {3, 2}, {4, 0, 2, 1, 1, 3}));
         }, 0.0f},
        {"arange", [](GraphRunner & r) { return ggml_arange(r.ctx, 0.5f, 3.0f, 0.75f); }, 0.0f},
        {"cpy_f16", [](GraphRunner & r) {
             // The larger inputs make the rounding to half visible: between 64 and 128
             // neighbouring halves are 0.0625 apart. The cast back is exact, so the zero tolerance
             // tests the rounding of the first cast alone.
             ggml_tensor * x = r.input({10}, 34, 100.0f);
             return ggml_cast(r.ctx, ggml_cast(r.ctx, x, GGML_TYPE_F16), GGML_TYPE_F32);
         }, 0.0f},
    };
    return cases;
}

// The parameter is an index into op_cases(), which lets the test body and the name generator look
// up the same entry.
class OpGolden : public ::testing::TestWithParam<size_t> {};

TEST_P(OpGolden, MatchesReferenceWithOneAndFourThreads) {
    const OpCase & c = op_cases()[GetParam()];
    SCOPED_TRACE(c.name);
    auto it = goldens().find(c.name);
    // This has to end the test on failure, since the next statement dereferences the iterator.
    ASSERT_NE(it, goldens().end()) << "no golden for " << c.name;
    const std::vector<float> & want = it->second;

    std::vector<float> results[2];
    const int threads[2] = {1, 4};
    for (int k = 0; k < 2; k++) {
        // A new runner for each thread count keeps the two computations apart: no tensor or buffer
        // of the first run can leak into the second.
        GraphRunner r;
        ggml_tensor * out = c.build(r);
        // Asked before running, so that an unsupported operation is reported as a plain test
        // failure instead of being handed to the backend.
        ASSERT_TRUE(ggml_backend_supports_op(r.backend, out));
        results[k] = r.run(out, threads[k]);
    }
    // The sizes must agree before the loop below indexes both vectors. Only the flat element order
    // is compared, not the tensor's shape.
    ASSERT_EQ(results[0].size(), want.size());
    // Exact comparison without a tolerance. A failure here does not stop the test, so the
    // difference from the golden is still reported.
    EXPECT_EQ(results[0], results[1]) << "thread count changed the result";
    for (size_t i = 0; i < want.size(); i++) {
        // With tol 1e-6, a golden value of 50 allows a difference of 5e-5, while 0.2 still allows
        // 1e-6. The floor of 1 keeps results near zero from needing an impossible precision.
        const float tol = c.tol * std::max(1.0f, std::fabs(want[i]));
        ASSERT_NEAR(results[0][i], want[i], tol) << "element " << i;
    }
}

// The range is half open, so its values are exactly the valid indices, and a case added to the
// table is picked up without a change here.
INSTANTIATE_TEST_SUITE_P(Ops, OpGolden, ::testing::Range<size_t>(0, op_cases().size()),
                         [](const ::testing::TestParamInfo<size_t> & info) { return std::string(op_cases()[info.param].name); });

// Graph of many chained light nodes on a larger tensor, where the work is split over tasks.
TEST(OpThreads, LongChainIsIdenticalForAnyThreadCount) {
    std::vector<float> results[3];
    // The tensor has 31 * 3 = 93 rows, which divide evenly among 3 threads but not among 4, so
    // both even and uneven splits are compared with the single-threaded result.
    const int threads[3] = {1, 3, 4};
    for (int k = 0; k < 3; k++) {
        GraphRunner r;
        ggml_tensor * x = r.input({67, 31, 3}, 99);
        ggml_tensor * b = r.input({67, 1, 3}, 98);
        ggml_tensor * y = x;
        // Each of the 60 nodes reads the one before it, so a thread that started a node before the
        // others had finished the previous one could change the result. The factor 0.9 keeps the
        // values from growing without limit over the rounds.
        for (int i = 0; i < 20; i++) {
            y = ggml_add(r.ctx, y, b);
            y = ggml_silu(r.ctx, y);
            y = ggml_scale_bias(r.ctx, y, 0.9f, 0.01f);
        }
        // The reshape folds 31 * 3 into 93 rows, and the transpose makes them the elements to be
        // summed, giving 67 sums of 93 values. A transpose only changes strides, so ggml_cont is
        // needed to lay the data out in order first.
        y = ggml_sum_rows(r.ctx, ggml_cont(r.ctx, ggml_transpose(r.ctx, ggml_reshape_2d(r.ctx, y, 67, 93))));
        results[k] = r.run(y, threads[k]);
    }
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(results[0], results[2]);
}

TEST(OpInPlace, InPlaceBinaryOpsWriteIntoTheirFirstOperand) {
    GraphRunner r;
    ggml_tensor * a = r.input({4, 3}, 40);
    ggml_tensor * b = r.input({4, 1}, 41);
    ggml_tensor * y = ggml_mul_inplace(r.ctx, ggml_add_inplace(r.ctx, a, b), b);
    // The multiplication is a view of the addition, which is itself a view of a. ggml resolves
    // such chains to the tensor that owns the data, so view_src names a and not the intermediate
    // node.
    EXPECT_EQ(y->view_src, a);
    const std::vector<float> got = r.run(y, 2);
    // The operands are generated again from their seeds because the run overwrites the contents of
    // a. The single row of b repeats over the three rows of a, hence i % 4 below.
    const std::vector<float> av = ggml_test::lcg(40, 12), bv = ggml_test::lcg(41, 4);
    for (int i = 0; i < 12; i++) EXPECT_FLOAT_EQ(got[i], (av[i] + bv[i % 4]) * bv[i % 4]);
}

TEST(OpCopy, QuantisedRoundTripThroughCpyAndGetRows) {
    GraphRunner r;
    ggml_tensor * x = r.input({64, 3}, 50);
    ggml_tensor * q = ggml_cast(r.ctx, x, GGML_TYPE_Q8_0);
    // Rows are requested out of order, 2 and then 0, so a wrong row offset into the quantised data
    // would show. Each row of 64 spans two blocks of 32.
    ggml_tensor * rows = ggml_get_rows(r.ctx, q, r.input_values(GGML_TYPE_I32, {2}, {2, 0}));
    const std::vector<float> got = r.run(rows, 4);
    const std::vector<float> xv = ggml_test::lcg(50, 192);
    for (int i = 0; i < 64; i++) {
        // Row 2 starts at element 128 of the source and comes out first. Q8_0 scales each block by
        // its largest magnitude over 127, so for values up to 1 the rounding error is about half a
        // step, and the bound allows a whole one.
        EXPECT_NEAR(got[i], xv[128 + i], 1.0f / 127.0f);
        EXPECT_NEAR(got[64 + i], xv[i], 1.0f / 127.0f);
    }
}

TEST(OpCopy, SameBlockTypeCopiesWholeBlocksIntoAnotherShape) {
    GraphRunner r;
    ggml_tensor * q = ggml_cast(r.ctx, r.input({64, 3}, 51), GGML_TYPE_Q8_0);
    // Both shapes hold 192 elements in 6 blocks of 32, and no row boundary cuts a block, so the
    // blocks can be copied as they are.
    ggml_tensor * moved = ggml_cpy(r.ctx, q, ggml_new_tensor_2d(r.ctx, GGML_TYPE_Q8_0, 32, 6));
    ASSERT_TRUE(ggml_backend_supports_op(r.backend, moved));
    // a quantised destination takes whole rows: not a view with strided elements
    ggml_tensor * strided = ggml_transpose(r.ctx, ggml_new_tensor_2d(r.ctx, GGML_TYPE_Q8_0, 64, 64));
    // This node is only queried. It is not an ancestor of diff below, so the run does not include
    // it.
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, ggml_cpy(r.ctx, ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 64, 64), strided)));
    // Both sides decode to floats and are brought to the same shape. Since the copy must not
    // requantise, the blocks are equal and the difference has to be exactly zero.
    ggml_tensor * diff = ggml_sub(r.ctx, ggml_reshape_2d(r.ctx, ggml_cast(r.ctx, moved, GGML_TYPE_F32), 64, 3),
                                  ggml_cast(r.ctx, q, GGML_TYPE_F32));
    for (float v : r.run(diff, 3)) ASSERT_EQ(v, 0.0f);
}

// No graph is run here: the tensors serve only for support queries, and the decoding is checked on
// single bytes.
TEST(OpCopy, Fp8SourcesConvertToFloatTypes) {
    GraphRunner r;
    // E4M3 0x38 = 1.0, 0xC0 = -2.0; E5M2 0x3C = 1.0
    ggml_tensor * t = ggml_new_tensor_1d(r.ctx, GGML_TYPE_F8_E4M3, 32);
    ggml_tensor * f = ggml_cast(r.ctx, t, GGML_TYPE_F32);
    EXPECT_TRUE(ggml_backend_supports_op(r.backend, f));
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, ggml_cast(r.ctx, t, GGML_TYPE_Q8_0)));
    ggml_tensor * w = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F8_E4M3, 4, 4);
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, ggml_mul_mat(r.ctx, w, ggml_new_tensor_2d(r.ctx, GGML_TYPE_F32, 4, 2))));
    EXPECT_FLOAT_EQ(ggml_fp8_e4m3_to_fp32(0x38), 1.0f);
    EXPECT_FLOAT_EQ(ggml_fp8_e4m3_to_fp32(0xC0), -2.0f);
    // E4M3 has no infinity, and the pattern with all exponent and mantissa bits set is NaN for
    // either sign. That frees 0x7E to be the largest finite value: 2^8 * 1.75 = 448.
    EXPECT_TRUE(std::isnan(ggml_fp8_e4m3_to_fp32(0x7F)));
    EXPECT_TRUE(std::isnan(ggml_fp8_e4m3_to_fp32(0xFF)));
    // The smallest subnormal: one eighth of 2^-6, which is 2^-9.
    EXPECT_FLOAT_EQ(ggml_fp8_e4m3_to_fp32(0x01), 0.001953125f);
    EXPECT_FLOAT_EQ(ggml_fp8_e4m3_to_fp32(0x7E), 448.0f);
    EXPECT_FLOAT_EQ(ggml_fp8_e5m2_to_fp32(0x3C), 1.0f);
    // E5M2 follows the IEEE layout, so a full exponent with an empty mantissa is infinity, unlike
    // in E4M3.
    EXPECT_TRUE(std::isinf(ggml_fp8_e5m2_to_fp32(0x7C)));
}

TEST(OpSupport, SystemAttentionOpsAreNeverSupported) {
    GraphRunner r;
    ggml_tensor * q = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F32, 128, 128, 1, 1);
    ggml_tensor * k = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F32, 128, 128, 1, 1);
    ggml_tensor * v = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F16, 128, 128, 1, 1);
    // The factor equals 1 / sqrt(128), 128 being the first dimension of the operands. Building the
    // node succeeds and gives it a type and shape; the refusal comes only from the backend query.
    ggml_tensor * s = ggml_sage_attn(r.ctx, q, k, v, 0.088388346f, GGML_SAGE_ATTN_AUTO);
    EXPECT_EQ(s->op, GGML_OP_SAGE_ATTN);
    EXPECT_EQ(s->ne[0], 128);
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, s));
    ggml_tensor * v32 = ggml_new_tensor_4d(r.ctx, GGML_TYPE_F32, 128, 128, 1, 1); // sol attention takes F32 values
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, ggml_sol_attn(r.ctx, q, k, v32, 0.088388346f, 1.0f)));
}

// ACC copies its first operand, which may be a strided view, before adding into the window.
TEST(OpCopy, AccumulateOntoATransposedView) {
    GraphRunner r;
    ggml_tensor * x = r.input({4, 4}, 52);
    ggml_tensor * b = r.input({2}, 53);
    // The byte strides describe a contiguous 4 by 4 float tensor: 16 per row and 64 for the whole.
    // With offset 0, the two values of b land on the first two elements of the first row.
    ggml_tensor * y = ggml_acc(r.ctx, ggml_transpose(r.ctx, x), b, 16, 64, 64, 0);
    ASSERT_TRUE(ggml_backend_supports_op(r.backend, y));
    const std::vector<float> got = r.run(y, 3);
    const std::vector<float> xv = ggml_test::lcg(52, 16), bv = ggml_test::lcg(53, 2);
    // Element k of the transposed view is row k / 4, column k % 4, which is found in x with the
    // two swapped: k = 6 reads xv[1 + 4 * 2] = xv[9]. Only k = 0 and 1 also receive a value of b.
    for (int k = 0; k < 16; k++) EXPECT_EQ(got[k], xv[k / 4 + 4 * (k % 4)] + (k < 2 ? bv[k] : 0.0f)) << k;
}

// Sums are stored in the operand's type: not in the read-only 8-bit floats.
TEST(OpSupport, SumsOfFp8AreNotSupported) {
    GraphRunner r;
    ggml_tensor * t = ggml_new_tensor_2d(r.ctx, GGML_TYPE_F8_E4M3, 8, 2);
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, ggml_sum(r.ctx, t)));
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, ggml_sum_rows(r.ctx, t)));
    // The mean is stored as F32 whatever the operand's type, so the limit on sums does not apply.
    EXPECT_TRUE(ggml_backend_supports_op(r.backend, ggml_mean(r.ctx, t)));
}

// COUNT_EQUAL compares single elements, which block types do not have.
TEST(OpSupport, CountEqualOnlyForElementTypes) {
    GraphRunner r;
    ggml_tensor * q = ggml_new_tensor_1d(r.ctx, GGML_TYPE_Q8_0, 32);
    EXPECT_FALSE(ggml_backend_supports_op(r.backend, ggml_count_equal(r.ctx, q, q)));
    ggml_tensor * a = r.input_values(GGML_TYPE_F32, {4}, {1, 2, 3, 4});
    ggml_tensor * b = r.input_values(GGML_TYPE_F32, {4}, {1, 0, 3, 0});
    ggml_tensor * n = ggml_count_equal(r.ctx, a, b);
    EXPECT_TRUE(ggml_backend_supports_op(r.backend, n));
    // The graph is driven by hand because the result is a 64-bit integer that is read back as
    // such. Marking it as an output before allocation keeps its memory from being reused.
    ggml_set_output(n);
    ggml_cgraph * gf = ggml_new_graph(r.ctx);
    ggml_build_forward_expand(gf, n);
    r.galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(r.backend));
    ASSERT_TRUE(ggml_gallocr_alloc_graph(r.galloc, gf));
    const float av[4] = {1, 2, 3, 4}, bv[4] = {1, 0, 3, 0};
    // The inputs can be filled only after the allocation has given them memory, and before the
    // graph is computed.
    ggml_backend_tensor_set(a, av, 0, sizeof(av));
    ggml_backend_tensor_set(b, bv, 0, sizeof(bv));
    ASSERT_EQ(ggml_backend_graph_compute(r.backend, gf), GGML_STATUS_SUCCESS);
    // The width must match the I64 result. Positions 0 and 2 hold equal values, so the count is 2.
    int64_t count = 0;
    ggml_backend_tensor_get(n, &count, 0, sizeof(count));
    EXPECT_EQ(count, 2);
}

} // namespace
