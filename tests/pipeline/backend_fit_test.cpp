// Automatic back-end fitting: assignment and budget strings for a table of catalogue sizes and
// free-memory figures on the test GPU devices, the no-plan paths, failures, and the decode
// retry tiling.
#include <gtest/gtest.h>

#include "support/log_capture.h"
#include "ggml-test-gpu.h"
#include "core/backend/system_info.h"
#include "pipeline/backend_fit.h"

namespace {

using sd::backend_fit::DeviceFacts;
// Unsigned, so the table casts to int64_t where it needs RAM figures, which are signed because -1
// stands for unknown RAM.
constexpr uint64_t GiB = uint64_t{1} << 30;
constexpr uint64_t MiB = uint64_t{1} << 20;

// Registers TestGPU0 and TestGPU1 with 24 GiB each. The device facts built by gpu() reuse these
// names, so the BackendFit tests call this before they fit anything.
void register_test_gpus() {
    static const size_t sizes[2] = {size_t{24} << 30, size_t{24} << 30};
    ggml_backend_test_gpu_register(2, sizes);
}

// Adds `count` F32 tensors of `mib` MiB each (plus the 64 bytes fitting adds per tensor).
void add_tensors(ModelLoader& loader, const std::string& prefix, int count, int64_t mib) {
    for (int i = 0; i < count; ++i) {
        TensorStorage ts;
        ts.name   = prefix + std::to_string(i) + ".weight";
        ts.type   = GGML_TYPE_F32;
        // 256 x 1024 elements of 4 bytes make exactly 1 MiB, so the third dimension is the size in
        // MiB: mib = 1024 gives a 1 GiB tensor.
        ts.ne[0]  = 256;
        ts.ne[1]  = 1024;
        ts.ne[2]  = mib;
        ts.n_dims = 3;
        loader.add_tensor_storage(ts);
    }
}

// The diffusion model and the text encoder are made of 1 GiB tensors, so their counts are also
// their sizes in GiB, and a count of 0 leaves that part out. The name prefixes decide which module
// a tensor is counted for.
ModelLoader example_model(int dit_gib = 12, int te_gib = 9, int vae_mib = 307) {
    ModelLoader loader;
    add_tensors(loader, "model.diffusion_model.blocks.", dit_gib, 1024);
    add_tensors(loader, "text_encoders.t5xxl.transformer.", te_gib, 1024);
    // The VAE is a single tensor whose size varies, so a size of 0 needs this check; without it an
    // empty tensor would still be added.
    if (vae_mib > 0) add_tensors(loader, "first_stage_model.decoder.", 1, vae_mib);
    return loader;
}

// The free figure is what the fitting works with, not the 24 GiB registered for the device: the
// table gives TestGPU1 40 GiB in one row and 100 MiB in another.
DeviceFacts gpu(int i, uint64_t free) {
    return {"TestGPU" + std::to_string(i), "test device", GGML_BACKEND_DEVICE_TYPE_GPU, free};
}
// The RAM budget does not come from this entry but from the separate RAM argument; the entry shows
// that a CPU in the device list is not taken for a GPU.
DeviceFacts cpu_device() {
    return {"CPU", "host", GGML_BACKEND_DEVICE_TYPE_CPU, 64 * GiB};
}

// Matches a part of one captured line at exactly the given level, so a warning that turns into an
// info message fails the check.
bool logged(const LogCapture& log, const std::string& part, sd_log_level_t level) {
    for (const auto& l : log.lines())
        if (l.level == level && l.text.find(part) != std::string::npos) return true;
    return false;
}

// One row of the table: model sizes, the host as the fitting sees it, the user's settings, and the
// two strings expected back. A ram of -1 means unknown, which rules out keeping weights on the
// CPU. An empty params_out means the weights stay where they are computed.
struct FitCase {
    const char* what;
    int dit_gib, te_gib, vae_mib;
    std::vector<DeviceFacts> devices;
    int64_t ram;
    const char* max_vram;
    const char* runtime_in;
    const char* runtime_out;
    const char* params_out;
};

TEST(BackendFit, DerivedStringsTable) {
    register_test_gpus();
    const int64_t ram64 = 64 * static_cast<int64_t>(GiB);
    // In the worked example the DiT needs 12 GiB plus a 2 GiB compute reserve, which fits in 20
    // GiB, but another 9 GiB of text encoder does not, so that goes to RAM. With 40 GiB free on
    // TestGPU1 everything stays there. A 40 GiB DiT exceeds both the 20 GiB GPU and 16 GiB of RAM
    // and is left on disk. Text encoder weights the user put on the CPU also go to disk when 4 GiB
    // of RAM cannot hold 9 GiB.
    const FitCase cases[] = {
        {"everything on one GPU", 2, 1, 100, {cpu_device(), gpu(0, 20 * GiB)}, ram64, "", "",
         "diffusion=TestGPU0,te=TestGPU0,vae=TestGPU0", ""},
        {"the worked example", 12, 9, 307, {cpu_device(), gpu(0, 20 * GiB)}, ram64, "", "",
         "diffusion=TestGPU0,te=TestGPU0,vae=TestGPU0", "te=cpu,vae=cpu"},
        {"best of two GPUs", 12, 9, 307, {gpu(0, 8 * GiB), gpu(1, 40 * GiB)}, ram64, "", "",
         "diffusion=TestGPU1,te=TestGPU1,vae=TestGPU1", ""},
        {"no RAM: conditioner to disk", 12, 9, 307, {gpu(0, 20 * GiB)}, -1, "", "",
         "diffusion=TestGPU0,te=TestGPU0,vae=TestGPU0", "te=disk,vae=disk"},
        {"too large for anything", 40, 0, 0, {gpu(0, 20 * GiB)}, 16 * static_cast<int64_t>(GiB), "", "",
         "diffusion=TestGPU0", "diffusion=disk"},
        {"user te=cpu", 12, 9, 307, {gpu(0, 20 * GiB)}, ram64, "", "te=cpu",
         "te=cpu,diffusion=TestGPU0,vae=TestGPU0", "te=cpu"},
        {"user te=cpu, little RAM", 12, 9, 307, {gpu(0, 20 * GiB)}, 4 * static_cast<int64_t>(GiB), "", "te=cpu",
         "te=cpu,diffusion=TestGPU0,vae=TestGPU0", "te=disk"},
        {"user DiT on a small GPU: weights to the other", 6, 0, 0, {gpu(0, 4 * GiB), gpu(1, 20 * GiB)}, -1, "",
         "diffusion=TestGPU0", "diffusion=TestGPU0", "diffusion=TestGPU1"},
        {"max-VRAM budget", 12, 9, 307, {gpu(0, 20 * GiB)}, -1, "6", "", "diffusion=TestGPU0,te=TestGPU0,vae=TestGPU0",
         "diffusion=disk,te=disk,vae=disk"},
        {"all budgets 0", 2, 1, 100, {gpu(0, 512 * MiB), gpu(1, 100 * MiB)}, ram64, "", "", "cpu", ""},
        {"no GPU devices", 2, 1, 100, {cpu_device()}, ram64, "", "", "", ""},
        {"nothing to place", 0, 0, 0, {gpu(0, 20 * GiB)}, ram64, "", "", "", ""},
    };
    for (const FitCase& c : cases) {
        ModelLoader loader = example_model(c.dit_gib, c.te_gib, c.vae_mib);
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        ASSERT_TRUE(max_vram.parse(c.max_vram)) << c.what;
        // The old content must be replaced in every row, including those that expect an empty
        // string because there is nothing to place or no GPU.
        std::string runtime = c.runtime_in, params = "stale";
        LogCapture log;
        // GGML_TYPE_COUNT requests no weight type, so tensors count at their stored F32 size.
        ASSERT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params, c.devices,
                                                          c.ram))
            << c.what;
        EXPECT_EQ(runtime, c.runtime_out) << c.what;
        EXPECT_EQ(params, c.params_out) << c.what;
    }
}

