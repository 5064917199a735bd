// Sage and sol attention nodes, precision hints, the support answers of the CPU and GPU-type
// back ends, and the CPU planner's stop for the kernel-less attention operations.

#include "sd_test_util.h"

#include "ggml-test-gpu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace sd_test;

namespace {

// Each test gets a new fixture and so a new context. ctx_ owns it, while c is a borrowed pointer
// that stays valid as long as ctx_ does.
class SdAttn : public ::testing::Test {
protected:
    void SetUp() override {
        // Threadsafe style starts the test binary again for each death check instead of continuing
        // from a fork, which matters once the process may hold other threads. The child runs SetUp
        // too, so it has its own context.
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ctx_ = make_context(4u << 20, true);
        c = ctx_.get();
    }
    // Takes sizes in ggml order, innermost first. It reads c, so it can be used only after SetUp
    // has run.
    ggml_tensor * t(ggml_type type, int64_t a, int64_t b, int64_t cc = 1, int64_t d = 1) { return ggml_new_tensor_4d(c, type, a, b, cc, d); }
    Context ctx_;
    ggml_context * c = nullptr;
};

// Parameter slots are 32-bit integers that may carry the bits of a float. Copying the bytes
// recovers the value, where a cast would convert the integer and give another number.
float param_f(const ggml_tensor * n, int i) {
    float f;
    memcpy(&f, &n->op_params[i], sizeof(f));
    return f;
}

} // namespace

TEST_F(SdAttn, SageNodeShapeAndParameters) {
    // q [D, Lq, Hq, N], k and v [D, Lk, Hk, N]: grouped heads 4 over 2
    ggml_tensor * q = t(GGML_TYPE_F32, 64, 10, 4, 2);
    ggml_tensor * k = t(GGML_TYPE_F32, 64, 7, 2, 2);
    ggml_tensor * v = t(GGML_TYPE_F16, 64, 7, 2, 2);
    // The result swaps the length and head axes of q: [64, 10, 4, 2] becomes [64, 4, 10, 2]. The
    // key length 7 and the key head count 2 do not appear in it.
    ggml_tensor * n = ggml_sage_attn(c, q, k, v, 0.125f, GGML_SAGE_ATTN_2_PLUS_PLUS);
    EXPECT_EQ(n->op, GGML_OP_SAGE_ATTN);
    EXPECT_EQ(n->type, GGML_TYPE_F32);
    EXPECT_EQ(n->ne[0], 64);
    EXPECT_EQ(n->ne[1], 4);
    EXPECT_EQ(n->ne[2], 10);
    EXPECT_EQ(n->ne[3], 2);
    // Slot 0 holds the scale as float bits and slot 1 the mode as a plain integer, so the two are
    // read differently.
    EXPECT_EQ(param_f(n, 0), 0.125f);
    EXPECT_EQ(n->op_params[1], 2);
    EXPECT_EQ(n->src[0], q);
    EXPECT_EQ(n->src[1], k);
    EXPECT_EQ(n->src[2], v);
    EXPECT_STREQ(ggml_op_name(GGML_OP_SAGE_ATTN), "SAGE_ATTN");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_SAGE_ATTN), "sage_attn(x,y,z)");
    // Pins the operation's number, which shifts if an entry is inserted earlier in the enum.
    EXPECT_EQ((int) GGML_OP_SAGE_ATTN, 102);
}

