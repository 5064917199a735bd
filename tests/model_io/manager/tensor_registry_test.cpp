// The parameter registry: registration refusals, validation against the catalogue (tensors in
// parts, optional and ignored names), unregistration of shared blocks and the resolution cache.
#include <gtest/gtest.h>

#include "model_io/manager/manager_test_util.h"
#include "support/log_capture.h"

using namespace manager_test;

namespace {

// These names open the registry's log lines, so changing one also breaks messages checked further
// down, such as "VAE tensor 'w' has wrong shape".
TEST(ModelManagerRegistry, ComponentNames) {
    EXPECT_STREQ(model_component_name(ModelComponent::Conditioner), "Conditioner model");
    EXPECT_STREQ(model_component_name(ModelComponent::Lora), "LoRA");
    EXPECT_STREQ(model_component_name(ModelComponent::LtxLatentUpsampler), "LTX latent upsampler");
    EXPECT_STREQ(model_component_name(ModelComponent::Invalid), "unknown");
}

// The blocks share one manager and the same tensors. The last block can register 'a' because the
// two refused calls before it left no state behind.
TEST(ModelManagerRegistry, RefusalsRegisterNothing) {
    Headers h;
    auto m         = std::make_shared<ModelManager>();
    ggml_tensor* a = h.make({4});
    ggml_tensor* b = h.make({4});
    uint64_t size  = 0;
    {
        LogCapture logs;
        // One tensor under two names: the second name is refused and the call leaves nothing behind.
        EXPECT_FALSE(m->register_param_tensors(ModelComponent::Vae, {{"a", a}, {"b", b}, {"c", a}},
                                               ModelManager::ResidencyMode::Resident, nullptr, nullptr, &size));
        EXPECT_EQ(logs.count("model manager tensor name 'c' is already registered", SD_LOG_ERROR), 1);
        EXPECT_TRUE(m->tensor_states.empty());
        EXPECT_TRUE(m->state_by_tensor.empty());
        // Two tensors of four 32-bit floats make 2 * 16 = 32 bytes; counting 'a' again as 'c'
        // would give 48.
        EXPECT_EQ(size, 32u);  // the estimate counts each tensor once and stays added
    }
    {
        LogCapture logs;
        EXPECT_FALSE(m->register_param_tensors(ModelComponent::Invalid, {{"a", a}}, ModelManager::ResidencyMode::Resident,
                                               nullptr, nullptr));
        EXPECT_EQ(logs.count("model manager tensor component is invalid", SD_LOG_ERROR), 1);
    }
    {
        LogCapture logs;
        // A null entry is skipped without an error or a log line, so two names leave one state.
        ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"a", a}, {"none", nullptr}},
                                              ModelManager::ResidencyMode::Resident, nullptr, nullptr));
        EXPECT_TRUE(logs.lines().empty());
        EXPECT_EQ(m->tensor_states.size(), 1u);
        EXPECT_STREQ(a->name, "a");
        // The refusal goes by the tensor pointer: 'again' is a new name under another component,
        // yet the tensor already has its state.
        EXPECT_FALSE(m->register_param_tensors(ModelComponent::Diffusion, {{"again", a}},
                                               ModelManager::ResidencyMode::Resident, nullptr, nullptr));
        EXPECT_EQ(logs.count("model manager tensor name 'again' is already registered"), 1);
    }
}

struct ValidationRow {
    const char* label;
    std::vector<TensorStorage> catalogue;
    std::vector<int64_t> shape;
    ModelComponent component;
    bool valid;
    // Matched as part of a line, so a row may leave out the start. It must not be null, as the
    // test reads its first character.
    const char* message;  // expected error line, or "" for none
};

