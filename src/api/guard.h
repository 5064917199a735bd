// The boundary of the library interface: every entry point runs its body through api_guard, so no
// exception crosses into the caller. A caught exception is logged as an error line naming the entry
// point, and the entry point returns its failure value (null, false, 0).
#pragma once

#include <exception>
#include <string>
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

// The reason the last reporting call on this thread failed (sd_last_error).
inline std::string& last_error_text() {
    thread_local std::string text;
    return text;
}

// api_guard for the entry points that report why they failed: the failure that ended the body (an
// exception's message), else the first error line it logged, becomes this thread's last error; a
// call that succeeds leaves it empty.
template <typename Result, typename Body>
Result api_call(const char* entry, Result failure, Body&& body) noexcept {
    try {
        FirstErrorCapture capture;
        std::string cause;
        Result result = failure;
        try {
            result = std::forward<Body>(body)();
        } catch (const std::exception& e) {
            LOG_ERROR("%s: %s", entry, e.what());
            cause = e.what();
        } catch (...) {
            LOG_ERROR("%s: unknown failure", entry);
        }
        if (result != failure) cause.clear();
        else if (cause.empty()) cause = capture.message();
        last_error_text() = std::move(cause);
        return result;
    } catch (...) {
        last_error_text().clear();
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