TEST(BackendFit, BudgetsWrittenBackAndLogged) {
    register_test_gpus();
    struct Case {
        const char* max_vram;
        float stored_gib;
    };
    // With 10 GiB free, -2 leaves 2 GiB unused and gives 8, 6 is taken as it is, and 40 is cut to
    // the 10 that are free. The last case sets the same limit for one named device.
    for (Case c : {Case{"-2", 8.0f}, Case{"6", 6.0f}, Case{"40", 10.0f}, Case{"TestGPU0=6", 6.0f}}) {
        ModelLoader loader = example_model(1, 1, 10);
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        ASSERT_TRUE(max_vram.parse(c.max_vram));
        // Byte values resolved from earlier budgets must be dropped once the budgets are
        // rewritten; this entry shows whether they are.
        max_vram.resolved_bytes["stale"] = 1;
        std::string runtime, params;
        ASSERT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                          {gpu(0, 10 * GiB)}, -1));
        // Budgets are stored under the lower-case device name, although the device and the option
        // spell it TestGPU0.
        EXPECT_FLOAT_EQ(max_vram.backend_gib.at("testgpu0"), c.stored_gib) << c.max_vram;
        EXPECT_TRUE(max_vram.resolved_bytes.empty());
    }

    ModelLoader loader = example_model();
    // Part of the RAM is held back: 2 GiB of 16 and 4 GiB of 40. Both budgets still hold the 9216
    // MiB text encoder and the 307 MiB VAE, so the placement below is the same for both.
    for (auto [ram_gib, budget_mib] : {std::pair<int64_t, int64_t>{16, 14 * 1024}, {40, 36 * 1024}}) {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        std::string runtime, params;
        LogCapture log;
        ASSERT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                          {gpu(0, 20 * GiB)}, ram_gib * static_cast<int64_t>(GiB)));
        EXPECT_TRUE(logged(log, "params budget  " + std::to_string(budget_mib) + " MiB", SD_LOG_INFO)) << ram_gib;
        // The column spacing is part of the expected text, so a change to the log format has to be
        // made here too.
        EXPECT_TRUE(logged(log, "DiT          params  12288 MiB, compute reserve  2048 MiB -> compute TestGPU0, params TestGPU0",
                           SD_LOG_INFO));
        EXPECT_TRUE(logged(log, "auto-fit: --backend \"diffusion=TestGPU0,te=TestGPU0,vae=TestGPU0\" --params-backend \"te=cpu,vae=cpu\"",
                           SD_LOG_INFO));
    }
    {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        std::string runtime, params;
        LogCapture log;
        // 40 GiB of weights do not fit on the GPU, and with unknown RAM the CPU is skipped, so
        // disk is the remaining place. Computing stays on the GPU.
        ModelLoader big = example_model(40, 0, 0);
        ASSERT_TRUE(sd::backend_fit::derive_backend_specs(big, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                          {gpu(0, 20 * GiB)}, -1));
        EXPECT_TRUE(logged(log, "auto-fit: available RAM is unknown; skipping CPU parameter residency", SD_LOG_WARN));
        EXPECT_TRUE(logged(log, "-> compute TestGPU0, params disk", SD_LOG_INFO));
    }
    {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        std::string runtime, params;
        LogCapture log;
        // A model without tensors is a success with no module lines; the empty backend string is
        // logged as (default).
        ModelLoader empty;
        ASSERT_TRUE(sd::backend_fit::derive_backend_specs(empty, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                          {gpu(0, 20 * GiB)}, -1));
        EXPECT_TRUE(logged(log, "auto-fit: --backend \"(default)\"", SD_LOG_INFO));
        EXPECT_FALSE(logged(log, "compute reserve", SD_LOG_INFO));
    }
}

