// Int8 tensorwise product with group rotation: the transform, row quantisation, the quantised
// activation layout, the product against numpy goldens on every dot kernel and thread count,
// the builders' checks, the planner's work size and the CPU support test.

#include "sd_test_util.h"

#include "ggml-alloc.h"
#include "ggml-test-gpu.h"

#include "../../ggml/src/ggml-cpu/ops-int8.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

using namespace sd_test;

namespace {

// The chosen dot kernel is a setting shared by the whole process. Restoring it in a destructor
// means that a test which leaves early through an ASSERT still hands automatic selection back to
// the tests that run after it.
struct DotPathGuard {
    ~DotPathGuard() { ggml_i8_dot_set_path(GGML_I8_DOT_AUTO); }
};

// Collects the kernels that report themselves available on this machine, so the loops over the
// result skip the others without failing. A test that passes here therefore says nothing about a
// kernel the machine lacks.
std::vector<ggml_i8_dot_path> dot_paths() {
    std::vector<ggml_i8_dot_path> out;
    for (ggml_i8_dot_path p : {GGML_I8_DOT_PORTABLE, GGML_I8_DOT_AVX2, GGML_I8_DOT_AVXVNNI, GGML_I8_DOT_AVX512VNNI}) {
        if (ggml_i8_dot_path_available(p)) out.push_back(p);
    }
    return out;
}

// Copies v into a new tensor, so the context must give tensors their data at creation. The copy
// length comes from the shape and not from v, so v must hold at least as many values as the
// dimensions multiply to.
ggml_tensor * f32_tensor(ggml_context * ctx, std::vector<int64_t> ne, const std::vector<float> & v) {
    // ne is taken by value and padded with ones because the tensor is created with four
    // dimensions: {8, 5} becomes {8, 5, 1, 1}.
    ne.resize(4, 1);
    ggml_tensor * t = ggml_new_tensor(ctx, GGML_TYPE_F32, 4, ne.data());
    memcpy(t->data, v.data(), ggml_nbytes(t));
    return t;
}

// k is the row length and n the number of rows, so v must hold k * n values, one output's weights
// after another.
ggml_tensor * i8_weight(ggml_context * ctx, int64_t k, int64_t n, const std::vector<int8_t> & v) {
    ggml_tensor * t = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, k, n);
    memcpy(t->data, v.data(), ggml_nbytes(t));
    return t;
}

// The scales lie behind the padded rows, four bytes per row. With 8 padded rows of 8 bytes, the
// scale of row 4 is at 64 + 16 = 80. The row count passed in must be the padded one, or the read
// lands inside the quantised bytes. memcpy is used because the float sits in a byte buffer.
float scale_at(const ggml_tensor * q, int64_t rows_padded, int64_t r) {
    float s;
    memcpy(&s, (const char *) q->data + rows_padded * q->ne[0] + 4 * r, sizeof(s));
    return s;
}

} // namespace

TEST(SdInt8Transform, FourPointExampleIdentityAndSelfInverse) {
    float v4[4] = {1, 0, 0, 0};
    // The unit vector picks out one column of the 4 x 4 matrix. The entries are plus or minus one
    // half, which floats hold exactly, so the comparisons need no tolerance.
    ggml_i8_convrot_transform(v4, 4);
    EXPECT_EQ(v4[0], 0.5f);
    EXPECT_EQ(v4[1], 0.5f);
    EXPECT_EQ(v4[2], 0.5f);
    EXPECT_EQ(v4[3], -0.5f);

    // A group of one value has nothing to mix with, so it must come back unchanged.
    float v1[1] = {3.25f};
    ggml_i8_convrot_transform(v1, 1);
    EXPECT_EQ(v1[0], 3.25f);

    for (int g : {16, 64, 256}) {
        std::vector<float> x = lcg_f32(7u + g, g), y = x;
        ggml_i8_convrot_transform(y.data(), g);
        double n0 = 0, n1 = 0;
        // Compares the sums of squares before and after. The sums use double so that their own
        // rounding stays far below the relative tolerance of 1e-4.
        for (int i = 0; i < g; i++) n0 += (double) x[i] * x[i], n1 += (double) y[i] * y[i];
        EXPECT_NEAR(n0, n1, 1e-4 * n0) << "orthogonal, g=" << g;
        // Runs on the already transformed buffer. The same call must undo itself, which is why no
        // separate inverse is needed.
        ggml_i8_convrot_transform(y.data(), g);
        for (int i = 0; i < g; i++) ASSERT_NEAR(y[i], x[i], 1e-5f) << "self-inverse, g=" << g << " i=" << i;
    }
}

