// Helpers of the worker's job handlers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "api/sd_api.h"

namespace worker_detail {

using Clock = std::chrono::steady_clock;

inline int64_t elapsed_ms(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

inline const char* path_or_null(const std::string& s) { return s.empty() ? nullptr : s.c_str(); }

// An error text followed by its cause, when there is one.
inline std::string with_cause(const std::string& text, const std::string& cause) {
    return cause.empty() ? text : text + ": " + cause;
}

// Sets a flag for the life of a scope, so that no way out leaves it set.
class FlagScope {
public:
    explicit FlagScope(std::atomic<bool>& flag) : flag_(flag) { flag_.store(true); }
    ~FlagScope() { flag_.store(false); }
    FlagScope(const FlagScope&)            = delete;
    FlagScope& operator=(const FlagScope&) = delete;

private:
    std::atomic<bool>& flag_;
};

// Pictures the library handed out, freed on every way out.
struct ReturnedPictures {
    const std::function<void(sd_image_t*, int)>& free_images;
    sd_image_t* images = nullptr;
    int count          = 0;
    ~ReturnedPictures() {
        if (images != nullptr) free_images(images, count);
    }
    bool first_has_pixels() const { return images != nullptr && count >= 1 && images[0].data != nullptr; }
};

}  // namespace worker_detail