TEST_F(SdAttn, SolNodeShapeAndParameters) {
    ggml_tensor * q = t(GGML_TYPE_F32, 128, 9, 3, 1);
    // A negative, a zero and a positive tau must all be accepted and stored unchanged, since tau
    // only has to be finite while the scale must also be positive.
    for (float tau : {-1.5f, 0.0f, 2.0f}) {
        ggml_tensor * n = ggml_sol_attn(c, q, t(GGML_TYPE_F32, 128, 9, 3, 1), t(GGML_TYPE_F32, 128, 9, 3, 1), 0.5f, tau);
        EXPECT_EQ(n->op, GGML_OP_SOL_ATTN);
        EXPECT_EQ(n->ne[0], 128);
        EXPECT_EQ(n->ne[1], 3);
        EXPECT_EQ(n->ne[2], 9);
        EXPECT_EQ(n->ne[3], 1);
        EXPECT_EQ(param_f(n, 0), 0.5f);
        EXPECT_EQ(param_f(n, 1), tau);
    }
    EXPECT_STREQ(ggml_op_name(GGML_OP_SOL_ATTN), "SOL_ATTN");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_SOL_ATTN), "sol_attn(x,y,z)");
    EXPECT_STREQ(ggml_op_name(GGML_OP_QUANTIZE_I8_CONVROT), "QUANTIZE_I8_CONVROT");
    EXPECT_STREQ(ggml_op_symbol(GGML_OP_QUANTIZE_I8_CONVROT), "quantize_i8_convrot(x)");
    // The last operation is 103 and the count 104, so appending an operation means changing the
    // count here as well.
    EXPECT_EQ((int) GGML_OP_SOL_ATTN, 103);
    EXPECT_EQ((int) GGML_OP_COUNT, 104);
}

// The valid q, k and v are replaced one at a time, so that a call passes the earlier checks and
// stops at the one under test. Changing the order of the assertions in the builder can change
// which message appears.
TEST_F(SdAttn, SageChecksInOrder) {
    ggml_tensor * q = t(GGML_TYPE_F32, 64, 8, 4);
    ggml_tensor * k = t(GGML_TYPE_F32, 64, 8, 2);
    ggml_tensor * v = t(GGML_TYPE_F16, 64, 8, 2);
    const std::string types = lit("GGML_ASSERT(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F16) failed");
    // a wrong type is reported before a bad scale and mode
    EXPECT_DEATH(ggml_sage_attn(c, q, k, t(GGML_TYPE_F32, 64, 8, 2), -1.0f, 7), types);
    EXPECT_DEATH(ggml_sage_attn(c, t(GGML_TYPE_F16, 64, 8, 4), k, v, 1.0f, 0), types);
    // Transposing [8, 64, 2] gives [64, 8, 2], exactly the shape wanted for k, but with swapped
    // strides. Only the contiguity check can therefore object.
    ggml_tensor * kt = ggml_transpose(c, t(GGML_TYPE_F32, 8, 64, 2));
    EXPECT_DEATH(ggml_sage_attn(c, q, kt, v, 1.0f, 0),
                 lit("GGML_ASSERT(ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v)) failed"));
    EXPECT_DEATH(ggml_sage_attn(c, t(GGML_TYPE_F32, 32, 8, 4), k, v, 1.0f, 0),
                 lit("GGML_ASSERT(q->ne[0] == k->ne[0] && ggml_are_same_shape(k, v)) failed"));
    EXPECT_DEATH(ggml_sage_attn(c, q, k, t(GGML_TYPE_F16, 64, 9, 2), 1.0f, 0), lit("ggml_are_same_shape(k, v)"));
    const std::string heads = lit("GGML_ASSERT(q->ne[2] % k->ne[2] == 0 && q->ne[3] == k->ne[3]) failed");
    // Three query heads over two key heads leave a remainder of 1. The next call has a valid 4
    // over 2 but a batch of 2 against 1, so it reaches the second half of the same assertion.
    EXPECT_DEATH(ggml_sage_attn(c, t(GGML_TYPE_F32, 64, 8, 3), k, v, 1.0f, 0), heads);
    EXPECT_DEATH(ggml_sage_attn(c, t(GGML_TYPE_F32, 64, 8, 4, 2), k, v, 1.0f, 0), heads);
    const std::string scale = lit("GGML_ASSERT(isfinite(scale) && scale > 0.0f) failed");
    // Zero and -0.5 fail the sign test, infinity passes it and fails isfinite, and NaN fails both.
    for (float s : {0.0f, -0.5f, INFINITY, NAN}) EXPECT_DEATH(ggml_sage_attn(c, q, k, v, s, 0), scale) << s;
    const std::string mode = lit("GGML_ASSERT(mode >= GGML_SAGE_ATTN_AUTO && mode <= GGML_SAGE_ATTN_2_PLUS_PLUS) failed");
    // The accepted modes run from 0 to 2, so 3 and -1 are the nearest values outside each end.
    EXPECT_DEATH(ggml_sage_attn(c, q, k, v, 1.0f, 3), mode);
    EXPECT_DEATH(ggml_sage_attn(c, q, k, v, 1.0f, -1), mode);
    // no division by a zero head count
    EXPECT_DEATH(ggml_sage_attn(c, t(GGML_TYPE_F32, 64, 8, 0), t(GGML_TYPE_F32, 64, 8, 0), t(GGML_TYPE_F16, 64, 8, 0), 1.0f, 0),
                 lit("k->ne[2] > 0"));
}