TEST(ModelManagerRegistry, ValidationAgainstTheCatalogue) {
    // Parts are joined along the last extent, and shapes are printed padded to four extents with
    // 1. In "three parts", 2 + 3 + 1 gives the expected 6. The numbering must have no gap: with
    // 'w.1' absent, 'w.2' is not counted, so the shape stays [4, 2] although 2 + 4 would fit.
    // "parts short" reaches 2 + 2 = 4, while 4 + 4 = 8 overshoots 6 and blames the part itself.
    // The LoRA row would also add up to 6, but its parts are not joined.
    const std::vector<ValidationRow> rows = {
        {"exact", {record("w", {4, 6})}, {4, 6}, ModelComponent::Diffusion, true, ""},
        {"missing", {}, {4, 6}, ModelComponent::Diffusion, false, "Diffusion model tensor 'w' is missing: not in model metadata"},
        {"wrong shape", {record("w", {4, 3})}, {4, 6}, ModelComponent::Vae, false,
         "VAE tensor 'w' has wrong shape in model metadata: got [4, 3, 1, 1], expected [4, 6, 1, 1]"},
        {"three parts", {record("w", {4, 2}), record("w.1", {4, 3}), record("w.2", {4, 1})}, {4, 6},
         ModelComponent::Diffusion, true, ""},
        {"part 1 missing", {record("w", {4, 2}), record("w.2", {4, 4})}, {4, 6}, ModelComponent::Diffusion, false,
         "Diffusion model tensor 'w' has wrong shape in model metadata: got [4, 2, 1, 1], expected [4, 6, 1, 1]"},
        {"parts short", {record("w", {4, 2}), record("w.1", {4, 2})}, {4, 6}, ModelComponent::Diffusion, false,
         "has wrong shape in model metadata: got [4, 4, 1, 1], expected [4, 6, 1, 1]"},
        {"part too long", {record("w", {4, 4}), record("w.1", {4, 4})}, {4, 6}, ModelComponent::Diffusion, false,
         "invalid tensor part 'w.1' for 'w'"},
        {"part of other width", {record("w", {4, 2}), record("w.1", {5, 2}), record("w.2", {4, 2})}, {4, 6},
         ModelComponent::Diffusion, false, "incompatible tensor part 'w.1' for 'w'"},
        {"parts of other rank", {record("w", {4, 2}), record("w.1", {4, 2, 2})}, {4, 6}, ModelComponent::Diffusion,
         false, "invalid tensor part 'w.1' for 'w'"},
        {"LoRA never has parts", {record("w", {4, 2}), record("w.1", {4, 4})}, {4, 6}, ModelComponent::Lora, false,
         "LoRA tensor 'w' has wrong shape in model metadata"},
    };
    for (const ValidationRow& row : rows) {
        SCOPED_TRACE(row.label);
        Headers h;
        auto m = std::make_shared<ModelManager>();
        for (const TensorStorage& ts : row.catalogue) m->loader.add_tensor_storage(ts);
        ggml_tensor* t = h.make(row.shape);
        // Registration succeeds even in the rows with a bad catalogue, since the check against it
        // waits for validate_registered_tensors. The capture opens afterwards so that it counts
        // validation's lines alone.
        ASSERT_TRUE(m->register_param_tensors(row.component, {{"w", t}}, ModelManager::ResidencyMode::Resident, nullptr,
                                              nullptr));
        LogCapture logs;
        EXPECT_EQ(m->validate_registered_tensors(), row.valid);
        EXPECT_EQ(m->tensor_states[0]->validated, row.valid);
        if (row.message[0] != '\0') {
            EXPECT_EQ(logs.count(row.message, SD_LOG_ERROR), 1);
        } else {
            EXPECT_TRUE(logs.lines().empty());
        }
    }
}

// A missing tensor is told first and alone: the shapes expected of the others may have been
// guessed without it (a convolution's missing weight gives its bias a width it does not have).
TEST(ModelManagerRegistry, MissingTensorsAreToldBeforeShapes) {
    Headers h;
    auto m = std::make_shared<ModelManager>();
    // The catalogue's 384 differs from the 512 registered below, so there is a shape error to hold
    // back. 'conv_in.bias' also sorts before 'conv_in.weight', so one pass in name order would
    // complain about the bias first.
    m->loader.add_tensor_storage(record("conv_in.bias", {384}));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae,
                                          {{"conv_in.bias", h.make({512})}, {"conv_in.weight", h.make({3, 3, 4, 512})}},
                                          ModelManager::ResidencyMode::Resident, nullptr, nullptr));
    LogCapture logs;
    EXPECT_FALSE(m->validate_registered_tensors());
    ASSERT_FALSE(logs.lines().empty());
    EXPECT_NE(logs.lines()[0].text.find("VAE tensor 'conv_in.weight' is missing: not in model metadata"),
              std::string::npos)
        << logs.lines()[0].text;
    EXPECT_EQ(logs.count("has wrong shape"), 0);
}

