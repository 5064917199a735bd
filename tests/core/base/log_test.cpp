#include "core/base/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.h"
#include "gguf.h"

namespace {

// Must stay the first test of this file: checks the registry before any setter ran.
TEST(CallbackRegistry, StartsWithInitialValues) {
    EXPECT_EQ(sd_get_progress_callback(), nullptr);
    EXPECT_EQ(sd_get_progress_callback_data(), nullptr);
    EXPECT_EQ(sd_get_preview_callback(), nullptr);
    EXPECT_EQ(sd_get_preview_callback_data(), nullptr);
    EXPECT_EQ(sd_get_preview_mode(), PREVIEW_NONE);
    EXPECT_EQ(sd_get_preview_interval(), 1);
    EXPECT_TRUE(sd_should_preview_denoised());
    EXPECT_FALSE(sd_should_preview_noisy());
    EXPECT_EQ(sd_get_backend_eval_callback(), nullptr);
    EXPECT_EQ(sd_get_backend_eval_callback_data(), nullptr);
}

void preview_cb(int, int, sd_image_t*, bool, void*) {}
bool eval_cb(ggml_tensor*, bool, void*) { return true; }

TEST(CallbackRegistry, SettersStoreEveryValueInArgumentOrder) {
    int preview_data = 0;
    int eval_data    = 0;
    set_preview_callback(&preview_cb, PREVIEW_TAE, 5, false, true, &preview_data);
    EXPECT_EQ(sd_get_preview_callback(), &preview_cb);
    EXPECT_EQ(sd_get_preview_callback_data(), &preview_data);
    EXPECT_EQ(sd_get_preview_mode(), PREVIEW_TAE);
    EXPECT_EQ(sd_get_preview_interval(), 5);
    EXPECT_FALSE(sd_should_preview_denoised());
    EXPECT_TRUE(sd_should_preview_noisy());

    set_backend_eval_callback(&eval_cb, &eval_data);
    EXPECT_EQ(sd_get_backend_eval_callback(), &eval_cb);
    EXPECT_EQ(sd_get_backend_eval_callback_data(), &eval_data);

    set_preview_callback(nullptr, PREVIEW_NONE, 1, true, false, nullptr);
    set_backend_eval_callback(nullptr, nullptr);
    EXPECT_EQ(sd_get_preview_callback(), nullptr);
    EXPECT_EQ(sd_get_backend_eval_callback(), nullptr);
}

struct LineCase {
    const char* file;
    int line;
    sd_log_level_t level;
    std::string message;
    std::string expected;
};

TEST(LogPrintf, LineFormatWithBaseNameAndFourColumnLineNumber) {
    const LineCase cases[] = {
        {"/a/b/loader", 7, SD_LOG_WARN, "x", "loader:7    - x\n"},
        {"dir\\loader", 7, SD_LOG_WARN, "x", "loader:7    - x\n"},
        {"loader", 7, SD_LOG_WARN, "x", "loader:7    - x\n"},
        {"a\\b/c.cpp", 1, SD_LOG_INFO, "x", "c.cpp:1    - x\n"},   // '/' wins over '\'
        {"/dir/", 3, SD_LOG_INFO, "x", ":3    - x\n"},            // trailing separator: empty base name
        {"f.cpp", 42, SD_LOG_TRACE, "m", "f.cpp:42   - m\n"},
        {"f.cpp", 1234, SD_LOG_DEBUG, "m", "f.cpp:1234 - m\n"},
        {"f.cpp", 123456, SD_LOG_ERROR, "m", "f.cpp:123456 - m\n"},  // never cut
        {"f.cpp", -1, SD_LOG_ERROR, "m", "f.cpp:-1   - m\n"},
        {"f.cpp", 5, SD_LOG_INFO, "done\n", "f.cpp:5    - done\n"},   // no second newline
        {"f.cpp", 5, SD_LOG_INFO, "two\n\n", "f.cpp:5    - two\n\n"},
        {"f.cpp", 5, SD_LOG_INFO, "", "f.cpp:5    - \n"},
        {nullptr, 5, SD_LOG_INFO, "m", ":5    - m\n"},
    };
    for (const LineCase& c : cases) {
        SCOPED_TRACE(c.expected);
        LogCapture capture;
        log_printf(c.level, c.file, c.line, "%s", c.message.c_str());
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, c.level);
        EXPECT_EQ(capture.lines()[0].text, c.expected);
    }
}

