// Entry points of the sampling records.
#include "api/guard.h"
#include "api/sd_api.h"
#include "runtime/sample_cache.h"

extern "C" void sd_cache_params_init(sd_cache_params_t* params) {
    if (params == nullptr) return;
    api_guard_void(__func__, [&] { init_cache_params(params); });
}
