// The PhotoMaker extension's own rules: the class word of the trigger repeated once per ID row with
// the trigger, the begin and the end token dropped; the class-token mask after padding; the prompt
// rewritten without the trigger word; the start step from the style strength and the step numbers
// that use the ID condition; what init makes of the configuration (and that missing backends fail
// the whole extension build); and the requests it turns off. Token ids come from the CLIP
// tokenizer of a conditioner without weights.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioning/clip_conditioner.h"
#include "extensions/photomaker_extension.h"
#include "extensions/photomaker_model_set.h"
#include "pipeline/model_builders.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

namespace {

// Fixture around a CLIP conditioner built over an empty tensor catalogue. Its tokenizer works,
// which the token and prompt tests need, but it has no weights to encode text with, and the last
// part of RequestsItTurnsOff relies on that failure.
class PhotoMakerRules : public ::testing::Test {
protected:
    void SetUp() override {
        backend_     = graph_test::make_cpu_backend();
        conditioner_ = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(
            backend_.get(), String2TensorStorage{}, std::map<std::string, std::string>{}, VERSION_SDXL, nullptr,
            TokenizerConfig(""));
    }
    // Gives the bare ids of a text, without begin or end token, so the result compares directly
    // with merged ids, from which both have been dropped.
    std::vector<int32_t> words(const std::string& text) {
        std::vector<int32_t> ids;
        EXPECT_TRUE(conditioner_->convert_token_to_id(text, ids)) << text;
        return ids;
    }
    // EXPECT_EQ does not stop the test, so an empty result is turned into -1 here instead of being
    // indexed.
    int32_t trigger() {
        const auto ids = words("img");
        EXPECT_EQ(ids.size(), 1u);
        return ids.empty() ? -1 : ids[0];
    }

