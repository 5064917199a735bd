#include "model/upscaler/upscaler.h"

#include <cstdlib>
#include <exception>
#include <map>
#include <utility>

#include "core/backend/system_info.h"
#include "core/base/cpu_cores.h"
#include "core/base/log.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "runtime/image_convert.h"
#include "runtime/tiling.h"

namespace {

using sd::parallel_detail::ScopedExecutor;

constexpr SDBackendModule kModule = SD_BACKEND_MODULE_UPSCALER;

int pool_size(int n_threads) { return n_threads > 0 ? n_threads : sd_get_num_physical_cores(); }

}  // namespace

UpscalerGGML::UpscalerGGML(int n_threads, bool direct, int tile_size, std::string backend_assignment,
                           std::string params_backend_assignment)
    : n_threads(n_threads),
      executor(pool_size(n_threads)),
      direct(direct),
      tile_size(tile_size),
      backend_assignment(std::move(backend_assignment)),
      params_backend_assignment(std::move(params_backend_assignment)) {}

UpscalerGGML::~UpscalerGGML() {
    // The manager first: it gives back the weights while the runner's tensors still exist.
    model_manager.reset();
    runner.reset();
}

void UpscalerGGML::set_max_graph_vram_bytes(uint64_t bytes) {
    max_graph_vram_bytes = bytes;
    if (runner) runner->max_graph_vram_bytes = bytes;
}