TEST(LogPrintf, MessagesAroundTheFirstBufferSizeAndLongOnesArriveWhole) {
    for (size_t n : {126u, 127u, 128u, 129u, 6000u}) {
        SCOPED_TRACE(n);
        LogCapture capture;
        const std::string message(n, 'k');
        log_printf(SD_LOG_INFO, "x.cpp", 1, "%s", message.c_str());
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].text, "x.cpp:1    - " + message + "\n");
    }
}

TEST(LogPrintf, FormatsArguments) {
    LogCapture capture;
    log_printf(SD_LOG_INFO, "x.cpp", 9, "%d %s %.1f", 3, "cats", 2.5);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "x.cpp:9    - 3 cats 2.5\n");
}

TEST(LogPrintf, FormatErrorStillSendsTheLineWithAnEmptyMessage) {
    // A wide character that the "C" locale cannot encode makes the formatter fail.
    const wchar_t bad[] = {static_cast<wchar_t>(0x00e9), 0};
    LogCapture capture;
    log_printf(SD_LOG_ERROR, "x.cpp", 2, "before %ls after", bad);
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_EQ(capture.lines()[0].text, "x.cpp:2    - \n");
}

TEST(LogPrintf, MacrosUseTheirLevelAndThisFile) {
    LogCapture capture;
    LOG_TRACE("t");
    LOG_DEBUG("d");
    LOG_INFO("i");
    LOG_WARN("w");
    LOG_ERROR("e");
    ASSERT_EQ(capture.lines().size(), 5u);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(capture.lines()[i].level, static_cast<sd_log_level_t>(i));
        EXPECT_EQ(capture.lines()[i].text.rfind("log_test.cpp:", 0), 0u) << capture.lines()[i].text;
    }
}

TEST(LogPrintf, RemovedCallbackDropsLines) {
    std::vector<LoggedLine> seen;
    {
        LogCapture capture;
        LOG_INFO("kept");
        seen = capture.lines();
    }
    LOG_INFO("dropped");  // no callback: nothing happens
    EXPECT_EQ(seen.size(), 1u);
}

// Without a callback, warnings and errors reach the error output whole; lower levels and standard
// output get nothing.
TEST(LogPrintf, WithoutCallbackWarningsAndErrorsGoToTheErrorOutput) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    LOG_DEBUG("quiet");
    LOG_INFO("quiet");
    LOG_WARN("careful %d", 1);
    LOG_ERROR("broken\n");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(err.find("quiet"), std::string::npos) << err;
    const size_t warn = err.find(" - careful 1\n"), error = err.find(" - broken\n");
    EXPECT_NE(warn, std::string::npos) << err;
    EXPECT_NE(error, std::string::npos) << err;
    EXPECT_LT(warn, error);
    EXPECT_EQ(err.rfind("log_test.cpp:", 0), 0u) << err;
}

// Workers log while the main thread swaps callbacks: every call must see the data registered with
// its own callback, and none may arrive once the callback's removal returned.
struct RaceSink {
    int id;
    std::atomic<bool> removed{false};
};
std::atomic<int> g_mismatched{0};
std::atomic<int> g_late{0};

template <int Id>
void race_callback(sd_log_level_t, const char*, void* data) {
    auto* s = static_cast<RaceSink*>(data);
    if (s->id != Id) g_mismatched++;
    if (s->removed) g_late++;
}

TEST(CallbackRegistry, CallbackAndDataChangeTogetherWhileOthersLog) {
    RaceSink a{1}, b{2};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    for (int w = 0; w < 4; ++w) {
        workers.emplace_back([&] {
            while (!stop) LOG_DEBUG("from a worker");
        });
    }
    for (int round = 0; round < 300; ++round) {
        a.removed = false;
        b.removed = false;
        set_log_callback(&race_callback<1>, &a);
        set_log_callback(&race_callback<2>, &b);
        set_log_callback(&race_callback<1>, &a);
        b.removed = true;
        set_log_callback(nullptr, nullptr);
        a.removed = true;
    }
    stop = true;
    for (auto& t : workers) t.join();
    EXPECT_EQ(g_mismatched.load(), 0);
    EXPECT_EQ(g_late.load(), 0);
}

