// Drawing through the library functions on a small generated SD 1.x model: the picture has the
// asked size, a seed gives the same bytes again, a request while one runs is refused at once, and
// both the guided and the unguided paths draw.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "support/draw_test_util.h"
#include "support/log_capture.h"
#include "support/sd1_model_set.h"

namespace {

// Draws with one small context that the fixture's tests share: it is built once before the first
// of them and freed after the last, so each test has to leave it idle and without a progress
// callback. request() fills the parameters, and draw() runs them and copies the picture out for
// comparison. Tests that act in the middle of a request register a progress callback whose data
// pointer is a struct on their own stack, and clear the callback before that struct is gone. The
// test of standard output stands apart and builds its own context.
class DrawTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        path_ = new std::string(sd1_set::cached_single_file("sd1"));
        sd_ctx_params_t p = sd_test::small_context_params(path_->c_str());
        ctx_         = new_sd_ctx(&p);
    }
    static void TearDownTestSuite() {
        free_sd_ctx(ctx_);
        ctx_ = nullptr;
        delete path_;
        path_ = nullptr;
    }
    // A context that could not be built fails here, and gtest then skips the test body, so no test
    // runs on a null context.
    void SetUp() override { ASSERT_NE(ctx_, nullptr); }

    // The sides differ, so a swap of width and height would show in the picture's size. A cfg of
    // 1.0 takes the unguided path and a larger one the guided path.
    static sd_img_gen_params_t request(float cfg, int64_t seed) {
        sd_img_gen_params_t r;
        sd_img_gen_params_init(&r);
        r.prompt                        = "a red circle";
        r.negative_prompt               = "blur";
        r.width                         = 64;
        r.height                        = 128;
        r.seed                          = seed;
        r.sample_params.sample_steps    = 3;
        r.sample_params.sample_method   = EULER_SAMPLE_METHOD;
        r.sample_params.guidance.txt_cfg = cfg;
        return r;
    }

    // Owns a copy of the pixels, so it stays usable after the library's images are freed. Sizes
    // stay 0 and bytes empty when nothing was drawn.
    struct Drawn {
        bool ok = false;
        uint32_t width = 0, height = 0, channel = 0;
        std::vector<uint8_t> bytes;
    };
    static Drawn draw(const sd_img_gen_params_t& r) {
        Drawn d;
        sd_image_t* images = nullptr;
        int count          = 0;
        d.ok               = generate_image(ctx_, &r, &images, &count);
        // A failed request must leave the outputs null and 0, so this path has nothing to free.
        if (!d.ok) {
            EXPECT_EQ(images, nullptr);
            EXPECT_EQ(count, 0);
            return d;
        }
        EXPECT_EQ(count, 1);
        if (count >= 1 && images[0].data != nullptr) {
            d.width   = images[0].width;
            d.height  = images[0].height;
            d.channel = images[0].channel;
            // The size_t operand comes first so that the whole product is computed in that type. A
            // 64x128 picture with 3 channels gives 24576 bytes.
            d.bytes.assign(images[0].data, images[0].data + size_t{d.width} * d.height * d.channel);
        }
        free_sd_images(images, count);
        return d;
    }

    static std::string* path_;
    static sd_ctx_t* ctx_;
};

std::string* DrawTest::path_ = nullptr;
sd_ctx_t* DrawTest::ctx_     = nullptr;

TEST_F(DrawTest, DrawsThePictureAskedForAndRepeatsASeed) {
    for (float cfg : {1.0f, 7.0f}) {
        // Seed 42 is drawn twice and must match byte for byte; seed 43 must differ, which rules
        // out a seed that is ignored.
        const Drawn a = draw(request(cfg, 42));
        ASSERT_TRUE(a.ok) << cfg;
        EXPECT_EQ(a.width, 64u);
        EXPECT_EQ(a.height, 128u);
        EXPECT_EQ(a.channel, 3u);
        const Drawn b = draw(request(cfg, 42));
        ASSERT_TRUE(b.ok) << cfg;
        EXPECT_EQ(a.bytes, b.bytes) << cfg;
        const Drawn c = draw(request(cfg, 43));
        ASSERT_TRUE(c.ok) << cfg;
        EXPECT_NE(a.bytes, c.bytes) << cfg;
    }
    // Guidance changes the picture.
    EXPECT_NE(draw(request(1.0f, 42)).bytes, draw(request(7.0f, 42)).bytes);
}

