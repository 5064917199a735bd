#include "engine_library.h"

#include "core/backend/system_info.h"
#include "upscaler_link.h"

EngineLibrary engine_library() {
    EngineLibrary lib;
    lib.ctx_params_init     = sd_ctx_params_init;
    lib.new_ctx             = new_sd_ctx;
    lib.free_ctx            = free_sd_ctx;
    lib.model_version_name  = sd_get_model_version_name;
    lib.img_gen_params_init = sd_img_gen_params_init;
    lib.generate_image      = generate_image;
    lib.cancel_generation   = sd_cancel_generation;
    lib.free_images         = free_sd_images;
    lib.last_error          = sd_last_error;
    lib.max_ref_images      = sd_ctx_max_ref_images;
    lib.free_memory         = sd_available_ram_bytes;
    bind_upscaler(lib);
    return lib;
}
