#include "api/guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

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
}

TEST(ApiEntryPoints, NullRecordsAreRefusedQuietly) {
    sd_cache_params_init(nullptr);
    EXPECT_FALSE(preprocess_canny(sd_image_t{2, 2, 1, nullptr}, 0.08f, 0.08f, 0.8f, 1.0f, false));
    EXPECT_STREQ(sd_type_name(static_cast<sd_type_t>(-1)), "NONE");
}

}  // namespace