TEST(SdInt8Quantize, RowRules) {
    int8_t q[8];
    // G = 4 example
    const float unit[4] = {1, 0, 0, 0};
    // The rotated row has a largest magnitude of 0.5, so the scale is 0.5 / 127 and the four
    // values of plus or minus 0.5 land on plus or minus 127.
    float s = ggml_i8_quantize_row(unit, 4, 4, q);
    EXPECT_EQ(s, 0.5f / 127.0f);
    EXPECT_EQ(q[0], 127);
    EXPECT_EQ(q[1], 127);
    EXPECT_EQ(q[2], 127);
    EXPECT_EQ(q[3], -127);
    // zero row: zero bytes and scale 0
    const float zeros[8] = {};
    // The pattern makes the zero check meaningful: the bytes can be zero afterwards only if the
    // call wrote them.
    memset(q, 0x55, sizeof(q));
    EXPECT_EQ(ggml_i8_quantize_row(zeros, 8, 4, q), 0.0f);
    for (int8_t b : q) EXPECT_EQ(b, 0);
    // ties to even, and -amax never becomes -128
    const float ties[8] = {-127.0f, 2.5f, 3.5f, -2.5f, 0.5f, 1.5f, -0.5f, 126.5f};
    // Group size 0 turns the rotation off. The largest magnitude is 127, so the scale is 127 / 127
    // = 1 and the bytes show the rounding alone: 2.5 gives 2, 3.5 gives 4 and 126.5 gives 126.
    s = ggml_i8_quantize_row(ties, 8, 0, q);
    EXPECT_EQ(s, 1.0f);
    const int8_t want[8] = {-127, 2, 4, -2, 0, 2, 0, 126};
    for (int i = 0; i < 8; i++) EXPECT_EQ(q[i], want[i]) << i;
}

TEST(SdInt8Quantize, LayoutRowsFiveKEight) {
    auto ctx = make_context();
    ggml_tensor * x = f32_tensor(ctx.get(), {8, 5}, lcg_f32(3, 40));
    ggml_tensor * q = ggml_quantize_i8_convrot(ctx.get(), x, 4);
    ASSERT_EQ(q->type, GGML_TYPE_I8);
    EXPECT_EQ(q->ne[0], 8);
    // Five rows are padded to a multiple of four, giving 8. Five scales take 20 bytes, which need
    // three further rows of 8 bytes, so the tensor has 8 + 3 = 11 rows.
    EXPECT_EQ(q->ne[1], 11); // rows_padded 8 + scale_rows 3
    EXPECT_EQ(q->op, GGML_OP_QUANTIZE_I8_CONVROT);
    EXPECT_EQ(q->op_params[0], 4);
    EXPECT_EQ(q->src[0], x);
    // Filled before the computation so that the checks below can tell bytes the operation wrote
    // from bytes it left alone.
    memset(q->data, 0x7B, ggml_nbytes(q));
    compute(ctx.get(), q, 3);
    const int8_t * b = (const int8_t *) q->data;
    for (int i = 5 * 8; i < 8 * 8; i++) EXPECT_EQ(b[i], 0) << "padding byte " << i;
    const float * xs = (const float *) x->data;
    // Quantises the same rows one by one with the helper and expects identical scales and bytes.
    // The graph operation, split over three threads, must not differ from the helper in a single
    // bit.
    for (int r = 0; r < 5; r++) {
        int8_t row[8];
        const float s = ggml_i8_quantize_row(xs + 8 * r, 8, 4, row);
        EXPECT_EQ(scale_at(q, 8, r), s) << r;
        EXPECT_EQ(0, memcmp(row, b + 8 * r, 8)) << r;
    }
    // the scale of row 4 sits at byte 80; bytes after the last scale are untouched
    float s4;
    memcpy(&s4, b + 80, 4);
    EXPECT_EQ(s4, scale_at(q, 8, 4));
    // The five scales end at 64 + 20 = 84, while the tensor has 11 * 8 = 88 bytes. The last four
    // still show the fill pattern.
    for (int i = 84; i < 88; i++) EXPECT_EQ(b[i], 0x7B);
}

