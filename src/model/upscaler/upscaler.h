// UpscalerGGML: the picture upscaler. It owns everything one ESRGAN model file needs: the back
// ends of the "upscaler" module (through SDBackendManager), a model manager holding the weights
// (F16, read into memory, never mapped), the ESRGAN runner and a worker pool that every public
// call installs for the element-wise tensor loops and puts back on the way out. The colour
// channels go through the network; an alpha channel is resized bilinearly on its own. Pictures
// larger than the tile size run in overlapping, blended tiles. The output size is always the
// model's scale times the input size.
// Failures are one error line and a false / empty / zero result; nothing here throws on bad
// input. After a failed load the upscaler is only destroyed. One call at a time per upscaler.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "api/sd_api.h"
#include "core/backend/backend_manager.h"
#include "core/base/parallel_executor.h"
#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/upscaler/esrgan.h"
#include "model_io/manager/model_manager.h"

class UpscalerGGML : public SDBackendManager {
public:
    // n_threads below 1 sizes the worker pool with the physical core count; tile_size below 1
    // never tiles. Empty assignment texts mean the defaults.
    UpscalerGGML(int n_threads, bool direct, int tile_size, std::string backend_assignment,
                 std::string params_backend_assignment);
    ~UpscalerGGML();
    UpscalerGGML(const UpscalerGGML&)            = delete;
    UpscalerGGML& operator=(const UpscalerGGML&) = delete;

    // Graph memory budget of the runner in bytes (0 = none); kept for a later load.
    void set_max_graph_vram_bytes(uint64_t bytes);
    bool load_from_file(const std::string& path, int n_threads);
    // [W, H, 3 or 4, N] in 0..1 -> [scale·W, scale·H, same channels, N], not clamped; empty on failure.
    sd::Tensor<float> upscale_tensor(const sd::Tensor<float>& input);
    // A new picture (pixels from malloc, owned by the caller), or zero sizes and null data on
    // failure. `factor` is not used.
    sd_image_t upscale(sd_image_t input, uint32_t factor);

    int scale() const { return runner ? runner->scale() : 1; }

    std::shared_ptr<ModelManager> model_manager;
    ggml_type weight_type = GGML_TYPE_F16;
    std::shared_ptr<ESRGAN> runner;
    int32_t n_threads;
    sd::ParallelExecutor executor;
    bool direct;
    int32_t tile_size;
    uint64_t max_graph_vram_bytes = 0;
    std::string backend_assignment;
    std::string params_backend_assignment;
};

// The scale of an ESRGAN model file (1, 2 or 4) from its tensor catalogue alone, without building
// anything on a back end; 0 when the file is not a usable 3-channel ESRGAN file.
int esrgan_model_file_scale(const std::string& path);