TEST_F(SdAttn, SolChecksInOrder) {
    ggml_tensor * q = t(GGML_TYPE_F32, 128, 8, 2);
    ggml_tensor * k = t(GGML_TYPE_F32, 128, 8, 2);
    ggml_tensor * v = t(GGML_TYPE_F32, 128, 8, 2);
    // This call has two faults, an F16 v and a NaN tau. The expected message shows that types are
    // checked before the numbers.
    EXPECT_DEATH(ggml_sol_attn(c, q, k, t(GGML_TYPE_F16, 128, 8, 2), 1.0f, NAN),
                 lit("GGML_ASSERT(q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32) failed"));
    EXPECT_DEATH(ggml_sol_attn(c, q, ggml_transpose(c, t(GGML_TYPE_F32, 8, 128, 2)), v, 1.0f, 0.0f),
                 lit("GGML_ASSERT(ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v)) failed"));
    const std::string shape = lit("GGML_ASSERT(q->ne[0] == 128 && q->ne[1] > 0 && ggml_are_same_shape(q, k) && ggml_are_same_shape(q, v)) failed");
    // All three tensors are 64 wide and agree with each other, which leaves the fixed width of 128
    // as the only broken condition. The next call does the same for a length of zero, and the one
    // after it for a k of length 9 against 8.
    EXPECT_DEATH(ggml_sol_attn(c, t(GGML_TYPE_F32, 64, 8, 2), t(GGML_TYPE_F32, 64, 8, 2), t(GGML_TYPE_F32, 64, 8, 2), 1.0f, 0.0f), shape);
    EXPECT_DEATH(ggml_sol_attn(c, t(GGML_TYPE_F32, 128, 0, 2), t(GGML_TYPE_F32, 128, 0, 2), t(GGML_TYPE_F32, 128, 0, 2), 1.0f, 0.0f), shape);
    EXPECT_DEATH(ggml_sol_attn(c, q, t(GGML_TYPE_F32, 128, 9, 2), v, 1.0f, 0.0f), shape);
    const std::string fin = lit("GGML_ASSERT(isfinite(scale) && scale > 0.0f && isfinite(tau)) failed");
    EXPECT_DEATH(ggml_sol_attn(c, q, k, v, 0.0f, 0.0f), fin);
    EXPECT_DEATH(ggml_sol_attn(c, q, k, v, 1.0f, INFINITY), fin);
    EXPECT_DEATH(ggml_sol_attn(c, q, k, v, 1.0f, NAN), fin);
}

