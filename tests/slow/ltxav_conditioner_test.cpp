// The LTXAV conditioner on a small Gemma 3 (1024 left-padded positions, all hidden states of the
// valid ones normalised per state and projected, both projection layouts) against the PyTorch
// reference of tools/gen_llm_goldens.py, with the prompt's ids from the built-in Gemma tokenizer.
#include <gtest/gtest.h>

#include "conditioning/ltxav_conditioner.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"

namespace {

TEST(LTXAVConditioner, ProjectedContextMatchesTheReference) {
    struct Row {
        const char* file;
        const char* prompt;
        int64_t width;
    };
    for (const Row& row : {Row{"ltxav_split", "a photo of a cat", 12}, Row{"ltxav_single", "hello, world!", 12}}) {
        SCOPED_TRACE(row.file);
        const auto r   = llm_test::load_case(row.file);
        auto cat       = llm_test::catalogue(r);
        auto backend   = graph_test::make_cpu_backend();
        auto manager   = std::make_shared<graph_test::RecordingManager>();
        LogCapture logs;
        LTXAVEmbedder e(backend.get(), cat, "text_encoders.llm", "text_embedding_projection", manager, TokenizerConfig(""));
        EXPECT_TRUE(logs.contains("ltxav text encoder: gemma 3"));
        std::map<std::string, ggml_tensor*> tensors;
        e.get_param_tensors(tensors);
        EXPECT_EQ(tensors.size(), cat.size());
        std::map<std::string, ggml_tensor*> llm_tensors, proj_tensors;
        e.llm->get_param_tensors(llm_tensors, "text_encoders.llm");
        e.projection->get_param_tensors(proj_tensors);
        clip_test::BufferPtr a(clip_test::fill_runner(*e.llm, llm_tensors, manager.get(), llm_test::weight_values));
        clip_test::BufferPtr b(clip_test::fill_runner(*e.projection, proj_tensors, manager.get(), llm_test::weight_values));

        // The prompt padded on the left to 1024 positions, the start token before it.
        const auto t    = e.tokenize(row.prompt);
        const auto want = llm_test::as_int(r.at("ids"));
        EXPECT_EQ(std::vector<int>(t.ids.begin(), t.ids.end()), want);

        ConditionerParams p;
        p.text              = row.prompt;
        const SDCondition c = e.get_learned_condition(4, p);
        const int64_t valid = static_cast<int64_t>(r.at("out").size()) / row.width;
        ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{row.width, valid}));
        llm_test::expect_close(c.context.values(), llm_test::as_float(r.at("out")), 1e-4f, row.file);
    }
}

}  // namespace