TEST(SdInt8Dot, EveryKernelMatchesPortable) {
    DotPathGuard guard;
    const auto w = lcg_i8(11, 700);
    auto x = lcg_i8(12, 700);
    for (auto & v : x) if (v == -128) v = -127; // activations never hold -128
    // Constant extremes make the terms add up in one direction. At k = 700 the sum is 128 * 127 *
    // 700 = 11379200 in magnitude, which fits int32, so a kernel whose intermediate sums saturate
    // or wrap would be caught.
    std::vector<int8_t> wmin(700, -128), xmax(700, 127), xmin(700, -127);
    for (ggml_i8_dot_path p : dot_paths()) {
        ASSERT_TRUE(ggml_i8_dot_set_path(p));
        // The lengths sit on and beside multiples of 4, 32 and 64, so both the block loops and the
        // leftover values are exercised. Length 0 must give 0.
        for (int64_t k : {0, 1, 3, 4, 31, 32, 33, 36, 63, 64, 100, 257, 700}) {
            int32_t ref = 0;
            // The reference is a plain int32 loop in the test itself, so the portable kernel is
            // checked as well instead of serving as the yardstick.
            for (int64_t i = 0; i < k; i++) ref += (int32_t) w[i] * x[i];
            EXPECT_EQ(ggml_i8_dot(w.data(), x.data(), k), ref) << ggml_i8_dot_path_name(p) << " k=" << k;
            EXPECT_EQ(ggml_i8_dot(wmin.data(), xmax.data(), k), -128 * 127 * (int32_t) k) << ggml_i8_dot_path_name(p);
            EXPECT_EQ(ggml_i8_dot(wmin.data(), xmin.data(), k), 128 * 127 * (int32_t) k) << ggml_i8_dot_path_name(p);
        }
    }
}

namespace {

// One record of the golden file. The number of input rows is e1 * e2 * e3, and g = 0 means no
// rotation. The vectors q and s are compared only when preq is set; y is compared in both modes.
struct GoldenCase {
    std::string name;
    int64_t k = 0, n = 0, e1 = 1, e2 = 1, e3 = 1;
    int g = 0;
    bool preq = false, bias = false;
    uint32_t seed = 0;
    // Held as int because reading an int8_t from a stream would take a single character and not a
    // number.
    std::vector<int> q;
    std::vector<float> s, y;
};

// Parses line by line. A "case" line starts a record, and the "q", "s" and "y" lines append to the
// latest one, so a case line must come before its data. Lines with another tag are ignored.
std::vector<GoldenCase> read_goldens() {
    std::ifstream in(data_path("int8_goldens.txt"));
    // Throwing turns a missing data file into a test failure with a clear message.
    if (!in) throw std::runtime_error("missing int8_goldens.txt");
    std::vector<GoldenCase> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string tag;
        ls >> tag;
        if (tag == "case") {
            GoldenCase c;
            int preq, bias;
            ls >> c.name >> c.k >> c.n >> c.e1 >> c.e2 >> c.e3 >> c.g >> preq >> bias >> c.seed;
            c.preq = preq != 0;
            c.bias = bias != 0;
            out.push_back(c);
        } else if (tag == "q") {
            for (int v; ls >> v;) out.back().q.push_back(v);
        } else if (tag == "s") {
            for (float v; ls >> v;) out.back().s.push_back(v);
        } else if (tag == "y") {
            for (float v; ls >> v;) out.back().y.push_back(v);
        }
    }
    return out;
}

} // namespace

