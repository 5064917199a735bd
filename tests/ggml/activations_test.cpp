// Unary and gated activations (and xIELU) against PyTorch double-precision goldens (tools/gen_activation_goldens.py):
// tiny to huge magnitudes of both signs, F32 and F16 rows of odd length (vector body and tail), every
// kernel path, unary and GLU forms (split, swapped and two-tensor), 1 and 3 threads identical.
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <functional>

using namespace ops_test;

namespace {

struct Set {
    std::vector<float> x;
    std::map<std::string, std::vector<double>> y;
};

const std::map<std::string, Set> & sets() {
    static const std::map<std::string, Set> all = [] {
        std::map<std::string, Set> m;
        std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/ggml_ops/activations.txt");
        if (!in) throw std::runtime_error("missing activations.txt");
        std::string line, cur;
        size_t n = 0;
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string key;
            ls >> key;
            if (key.empty() || key[0] == '#') continue;
            if (key == "set") {
                ls >> cur >> n;
                continue;
            }
            std::vector<double> v;
            std::string tok;
            while (ls >> tok) v.push_back(tok == "inf" ? INFINITY : tok == "-inf" ? -INFINITY : std::stod(tok));
            if (v.size() != n) throw std::runtime_error("bad activations.txt record " + key);
            if (key == "x") m[cur].x.assign(v.begin(), v.end());
            else m[cur].y[key] = v;
        }
        return m;
    }();
    return all;
}

struct Op {
    const char * name;
    ggml_unary_op unary;
    int glu;   // ggml_glu_op, -1: none
    // the argument of the exponential the activation is built on (its rounding bounds the error)
    double (*arg)(double x);
};

const Op kOps[] = {
    {"gelu", GGML_UNARY_OP_GELU, GGML_GLU_OP_GEGLU,
     [](double x) { return 2 * std::fabs(0.7978845608 * x * (1 + 0.044715 * x * x)); }},
    {"gelu_erf", GGML_UNARY_OP_GELU_ERF, GGML_GLU_OP_GEGLU_ERF, [](double x) { return x * x / 2; }},
    {"gelu_quick", GGML_UNARY_OP_GELU_QUICK, GGML_GLU_OP_GEGLU_QUICK, [](double x) { return 1.702 * std::fabs(x); }},
    {"silu", GGML_UNARY_OP_SILU, GGML_GLU_OP_SWIGLU, [](double x) { return std::fabs(x); }},
    {"sigmoid", GGML_UNARY_OP_SIGMOID, -1, [](double x) { return std::fabs(x); }},
    {"tanh", GGML_UNARY_OP_TANH, -1, [](double x) { return 2 * std::fabs(x); }},
    {"exp", GGML_UNARY_OP_EXP, -1, [](double x) { return std::fabs(x); }},
    {"elu", GGML_UNARY_OP_ELU, -1, [](double x) { return x < 0 ? -x : 0.0; }},
    {"expm1", GGML_UNARY_OP_EXPM1, -1, [](double x) { return std::fabs(x); }},
    {"softplus", GGML_UNARY_OP_SOFTPLUS, -1, [](double x) { return std::fabs(x); }},
};

// |got - ref| within a few float roundings of the exponential's argument, or both beyond the range
void expect_close(float got, double ref, double x, double arg, bool half, const std::string & what) {
    if (std::isinf(ref) || std::fabs(ref) > (half ? 65504.0 : (double)FLT_MAX)) {
        EXPECT_TRUE(std::isinf(got) && (got > 0) == (ref > 0)) << what << " x=" << x << " got " << got << " ref " << ref;
        return;
    }
    const double rel = half ? 1.5e-3 : 3e-7 * (8.0 + std::min(arg, 200.0));
    const double tol = rel * std::fabs(ref) + (half ? 6e-8 : 1e-37);
    EXPECT_LE(std::fabs((double)got - ref), tol) << what << " x=" << x << " got " << got << " ref " << ref;
}

std::vector<float> round_trip(ggml_type t, const std::vector<float> & v) {
    if (t == GGML_TYPE_F32) return v;
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), (int64_t)v.size());
    std::vector<float> r(v.size());
    ggml_fp16_to_fp32_row(h.data(), r.data(), (int64_t)v.size());
    return r;
}

ggml_tensor * row_tensor(ggml_context * c, ggml_type t, const std::vector<float> & v, int64_t rows = 1) {
    const int64_t ne[4] = {(int64_t)v.size() / rows, rows, 1, 1};
    return tensor_from(c, t, ne, v);
}

}  // namespace