TEST(BackendFit, NoPlanPathsAndFailures) {
    register_test_gpus();
    ModelLoader loader = example_model(2, 1, 100);
    {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        // Without GPUs the call succeeds and leaves the backend string empty, while params must
        // still be cleared.
        std::string runtime, params = "x";
        LogCapture log;
        EXPECT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params, {}, -1));
        EXPECT_TRUE(logged(log, "auto-fit: no GPU devices; using the default backend", SD_LOG_WARN));
        EXPECT_TRUE(runtime.empty());
        EXPECT_TRUE(params.empty());
    }
    {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        std::string runtime, params;
        LogCapture log;
        // A GPU that is present but has too little free memory for any budget gives an explicit
        // "cpu", unlike the empty string for no GPU at all.
        EXPECT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                          {gpu(0, 256 * MiB)}, -1));
        EXPECT_TRUE(logged(log, "auto-fit: no GPU memory budget available; using CPU", SD_LOG_WARN));
        EXPECT_EQ(runtime, "cpu");
    }
    {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        // A known module with an unknown device is an error, not a reason to fall back to
        // automatic placement.
        std::string runtime = "diffusion=nosuchdevice", params;
        LogCapture log;
        EXPECT_FALSE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                           {gpu(0, 20 * GiB)}, -1));
        EXPECT_TRUE(logged(log, "backend 'nosuchdevice' was not found", SD_LOG_ERROR));
    }
    {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        // Here the module name is the unknown part. On this failure both strings must come back as
        // they were passed in.
        std::string runtime = "bogus=cpu", params = "kept";
        LogCapture log;
        EXPECT_FALSE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                           {gpu(0, 20 * GiB)}, -1));
        EXPECT_EQ(runtime, "bogus=cpu");
        EXPECT_EQ(params, "kept");
    }
    {
        sd::ggml_graph_cut::MaxVramAssignment max_vram;
        // Parsing accepts any device name; it is checked against the device list during fitting,
        // which is where the failure is expected.
        ASSERT_TRUE(max_vram.parse("nosuchdevice=4"));
        std::string runtime, params;
        LogCapture log;
        EXPECT_FALSE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params,
                                                           {gpu(0, 20 * GiB)}, -1));
        EXPECT_TRUE(logged(log, "unknown --max-vram backend 'nosuchdevice'", SD_LOG_ERROR));
    }
}