TEST(SdInt8Product, MatchesNumpyOnEveryKernelAndThreadCount) {
    DotPathGuard guard;
    const auto cases = read_goldens();
    ASSERT_FALSE(cases.empty());
    for (const GoldenCase & c : cases) {
        const int64_t rows = c.e1 * c.e2 * c.e3;
        // Checks the length first because the comparison further down indexes y without a bounds
        // check.
        ASSERT_EQ((int64_t) c.y.size(), rows * c.n) << c.name;
        for (ggml_i8_dot_path p : dot_paths()) {
            ASSERT_TRUE(ggml_i8_dot_set_path(p));
            for (int threads : {1, 4}) {
                SCOPED_TRACE(c.name + " " + ggml_i8_dot_path_name(p) + " threads=" + std::to_string(threads));
                auto ctx = make_context();
                // The inputs are rebuilt from the seed: seed for x, seed + 1 for the weights, + 2
                // for the scales and + 3 for the bias. The golden values hold only for exactly
                // this generator, these offsets and the factor 0.01 on the scales, so changing one
                // of them means making the file again.
                ggml_tensor * x = f32_tensor(ctx.get(), {c.k, c.e1, c.e2, c.e3}, lcg_f32(c.seed, c.k * rows));
                ggml_tensor * w = i8_weight(ctx.get(), c.k, c.n, lcg_i8(c.seed + 1, c.k * c.n));
                std::vector<float> ws = lcg_f32(c.seed + 2, c.n);
                for (float & v : ws) v *= 0.01f;
                ggml_tensor * wscale = f32_tensor(ctx.get(), {c.n}, ws);
                ggml_tensor * b = c.bias ? f32_tensor(ctx.get(), {c.n}, lcg_f32(c.seed + 3, c.n)) : nullptr;
                // Covers both ways into the product: a separate quantise node, or float rows that
                // the product quantises itself. The group size goes to both builders, because
                // weights and activations must use the same rotation.
                ggml_tensor * in = c.preq ? ggml_quantize_i8_convrot(ctx.get(), x, c.g) : x;
                ggml_tensor * y = ggml_mul_mat_i8_tensorwise(ctx.get(), w, in, wscale, b, c.g);
                ASSERT_EQ(y->op, GGML_OP_MUL_MAT);
                // The product node keeps its group size in op_params[2], whereas the quantise node
                // keeps it in op_params[0].
                ASSERT_EQ(y->op_params[2], c.g);
                ASSERT_EQ(y->ne[0], c.n);
                ASSERT_EQ(y->ne[1], c.e1);
                ASSERT_EQ(y->ne[2], c.e2);
                ASSERT_EQ(y->ne[3], c.e3);
                ASSERT_TRUE(cpu_supports(y));
                compute(ctx.get(), y, threads);
                if (c.preq) {
                    const int8_t * qb = (const int8_t *) in->data;
                    // Rounds the row count up to a multiple of four, for example 5 to 8, to find
                    // where the scales begin.
                    const int64_t rows_padded = (rows + 3) / 4 * 4;
                    for (int64_t i = 0; i < rows * c.k; i++) ASSERT_EQ(qb[i], c.q[i]) << "byte " << i;
                    for (int64_t r = 0; r < rows; r++) ASSERT_EQ(scale_at(in, rows_padded, r), c.s[r]) << "scale " << r;
                }
                const float * yv = (const float *) y->data;
                // Exact equality is intended. The dot products are integers, so neither the kernel
                // nor the split over threads may change a bit of the float result.
                for (int64_t i = 0; i < rows * c.n; i++) ASSERT_EQ(yv[i], c.y[i]) << "element " << i;
            }
        }
    }
}

// A zero row gets scale 0, so its products vanish and the bias is left. The second row is set to
// 0.25 so that the input as a whole is not zero; the check reads the first n outputs, which belong
// to the zero row.
TEST(SdInt8Product, ZeroRowGivesTheBias) {
    auto ctx = make_context();
    const int64_t k = 64, n = 5;
    std::vector<float> xv(k * 2, 0.0f);
    for (int64_t i = k; i < 2 * k; i++) xv[i] = 0.25f;
    ggml_tensor * x = f32_tensor(ctx.get(), {k, 2}, xv);
    ggml_tensor * w = i8_weight(ctx.get(), k, n, lcg_i8(5, k * n));
    ggml_tensor * ws = f32_tensor(ctx.get(), {n}, lcg_f32(6, n));
    ggml_tensor * b = f32_tensor(ctx.get(), {n}, lcg_f32(7, n));
    for (bool preq : {false, true}) {
        ggml_tensor * in = preq ? ggml_quantize_i8_convrot(ctx.get(), x, 16) : x;
        ggml_tensor * y = ggml_mul_mat_i8_tensorwise(ctx.get(), w, in, ws, b, 16);
        compute(ctx.get(), y, 2);
        const float * yv = (const float *) y->data;
        for (int64_t o = 0; o < n; o++) EXPECT_EQ(yv[o], ((const float *) b->data)[o]) << o;
    }
}

