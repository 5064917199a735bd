#include <algorithm>
#include <cstring>
#include <string>

#include "api/sd_api.h"
#include "ggml-backend.h"

size_t sd_list_devices(char* buf, size_t size) {
    if (ggml_backend_dev_count() == 0) {
        ggml_backend_load_all();
    }
    std::string listing;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* name       = dev ? ggml_backend_dev_name(dev) : nullptr;
        const char* desc       = dev ? ggml_backend_dev_description(dev) : nullptr;
        listing += name ? name : "";
        listing += '\t';
        listing += desc ? desc : "";
        listing += '\n';
    }
    if (buf != nullptr && size > 0) {
        const size_t n = std::min(listing.size(), size - 1);
        std::memcpy(buf, listing.data(), n);
        buf[n] = '\0';
    }
    return listing.size();
}