    // Declared before the conditioner, which holds its raw pointer: members are destroyed in
    // reverse order, so the backend outlives its user.
    graph_test::BackendPtr backend_;
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> conditioner_;
};

TEST_F(PhotoMakerRules, ClassWordRepeatedOncePerIdRow) {
    const Tokenizer& tok = *conditioner_->tokenizer;
    const int32_t man = words("man").at(0), woman = words("woman").at(0);
    struct Case {
        const char* prompt;
        int copies;
        std::string expected;  // the merged words
        int class_position;    // in the merged words
        std::vector<float> weights;
    };
    // Positions count from 0 without the begin token. In the last prompt the merged words are a,
    // man, man, and, a, woman, woman, so the first copy of the deciding class word is at 5.
    const Case cases[] = {
        // Four words and the trigger, one picture of the first form: one marked position.
        {"portrait of a man img", 1, "portrait of a man", 3, {1, 1, 1, 1}},
        // Two pictures of the second form: four rows, the class word four times.
        {"portrait of a man img", 4, "portrait of a man man man man", 3, {1, 1, 1, 1, 1, 1, 1}},
        // Nothing before the trigger: it is dropped and no class word is found.
        {"img of a man", 2, "of a man", -1, {1, 1, 1}},
        // The class word's weight goes with its copies.
        {"a (woman:1.5) img smiling", 2, "a woman woman smiling", 1, {1, 1.5f, 1.5f, 1}},
        // The last trigger decides the class position; every trigger repeats its word.
        {"a man img and a woman img", 2, "a man man and a woman woman", 5, {1, 1, 1, 1, 1, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.prompt);
        auto [ids, weights] = conditioner_->tokenize(c.prompt, 0, 0, false);
        // The merge is told both marker ids and drops them, so the input must really carry them at
        // its ends for the comparison below to show anything.
        ASSERT_EQ(ids.front(), tok.bos_token_id);
        ASSERT_EQ(ids.back(), tok.eos_token_id);
        const PhotoMakerTokens merged =
            merge_class_tokens(ids, weights, trigger(), tok.bos_token_id, tok.eos_token_id, c.copies);
        EXPECT_EQ(merged.ids, words(c.expected));
        EXPECT_EQ(merged.weights, c.weights);
        EXPECT_EQ(merged.class_position, c.class_position);
        // The position -1 means no class word was found; cast to size_t it would index far outside
        // the ids.
        if (c.class_position >= 0) {
            const int32_t word = merged.ids[static_cast<size_t>(c.class_position)];
            EXPECT_TRUE(word == man || word == woman);
        }

        // Padded to one 77-token chunk, the mask marks the copies one position later.
        std::vector<int32_t> padded = merged.ids;
        std::vector<float> pw       = merged.weights;
        // pad_tokens changes its arguments in place, so it gets copies and merged stays as the
        // reference for the loop below. The begin token it puts in front moves each word up by
        // one: four copies at 3 to 6 land at 4 to 7.
        tok.pad_tokens(padded, &pw, nullptr, 77, 77, true);
        ASSERT_EQ(padded.size(), 77u);
        const std::vector<bool> mask = photomaker_class_mask(padded.size(), merged.class_position, c.copies);
        int marked                   = 0;
        for (size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) continue;
            ++marked;
            EXPECT_EQ(padded[i], merged.ids[static_cast<size_t>(merged.class_position)]) << i;
            EXPECT_GT(static_cast<int>(i), merged.class_position);
        }
        // Together with the checks in the loop this pins the mask down: each marked token equals
        // the class word and their number equals the copies, so a mask shifted by one place or too
        // long by one fails. Without a class word nothing may be marked.
        EXPECT_EQ(marked, c.class_position >= 0 ? c.copies : 0);
    }
}

TEST_F(PhotoMakerRules, PromptRewrittenWithoutTheTrigger) {
    std::string out;
    // The space in front of the trigger has to go with it, or the comma would be left standing
    // apart from "man".
    EXPECT_TRUE(remove_trigger_word(*conditioner_, "a photo of a man img, smiling", "img", out));
    EXPECT_EQ(out, "a photo of a man, smiling");
    // Here just the first trigger is taken out and the second stays in the text, unlike
    // merge_class_tokens, which handles each trigger it meets.
    EXPECT_TRUE(remove_trigger_word(*conditioner_, "a man img and a woman img", "img", out));
    EXPECT_EQ(out, "a man and a woman img");
    LogCapture log;
    // A marker value: both failing calls below must leave the output string as it was, which the
    // last check of this test confirms.
    out = "kept";
    EXPECT_FALSE(remove_trigger_word(*conditioner_, "a photo of a man", "img", out));
    EXPECT_EQ(log.count("PhotoMaker trigger word was not found in tokenized prompt", SD_LOG_ERROR), 1);
    EXPECT_FALSE(remove_trigger_word(*conditioner_, "a photo of a man img", "two words", out));
    EXPECT_EQ(log.count("PhotoMaker trigger word must encode to one token", SD_LOG_ERROR), 1);
    EXPECT_EQ(out, "kept");
}

TEST(PhotoMakerSteps, StartStepAndTheStepsThatUseTheIdCondition) {
    struct Start {
        float style;
        int steps, start;
    };
    // The start is the style strength as a percentage of the steps, with the fraction cut off:
    // 33.3 % of 10 is 3.33 and gives 3, 50 % of 3 is 1.5 and gives 1 rather than 2. Zero steps
    // give 0.
    for (const Start& s : {Start{20, 30, 6}, Start{0, 30, 0}, Start{100, 4, 4}, Start{25, 4, 1}, Start{33.3f, 10, 3},
                           Start{50, 3, 1}, Start{20, 0, 0}}) {
        EXPECT_EQ(photomaker_start_merge_step(s.style, s.steps), s.start) << s.style << " of " << s.steps;
    }

    PhotoMakerExtension pm;
    SDCondition normal;
    EXPECT_EQ(pm.condition_for_step(5, &normal), &normal);  // no request prepared
    // The content does not matter, since the checks compare addresses; the context just has to be
    // non-empty for the ID condition to count as present.
    pm.id_condition.context = sd::Tensor<float>({2048, 77});
    pm.start_merge_step     = 6;
    struct Step {
        int step;
        bool id;
    };
    // The comparison is strict: with a start of 6, step 6 still gets the plain condition and step
    // 7 is the first with the ID condition. The negative step shows that its sign counts, not its
    // size.
    for (const Step& s : {Step{0, false}, Step{6, false}, Step{7, true}, Step{30, true}, Step{-7, false}}) {
        EXPECT_EQ(pm.condition_for_step(s.step, &normal), s.id ? &pm.id_condition : &normal) << s.step;
    }
    pm.start_merge_step = 0;
    EXPECT_EQ(pm.condition_for_step(0, &normal), &normal);
    EXPECT_EQ(pm.condition_for_step(1, &normal), &pm.id_condition);
    // -1 means switched off and is not an ordinary start: 100 is greater than -1 and an ID
    // condition is present, yet the plain one must come back.
    pm.start_merge_step = -1;
    EXPECT_EQ(pm.condition_for_step(100, &normal), &normal);
    pm.start_merge_step = 6;
    pm.reset();
    EXPECT_TRUE(pm.id_condition.empty());
    EXPECT_EQ(pm.start_merge_step, -1);
    EXPECT_EQ(pm.condition_for_step(100, &normal), &normal);
}

// An init context over a configuration with the given PhotoMaker path.
struct InitCase {
    // The callbacks copy the flag and the raw backend pointer, so they stay usable after the
    // constructor returns, as long as the backend member lives. With backends false, the first
    // callback reports no module as ready while the other two still return a backend.
    explicit InitCase(const char* path, bool loaded, bool backends = true) : config(params(path)) {
        backend = graph_test::make_cpu_backend();
        ggml_backend_t b = backend.get();
        context = std::make_unique<GenerationExtensionInitContext>(GenerationExtensionInitContext{
            config, VERSION_SDXL, catalogue, loaded, nullptr, 2,
            [backends](SDBackendModule) { return backends; }, [b](SDBackendModule) { return b; },
            [b](SDBackendModule) { return b; }});
    }
    static sd_ctx_params_t params(const char* path) {
        sd_ctx_params_t p;
        sd_ctx_params_init(&p);
        p.photo_maker_path = path;
        // A recognisable value that the init test looks for again in the encoder's
        // linear_scale_override.
        p.linear_scale     = 0.5f;
        return p;
    }
    ModelConfig config;
    String2TensorStorage catalogue;
    graph_test::BackendPtr backend;
    std::unique_ptr<GenerationExtensionInitContext> context;
};

TEST(PhotoMakerInit, ConfigurationDecidesEnabledAndForm) {
    struct Case {
        const char* path;
        bool loaded, backends, ok, enabled;
        int version;
    };
    // The result of init and the enabled flag are separate: a missing path or a file that did not
    // load is a normal outcome, true but disabled, while missing backends return false. Version -1
    // stands for no encoder being created.
    const Case cases[] = {
        {nullptr, true, true, true, false, -1},                 // no path
        {"", true, true, true, false, -1},                      // empty path
        {"/models/photomaker.bin", false, true, true, false, -1},  // the file did not load
        {"/models/photomaker.bin", true, false, false, false, -1},  // no backends: a hard failure
        {"/models/photomaker.bin", true, true, true, true, 0},
        {"/models/photomaker-v2.bin", true, true, true, true, 1},
        {"/models/photomaker-V2.bin", true, true, true, true, 0},  // the test is case-sensitive
        {"/models-v2/photomaker.bin", true, true, true, true, 0},  // a folder's name is not the file's
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(null)");
        InitCase init(c.path, c.loaded, c.backends);
        LogCapture log;
        auto made = create_photomaker_extension();
        ASSERT_NE(made, nullptr);
        EXPECT_EQ(made->component(), ModelComponent::PhotoMaker);
        EXPECT_FALSE(made->is_enabled());
        EXPECT_EQ(made->init(*init.context), c.ok);
        EXPECT_EQ(made->is_enabled(), c.enabled);
        auto* pm = static_cast<PhotoMakerExtension*>(made.get());
        EXPECT_EQ(pm->id_encoder != nullptr, c.version >= 0);
        if (pm->id_encoder) {
            EXPECT_EQ(pm->id_encoder->pm_version, c.version);
            EXPECT_EQ(pm->id_encoder->linear_scale_override, 0.5f);
        }
        EXPECT_EQ(log.count("using PhotoMaker Version 2", SD_LOG_INFO), c.version == 1 ? 1 : 0);
        // A disabled extension must add nothing to the model: no LoRA, no ignored prefix and no
        // parameter tensors. An enabled one gives one LoRA, one prefix and tensors below "pmid.".
        std::vector<ModelManager::LoraSpec> specs;
        made->add_lora_specs(specs);
        EXPECT_EQ(specs.size(), c.enabled ? 1u : 0u);
        std::set<std::string> ignored;
        made->add_ignored_tensor_prefixes(ignored);
        EXPECT_EQ(ignored.size(), c.enabled ? 1u : 0u);
        std::map<std::string, ggml_tensor*> tensors;
        made->collect_param_tensors(tensors);
        EXPECT_EQ(tensors.empty(), !c.enabled);
        for (const auto& [name, t] : tensors) EXPECT_EQ(name.rfind("pmid.", 0), 0u) << name;
    }
}

TEST(PhotoMakerInit, MissingBackendsFailTheWholeExtensionBuild) {
    auto& factories = generation_extension_factories();
    // A copy, not a reference: the factory list is shared by the whole process, and this test
    // empties and refills it before putting the saved entries back.
    const auto saved = factories;
    factories.clear();
    register_photomaker_extension();
    register_photomaker_extension();
    // Registering twice must leave one factory, otherwise the extension would be built twice.
    ASSERT_EQ(factories.size(), 1u);
    int later = 0;
    // Placed behind the PhotoMaker factory to count its own calls. The count must still be 0 after
    // the failing build, which shows that the build stops at the first extension whose init fails.
    factories.push_back([&later] {
        ++later;
        return create_photomaker_extension();
    });
    // Seeded with one entry so that both outcomes show: a failed build must leave this very object
    // in place, a successful one must replace the list.
    std::vector<std::shared_ptr<GenerationExtension>> out(1, create_photomaker_extension());
    const auto before = out[0];
    InitCase failing("/models/photomaker.bin", true, false);
    EXPECT_FALSE(sd::model_builders::build_extension_runners(*failing.context, out));
    EXPECT_EQ(later, 0);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], before);
    // Without a path init succeeds but leaves the extension disabled, so the build returns true
    // and the seeded entry gives way to an empty list.
    InitCase off(nullptr, false);
    EXPECT_TRUE(sd::model_builders::build_extension_runners(*off.context, out));
    EXPECT_TRUE(out.empty());
    factories = saved;
}