TEST(SdInt8Product, ApproximatesTheFloatProductOfRotatedWeights) {
    // Weights quantised after rotation give the float product of the unrotated ones.
    auto ctx = make_context();
    const int64_t k = 256, n = 8, rows = 3;
    const auto wf = lcg_f32(21, k * n);
    const auto xf = lcg_f32(22, k * rows);
    std::vector<int8_t> wq(k * n);
    std::vector<float> wsv(n);
    // Rotates and quantises each weight row with the group size that the product gets below. The
    // rotation is orthogonal, so rotating both sides leaves their dot product as it was, and the
    // reference can use the plain float values.
    for (int64_t o = 0; o < n; o++) wsv[o] = ggml_i8_quantize_row(wf.data() + o * k, k, 64, wq.data() + o * k);
    ggml_tensor * y = ggml_mul_mat_i8_tensorwise(ctx.get(), i8_weight(ctx.get(), k, n, wq), f32_tensor(ctx.get(), {k, rows}, xf),
                                                 f32_tensor(ctx.get(), {n}, wsv), nullptr, 64);
    compute(ctx.get(), y, 2);
    for (int64_t r = 0; r < rows; r++) {
        for (int64_t o = 0; o < n; o++) {
            double ref = 0;
            for (int64_t i = 0; i < k; i++) ref += (double) wf[o * k + i] * xf[r * k + i];
            // The tolerance covers the rounding of both weights and activations to 8 bits, summed
            // over 256 terms.
            EXPECT_NEAR(((const float *) y->data)[r * n + o], ref, 0.15) << r << "," << o;
        }
    }
}

TEST(SdInt8Planner, WorkBufferForFloatInputOnly) {
    auto ctx = make_context(1u << 20, true);
    ggml_tensor * x = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 30, 7, 1);
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I8, 30, 6);
    ggml_tensor * ws = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 6);
    ggml_tensor * y = ggml_mul_mat_i8_tensorwise(ctx.get(), w, x, ws, nullptr, 0);
    ggml_cgraph * g = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(g, y);
    ggml_cplan plan = ggml_graph_plan(g, 3, nullptr);
    // The bound is 212 + 28 = 240 bytes. It is a lower limit because the planner may reserve more
    // than this node asks for.
    EXPECT_GE(plan.work_size, (size_t) 212 + 4 * 7); // 210 rounded up to 212, then one float per row
}

TEST(SdInt8Support, CpuAnswers) {
    auto ctx = make_context(1u << 20, true);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 1024, 4);
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I8, 1024, 6);
    ggml_tensor * ws = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 6);
    ggml_tensor * b = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 6);

    EXPECT_TRUE(cpu_supports(ggml_mul_mat_i8_tensorwise(ctx.get(), w, x, ws, b, 0)));
    EXPECT_TRUE(cpu_supports(ggml_mul_mat_i8_tensorwise(ctx.get(), w, x, ws, b, 256)));
    ggml_tensor * q256 = ggml_quantize_i8_convrot(ctx.get(), x, 256);
    EXPECT_TRUE(cpu_supports(q256));
    EXPECT_TRUE(cpu_supports(ggml_mul_mat_i8_tensorwise(ctx.get(), w, q256, ws, b, 256)));

    // group size 1024 passes both builders, but the CPU kernels take at most 256
    ggml_tensor * q1024 = ggml_quantize_i8_convrot(ctx.get(), x, 1024);
    EXPECT_FALSE(cpu_supports(q1024));
    EXPECT_FALSE(cpu_supports(ggml_mul_mat_i8_tensorwise(ctx.get(), w, x, ws, b, 1024)));

    // a weight with batches, a strided input, an F16 scale
    ggml_tensor * w3 = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_I8, 1024, 6, 2);
    // The input gets the same batch count as the weight, so the builder accepts the pair and the
    // refusal comes from the support test.
    ggml_tensor * x3 = ggml_new_tensor_3d(ctx.get(), GGML_TYPE_F32, 1024, 4, 2);
    EXPECT_FALSE(cpu_supports(ggml_mul_mat_i8_tensorwise(ctx.get(), w3, x3, ws, nullptr, 0)));
    // The view takes 1024 floats out of rows of 2048, so its row stride is 8192 bytes where a
    // packed row would have 4096.
    ggml_tensor * xt = ggml_view_2d(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 2048, 4), 1024, 4, 2048 * 4, 0);
    ggml_tensor * yt = ggml_mul_mat_i8_tensorwise(ctx.get(), w, x, ws, nullptr, 0);
    // The source is swapped after the node was built with a valid one. This way the answer comes
    // from the support test and not from a check in the builder. The F16 scale below uses the same
    // trick.
    yt->src[1] = xt;
    EXPECT_FALSE(cpu_supports(yt));
    ggml_tensor * yf = ggml_mul_mat_i8_tensorwise(ctx.get(), w, x, ws, nullptr, 0);
    yf->src[2] = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F16, 6);
    EXPECT_FALSE(cpu_supports(yf));
}

