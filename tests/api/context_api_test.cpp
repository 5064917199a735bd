// Drawing-context entry points: null handles, failed creation, what each model kind can do, the
// cancel modes, freeing results, and the exclusive-use scope of a request (on a stand-in context).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "api/draw_context_link.h"
#include "api/exclusive_use.h"
#include "api/sd_api.h"
#include "core/base/parallel_executor.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

// The outputs start with values other than null and zero, so the checks prove that a refused call
// resets them instead of leaving them untouched.
TEST(ContextApi, NullHandlesDoNothing) {
    sd_image_t sentinel_image{};
    sd_image_t* images = &sentinel_image;
    int count          = 7;
    sd_img_gen_params_t req;
    sd_img_gen_params_init(&req);
    EXPECT_FALSE(generate_image(nullptr, &req, &images, &count));
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(count, 0);
    // The output pointers may be null as well; the refusal must not write through them.
    EXPECT_FALSE(generate_image(nullptr, nullptr, nullptr, nullptr));

    sd_audio_t sentinel_audio{};
    sd_audio_t* audio = &sentinel_audio;
    int audio_count   = 3;
    images            = &sentinel_image;
    count             = 5;
    sd_vid_gen_params_t vreq;
    sd_vid_gen_params_init(&vreq);
    int fps = 9;
    // The same contract for video, which has more outputs to reset: the audio list, its count and
    // the frame rate.
    EXPECT_FALSE(generate_video(nullptr, &vreq, &images, &count, &audio, &audio_count, &fps));
    EXPECT_EQ(images, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(audio, nullptr);
    EXPECT_EQ(audio_count, 0);
    EXPECT_EQ(fps, 0);

    EXPECT_STREQ(sd_get_model_version_name(nullptr), "Unknown");
    EXPECT_FALSE(sd_ctx_supports_image_generation(nullptr));
    EXPECT_FALSE(sd_ctx_supports_video_generation(nullptr));
    EXPECT_FALSE(sd_ctx_load_control_net(nullptr, "/x"));
    EXPECT_FALSE(sd_ctx_unload_control_net(nullptr));
    EXPECT_FALSE(sd_ctx_has_control_net(nullptr));
    // These calls return nothing to compare; they pass by not crashing. The count of 3 beside a
    // null array checks that the count alone does not cause an access.
    sd_cancel_generation(nullptr, SD_CANCEL_ALL);
    free_sd_ctx(nullptr);
    free_sd_images(nullptr, 3);
    free_sd_audio(nullptr);
    EXPECT_EQ(new_sd_ctx(nullptr), nullptr);
}

TEST(ContextApi, DefaultsWithoutAContext) {
    EXPECT_EQ(sd_get_default_sample_method(nullptr), EULER_A_SAMPLE_METHOD);
    // The last row passes the enumeration's end marker, which is no method, to pin down the
    // fallback scheduler.
    const struct {
        sample_method_t method;
        scheduler_t scheduler;
    } cases[] = {
        {LCM_SAMPLE_METHOD, LCM_SCHEDULER},           {TCD_SAMPLE_METHOD, LCM_SCHEDULER},
        {DDIM_TRAILING_SAMPLE_METHOD, SIMPLE_SCHEDULER}, {EULER_SAMPLE_METHOD, DISCRETE_SCHEDULER},
        {SAMPLE_METHOD_COUNT, DISCRETE_SCHEDULER},
    };
    for (const auto& c : cases) EXPECT_EQ(sd_get_default_scheduler(nullptr, c.method), c.scheduler) << c.method;
}

TEST(ContextApi, ContextThatCannotBeMadeIsNull) {
    const auto dir = sd_test::temp_dir("ctx-missing");
    // Kept in a named string because the parameters hold just a raw pointer, which must stay valid
    // until new_sd_ctx has returned.
    const std::string missing = (dir / "no-such-model.safetensors").string();
    sd_ctx_params_t p;
    sd_ctx_params_init(&p);
    p.model_path = missing.c_str();
    LogCapture log;
    EXPECT_EQ(new_sd_ctx(&p), nullptr);
    EXPECT_GE(log.count("", SD_LOG_ERROR), 1);
    // The reason, for the caller: the first error line, without its source tag.
    const std::string reason = sd_last_error();
    // The reason has to name the file the user asked for, and must not contain a source file tag.
    EXPECT_NE(reason.find(missing), std::string::npos) << reason;
    EXPECT_EQ(reason.find(".cpp:"), std::string::npos) << reason;
    EXPECT_EQ(log.count(reason, SD_LOG_ERROR), 1);
}

TEST(ContextApi, FreeImagesSkipsMissingPixels) {
    // calloc leaves images[1].data null. The gap sits between two filled entries, so freeing must
    // step over it and still reach the last one.
    auto* images    = static_cast<sd_image_t*>(std::calloc(3, sizeof(sd_image_t)));
    images[0].data  = static_cast<uint8_t*>(std::malloc(12));
    images[2].data  = static_cast<uint8_t*>(std::malloc(12));
    free_sd_images(images, 3);  // the sanitizer build reports a leak or a bad free here
    auto* audio = static_cast<sd_audio_t*>(std::calloc(1, sizeof(sd_audio_t)));
    audio->data = static_cast<float*>(std::malloc(64));
    free_sd_audio(audio);
}

TEST(ContextApi, WhatEachModelKindDraws) {
    using sd_api_detail::kind_draws_images;
    using sd_api_detail::kind_draws_video;
    const SDVersion video[] = {VERSION_SVD,           VERSION_WAN2,          VERSION_WAN2_2_I2V,
                               VERSION_WAN2_2_TI2V,   VERSION_WAN2_2_S2V,    VERSION_LINGBOT_VIDEO,
                               VERSION_HUNYUAN_VIDEO, VERSION_LTXAV,         VERSION_MINIMAX_H3};
    // A set built from the list gives the loop below an expectation that is independent of the
    // functions under test.
    std::set<int> video_kinds;
    for (SDVersion v : video) video_kinds.insert(v);
    // Walks every value up to and including VERSION_COUNT. A kind added to the enumeration is
    // expected to draw images only until it is put in the video list.
    for (int k = 0; k <= VERSION_COUNT; ++k) {
        const auto kind     = static_cast<SDVersion>(k);
        const bool is_video = video_kinds.count(k) > 0;
        // These three kinds draw images by themselves and count as video kinds only when the
        // second argument is true.
        const bool motion   = k == VERSION_SD1 || k == VERSION_SD1_INPAINT || k == VERSION_SD1_PIX2PIX;
        EXPECT_EQ(kind_draws_images(kind), !is_video) << k;
        EXPECT_EQ(kind_draws_video(kind, false), is_video) << k;
        EXPECT_EQ(kind_draws_video(kind, true), is_video || motion) << k;
    }
}

TEST(ContextApi, CancelModes) {
    // Values outside 0 to 2, negative ones included, must fall back to cancelling everything.
    const struct {
        int given;
        sd_cancel_mode_t stored;
    } cases[] = {{0, SD_CANCEL_ALL}, {1, SD_CANCEL_NEW_ONLY}, {2, SD_CANCEL_NONE},
                 {3, SD_CANCEL_ALL}, {7, SD_CANCEL_ALL},      {-1, SD_CANCEL_ALL}};
    for (const auto& c : cases) EXPECT_EQ(sd_api_detail::cancel_mode_from(c.given), c.stored) << c.given;
}

// A stand-in context with the state the scope uses.
struct FakeContext {
    // Recursive, so the thread that already holds it can lock it again; the mutex alone cannot
    // turn away a nested request.
    std::recursive_mutex mutex;
    bool busy = false;
    sd::ParallelExecutor pool{4};
    bool refresh_result = true;
    bool refresh_throws = false;
    int refreshes       = 0;
    int ended           = 0;
};

struct FakeAccess {
    using Context = FakeContext;
    static std::recursive_mutex& mutex(Context& c) { return c.mutex; }
    static bool& busy(Context& c) { return c.busy; }
    static sd::ParallelExecutor* executor(Context& c) { return &c.pool; }
    static bool refresh(Context& c) {
        // Counted before the possible throw, so a failing refresh is recorded too.
        ++c.refreshes;
        if (c.refresh_throws) throw std::runtime_error("model file changed and cannot be read");
        return c.refresh_result;
    }
    static void end_runners(Context& c) { ++c.ended; }
};

// Whether another thread can take the context's mutex right now.
bool lockable_elsewhere(FakeContext& ctx) {
    // The attempt needs a thread of its own, since the owner of a recursive mutex could lock it
    // again and hide a missing release. The async policy guarantees that; a deferred task would
    // run on the calling thread inside get().
    return std::async(std::launch::async, [&] {
               if (!ctx.mutex.try_lock()) return false;
               ctx.mutex.unlock();
               return true;
           })
        .get();
}

TEST(ExclusiveUse, RunsOnTheContextsPoolAndRestoresTheThread) {
    FakeContext ctx;
    sd::ParallelExecutor outer(2);
    // Gives the calling thread a pool of its own first. The test can then tell restoring the
    // previous executor from merely clearing it.
    sd::parallel_detail::ScopedExecutor caller_pool(&outer);
    std::set<std::thread::id> threads;
    std::mutex threads_mutex;
    const bool ok = run_exclusive<FakeAccess>(ctx, [&] {
        EXPECT_TRUE(ctx.busy);
        EXPECT_EQ(sd::parallel_detail::executor, &ctx.pool);
        sd::parallel_for(0, 4096, 1, [&](int64_t, int64_t) {
            // The pause keeps one worker from finishing all the ranges before the others have
            // started, which the thread count below depends on.
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // The set is shared by the workers, so each insertion takes this separate mutex.
            std::lock_guard<std::mutex> lock(threads_mutex);
            threads.insert(std::this_thread::get_id());
        });
        return true;
    });
    EXPECT_TRUE(ok);
    EXPECT_GT(threads.size(), 1u);  // the loop ran on the context's workers
    EXPECT_FALSE(ctx.busy);
    EXPECT_EQ(sd::parallel_detail::executor, &outer);
    EXPECT_EQ(ctx.refreshes, 1);
    EXPECT_EQ(ctx.ended, 1);
    EXPECT_TRUE(lockable_elsewhere(ctx));
}

TEST(ExclusiveUse, SecondRequestIsRefusedAtOnce) {
    FakeContext ctx;
    // From inside the running request (a callback calling back in).
    bool inner_ran  = false;
    const bool ok   = run_exclusive<FakeAccess>(ctx, [&] {
        // The assignment both records that the body ran and yields true. A false result together
        // with an unset flag therefore means the body was never entered.
        const bool inner = run_exclusive<FakeAccess>(ctx, [&] { return inner_ran = true; });
        EXPECT_FALSE(inner);
        EXPECT_TRUE(ctx.busy);  // the refused scope left the running one alone
        return true;
    });
    EXPECT_TRUE(ok);
    EXPECT_FALSE(inner_ran);
    // One call for the outer request; the refused one must not end runners that are still in use.
    EXPECT_EQ(ctx.ended, 1);

    // From another thread while a request runs.
    std::promise<void> entered, attempted;
    std::thread first([&] {
        run_exclusive<FakeAccess>(ctx, [&] {
            entered.set_value();
            attempted.get_future().wait();
            return true;
        });
    });
    entered.get_future().wait();
    bool second_ran = false;
    // The refusal has to come without waiting. If this call blocked on the mutex, the first thread
    // would wait for attempted forever and the test would hang.
    EXPECT_FALSE(run_exclusive<FakeAccess>(ctx, [&] { return second_ran = true; }));
    // Must come before the join, because the first thread leaves its body only after this signal.
    attempted.set_value();
    first.join();
    EXPECT_FALSE(second_ran);
    EXPECT_FALSE(ctx.busy);
    EXPECT_TRUE(run_exclusive<FakeAccess>(ctx, [] { return true; }));  // free again afterwards
}

TEST(ExclusiveUse, FailuresReleaseEverything) {
    struct Case {
        const char* what;
        bool refresh_result, refresh_throws, body_throws;
        int ended;  // end_runners calls
    };
    // The rows fail at successive stages. Runners are ended only in the last row, where the
    // refresh succeeded and the body was entered; a refresh that returns false or throws expects
    // no such call.
    const Case cases[] = {
        {"refresh fails", false, false, false, 0},
        {"refresh throws", true, true, false, 0},
        {"pipeline throws", true, false, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakeContext ctx;
        ctx.refresh_result = c.refresh_result;
        ctx.refresh_throws = c.refresh_throws;
        bool ran           = false;
        bool threw         = false;
        try {
            const bool ok = run_exclusive<FakeAccess>(ctx, [&]() -> bool {
                ran = true;
                if (c.body_throws) throw std::runtime_error("out of memory");
                return true;
            });
            // Only the first row gets here, as a failed refresh is reported by the return value.
            // The other two leave through the exception, which the scope must pass on after
            // cleaning up.
            EXPECT_FALSE(ok);
        } catch (const std::runtime_error&) {
            threw = true;
        }
        EXPECT_EQ(threw, c.refresh_throws || c.body_throws);
        // The body runs only after a successful refresh, and the one row with such a refresh is
        // also the one whose body throws, so the two flags coincide.
        EXPECT_EQ(ran, c.body_throws);
        EXPECT_EQ(ctx.ended, c.ended);
        EXPECT_FALSE(ctx.busy);
        // This test installs no executor of its own, so the value to be restored is null.
        EXPECT_EQ(sd::parallel_detail::executor, nullptr);
        EXPECT_TRUE(lockable_elsewhere(ctx));
    }
}

}  // namespace
