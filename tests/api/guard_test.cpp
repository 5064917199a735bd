#include "api/guard.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/sd_api.h"
#include "support/log_capture.h"

namespace {

TEST(ApiGuard, ExceptionsBecomeTheFailureValueAndAnErrorLine) {
    struct Case {
        const char* what;
        bool standard;
        const char* line;
    };
    const Case cases[] = {
        {"bad model file", true, "sd_load: bad model file"},
        {nullptr, false, "sd_load: unknown failure"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const char* got = api_guard("sd_load", static_cast<const char*>(nullptr), [&]() -> const char* {
            if (c.standard) throw std::runtime_error(c.what);
            throw 42;
        });
        EXPECT_EQ(got, nullptr);
        EXPECT_EQ(log.count(c.line, SD_LOG_ERROR), 1) << c.line;
    }
}

TEST(ApiGuard, ResultPassesThroughWhenNothingThrows) {
    LogCapture log;
    EXPECT_EQ(api_guard("f", -1, [] { return 7; }), 7);
    int calls = 0;
    api_guard_void("g", [&] { calls++; });
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(log.lines().empty());
}

// api_call keeps the reason of a failed call for sd_last_error: the exception that ended it over
// the first error line it logged (later lines are consequences), nothing when it succeeds.
TEST(ApiGuard, ReportingCallsKeepTheReasonOfAFailure) {
    LogCapture log;
    struct Case {
        std::function<bool()> body;
        const char* reason;
    };
    const Case cases[] = {
        {[] {
             LOG_ERROR("the first problem");
             LOG_ERROR("what followed from it");
             return false;
         },
         "the first problem"},
        {[]() -> bool {
             LOG_ERROR("a logged problem");
             throw std::runtime_error("the model file ends early");
         },
         "the model file ends early"},
        {[] {
             // A helper thread of the call tells the failure; the caller only sums it up.
             std::thread([] { LOG_ERROR("the helper's reason"); }).join();
             LOG_ERROR("weight preparation failed");
             return false;
         },
         "the helper's reason"},
        {[] { return false; }, ""},
        {[] {
             LOG_ERROR("an error that was overcome");
             return true;
         },
         ""},
    };
    for (const auto& c : cases) {
        api_call("sd_step", false, c.body);
        EXPECT_STREQ(sd_last_error(), c.reason);
    }
    // Nested reporting calls: the outer one keeps its own first error.
    api_call("outer", false, [] {
        LOG_ERROR("outer problem");
        return api_call("inner", false, [] {
            LOG_ERROR("inner problem");
            return false;
        });
    });
    EXPECT_STREQ(sd_last_error(), "outer problem");

    // While two threads are inside reporting calls, a third thread's error belongs to neither.
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    bool logged = false;
    std::string other_reason;
    std::thread other([&] {
        api_call("other", false, [&] {
            std::unique_lock<std::mutex> lock(m);
            ++inside;
            cv.notify_all();
            cv.wait(lock, [&] { return logged; });
            return false;
        });
        other_reason = sd_last_error();
    });
    api_call("this", false, [&] {
        {
            std::unique_lock<std::mutex> lock(m);
            ++inside;
            cv.notify_all();
            cv.wait(lock, [&] { return inside == 2; });
        }
        std::thread([] { LOG_ERROR("nobody's problem"); }).join();
        {
            std::lock_guard<std::mutex> lock(m);
            logged = true;
        }
        cv.notify_all();
        return false;
    });
    other.join();
    EXPECT_STREQ(sd_last_error(), "");
    EXPECT_EQ(other_reason, "");
}

TEST(ApiEntryPoints, NullRecordsAreRefusedQuietly) {
    sd_cache_params_init(nullptr);
    EXPECT_FALSE(preprocess_canny(sd_image_t{2, 2, 1, nullptr}, 0.08f, 0.08f, 0.8f, 1.0f, false));
    EXPECT_STREQ(sd_type_name(static_cast<sd_type_t>(-1)), "NONE");
}

}  // namespace
