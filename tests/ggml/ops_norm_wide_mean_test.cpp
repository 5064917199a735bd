// Norms of inputs whose mean is far larger than their spread (mean / sigma from about 600 to 20000)
// against numpy statistics in double (tools/gen_norm_goldens.py): every kernel path, several thread
// counts, groups that end inside a channel range or hold one channel, rows across the kernels' lane
// blocks. Sums of x and x^2 in float lanes lose the variance entirely on these inputs.

#include "norm_goldens.h"
#include "ops_heavy_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace ops_test;

namespace {

std::vector<float> case_input(const norm_goldens::Case & c) {
    const size_t n = (size_t)(c.ne[0] * c.ne[1] * c.ne[2] * c.ne[3]);
    const std::vector<float> u = lcg(c.seed, n);
    std::vector<float> x(n);
    for (size_t i = 0; i < n; ++i) x[i] = (float)(c.mean + c.step * (double)u[i]); // exact in double
    return x;
}

// Index of the normalised set (golden statistic) that element i belongs to.
int64_t set_of(const norm_goldens::Case & c, int64_t i) {
    const int64_t row = i / c.ne[0];
    if (std::strcmp(c.op, "group_norm") != 0) return row;
    const int64_t ch = (row / c.ne[1]) % c.ne[2], item = row / (c.ne[1] * c.ne[2]);
    const int64_t gs = (c.ne[2] + c.n_groups - 1) / c.n_groups;
    // sets are numbered over the groups that hold channels
    const int64_t used = (c.ne[2] + gs - 1) / gs;
    return item * used + ch / gs;
}

ggml_tensor * build(ggml_context * ctx, const norm_goldens::Case & c, ggml_tensor * x) {
    if (std::strcmp(c.op, "group_norm") == 0) return ggml_group_norm(ctx, x, c.n_groups, c.eps);
    if (std::strcmp(c.op, "norm") == 0) return ggml_norm(ctx, x, c.eps);
    return ggml_rms_norm(ctx, x, c.eps);
}

class NormWideMean : public ::testing::TestWithParam<size_t> {};

TEST_P(NormWideMean, MatchesDoubleReferenceOnEveryPathAndThreadCount) {
    const norm_goldens::Case & c = norm_goldens::kCases[GetParam()];
    const std::vector<float> x = case_input(c);
    std::vector<float> want(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const int64_t s = set_of(c, (int64_t)i);
        ASSERT_LT(s, c.count) << "set index";
        const norm_goldens::Stat & st = norm_goldens::kStats[c.first + s];
        want[i] = (float)(((double)x[i] - st.mean) * st.rstd);
    }
    PathGuard guard;
    for (ggml_cpu_kernel_path p : available_paths()) {
        ASSERT_TRUE(ggml_cpu_kernel_path_set(p));
        std::vector<float> first;
        for (int threads : {1, 3, 4, 8}) {
            SCOPED_TRACE(std::string(ggml_cpu_kernels()->name) + ", threads " + std::to_string(threads));
            Context ctx = make_context();
            ggml_tensor * in = tensor_from(ctx.get(), GGML_TYPE_F32, c.ne, x);
            const std::vector<float> got = compute(ctx.get(), build(ctx.get(), c, in), threads);
            size_t where = 0;
            EXPECT_LE(excess(got, want, 1e-4, 1e-4, &where), 1.0)
                << "element " << where << ": " << got[where] << " vs " << want[where];
            if (first.empty()) first = got;
            EXPECT_EQ(got, first) << "the thread count changed the result";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, NormWideMean, ::testing::Range<size_t>(0, std::size(norm_goldens::kCases)),
                         [](const ::testing::TestParamInfo<size_t> & info) { return std::string(norm_goldens::kCases[info.param].name); });

} // namespace