TEST(BackendFit, RequestedWeightTypeShrinksConvertibleTensors) {
    register_test_gpus();
    ModelLoader loader;
    add_tensors(loader, "model.diffusion_model.blocks.", 4, 1024);  // 4 GiB as F32, 2 GiB as F16
    add_tensors(loader, "model.diffusion_model.final_layer.", 1, 1024);  // never converted
    sd::ggml_graph_cut::MaxVramAssignment max_vram;
    std::string runtime, params;
    LogCapture log;
    ASSERT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_F16, max_vram, runtime, params,
                                                      {gpu(0, 20 * GiB)}, -1));
    // The four blocks shrink from 4096 to 2048 MiB and the final layer stays at 1024, giving 3072.
    // Without conversion it would be 5120, and with everything converted 2560.
    EXPECT_TRUE(logged(log, "DiT          params   3072 MiB", SD_LOG_INFO));
}

TEST(BackendFit, HostFacts) {
    register_test_gpus();
    EXPECT_GT(sd_available_ram_bytes(), 0);
    const auto devices = sd::backend_fit::query_devices();
    bool found         = false;
    // Looks at the second device, so registering just one would not pass.
    for (const auto& d : devices) found |= d.name == "TestGPU1" && d.type == GGML_BACKEND_DEVICE_TYPE_GPU;
    EXPECT_TRUE(found);
    ModelLoader loader = example_model(2, 1, 100);
    sd::ggml_graph_cut::MaxVramAssignment max_vram;
    std::string runtime, params;
    // Devices and RAM are left out here, so the call has to find them itself. The check below
    // stops at the prefix because either test GPU may be chosen.
    EXPECT_TRUE(sd::backend_fit::derive_backend_specs(loader, GGML_TYPE_COUNT, max_vram, runtime, params));
    EXPECT_NE(runtime.find("diffusion=TestGPU"), std::string::npos);
}

// Has the fields the retry code reads and writes, under the names it expects. Tile sizes are in
// image pixels, while the calls below pass the failed tile size in latent units with a scale
// factor of 8.
struct Tiling {
    bool enabled          = false;
    bool temporal         = false;
    int32_t tile_width    = 0;
    int32_t tile_height   = 0;
    float target_overlap  = 0.5f;
    float relative_width  = 0.0f;
    float relative_height = 0.0f;
};