TEST(Activations, UnaryMatchTheGoldensOnEveryPath) {
    PathGuard guard;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            const bool half = t == GGML_TYPE_F16;
            const Set & s = sets().at(half ? "f16" : "f32");
            for (const Op & op : kOps) {
                const std::string what = std::string(op.name) + " " + ggml_type_name(t) + " " + ggml_cpu_kernels()->name;
                Context ctx = make_context(8u << 20);
                ggml_tensor * x = row_tensor(ctx.get(), t, s.x);
                ggml_tensor * y = ggml_unary(ctx.get(), x, op.unary);
                const std::vector<float> r1 = compute(ctx.get(), y, 1);
                EXPECT_EQ(compute(ctx.get(), y, 3), r1) << what;
                const std::vector<double> & ref = s.y.at(op.name);
                for (size_t i = 0; i < s.x.size(); ++i) expect_close(r1[i], ref[i], s.x[i], op.arg(s.x[i]), half, what);
            }
        }
    }
}

// xIELU (expm1 of the clamped negative side through the activation kernels), parameters as in the
// golden script. Its negative side is a difference of terms of the size of x, so the error is
// bounded relative to those terms.
TEST(Activations, XieluMatchesTheGoldensOnEveryPath) {
    PathGuard guard;
    const float alpha_n = 0.8f, alpha_p = 0.8f, beta = 0.5f, eps = -1e-6f;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            const bool half = t == GGML_TYPE_F16;
            const Set & s = sets().at(half ? "f16" : "f32");
            const std::string what = std::string("xielu ") + ggml_type_name(t) + " " + ggml_cpu_kernels()->name;
            Context ctx = make_context(8u << 20);
            ggml_tensor * y = ggml_xielu(ctx.get(), row_tensor(ctx.get(), t, s.x), alpha_n, alpha_p, beta, eps);
            const std::vector<float> r1 = compute(ctx.get(), y, 1);
            EXPECT_EQ(compute(ctx.get(), y, 3), r1) << what;
            const std::vector<double> & ref = s.y.at("xielu");
            for (size_t i = 0; i < s.x.size(); ++i) {
                const double x = s.x[i];
                if (x > 0 || std::isinf(ref[i])) {
                    expect_close(r1[i], ref[i], x, 0.0, half, what);
                    continue;
                }
                const double scale = 3.0 * (std::fabs(std::expm1(std::min(x, (double)eps))) + std::fabs(x));
                const double tol = (half ? 1.5e-3 : 3e-7 * (8.0 + std::fabs(x))) * scale + (half ? 6e-8 : 1e-37);
                EXPECT_LE(std::fabs((double)r1[i] - ref[i]), tol) << what << " x=" << x << " got " << r1[i] << " ref " << ref[i];
            }
        }
    }
}

// GLU: a row [x | g] split in halves (both orders), and x, g as two tensors; 3 rows of odd length.
TEST(Activations, GatedMatchTheGoldensOnEveryPath) {
    PathGuard guard;
    const size_t n = 97;   // odd: vector body and tail in every row
    const size_t rows = 3;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (ggml_type t : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            const bool half = t == GGML_TYPE_F16;
            const Set & s = sets().at(half ? "f16" : "f32");
            std::vector<float> xs(n * rows), gs(n * rows);
            for (size_t i = 0; i < xs.size(); ++i) {
                xs[i] = s.x[(i * 7) % s.x.size()];
                gs[i] = 0.25f + (float)(i % 5) * 0.5f - 1.0f;
            }
            const std::vector<float> xr = round_trip(t, xs), gr = round_trip(t, gs);
            for (const Op & op : kOps) {
                if (op.glu < 0) continue;
                const std::string what = std::string(op.name) + " glu " + ggml_type_name(t) + " " + ggml_cpu_kernels()->name;
                // F32: the golden of x (the samples are golden inputs) times g; F16 inputs are not golden
                // points, there the unary form of this build on the same halves is the yardstick
                std::vector<double> ref(xs.size());
                for (size_t i = 0; i < xs.size(); ++i) ref[i] = half ? 0.0 : s.y.at(op.name)[(i * 7) % s.x.size()] * gr[i];
                std::vector<float> joined, swapped;
                for (size_t r = 0; r < rows; ++r) {
                    joined.insert(joined.end(), xr.begin() + r * n, xr.begin() + (r + 1) * n);
                    joined.insert(joined.end(), gr.begin() + r * n, gr.begin() + (r + 1) * n);
                    swapped.insert(swapped.end(), gr.begin() + r * n, gr.begin() + (r + 1) * n);
                    swapped.insert(swapped.end(), xr.begin() + r * n, xr.begin() + (r + 1) * n);
                }
                Context ctx = make_context(8u << 20);
                ggml_tensor * a = row_tensor(ctx.get(), t, joined, rows);
                ggml_tensor * as = row_tensor(ctx.get(), t, swapped, rows);
                ggml_tensor * xt = row_tensor(ctx.get(), t, xr, rows);
                ggml_tensor * gt = row_tensor(ctx.get(), t, gr, rows);
                const std::vector<float> split = compute(ctx.get(), ggml_glu(ctx.get(), a, (ggml_glu_op)op.glu, false), 1);
                const std::vector<float> sw = compute(ctx.get(), ggml_glu(ctx.get(), as, (ggml_glu_op)op.glu, true), 3);
                const std::vector<float> two = compute(ctx.get(), ggml_glu_split(ctx.get(), xt, gt, (ggml_glu_op)op.glu), 3);
                EXPECT_EQ(sw, split) << what;
                EXPECT_EQ(two, split) << what;
                // the gated form equals the unary one times g on the same values
                const std::vector<float> un = compute(ctx.get(), ggml_unary(ctx.get(), xt, op.unary), 1);
                for (size_t i = 0; i < xs.size(); ++i) {
                    const double expect = half ? (double)un[i] * gr[i] : ref[i];
                    expect_close(split[i], expect, xr[i], op.arg(xr[i]), half, what);
                }
            }
        }
    }
}