// The slot of a hint depends on the operation: matrix products keep the accumulator hint in slot 0
// and the one for source 1 in slot 3, while flash attention keeps its accumulator hint in slot 3.
// A setter returns false where the operation has no such hint.
TEST_F(SdAttn, PrecisionHintSlots) {
    ggml_tensor * w = t(GGML_TYPE_F16, 32, 8);
    ggml_tensor * x = t(GGML_TYPE_F32, 32, 4);
    ggml_tensor * mm = ggml_mul_mat(c, w, x);
    EXPECT_TRUE(ggml_prec_set_acc(mm, GGML_PREC_F32));
    EXPECT_EQ(mm->op_params[0], 10);
    // Source 0 of the product, the weight, takes no hint. Slot 3 has to stay 0 after the refusal,
    // or the next check could not tell which call had set it.
    EXPECT_FALSE(ggml_prec_set_src(mm, GGML_PREC_F32, 0));
    EXPECT_EQ(mm->op_params[3], 0);
    EXPECT_TRUE(ggml_prec_set_src(mm, GGML_PREC_F32, 1));
    EXPECT_EQ(mm->op_params[3], 10);

    ggml_tensor * experts = t(GGML_TYPE_F32, 32, 8, 3);
    ggml_tensor * ids = t(GGML_TYPE_I32, 1, 4);
    ggml_tensor * mmid = ggml_mul_mat_id(c, experts, t(GGML_TYPE_F32, 32, 1, 4), ids);
    EXPECT_TRUE(ggml_prec_set_acc(mmid, GGML_PREC_F32));
    EXPECT_EQ(mmid->op_params[0], 10);
    EXPECT_TRUE(ggml_prec_set_src(mmid, GGML_PREC_F32, 1));
    EXPECT_EQ(mmid->op_params[3], 10);

    ggml_tensor * fa = ggml_flash_attn_ext(c, t(GGML_TYPE_F32, 64, 5, 2), t(GGML_TYPE_F16, 64, 7, 2), t(GGML_TYPE_F16, 64, 7, 2), nullptr,
                                           0.125f, 0.0f, 0.0f);
    EXPECT_TRUE(ggml_prec_set_acc(fa, GGML_PREC_F32));
    EXPECT_EQ(fa->op_params[3], 10);
    EXPECT_EQ(ggml_flash_attn_ext_get_prec(fa), GGML_PREC_F32);
    EXPECT_FALSE(ggml_prec_set_src(fa, GGML_PREC_F32, 1));

    ggml_tensor * add = ggml_add(c, x, x);
    // The whole parameter area is saved and compared, so a refusal that still wrote to some slot
    // would be noticed. GGML_MAX_OP_PARAMS counts bytes, hence the division by 4.
    int32_t before[GGML_MAX_OP_PARAMS / 4];
    memcpy(before, add->op_params, sizeof(before));
    EXPECT_FALSE(ggml_prec_set_acc(add, GGML_PREC_F32));
    EXPECT_FALSE(ggml_prec_set_src(add, GGML_PREC_F32, 1));
    EXPECT_EQ(0, memcmp(before, add->op_params, sizeof(before)));

    const std::string idx = lit("GGML_ASSERT(idx >= 0 && idx < GGML_MAX_SRC) failed");
    // An index outside the source array is a programming error and stops the process, unlike an
    // unsupported source, which only returns false.
    EXPECT_DEATH(ggml_prec_set_src(mm, GGML_PREC_F32, 10), idx);
    EXPECT_DEATH(ggml_prec_set_src(mm, GGML_PREC_F32, -1), idx);
}

