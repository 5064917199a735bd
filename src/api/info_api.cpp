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

extern "C" sd_type_t str_to_sd_type(const char* str) { return weight_type_from_name(str); }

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
