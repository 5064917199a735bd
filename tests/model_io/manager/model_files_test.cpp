// Model sources: swapping the loader drops only the weights whose stored parts changed; adding,
// dropping and refreshing files through the manager; the per-component source queries.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "model_io/manager/manager_test_util.h"
#include "support/log_capture.h"

using namespace manager_test;

namespace {

// Tests start from a TwoFiles fixture whose manager has catalogued two files and loaded their
// weights, then swap the loader or alter its files and check which weights survived. The evidence
// comes from the manager's per-tensor state (loaded, validated, sources) and from the data
// pointers in the headers: an unchanged pointer is taken as the sign that a weight was left alone.
// The other file's weights act as the control group. Params prepared during a test must be
// released before the sources may change, so the order of calls matters.
constexpr int kLayers = 2;
constexpr int kDim    = 16;

// Two files of the same chain under the prefixes "a." and "b."; headers registered for both.
struct TwoFiles {
    // ChainWeights::write is given only a directory, so two directories keep the two files apart.
    // Members initialise in declaration order: the directories and the weights must stand above
    // the paths that are computed from them.
    std::filesystem::path dir_a = sd_test::temp_dir("files_a");
    std::filesystem::path dir_b = sd_test::temp_dir("files_b");
    ChainWeights weights{kLayers, kDim};
    std::string path_a = weights.write(dir_a);
    std::string path_b = weights.write(dir_b);
    // Declared before the manager and so destroyed after it, because the manager's registrations
    // refer to this back end.
    BackendPtr cpu     = make_cpu_backend();
    Headers h;  // outlives the manager, which clears the headers' data when it goes
    std::shared_ptr<ModelManager> m = std::make_shared<ModelManager>();
    std::vector<ggml_tensor*> a, b;
    uint64_t id_a = 0, id_b = 0;