// A conditioner of another family.
class OtherConditioner : public Conditioner {
public:
    // Empty bodies are enough, because the case that passes this class expects it to be refused
    // for its type.
    SDCondition get_learned_condition(int, const ConditionerParams&) override { return {}; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_max_graph_vram_bytes(uint64_t) override {}
    void set_runtime_backends(const std::vector<ggml_backend_t>&) override {}
    void set_graph_cut_layer_split_enabled(bool) override {}
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>&) override {}
    void set_flash_attention_enabled(bool) override {}
    void set_scale_overrides(float, float) override {}
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>&) override {}
    void runner_end() override {}
};

TEST_F(PhotoMakerRules, RequestsItTurnsOff) {
    PhotoMakerExtension pm;
    pm.enabled    = true;
    // Set up by hand instead of through init, with an encoder that has no weights; each request
    // below is expected to end before a fused embedding could come out.
    pm.id_encoder = std::make_shared<PhotoMakerIDEncoder>(backend_.get(), String2TensorStorage{}, "pmid", 0, nullptr);
    pm_set::IdPicture face;
    sd_image_t broken[2] = {face.image, face.image};
    // The array holds copies of the picture struct, so clearing this pointer leaves face and the
    // first entry intact. The message then has to name index 1, counted from 0.
    broken[1].data       = nullptr;
    sd_image_t gray      = face.image;
    gray.channel         = 1;
    OtherConditioner other;
    struct Case {
        const char* what;
        Conditioner* conditioner;
        sd_image_t* images;
        int count;
        const char* trigger;
        const char* message;
        int level;
        // Whether the warning about turning PhotoMaker off is expected as well. A bad trigger word
        // is reported by its own error without that warning, though prepare returns false either
        // way.
        bool turn_off;
    };
    const Case cases[] = {
        {"no pictures", conditioner_.get(), nullptr, 0, "img", "Provided PhotoMaker model file, but NO input ID images",
         SD_LOG_WARN, true},
        {"a count without pictures", conditioner_.get(), nullptr, 2, "img",
         "Provided PhotoMaker model file, but NO input ID images", SD_LOG_WARN, true},
        {"another conditioner", &other, &face.image, 1, "img",
         "PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner", SD_LOG_WARN, true},
        {"a picture without pixels", conditioner_.get(), broken, 2, "img", "PhotoMaker ID image 1 is empty",
         SD_LOG_WARN, true},
        {"a one-channel picture", conditioner_.get(), &gray, 1, "img", "not an RGB picture", SD_LOG_WARN, true},
        // The trigger must be one token; the ID condition then stays empty.
        {"a trigger of two tokens", conditioner_.get(), &face.image, 1, "two words",
         "PhotoMaker trigger word must encode to one token", SD_LOG_ERROR, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        pm.trigger_word = c.trigger;
        sd_pm_params_t pmp{c.images, c.count, nullptr, 20.0f};
        sd_pulid_params_t pulid{};
        ConditionerParams cp;
        cp.text = "a photo of a man img";
        GenerationExtensionRequest request{c.conditioner, cp, pmp, pulid, 2, 10};
        // Stands for the state an earlier request left behind; finding -1 afterwards proves that a
        // refused request clears it, so no step can pick up an old ID condition.
        pm.start_merge_step = 3;
        LogCapture log;
        EXPECT_FALSE(pm.prepare(request));
        EXPECT_EQ(log.count(c.message, c.level), 1) << pm_set::problems(log);
        EXPECT_EQ(log.count("Turn off PhotoMaker for this request", SD_LOG_WARN), c.turn_off ? 1 : 0);
        EXPECT_EQ(cp.text, "a photo of a man img");
        EXPECT_EQ(pm.start_merge_step, -1);
        EXPECT_TRUE(pm.id_condition.empty());
    }
    // The conditioner without weights gives no condition: reported, nothing else changes.
    pm.trigger_word = "img";
    sd_pm_params_t pmp{&face.image, 1, nullptr, 20.0f};
    sd_pulid_params_t pulid{};
    ConditionerParams cp;
    cp.text = "a photo of a man img";
    GenerationExtensionRequest request{conditioner_.get(), cp, pmp, pulid, 2, 10};
    LogCapture log;
    // Pictures, trigger and conditioner type are all valid here, so the request gets as far as
    // encoding the text. The prompt must still hold its trigger after that failure.
    EXPECT_FALSE(pm.prepare(request));
    EXPECT_EQ(log.count("failed to encode PhotoMaker prompt", SD_LOG_ERROR), 1);
    EXPECT_EQ(cp.text, "a photo of a man img");

    // A disabled extension does nothing.
    PhotoMakerExtension off;
    LogCapture quiet;
    // The same request made the enabled extension log an error, so an empty log here shows that
    // the enabled flag is tested before anything else is reported.
    EXPECT_FALSE(off.prepare(request));
    EXPECT_TRUE(quiet.lines().empty());
}

}  // namespace
