// Entry points of the engine's self-description: weight-type names, system information, the
// about text and the device listing.
#include <algorithm>
#include <cstring>
#include <string>

#include "api/guard.h"
#include "api/sd_api.h"
#include "core/backend/system_info.h"
#include "core/base/cpu_cores.h"
#include "model_io/weight_types.h"

// The name lookup cannot throw; calling it directly keeps an out-of-range number from being read
// back through an enumeration reference.
extern "C" const char* sd_type_name(sd_type_t type) {
    return weight_type_name(type);
}

// The 8-bit float names come first: the tensor library's own names of 43 and 44 may differ.
extern "C" sd_type_t str_to_sd_type(const char* str) {
    if (str == nullptr) return SD_TYPE_COUNT;
    if (std::strcmp(str, "f8_e4m3") == 0) return SD_TYPE_F8_E4M3;
    if (std::strcmp(str, "f8_e5m2") == 0) return SD_TYPE_F8_E5M2;
    for (int t = 0; t < SD_TYPE_COUNT; ++t) {
        const char* name = ggml_type_name(sd_type_to_ggml_type(static_cast<sd_type_t>(t)));
        if (name != nullptr && std::strcmp(name, str) == 0) return static_cast<sd_type_t>(t);
    }
    return SD_TYPE_COUNT;
}

extern "C" const char* sd_get_system_info(void) {
    return api_guard(__func__, "", [] { return system_info_text().c_str(); });
}

// Until a context configures its own pool, the engine's pool has the default compute thread count.
extern "C" const char* sd_get_about_text(void) {
    return api_guard(__func__, "", [] {
        static const std::string text = about_text(sd_get_num_physical_cores());
        return text.c_str();
    });
}

extern "C" size_t sd_list_devices(char* buf, size_t size) {
    return api_guard(__func__, size_t{0}, [&] {
        const std::string listing = device_listing();
        if (buf != nullptr && size > 0) {
            const size_t n = std::min(listing.size(), size - 1);
            std::memcpy(buf, listing.data(), n);
            buf[n] = '\0';
        }
        return listing.size();
    });
}