    TwoFiles() {
        // Both files hold the same tensor names; the prefix given here is what makes them distinct
        // in the catalogue and has to match the keys of the map below.
        EXPECT_TRUE(m->add_file(path_a, "a.", &id_a));
        EXPECT_TRUE(m->add_file(path_b, "b.", &id_b));
        ModelManager::TensorMap map;
        for (int l = 0; l < kLayers; ++l) {
            a.push_back(h.make({kDim, kDim}));
            b.push_back(h.make({kDim, kDim}));
            map["a." + ChainWeights::weight_name(l)] = a.back();
            map["b." + ChainWeights::weight_name(l)] = b.back();
        }
        EXPECT_TRUE(m->register_param_tensors(ModelComponent::Diffusion, map, ModelManager::ResidencyMode::Resident,
                                              cpu.get(), cpu.get()));
        // Everything is loaded up front, so a weight found unloaded later was dropped by the
        // test's own call.
        EXPECT_TRUE(m->load_all_params_eagerly());
    }
    // Snapshot of addresses for a later comparison; the data behind them is not read.
    std::vector<const void*> data(const std::vector<ggml_tensor*>& ts) const {
        std::vector<const void*> out;
        for (ggml_tensor* t : ts) out.push_back(t->data);
        return out;
    }
    bool all_loaded(const std::vector<ggml_tensor*>& ts) const {
        for (ggml_tensor* t : ts) {
            if (!m->state_of(t)->loaded) return false;
        }
        return true;
    }
    // Not the negation of all_loaded: a partly loaded list fails both, so a test that expects a
    // whole file to be dropped has to ask this one.
    bool none_loaded(const std::vector<ggml_tensor*>& ts) const {
        for (ggml_tensor* t : ts) {
            if (m->state_of(t)->loaded) return false;
        }
        return true;
    }
};

// Rewrites a file with the same content and a later modification time.
void touch(const std::string& path, const ChainWeights& weights) {
    // Taken before the rewrite, which sets a new time itself. Adding two whole seconds to the old
    // time makes the change visible even where time stamps are coarse.
    const auto before = std::filesystem::last_write_time(path);
    weights.write(std::filesystem::path(path).parent_path());
    std::filesystem::last_write_time(path, before + std::chrono::seconds(2));
}

TEST(ModelManagerFiles, IdenticalLoaderAndKnownFileInvalidateNothing) {
    TwoFiles f;
    const auto before_a = f.data(f.a), before_b = f.data(f.b);
    ASSERT_TRUE(f.m->set_loader(f.m->loader));
    uint64_t again = 0;
    ASSERT_TRUE(f.m->add_file(f.path_a, "a.", &again));
    // The same path under the same prefix gives back the existing id instead of a second entry.
    EXPECT_EQ(again, f.id_a);
    EXPECT_TRUE(f.all_loaded(f.a) && f.all_loaded(f.b));
    EXPECT_EQ(f.data(f.a), before_a);
    EXPECT_EQ(f.data(f.b), before_b);
    // Refreshing unchanged files changes nothing either.
    ASSERT_TRUE(f.m->refresh_files());
    EXPECT_EQ(f.data(f.a), before_a);
}

TEST(ModelManagerFiles, AChangedFileRefreshesOnlyItsWeights) {
    TwoFiles f;
    const auto before_a = f.data(f.a);
    const uint64_t revision_b = f.m->loader.file_revision(f.id_b);
    touch(f.path_b, f.weights);
    ASSERT_TRUE(f.m->refresh_files());
    EXPECT_NE(f.m->loader.file_revision(f.id_b), revision_b);
    EXPECT_EQ(f.m->loader.file_revision(f.id_b) != 0, true);
    EXPECT_TRUE(f.all_loaded(f.a));
    EXPECT_EQ(f.data(f.a), before_a);
    EXPECT_TRUE(f.none_loaded(f.b));
    for (ggml_tensor* t : f.b) {
        EXPECT_FALSE(f.m->state_of(t)->validated);
        ASSERT_EQ(f.m->state_of(t)->sources.size(), 1u);
        // The state already names the new revision although nothing has been read yet; loading
        // happens later, on request.
        EXPECT_EQ(f.m->state_of(t)->sources[0].source_revision, f.m->loader.file_revision(f.id_b));
    }
    // The refreshed weights read again from the new file.
    ASSERT_TRUE(f.m->load_all_params_eagerly());
    std::vector<float> got(kDim * kDim);
    ggml_backend_tensor_get(f.b[1], got.data(), 0, ggml_nbytes(f.b[1]));
    EXPECT_EQ(got, f.weights.w[1]);
}

TEST(ModelManagerFiles, DroppingAFileLeavesItsWeightsWithoutSources) {
    TwoFiles f;
    LogCapture log;
    // An id that was never handed out is refused, and the weights stay loaded.
    EXPECT_FALSE(f.m->del_file(424242));
    EXPECT_TRUE(f.all_loaded(f.b));
    ASSERT_TRUE(f.m->del_file(f.id_b));
    EXPECT_TRUE(f.all_loaded(f.a));
    EXPECT_TRUE(f.none_loaded(f.b));
    for (ggml_tensor* t : f.b) EXPECT_TRUE(f.m->state_of(t)->sources.empty());
    // Without sources the weight cannot be prepared, while the other file's weights still can.
    EXPECT_FALSE(f.m->prepare_params({f.b[0]}));
    EXPECT_EQ(log.count("Diffusion model tensor 'b.chain.layers.0.weight' is missing: not in model metadata"), 1);
    EXPECT_TRUE(f.m->prepare_params({f.a[0]}));
    f.m->release_compute_backend_params({f.a[0]});
}

TEST(ModelManagerFiles, NoSwapWhileExecuting) {
    TwoFiles f;
    LogCapture log;
    // The prepared weight comes from file a and the removal below targets file b: the refusal
    // covers the whole manager, not just the file in use.
    ASSERT_TRUE(f.m->prepare_params({f.a[0]}));
    EXPECT_FALSE(f.m->del_file(f.id_b));
    EXPECT_EQ(log.count("cannot update model sources during execution"), 1);
    EXPECT_EQ(f.m->loader.file_revision(f.id_b) != 0, true);
    f.m->release_compute_backend_params({f.a[0]});
    // A registered workspace owner blocks the swap as well, even with no params prepared; removing
    // owner 9 lifts the block.
    f.m->set_workspace_reclaimer(9, []() { return false; });
    EXPECT_FALSE(f.m->set_loader(f.m->loader));
    f.m->remove_runtime_owner(9);
    EXPECT_TRUE(f.m->set_loader(f.m->loader));
}

TEST(ModelManagerFiles, SourceVersionsAndRegisteredSizes) {
    TwoFiles f;
    EXPECT_TRUE(f.m->source_versions({ModelComponent::Vae}, f.m->loader).empty());
    const auto versions = f.m->source_versions({ModelComponent::Diffusion}, f.m->loader);
    ASSERT_EQ(versions.size(), 2u);
    EXPECT_EQ(versions.at(f.id_a), f.m->loader.file_revision(f.id_a));
    EXPECT_EQ(versions.at(f.id_b), f.m->loader.file_revision(f.id_b));
    // A candidate loader that is not installed yet answers for its own sources.
    ModelLoader candidate = f.m->loader;
    // Removing the file from the copy leaves the manager's own loader with both.
    ASSERT_TRUE(candidate.del_file(f.id_b));
    EXPECT_EQ(f.m->source_versions({ModelComponent::Diffusion}, candidate).size(), 1u);

    // Two files of 2 layers with 16 x 16 floats each: 2 * 2 * 256 * 4 = 4096 bytes. An empty
    // component list counts nothing rather than everything.
    EXPECT_EQ(f.m->registered_params_size({ModelComponent::Diffusion}), 2u * kLayers * kDim * kDim * sizeof(float));
    EXPECT_EQ(f.m->registered_params_size({}), 0u);
    EXPECT_EQ(f.m->registered_params_size({ModelComponent::Vae}), 0u);
}

}  // namespace
