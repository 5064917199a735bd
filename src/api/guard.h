// The boundary of the library interface: every entry point runs its body through api_guard, so no
// exception crosses into the caller. A caught exception is logged as an error line naming the entry
// point, and the entry point returns its failure value (null, false, 0).
#pragma once

#include <exception>
#include <utility>

#include "core/base/log.h"

template <typename Result, typename Body>
Result api_guard(const char* entry, Result failure, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        LOG_ERROR("%s: %s", entry, e.what());
    } catch (...) {
        LOG_ERROR("%s: unknown failure", entry);
    }
    return failure;
}

// For entry points without a result.
template <typename Body>
void api_guard_void(const char* entry, Body&& body) noexcept {
    api_guard(entry, 0, [&] {
        std::forward<Body>(body)();
        return 0;
    });
}