class SdInt8Death : public ::testing::Test {
protected:
    // The threadsafe style runs the test program anew for each death check, which matters once
    // other threads may exist. GoogleTest restores its flags after a test, so the style is set
    // again in SetUp.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, lit("threadsafe")); }
};

TEST_F(SdInt8Death, BuildersRefuseBadGroupsAndInputs) {
    auto ctx = make_context(1u << 20, true);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 4);
    ggml_tensor * w = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_I8, 64, 6);
    ggml_tensor * ws = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 6);
    ggml_context * c = ctx.get();

    EXPECT_DEATH(ggml_quantize_i8_convrot(c, ggml_new_tensor_2d(c, GGML_TYPE_F16, 64, 4), 4), lit("GGML_ASSERT(a->type == GGML_TYPE_F32) failed"));
    EXPECT_DEATH(ggml_quantize_i8_convrot(c, x, 0), lit("GGML_ASSERT(group_size > 0 && a->ne[0] % group_size == 0) failed"));
    EXPECT_DEATH(ggml_quantize_i8_convrot(c, x, 3), lit("a->ne[0] % group_size == 0"));
    // These sizes divide 64, so they pass the divisibility check and fail the later one, which
    // wants a power of four. The product's message also allows 0, its value for no rotation; the
    // quantiser refuses 0.
    for (int g : {2, 8, 32}) {
        EXPECT_DEATH(ggml_quantize_i8_convrot(c, x, g), lit("GGML_ASSERT(n == 1) failed")) << g;
        EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, w, x, ws, nullptr, g), lit("GGML_ASSERT(n == 0 || n == 1) failed")) << g;
    }
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, w, x, ws, nullptr, -4), lit("GGML_ASSERT(n == 0 || n == 1) failed"));
    // An empty row would pass the divisibility check, since 0 % 4 is 0, so it needs a condition of
    // its own.
    EXPECT_DEATH(ggml_quantize_i8_convrot(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 0, 4), 4), lit("a->ne[0] > 0"));

    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, x, x, ws, nullptr, 0), lit("GGML_ASSERT(weight->type == GGML_TYPE_I8) failed"));
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, w, x, nullptr, nullptr, 0), lit("weight_scale != NULL"));
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, w, x, ggml_new_tensor_1d(c, GGML_TYPE_F32, 5), nullptr, 0),
                 lit("ggml_nelements(weight_scale) == weight->ne[1]"));
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, w, x, ws, ggml_new_tensor_1d(c, GGML_TYPE_F32, 5), 0),
                 lit("bias == NULL || ggml_nelements(bias) == weight->ne[1]"));
    // A plain I8 tensor carries no row scales, so I8 input is accepted only from the quantise
    // operation.
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, w, ggml_new_tensor_2d(c, GGML_TYPE_I8, 64, 4), ws, nullptr, 0),
                 lit("input->op == GGML_OP_QUANTIZE_I8_CONVROT"));
    ggml_tensor * q = ggml_quantize_i8_convrot(c, ggml_new_tensor_2d(c, GGML_TYPE_F32, 64, 9), 4);
    // Nine rows are padded to 12, and their 36 bytes of scales fit in one row of 64, giving 13
    // rows. The view drops the last one, where the scales are.
    ggml_tensor * q_short = ggml_view_2d(c, q, 64, q->ne[1] - 1, q->nb[1], 0);
    // Operation and source are set by hand so that the view gets past the check on the operation
    // and reaches the one on the row count.
    q_short->op = GGML_OP_QUANTIZE_I8_CONVROT;
    q_short->src[0] = q->src[0];
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, w, q_short, ws, nullptr, 4), lit("GGML_ASSERT(input->ne[1] == rows_padded + scale_rows) failed"));
    EXPECT_DEATH(ggml_mul_mat_i8_tensorwise(c, ggml_new_tensor_2d(c, GGML_TYPE_I8, 32, 6), x, ws, nullptr, 0), lit("ggml_can_mul_mat"));
}