TEST(VaeRetryTiling, ShrinksUntilNothingLeft) {
    Tiling t;
    t.relative_width = 0.25f;
    // The first spatial retry goes straight to 32 x 32 latent units, 32 * 8 = 256 pixels, rather
    // than to half of 128 x 96. The relative size is reset so that it cannot compete with the
    // absolute one; the overlap is kept.
    ASSERT_TRUE(sd::backend_fit::prepare_vae_decode_retry_tiling(t, false, GGML_STATUS_ALLOC_FAILED, 128, 96, 8));
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.tile_width, 256);
    EXPECT_EQ(t.tile_height, 256);
    EXPECT_EQ(t.relative_width, 0.0f);
    EXPECT_EQ(t.target_overlap, 0.5f);
    // Once tiling is on, each failure halves the tile: 32 to 16, 16 to 8, 8 to 4 latent units, or
    // 128, 64 and 32 pixels.
    for (int size : {16, 8, 4}) {
        ASSERT_TRUE(sd::backend_fit::prepare_vae_decode_retry_tiling(t, false, GGML_STATUS_ALLOC_FAILED, size * 2,
                                                                     size * 2, 8));
        EXPECT_EQ(t.tile_width, size * 8);
    }
    const Tiling before = t;
    // 4 latent units is the smallest tile, so there is nothing left to try; the refusal must leave
    // the tile size alone.
    EXPECT_FALSE(sd::backend_fit::prepare_vae_decode_retry_tiling(t, false, GGML_STATUS_ALLOC_FAILED, 4, 4, 8));
    EXPECT_EQ(t.tile_width, before.tile_width);

    // One side that can still shrink is enough for a retry. Half of 6 is 3, which is raised to the
    // minimum of 4, while 100 becomes 50. The sizes passed in count here, not the 32 pixels left
    // in t.
    ASSERT_TRUE(sd::backend_fit::prepare_vae_decode_retry_tiling(t, false, GGML_STATUS_ALLOC_FAILED, 6, 100, 8));
    EXPECT_EQ(t.tile_width, 4 * 8);
    EXPECT_EQ(t.tile_height, 50 * 8);
}

TEST(VaeRetryTiling, TemporalFirstAndOnlyOnAllocationFailure) {
    Tiling t;
    LogCapture log;
    // Where temporal tiling is allowed it is tried first and by itself, even at 4 x 4, where a
    // spatial retry would be refused.
    ASSERT_TRUE(sd::backend_fit::prepare_vae_decode_retry_tiling(t, true, GGML_STATUS_ALLOC_FAILED, 4, 4, 8));
    EXPECT_TRUE(t.temporal);
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.tile_width, 0);
    EXPECT_TRUE(logged(log, "VAE decode ran out of memory; retrying with temporal tiling", SD_LOG_WARN));
    // Temporal tiling is already on, so the next failure adds spatial tiling: 64 * 8 = 512 pixels
    // go down to 256, and temporal stays on.
    ASSERT_TRUE(sd::backend_fit::prepare_vae_decode_retry_tiling(t, true, GGML_STATUS_ALLOC_FAILED, 64, 64, 8));
    EXPECT_TRUE(logged(log, "Reducing VAE decode tiles from 512x512 to 256x256 image pixels", SD_LOG_WARN));
    EXPECT_TRUE(logged(log, "retrying with spatial+temporal tiling", SD_LOG_WARN));

    Tiling u;
    // Smaller tiles help against lack of memory, so another failure status gives no retry and must
    // not switch anything on.
    EXPECT_FALSE(sd::backend_fit::prepare_vae_decode_retry_tiling(u, true, GGML_STATUS_FAILED, 64, 64, 8));
    EXPECT_FALSE(u.temporal);
    // A tile size of 0 gives nothing to halve and is refused even for an allocation failure.
    EXPECT_FALSE(sd::backend_fit::prepare_vae_decode_retry_tiling(u, false, GGML_STATUS_ALLOC_FAILED, 0, 64, 8));
}

}  // namespace