// From inside the running request (a progress call) a second request, on this thread and on
// another, is refused without waiting; the first one still finishes.
struct Nested {
    sd_ctx_t* ctx = nullptr;
    const sd_img_gen_params_t* req = nullptr;
    int calls = 0;
    bool same_thread_refused = false, other_thread_refused = false;
    double other_thread_ms = 0;
};

void try_again(int, int, float, void* data) {
    auto* n = static_cast<Nested*>(data);
    // Only the first progress call makes the nested requests. The count is raised before them, so
    // a nested request that was accepted and reported progress would not recurse.
    if (n->calls++ != 0) return;
    sd_image_t* images = nullptr;
    int count          = 0;
    // A refusal counts only if the outputs were left untouched too.
    n->same_thread_refused = !generate_image(n->ctx, n->req, &images, &count) && images == nullptr && count == 0;
    const auto t0 = std::chrono::steady_clock::now();
    // The async policy forces a real second thread; the default policy could defer the call and
    // run it on this thread inside get().
    auto other    = std::async(std::launch::async, [n] {
        sd_image_t* im = nullptr;
        int c          = 0;
        return !generate_image(n->ctx, n->req, &im, &c) && im == nullptr && c == 0;
    });
    // The running request is held up in this callback until the other thread answers, so a second
    // request that waited for the context would hang here.
    n->other_thread_refused = other.get();
    n->other_thread_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

TEST_F(DrawTest, ASecondRequestWhileOneRunsIsRefusedAtOnce) {
    const sd_img_gen_params_t r = request(7.0f, 5);
    Nested n{ctx_, &r};
    sd_set_progress_callback(try_again, &n);
    const Drawn d = draw(r);
    // Cleared before the last draw, which has to run without nested requests, and before n goes
    // out of scope.
    sd_set_progress_callback(nullptr, nullptr);
    EXPECT_TRUE(d.ok);
    EXPECT_GE(n.calls, 1);
    EXPECT_TRUE(n.same_thread_refused);
    EXPECT_TRUE(n.other_thread_refused);
    EXPECT_LT(n.other_thread_ms, 2000.0);
    // The context is free again.
    EXPECT_TRUE(draw(r).ok);
}

// A cancel call from inside the request reaches the running pipeline.
struct Cancel {
    sd_ctx_t* ctx = nullptr;
    sd_cancel_mode_t mode = SD_CANCEL_ALL;
    int calls = 0;
};

void cancel_at_first_step(int, int, float, void* data) {
    auto* c = static_cast<Cancel*>(data);
    // Cancels once, on the first progress call, when the request is already running.
    if (c->calls++ == 0) sd_cancel_generation(c->ctx, c->mode);
}

TEST_F(DrawTest, CancellingStopsTheRunningRequest) {
    sd_img_gen_params_t r = request(7.0f, 9);
    // Two pictures are needed to tell the modes apart: cancelling all gives none, cancelling only
    // new work lets the current picture finish and drops the second, and SD_CANCEL_NONE gives
    // both.
    r.batch_count         = 2;
    const struct {
        sd_cancel_mode_t mode;
        bool ok;
        int pictures;
    } cases[] = {{SD_CANCEL_ALL, false, 0}, {SD_CANCEL_NEW_ONLY, true, 1}, {SD_CANCEL_NONE, true, 2}};
    for (const auto& c : cases) {
        // Built afresh for each mode, so calls starts at 0 and the cancel is sent again.
        Cancel cancel{ctx_, c.mode};
        sd_set_progress_callback(cancel_at_first_step, &cancel);
        sd_image_t* images = nullptr;
        int count          = 0;
        const bool ok      = generate_image(ctx_, &r, &images, &count);
        sd_set_progress_callback(nullptr, nullptr);
        EXPECT_EQ(ok, c.ok) << c.mode;
        EXPECT_EQ(count, c.pictures) << c.mode;
        free_sd_images(images, count);
    }
    // A cancel left over from an earlier request does not stop the next one.
    sd_cancel_generation(ctx_, SD_CANCEL_ALL);
    EXPECT_TRUE(draw(request(7.0f, 9)).ok);
}

// sd_last_error: the sentence of a refused request, the message of the failure that ended one, and
// empty again after one that drew.
TEST_F(DrawTest, TheLastErrorSaysWhyARequestFailed) {
    sd_img_gen_params_t r = request(7.0f, 9);
    r.sample_params.sample_steps = 0;
    EXPECT_FALSE(draw(r).ok);
    EXPECT_STREQ(sd_last_error(), "the number of sampling steps must be from 1 to 10000, not 0");
    // The request is rebuilt before each failure so that only one field is wrong at a time; the
    // height of 128 in the expected message comes from request().
    r        = request(7.0f, 9);
    r.width  = 20000;
    EXPECT_FALSE(draw(r).ok);
    EXPECT_STREQ(sd_last_error(), "the picture size 20000x128 is outside 1 to 16384 pixels a side");
    r = request(7.0f, 9);
    Cancel cancel{ctx_, SD_CANCEL_ALL};
    sd_set_progress_callback(cancel_at_first_step, &cancel);
    EXPECT_FALSE(draw(r).ok);
    sd_set_progress_callback(nullptr, nullptr);
    // The text for a cancelled request is not fixed here, only that there is one.
    EXPECT_STRNE(sd_last_error(), "");
    EXPECT_TRUE(draw(request(7.0f, 9)).ok);
    EXPECT_STREQ(sd_last_error(), "");
}

TEST_F(DrawTest, DefaultsComeFromTheModelKind) {
    EXPECT_EQ(sd_get_default_sample_method(ctx_), EULER_A_SAMPLE_METHOD);
    EXPECT_EQ(sd_get_default_scheduler(ctx_, EULER_SAMPLE_METHOD), DISCRETE_SCHEDULER);
    // The default scheduler depends on the sampling method as well as the model: LCM brings its
    // own.
    EXPECT_EQ(sd_get_default_scheduler(ctx_, LCM_SAMPLE_METHOD), LCM_SCHEDULER);
}

// A host that registers no callbacks keeps its standard output: loading and drawing write nothing
// there (no progress bar, no log line).
TEST(DrawQuietly, NothingReachesStandardOutput) {
    // The context is built inside the capture so that output from loading is covered as well as
    // output from drawing.
    const std::string path = sd1_set::cached_single_file("sd1");
    sd_set_log_callback(nullptr, nullptr);
    sd_set_progress_callback(nullptr, nullptr);
    // No fatal assertion may stand between here and the end of the capture, since leaving early
    // would keep standard output redirected. The outcome is kept in drawn and checked afterwards.
    testing::internal::CaptureStdout();
    sd_ctx_params_t p = sd_test::small_context_params(path.c_str());
    sd_ctx_t* ctx = new_sd_ctx(&p);
    bool drawn    = false;
    if (ctx != nullptr) {
        sd_img_gen_params_t r;
        sd_img_gen_params_init(&r);
        r.prompt                      = "a red circle";
        r.width                       = 64;
        r.height                      = 64;
        r.sample_params.sample_steps  = 3;
        r.sample_params.sample_method = EULER_SAMPLE_METHOD;
        sd_image_t* images            = nullptr;
        int count                     = 0;
        drawn                         = generate_image(ctx, &r, &images, &count) && count == 1;
        free_sd_images(images, count);
        free_sd_ctx(ctx);
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(drawn);
    EXPECT_EQ(out, "");
}

}  // namespace