TEST(SdInt8Scheduler, QuantiserAndProductStayOnTheCpuNextToAGpuDevice) {
    ggml_backend_dev_t gpu_dev = test_gpu_device();
    ASSERT_NE(gpu_dev, nullptr);
    ggml_backend_t gpu = ggml_backend_dev_init(gpu_dev, nullptr);
    ggml_backend_t cpu = ggml_backend_cpu_init();
    ASSERT_TRUE(gpu && cpu);
    const int64_t k = 64, n = 12, rows = 5;

    // weights in a CPU buffer
    auto wctx = make_context(1u << 20, true);
    ggml_tensor * w = ggml_new_tensor_2d(wctx.get(), GGML_TYPE_I8, k, n);
    ggml_tensor * ws = ggml_new_tensor_1d(wctx.get(), GGML_TYPE_F32, n);
    ggml_backend_buffer_t wbuf = ggml_backend_alloc_ctx_tensors(wctx.get(), cpu);
    ASSERT_NE(wbuf, nullptr);
    // Marking the buffer as weights tells the scheduler to prefer the back end that holds it for
    // operations which use these tensors.
    ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const auto wv = lcg_i8(31, k * n);
    auto wsv = lcg_f32(32, n);
    ggml_backend_tensor_set(w, wv.data(), 0, wv.size());
    ggml_backend_tensor_set(ws, wsv.data(), 0, wsv.size() * sizeof(float));

    auto gctx = make_context(1u << 20, true);
    ggml_tensor * x = ggml_new_tensor_2d(gctx.get(), GGML_TYPE_F32, k, rows);
    // Marked before allocation, so that the scheduler gives x memory that can be filled from
    // outside before the graph runs.
    ggml_set_input(x);
    ggml_tensor * q = ggml_quantize_i8_convrot(gctx.get(), x, 16);
    ggml_tensor * y = ggml_mul_mat_i8_tensorwise(gctx.get(), w, q, ws, nullptr, 16);
    ggml_tensor * out = ggml_scale(gctx.get(), y, 2.0f);
    ggml_set_output(out);
    ggml_cgraph * gf = ggml_new_graph(gctx.get());
    ggml_build_forward_expand(gf, out);

    // The order is the priority, with the GPU first and the CPU last as the fallback. Finding q
    // and y on the CPU therefore shows that they were not simply given to the first back end.
    ggml_backend_t backends[2] = {gpu, cpu};
    ggml_backend_sched_t sched = ggml_backend_sched_new(backends, nullptr, 2, GGML_DEFAULT_GRAPH_SIZE, false, false);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(sched, gf));
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, q), cpu);
    EXPECT_EQ(ggml_backend_sched_get_tensor_backend(sched, y), cpu);
    const auto xv = lcg_f32(33, k * rows);
    // The input can be written only now, because x has no memory until the graph is allocated.
    ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(sched, gf), GGML_STATUS_SUCCESS);
    std::vector<float> got(n * rows);
    ggml_backend_tensor_get(out, got.data(), 0, got.size() * sizeof(float));

    std::vector<int8_t> xq(k);
    for (int64_t r = 0; r < rows; r++) {
        const float sx = ggml_i8_quantize_row(xv.data() + r * k, k, 16, xq.data());
        for (int64_t o = 0; o < n; o++) {
            int32_t d = 0;
            for (int64_t i = 0; i < k; i++) d += (int32_t) xq[i] * wv[o * k + i];
            // The factors are multiplied in the same order as in the product: row scale times
            // integer sum, then weight scale. Another grouping could round differently and break
            // the exact comparison. The final doubling comes from the ggml_scale node and adds no
            // rounding.
            EXPECT_EQ(got[r * n + o], ((sx * (float) d) * wsv[o]) * 2.0f) << r << "," << o;
        }
    }
    // The scheduler and the weight buffer depend on the back ends, so they are released first.
    ggml_backend_sched_free(sched);
    ggml_backend_buffer_free(wbuf);
    ggml_backend_free(gpu);
    ggml_backend_free(cpu);
}