TEST(ModelManagerRegistry, OptionalAndIgnoredNamesMayBeMissing) {
    Headers h;
    auto m = std::make_shared<ModelManager>();
    // These entries cover the names below that begin with them,
    // 'first_stage_model.decoder.conv_in.weight' and 'model.ema_decay'. 'alphas_cumprod' and the
    // layer 23 name match neither entry and may be missing without being listed.
    m->set_common_ignore_tensors({"first_stage_model.", "model.ema"});
    const ModelManager::TensorMap map = {
        {"alphas_cumprod", h.make({1000})},
        {"cond_stage_model.transformer.text_model.encoder.layers.23.mlp.fc1.weight", h.make({4})},
        {"first_stage_model.decoder.conv_in.weight", h.make({4})},
        {"model.ema_decay", h.make({1})},
        {"present", h.make({2})},
    };
    m->loader.add_tensor_storage(record("present", {2}));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, map, ModelManager::ResidencyMode::Resident, nullptr,
                                          nullptr));
    LogCapture logs;
    EXPECT_TRUE(m->validate_registered_tensors());
    EXPECT_TRUE(logs.lines().empty());
    // Nothing is loaded for them, and loading them is not a failure.
    ModelManager::StateList all;
    for (auto& s : m->tensor_states) {
        // 'present' is left out because it has a catalogue record and would need real loading,
        // while these tensors were registered with null backends.
        if (s->name != "present") all.push_back(s.get());
    }
    EXPECT_TRUE(m->load_tensors_to_params_backend(all));
    EXPECT_TRUE(m->params_blocks.empty());
}

TEST(ModelManagerRegistry, TensorNamesLeaveOutLora) {
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{"vae.w", h.make({2})}},
                                          ModelManager::ResidencyMode::Resident, nullptr, nullptr));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Lora, {{"lora.vae.w.weight.lora_up", h.make({2})}},
                                          ModelManager::ResidencyMode::Resident, nullptr, nullptr));
    EXPECT_EQ(m->tensor_names(), (std::set<std::string>{"vae.w"}));
}

// Components whose tensors sit in one block are tied together, because dropping the block takes
// the data of both. A Diffusion tensor in use therefore stops Vae from unregistering, and once it
// is released, unregistering Vae forces Diffusion's tensor to be loaded again.
TEST(ModelManagerRegistry, UnregisteringASharedBlockWithAnActiveTensorIsRefused) {
    auto dir = sd_test::temp_dir("manager");
    ChainWeights weights(2, 8);
    // Registration takes the raw backend pointer, so the backend is declared before the manager
    // and outlives it.
    BackendPtr cpu = make_cpu_backend();
    Headers h;
    auto m = std::make_shared<ModelManager>();
    ASSERT_TRUE(m->loader.init_from_file(weights.write(dir)));
    ggml_tensor* w0 = h.make({8, 8});
    ggml_tensor* b0 = h.make({8});
    // Passed with the Vae calls alone, so it counts w0 and not b0: 8 * 8 * 4 = 256 bytes.
    uint64_t size   = 0;
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, {{ChainWeights::weight_name(0), w0}},
                                          ModelManager::ResidencyMode::Resident, cpu.get(), cpu.get(), &size));
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, {{ChainWeights::bias_name(0), b0}},
                                          ModelManager::ResidencyMode::Resident, cpu.get(), cpu.get()));
    ASSERT_TRUE(m->load_all_params_eagerly());
    ASSERT_EQ(m->params_blocks.size(), 1u);  // same buffer type and mode: one block
    ASSERT_TRUE(m->prepare_params({b0}));
    {
        LogCapture logs;
        // w0 was never prepared; it is b0 in the shared block that stops the call. The message
        // names the component in use, not the one being unregistered, and states and size stay as
        // they were.
        EXPECT_FALSE(m->unregister_param_tensors(ModelComponent::Vae, &size));
        EXPECT_EQ(logs.count("model manager cannot unregister Diffusion model while tensor 'chain.layers.0.bias' is active",
                             SD_LOG_ERROR), 1);
        EXPECT_EQ(m->tensor_states.size(), 2u);
        EXPECT_EQ(size, 256u);
    }
    {
        LogCapture logs;
        EXPECT_FALSE(m->unregister_param_tensors(ModelComponent::Diffusion));
        EXPECT_EQ(logs.count("model manager cannot unregister active Diffusion model tensor 'chain.layers.0.bias'"), 1);
    }
    m->release_compute_backend_params({b0});
    size = 100;  // below the tensor's bytes: the accumulator stops at 0
    // Without the stop at 0, the unsigned 100 - 256 would wrap round to a huge size.
    ASSERT_TRUE(m->unregister_param_tensors(ModelComponent::Vae, &size));
    EXPECT_EQ(size, 0u);
    EXPECT_TRUE(m->params_blocks.empty());
    // The other component's tensor lost its block and is read again on its next use.
    EXPECT_FALSE(m->state_of(b0)->loaded);
    // A pointer kept here would lead into the block that was just dropped.
    EXPECT_EQ(b0->data, nullptr);
    ASSERT_TRUE(m->prepare_params({b0}));
    std::vector<float> got(8);
    // 32 bytes are the 8 floats of the bias. The old block is gone, so matching values must have
    // been read from the file again.
    ggml_backend_tensor_get(b0, got.data(), 0, 32);
    EXPECT_EQ(got, weights.b[0]);
    m->release_compute_backend_params({b0});
}

