// HiDream O1 at the family's widths: one decoder layer (4096 wide, 32 query and 8 key/value heads,
// MLP 12288) with the full-width head, against tools/gen_hidream_o1_goldens.py (full_layer.txt).
#include <gtest/gtest.h>

#include "support/hidream_o1_test_util.h"

namespace {

TEST(HiDreamO1Full, OneLayerAtFullWidthMatchesTheReference) {
    const auto r = load_golden_records<double>("hidream_o1/full_layer.txt");
    LLM::LLMConfig c = HiDreamO1::hidream_o1_config();
    c.num_layers     = 1;
    c.vocab_size     = 300;
    hidream_test::Filled<HiDreamO1::HiDreamO1Runner> net(
        "model", [](HiDreamO1::HiDreamO1Runner& n, std::map<std::string, ggml_tensor*>& t) {
            n.collect_param_tensors(t, "model");
        },
        c);
    auto ints = [&](const std::string& k) {
        const auto v = llm_test::as_int(golden_record(r, k));
        return sd::Tensor<int>({static_cast<int64_t>(v.size())}, v);
    };
    const sd::Tensor<float> x({64, 32, 3, 1}, llm_test::as_float(golden_record(r, "x")));
    const sd::Tensor<float> t(std::vector<float>{0.5f});
    const auto seq = net.runner->compute_sequence(4, x, t, ints("ids"), {}, {});
    ASSERT_EQ(seq.shape(), (std::vector<int64_t>{4096, 8}));
    llm_test::expect_close(seq.values(), llm_test::as_float(golden_record(r, "seq")), 1e-4f, "sequence");
    const auto out = net.runner->compute(4, x, t, ints("ids"), ints("pos"), ints("types"), {}, {}, {});
    ASSERT_EQ(out.shape(), x.shape());
    llm_test::expect_close(out.values(), llm_test::as_float(golden_record(r, "out")), 1e-3f, "velocity");
}

}  // namespace