// NaN stays NaN, infinities give the limits (x * f(x) forms at -inf are NaN, as in the references).
TEST(Activations, SpecialValues) {
    PathGuard guard;
    const std::vector<float> v = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 3.0f, -3.0f, 1.0f, 2.0f};
    struct Lim { ggml_unary_op op; float pos, neg; };
    const Lim lims[] = {
        {GGML_UNARY_OP_GELU, INFINITY, NAN}, {GGML_UNARY_OP_GELU_ERF, INFINITY, NAN}, {GGML_UNARY_OP_GELU_QUICK, INFINITY, NAN},
        {GGML_UNARY_OP_SILU, INFINITY, NAN}, {GGML_UNARY_OP_SIGMOID, 1.0f, 0.0f}, {GGML_UNARY_OP_TANH, 1.0f, -1.0f},
        {GGML_UNARY_OP_EXP, INFINITY, 0.0f}, {GGML_UNARY_OP_ELU, INFINITY, -1.0f}, {GGML_UNARY_OP_EXPM1, INFINITY, -1.0f},
        {GGML_UNARY_OP_SOFTPLUS, INFINITY, 0.0f},
    };
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (const Lim & l : lims) {
            SCOPED_TRACE(std::string(ggml_unary_op_name(l.op)) + " " + ggml_cpu_kernels()->name);
            Context ctx = make_context(1u << 20);
            ggml_tensor * x = row_tensor(ctx.get(), GGML_TYPE_F32, v);
            const std::vector<float> y = compute(ctx.get(), ggml_unary(ctx.get(), x, l.op), 1);
            EXPECT_TRUE(std::isnan(y[0]));
            EXPECT_EQ(y[1], l.pos);
            if (!std::isnan(l.neg)) {
                EXPECT_EQ(y[2], l.neg);
            }
        }
    }
}

// The element-wise unary maps on F16 rows (conversion kernels in blocks of 256) give f of the widened
// input rounded once to F16, on every path and with 1, 3 and 8 threads; rows of 600 cross the blocks,
// and a view of the first 300 columns has rows apart from each other.
TEST(Activations, ElementwiseMapsOnF16RowsRoundOnce) {
    PathGuard guard;
    struct Map {
        ggml_unary_op op;
        std::function<float(float)> f;
    };
    const Map maps[] = {
        {GGML_UNARY_OP_ABS, [](float x) { return fabsf(x); }},
        {GGML_UNARY_OP_NEG, [](float x) { return -x; }},
        {GGML_UNARY_OP_SGN, [](float x) { return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f); }},
        {GGML_UNARY_OP_STEP, [](float x) { return x > 0 ? 1.0f : 0.0f; }},
        {GGML_UNARY_OP_HARDSWISH, [](float x) { return x * fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }},
        {GGML_UNARY_OP_HARDSIGMOID, [](float x) { return fminf(1.0f, fmaxf(0.0f, (x + 3.0f) / 6.0f)); }},
        {GGML_UNARY_OP_FLOOR, [](float x) { return floorf(x); }},
        {GGML_UNARY_OP_ROUND, [](float x) { return roundf(x); }},
    };
    std::vector<float> v = lcg(606, 600 * 3);
    for (float & x : v) x *= 6.0f;
    for (ggml_cpu_kernel_path path : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(path));
        for (const Map & m : maps) {
            for (bool view : {false, true}) {
                SCOPED_TRACE(std::string(ggml_unary_op_name(m.op)) + " " + ggml_cpu_kernels()->name + (view ? " view" : ""));
                Context ctx = make_context(4u << 20);
                ggml_tensor * x = row_tensor(ctx.get(), GGML_TYPE_F16, v, 3);
                ggml_tensor * in = view ? ggml_view_2d(ctx.get(), x, 300, 3, x->nb[1], 0) : x;
                ggml_tensor * y = ggml_unary(ctx.get(), in, m.op);
                const std::vector<float> xs = values_of(in);
                const std::vector<float> r1 = compute(ctx.get(), y, 1);
                for (int nt : {3, 8}) EXPECT_EQ(r1, compute(ctx.get(), y, nt)) << nt << " threads";
                ASSERT_EQ(r1.size(), xs.size());
                for (size_t i = 0; i < xs.size(); ++i) {
                    ASSERT_EQ(r1[i], ggml_fp16_to_fp32(ggml_fp32_to_fp16(m.f(xs[i])))) << "element " << i << " of " << xs[i];
                }
            }
        }
    }
}