TEST(ModelManagerRegistry, ResolutionCacheKeepsFourDirectLists) {
    Headers h;
    auto m = std::make_shared<ModelManager>();
    std::vector<ggml_tensor*> t;
    ModelManager::TensorMap map;
    // Six tensors give five overlapping pairs, one list more than the cache keeps.
    for (int i = 0; i < 6; ++i) {
        t.push_back(h.make({4}));
        map["t" + std::to_string(i)] = t.back();
    }
    ASSERT_TRUE(m->register_param_tensors(ModelComponent::Vae, map, ModelManager::ResidencyMode::Resident, nullptr, nullptr));
    ModelManager::StateList out;
    // The lists run from {t0, t1, t0} to {t4, t5, t4}. After five calls out holds 2 states, not
    // 10, so a call replaces what an earlier one left there.
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(m->resolve_required_tensor_states({t[i], t[i + 1], t[i]}, out, nullptr));
    EXPECT_EQ(out.size(), 2u);  // duplicates resolve once
    ASSERT_EQ(m->resolve_cache.size(), 4u);
    // The newest list is at the front, and the key keeps the duplicate that the resolved states
    // drop.
    EXPECT_EQ(m->resolve_cache.front().first, (DeviceResidencyManager::TensorList{t[4], t[5], t[4]}));
    // The fifth list pushed out the oldest, {t0, t1, t0}, so the one from i = 1 is now last.
    EXPECT_EQ(m->resolve_cache.back().first, (DeviceResidencyManager::TensorList{t[1], t[2], t[1]}));

    // A view resolves to its source and is never cached.
    ggml_tensor* view = ggml_view_1d(h.ctx(), t[0], 2, 0);
    ASSERT_TRUE(m->resolve_required_tensor_states({view}, out, nullptr));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->tensor, t[0]);
    EXPECT_EQ(m->resolve_param_tensor(view), t[0]);
    // The front is still the fifth list, so looking up the view added nothing.
    EXPECT_EQ(m->resolve_cache.front().first, (DeviceResidencyManager::TensorList{t[4], t[5], t[4]}));

    ggml_tensor* stranger = h.make({4});
    // The error prints the ggml name, which registration would otherwise have set.
    ggml_set_name(stranger, "stranger");
    LogCapture logs;
    // One unknown tensor fails the whole list, although t[0] is registered.
    EXPECT_FALSE(m->resolve_required_tensor_states({t[0], stranger}, out, nullptr));
    EXPECT_EQ(logs.count("model manager tensor 'stranger' is not registered", SD_LOG_ERROR), 1);
    EXPECT_EQ(m->resolve_param_tensor(stranger), nullptr);
}

}  // namespace