TEST(GgmlLogBridge, MapsLevelsAndTagsEachPieceAsALine) {
    struct Case {
        ggml_log_level level;
        const char* text;
        sd_log_level_t expected_level;
        std::string expected_text;
    };
    const Case cases[] = {
        {GGML_LOG_LEVEL_NONE, "n\n", SD_LOG_DEBUG, "ggml - n\n"},
        {GGML_LOG_LEVEL_DEBUG, "d\n", SD_LOG_DEBUG, "ggml - d\n"},
        {GGML_LOG_LEVEL_INFO, "loaded\n", SD_LOG_INFO, "ggml - loaded\n"},
        {GGML_LOG_LEVEL_WARN, "w", SD_LOG_WARN, "ggml - w\n"},
        {GGML_LOG_LEVEL_ERROR, "e\n", SD_LOG_ERROR, "ggml - e\n"},
        {GGML_LOG_LEVEL_CONT, ".", SD_LOG_DEBUG, "ggml - .\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected_text);
        LogCapture capture;
        sd_ggml_log_callback(c.level, c.text, nullptr);
        ASSERT_EQ(capture.lines().size(), 1u);
        EXPECT_EQ(capture.lines()[0].level, c.expected_level);
        EXPECT_EQ(capture.lines()[0].text, c.expected_text);
    }
}

TEST(GgmlLogBridge, InstalledInTheTensorLibraryCarriesItsMessages) {
    LogCapture capture;
    ggml_log_set(sd_ggml_log_callback, nullptr);
    gguf_init_params params{};
    params.no_alloc = true;
    gguf_context* ctx = gguf_init_from_file("/nonexistent/dir/model.gguf", params);
    ggml_log_set(nullptr, nullptr);
    EXPECT_EQ(ctx, nullptr);
    ASSERT_FALSE(capture.lines().empty());
    EXPECT_EQ(capture.lines()[0].level, SD_LOG_ERROR);
    EXPECT_EQ(capture.lines()[0].text.rfind("ggml - ", 0), 0u) << capture.lines()[0].text;
    EXPECT_EQ(capture.lines()[0].text.back(), '\n');
}

// ---- progress ----

// Without a progress callback the library draws nothing: standard output belongs to its host, and
// progress is not log text either.
TEST(PrettyProgress, WithoutCallbackNothingIsWritten) {
    struct Case {
        int step, steps;
        uint64_t bytes;
        float time;
    };
    const Case cases[] = {
        {0, 20, 0, 0.5f}, {5, 20, 1u << 20, 0.5f}, {20, 20, 2ull << 30, 2.0f}, {3, 0, 0, 1.0f},
        {-5, 20, 0, 1.0f}, {2147483647, 1, 1, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        pretty_progress(c.step, c.steps, c.time);
        pretty_bytes_progress(c.step, c.steps, c.bytes, c.time);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(err, "");
    }
}

struct ProgressCall {
    int step = -100, steps = -100;
    float time = -100.0f;
    void* data = nullptr;
    int calls  = 0;
};

void record_progress(int step, int steps, float time, void* data) {
    auto* call  = static_cast<ProgressCall*>(data);
    call->step  = step;
    call->steps = steps;
    call->time  = time;
    call->data  = data;
    ++call->calls;
}

TEST(PrettyProgress, CallbackReceivesEveryStepAndNothingIsPrinted) {
    ProgressCall call;
    set_progress_callback(&record_progress, &call);
    EXPECT_EQ(sd_get_progress_callback(), &record_progress);
    EXPECT_EQ(sd_get_progress_callback_data(), &call);

    testing::internal::CaptureStdout();
    pretty_progress(0, 20, 0.5f);
    EXPECT_EQ(call.calls, 1);
    EXPECT_EQ(call.step, 0);
    EXPECT_EQ(call.steps, 20);
    EXPECT_FLOAT_EQ(call.time, 0.5f);
    EXPECT_EQ(call.data, &call);

    pretty_bytes_progress(0, 7, 123, 3.0f);  // mean seconds per step, step 0 included
    EXPECT_EQ(call.calls, 2);
    EXPECT_EQ(call.steps, 7);
    EXPECT_FLOAT_EQ(call.time, 3.0f / 0.000001f);

    pretty_bytes_progress(4, 8, 123, 2.0f);
    EXPECT_NEAR(call.time, 0.5f, 1e-5f);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    set_progress_callback(nullptr, nullptr);
    EXPECT_EQ(sd_get_progress_callback(), nullptr);
}

}  // namespace