bool UpscalerGGML::load_from_file(const std::string& path, int load_threads) {
    ScopedExecutor pool(&executor);
    ggml_log_set(sd_ggml_log_callback, nullptr);

    std::string error;
    if (!init(backend_assignment.c_str(), params_backend_assignment.c_str(), nullptr, &error)) {
        LOG_ERROR("upscaler backend config failed: %s", error.c_str());
        return false;
    }
    ggml_backend_t backend = runtime_backend(kModule);
    if (backend == nullptr) {
        LOG_ERROR("failed to initialize %s backend", sd_backend_module_name(kModule));
        return false;
    }
    ggml_backend_t params = params_backend(kModule);
    if (params == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(kModule));
        return false;
    }

    model_manager            = std::make_shared<ModelManager>();
    model_manager->n_threads = static_cast<uint32_t>(load_threads > 0 ? load_threads : 0);
    model_manager->loader.set_n_threads(load_threads);
    model_manager->use_mmap = false;

    ModelLoader loader;
    loader.set_n_threads(load_threads);
    try {
        if (!loader.init_from_file_and_convert_name(path, "", VERSION_ESRGAN)) {
            LOG_ERROR("init model loader from file failed: '%s'", path.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        LOG_ERROR("init model loader from file failed: '%s'", path.c_str());
        return false;
    }
    loader.set_wtype_override(weight_type);
    LOG_INFO("Upscaler weight type: %s", ggml_type_name(weight_type));

    try {
        runner.reset();
        runner = std::make_shared<ESRGAN>(backend, loader.tensor_storage_map, model_manager);
    } catch (const std::exception& e) {
        LOG_ERROR("%s", e.what());
        LOG_ERROR("register esrgan tensors with model manager failed");
        return false;
    }
    runner->max_graph_vram_bytes = max_graph_vram_bytes;
    if (direct) runner->conv2d_direct = true;

    std::map<std::string, ggml_tensor*> tensors;
    runner->rrdb_net->collect_param_tensors(tensors, "");
    model_manager->loader = loader;
    const auto mode = params_backend_is_disk(kModule) ? ModelManager::ResidencyMode::OnDemand
                                                      : ModelManager::ResidencyMode::Resident;
    if (!model_manager->register_param_tensors(ModelComponent::Esrgan, tensors, mode, backend, params) ||
        !model_manager->validate_registered_tensors()) {
        LOG_ERROR("register esrgan tensors with model manager failed");
        return false;
    }
    return true;
}

sd::Tensor<float> UpscalerGGML::upscale_tensor(const sd::Tensor<float>& input) {
    ScopedExecutor pool(&executor);
    if (input.empty() || input.dim() != 4 || (input.shape()[2] != 3 && input.shape()[2] != 4)) {
        LOG_ERROR("esrgan expects a 4D RGB or RGBA image tensor");
        return {};
    }
    if (!runner) {
        LOG_ERROR("esrgan compute failed");
        return {};
    }
    try {
        const int64_t W = input.shape()[0], H = input.shape()[1], C = input.shape()[2];
        const sd::Tensor<float> colour = C == 3 ? input : sd::ops::slice(input, 2, 0, 3);
        const int scale                = runner->scale();
        // The upscaled picture as floats twice over (the tiles' sum and the result) and as bytes,
        // against what the process may still use, before any of it is made.
        const uint64_t out_pixels = static_cast<uint64_t>(W) * scale * static_cast<uint64_t>(H) * scale;
        const uint64_t needed     = out_pixels * static_cast<uint64_t>(C) * (2 * sizeof(float) + 1);
        const int64_t available   = sd_available_ram_bytes();
        if (available >= 0 && needed > static_cast<uint64_t>(available)) {
            const auto [need, left] = memory_amounts(needed, static_cast<uint64_t>(available));
            LOG_ERROR("the upscaled %lldx%lld picture needs at least %s of memory, but only %s are free",
                      static_cast<long long>(W * scale), static_cast<long long>(H * scale), need.c_str(), left.c_str());
            return {};
        }
        sd::Tensor<float> result;
        if (tile_size < 1 || (W <= tile_size && H <= tile_size)) {
            result = runner->compute(n_threads, colour);
        } else {
            auto tile = [&](const sd::Tensor<float>& in) {
                sd::Tensor<float> out = runner->compute(n_threads, in);
                if (out.empty()) LOG_ERROR("esrgan compute failed while processing a tile");
                return out;
            };
            result = process_tiles_2d(colour, static_cast<int>(W * scale), static_cast<int>(H * scale), scale,
                                      tile_size, tile_size, 0.25f, false, false, tile);
        }
        runner->runner_end();
        if (result.empty()) {
            LOG_ERROR("esrgan compute failed");
            return {};
        }
        if (C == 4) {
            std::vector<int64_t> shape = input.shape();
            shape[0]                   = result.shape()[0];
            shape[1]                   = result.shape()[1];
            shape[2]                   = 1;
            const sd::Tensor<float> alpha =
                sd::ops::interpolate(sd::ops::slice(input, 2, 3, 4), shape, sd::ops::InterpolateMode::Bilinear);
            result = sd::ops::concat(result, alpha, 2);
        }
        return result;
    } catch (const std::exception& e) {
        runner->runner_end();
        LOG_ERROR("%s", e.what());
        LOG_ERROR("esrgan compute failed");
        return {};
    }
}

sd_image_t UpscalerGGML::upscale(sd_image_t input, uint32_t /*factor*/) {
    ScopedExecutor pool(&executor);
    sd_image_t result = {0, 0, 0, nullptr};
    if (input.data == nullptr || input.width == 0 || input.height == 0) {
        LOG_ERROR("upscale: the input picture has no pixels");
        return result;
    }
    const int scale = this->scale();
    LOG_INFO("upscaling from (%i x %i) to (%i x %i)", static_cast<int>(input.width), static_cast<int>(input.height),
             static_cast<int>(input.width) * scale, static_cast<int>(input.height) * scale);
    try {
        const sd::Tensor<float> tensor = sd_image_to_tensor(input, -1, -1, true);
        const int64_t t0               = ggml_time_ms();
        const sd::Tensor<float> out    = upscale_tensor(tensor);
        if (out.empty()) return result;
        result           = tensor_to_sd_image(out, 0);
        const int64_t t1 = ggml_time_ms();
        LOG_INFO("input_image_tensor upscaled, taking %.2fs", static_cast<float>(t1 - t0) / 1000.0f);
    } catch (const std::exception& e) {
        LOG_ERROR("upscale: %s", e.what());
        std::free(result.data);
        result = {0, 0, 0, nullptr};
    }
    return result;
}

int esrgan_model_file_scale(const std::string& path) {
    if (path.empty()) return 0;
    try {
        ModelLoader loader;
        if (!loader.init_from_file_and_convert_name(path, "", VERSION_ESRGAN)) return 0;
        const auto& catalogue = loader.tensor_storage_map;
        auto first            = catalogue.find("conv_first.weight");
        auto last             = catalogue.find("conv_last.weight");
        if (first == catalogue.end() || last == catalogue.end() ||
            catalogue.find("body.0.rdb1.conv1.weight") == catalogue.end()) {
            return 0;
        }
        if (first->second.n_dims != 4 || last->second.n_dims != 4) return 0;
        if (first->second.ne[2] != 3 || last->second.ne[3] != 3) return 0;
        return detect_esrgan_config(catalogue, "").scale;
    } catch (const std::exception&) {
        return 0;
    }
}
