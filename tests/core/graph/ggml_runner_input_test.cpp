// Value tensors into a runner's graph and back, and random fills of graph tensors.
#include <gtest/gtest.h>

#include <memory>

#include "core/graph/ggml_runner.h"
#include "core/tensor/ggml_tensor_utils.h"
#include "support/graph_test_util.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml.h"

namespace {

using graph_test::BackendPtr;
using graph_test::make_cpu_backend;

// Sends host values through a one-node graph and checks how their extents are fitted into ggml's
// four dimensions on the way in and trimmed on the way out. The runner doubles its input, so each
// result element still identifies its source position. `input` must be set before compute(),
// because build() reads it when the callback runs. The second test needs no graph run: it fills
// tensors from a predictable generator and reads them back.
class ScaleRunner : public GGMLRunner {
public:
    using GGMLRunner::GGMLRunner;
    std::string describe() const override { return "scale"; }
    sd::Tensor<float> input;
    std::vector<int64_t> graph_ne;  // extents of the graph input, read while the graph exists
    ggml_cgraph* build() {
        ggml_cgraph* gf          = new_graph_custom(16);
        ggml_tensor* graph_input = make_input_tensor_f32(this, input);
        // `ne` has four entries whatever the rank, so a value of shape {7} is recorded as {7, 1,
        // 1, 1}.
        graph_ne.assign(graph_input->ne, graph_input->ne + 4);
        ggml_build_forward_expand(gf, ggml_scale(compute_ctx, graph_input, 2.0f));
        return gf;
    }
};

// Each element holds its own flat index, so a swapped or lost element shows up as a wrong number
// after doubling.
sd::Tensor<float> iota(std::vector<int64_t> shape) {
    sd::Tensor<float> t(std::move(shape));
    for (int64_t i = 0; i < t.numel(); ++i) t[i] = static_cast<float>(i);
    return t;
}

TEST(RunnerInputTest, ValuesCrossIntoTheGraphAndBack) {
    BackendPtr cpu = make_cpu_backend();
    struct Case {
        std::vector<int64_t> value_shape;
        std::vector<int64_t> graph_ne;
        std::vector<int64_t> result_shape;
    };
    const std::vector<Case> cases = {
        {{8, 8, 4, 3, 1}, {8, 8, 4, 3}, {8, 8, 4, 3}},
        {{8, 8, 4, 3, 2}, {8, 8, 4, 6}, {8, 8, 4, 6}},  // batch folded into channels
        {{5, 3, 1, 1}, {5, 3, 1, 1}, {5, 3}},             // trailing ones come back dropped
        {{7}, {7, 1, 1, 1}, {7}},
    };
    for (const Case& c : cases) {
        ScaleRunner runner(cpu.get(), nullptr);
        runner.input = iota(c.value_shape);
        std::optional<sd::Tensor<float>> out = runner.compute([&]() { return runner.build(); }, 1);
        ASSERT_TRUE(out.has_value());
        EXPECT_EQ(runner.graph_ne, c.graph_ne);
        EXPECT_EQ(out->shape(), c.result_shape);
        for (int64_t i = 0; i < out->numel(); ++i) ASSERT_EQ((*out)[i], 2.0f * i);
        // `out` is moved from here and must not be read afterwards. A {5, 3} result of a rank 4
        // value goes back to rank 4.
        sd::Tensor<float> restored = sd::restore_output_rank(std::move(out), c.value_shape.size());
        EXPECT_EQ(restored.dim(), std::max<int64_t>(static_cast<int64_t>(c.value_shape.size()),
                                                    static_cast<int64_t>(c.result_shape.size())));
    }
    ScaleRunner runner(cpu.get(), nullptr);
    runner.alloc_compute_ctx();
    // A default-constructed value and one with a zero extent both give a null input instead of an
    // empty tensor.
    EXPECT_EQ(make_input_tensor_f32(&runner, sd::Tensor<float>()), nullptr);
    EXPECT_EQ(make_input_tensor_f32(&runner, sd::Tensor<float>({0, 3})), nullptr);
}

class CountingRng : public RNG {
public:
    void manual_seed(uint64_t) override {}
    std::vector<float> randn(uint32_t n) override {
        asked = n;
        std::vector<float> v(n);
        // Gives -1.0 at index 0 and 1.5 at index 5, all exact in half precision too, which allows
        // equality checks.
        for (uint32_t i = 0; i < n; ++i) v[i] = 0.5f * i - 1.0f;
        return v;
    }
    std::shared_ptr<RNG> clone() const override { return std::make_shared<CountingRng>(*this); }
    uint32_t asked = 0;
};

TEST(RunnerInputTest, RandomFillWritesEveryElementInOrder) {
    ggml_context* ctx = ggml_init({1 << 20, nullptr, false});
    auto rng          = std::make_shared<CountingRng>();
    ggml_tensor* f    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_ext_im_set_randn_f32(f, rng);
    // 3 * 2 elements.
    EXPECT_EQ(rng->asked, 6u);
    EXPECT_EQ(sd::tensor_from_ggml(f).values(), (std::vector<float>{-1.0f, -0.5f, 0.0f, 0.5f, 1.0f, 1.5f}));
    ggml_tensor* h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);  // converted to the tensor's type
    ggml_ext_im_set_randn_f32(h, rng);
    EXPECT_EQ(ggml_fp16_to_fp32(static_cast<ggml_fp16_t*>(h->data)[3]), 0.5f);
    ggml_free(ctx);
}

}  // namespace