TEST_F(SdAttn, BackEndsAnswerNoForAttentionNodes) {
    ggml_backend_dev_t gpu = test_gpu_device();
    ASSERT_NE(gpu, nullptr);
    // the engine's probe: q, k F32 [128, 128, 1, 1], v F16, mode 0, scale 1/sqrt(128)
    ggml_tensor * probe = ggml_sage_attn(c, t(GGML_TYPE_F32, 128, 128), t(GGML_TYPE_F32, 128, 128), t(GGML_TYPE_F16, 128, 128),
                                         0.088388346f, GGML_SAGE_ATTN_AUTO);
    EXPECT_FALSE(cpu_supports(probe));
    EXPECT_FALSE(ggml_backend_dev_supports_op(gpu, probe));
    // Grouped heads, unequal lengths and another mode differ from the probe in what a back end
    // could decide by, and the answer must still be no.
    ggml_tensor * sage = ggml_sage_attn(c, t(GGML_TYPE_F32, 64, 3, 4, 2), t(GGML_TYPE_F32, 64, 5, 2, 2), t(GGML_TYPE_F16, 64, 5, 2, 2), 1.0f, 1);
    ggml_tensor * sol = ggml_sol_attn(c, t(GGML_TYPE_F32, 128, 3), t(GGML_TYPE_F32, 128, 3), t(GGML_TYPE_F32, 128, 3), 1.0f, 0.0f);
    for (ggml_tensor * n : {sage, sol}) {
        EXPECT_FALSE(cpu_supports(n)) << ggml_op_name(n->op);
        EXPECT_FALSE(ggml_backend_dev_supports_op(gpu, n)) << ggml_op_name(n->op);
    }
    // the GPU-type back end refuses every operation above 100, so the quantiser stays on the CPU
    ggml_tensor * xq = ggml_quantize_i8_convrot(c, t(GGML_TYPE_F32, 64, 4), 16);
    EXPECT_TRUE(cpu_supports(xq));
    EXPECT_FALSE(ggml_backend_dev_supports_op(gpu, xq));
    // The control case: an ordinary F32 product is accepted, so the refusals around it do not come
    // from a device that refuses everything.
    EXPECT_TRUE(ggml_backend_dev_supports_op(gpu, ggml_mul_mat(c, t(GGML_TYPE_F32, 64, 4), t(GGML_TYPE_F32, 64, 3))));
    // int8 tensorwise products have no GPU kernel
    ggml_tensor * i8 = ggml_mul_mat_i8_tensorwise(c, t(GGML_TYPE_I8, 64, 6), t(GGML_TYPE_F32, 64, 4), t(GGML_TYPE_F32, 6, 1), nullptr, 16);
    EXPECT_TRUE(cpu_supports(i8));
    EXPECT_FALSE(ggml_backend_dev_supports_op(gpu, i8));
}

TEST_F(SdAttn, CpuPlannerStopsOnAttentionNodes) {
    // The context and graph are built inside the lambda, so the child process makes all it needs
    // before it stops. The fixture's own context is not used.
    auto run = [](bool sol) {
        auto ctx = make_context(4u << 20, true);
        ggml_context * cc = ctx.get();
        ggml_tensor * n = sol ? ggml_sol_attn(cc, ggml_new_tensor_2d(cc, GGML_TYPE_F32, 128, 2), ggml_new_tensor_2d(cc, GGML_TYPE_F32, 128, 2),
                                              ggml_new_tensor_2d(cc, GGML_TYPE_F32, 128, 2), 1.0f, 0.0f)
                              : ggml_sage_attn(cc, ggml_new_tensor_2d(cc, GGML_TYPE_F32, 64, 2), ggml_new_tensor_2d(cc, GGML_TYPE_F32, 64, 2),
                                               ggml_new_tensor_2d(cc, GGML_TYPE_F16, 64, 2), 1.0f, 0);
        ggml_cgraph * g = ggml_new_graph(cc);
        ggml_build_forward_expand(g, n);
        // Planning alone triggers the stop, because it asks for a task count for each node.
        // Nothing is computed, so the tensors need no contents.
        ggml_graph_plan(g, 2, nullptr);
    };
    EXPECT_DEATH(run(false), "ggml_get_n_tasks: op not implemented: SAGE_ATTN");
    EXPECT_DEATH(run(true), "ggml_get_n_tasks: op not implemented: SOL_ATTN");
    // The expected text only has to occur somewhere in the error output, so this repeats the sage
    // run to check another part of the same message.
    EXPECT_DEATH(run(false), ": fatal error");
}
