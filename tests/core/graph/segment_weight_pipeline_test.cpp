// The per-run weight pipeline: staging per segment, prefetching the next segment's weights and
// switching prefetch off on any problem.
#include <gtest/gtest.h>

#include "core/graph/segment_weight_pipeline.h"
#include "support/graph_test_util.h"

using namespace graph_test;
namespace gc = sd::ggml_graph_cut;

namespace {

// Segments: 0 reads w0 through a view, 1 reads no weight, 2 reads w0 and w1, 3 reads w1 and w0.
struct PipelineGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    ggml_tensor* w0   = nullptr;
    ggml_tensor* w1   = nullptr;
    gc::TensorSet params;
    gc::Plan plan;

    explicit PipelineGraph(ggml_backend_t backend) {
        ggml_init_params p = {128 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx                = ggml_init(p);
        w0                 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
        w1                 = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
        ggml_set_name(w0, "w0");
        ggml_set_name(w1, "w1");
        params         = {w0, w1};
        ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 8);
        ggml_set_name(x, "x");
        // The view covers all of w0, so the multiplication never names w0 directly and the weight
        // has to be found through the view's source.
        ggml_tensor* y = ggml_mul(ctx, x, ggml_view_1d(ctx, w0, 8, 0));
        gc::mark_graph_cut(y, "s0", "y");
        y = ggml_scale(ctx, y, 2.0f);
        gc::mark_graph_cut(y, "s1", "y");
        y = ggml_add(ctx, ggml_mul(ctx, y, w0), w1);
        gc::mark_graph_cut(y, "s2", "y");
        y = ggml_mul(ctx, ggml_add(ctx, y, w1), w0);
        gc::mark_graph_cut(y, "s3", "y");
        // After the last mark, so this becomes a fifth segment without weights.
        y  = ggml_neg(ctx, y);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        plan = gc::build_plan(backend, gf, params, nullptr);
    }
    ~PipelineGraph() { ggml_free(ctx); }
};

// The check handed to segment_start; returning true lets the segment go on.
const auto kPass = []() { return true; };

TEST(SegmentWeightPipeline, ParametersPerSegmentThroughViews) {
    BackendPtr cpu = make_cpu_backend();
    PipelineGraph g(cpu.get());
    ASSERT_EQ(g.plan.segments.size(), 5u);
    auto manager = std::make_shared<RecordingManager>();
    // The last argument allows prefetching; the tests that pass false run without it.
    sd::SegmentWeightPipeline pipe(manager, cpu.get(), 7, g.gf, g.plan, g.params, true);
    const auto& sp = pipe.segment_params();
    ASSERT_EQ(sp.size(), 5u);
    EXPECT_EQ(sp[0], std::vector<ggml_tensor*>{g.w0});
    EXPECT_TRUE(sp[1].empty());
    EXPECT_EQ(sp[2].size(), 2u);
    EXPECT_TRUE(sp[4].empty());
    // Segment 1 is skipped because it reads no weight.
    EXPECT_EQ(pipe.next_parameter_segment(0), 2u);
    // Only the closing segment is left after 3, and it has no weights, so the search ends with
    // kNone.
    EXPECT_EQ(pipe.next_parameter_segment(3), sd::SegmentWeightPipeline::kNone);
    auto order = pipe.preferred_eviction_order();
    ASSERT_EQ(order.size(), 5u);
    // There is one entry per segment, and the weights of segment 0 stand last.
    EXPECT_EQ(order[4], sp[0]);
}

// The calls follow the order of a real run: segment_start pins the weights, enqueue_next looks
// ahead while they are pinned, and segment_end releases them.
TEST(SegmentWeightPipeline, PrefetchWaitsForItsSegmentAndIsConsumedThere) {
    BackendPtr cpu = make_cpu_backend();
    PipelineGraph g(cpu.get());
    auto manager = std::make_shared<RecordingManager>();
    sd::SegmentWeightPipeline pipe(manager, cpu.get(), 7, g.gf, g.plan, g.params, true);
    DeviceMemoryRequest request;
    request.backend = nullptr;

    ASSERT_TRUE(pipe.segment_start(0, kPass));
    EXPECT_EQ(manager->prepared.back(), std::vector<ggml_tensor*>{g.w0});
    // Called while segment 0 is still open. The next segment with weights is 2, which needs w0 and
    // w1.
    pipe.enqueue_next(0, request);
    ASSERT_EQ(manager->prefetched.size(), 1u);
    EXPECT_EQ(manager->prefetched[0], std::vector<ggml_tensor*>{g.w1});  // w0 is pinned already
    EXPECT_EQ(pipe.prefetched_segment(), 2u);
    ASSERT_EQ(manager->ensure_protected.size(), 1u);
    // Making room must push out neither w0, which the running segment uses, nor w1, which is on
    // its way, so both are passed as protected.
    EXPECT_EQ(manager->ensure_protected[0], (std::vector<ggml_tensor*>{g.w0, g.w1}));
    pipe.segment_end();
    EXPECT_TRUE(pipe.pinned_params().empty());

    ASSERT_TRUE(pipe.segment_start(1, kPass));  // no weights: the prefetch stays booked
    EXPECT_TRUE(manager->activated.empty());
    EXPECT_EQ(pipe.prefetched_segment(), 2u);
    pipe.enqueue_next(1, request);  // something is prefetched already: nothing new
    EXPECT_EQ(manager->prefetched.size(), 1u);
    pipe.segment_end();

    // Segment 2 is the one the prefetch was made for, so starting it activates the prefetched
    // weights and clears the booking.
    ASSERT_TRUE(pipe.segment_start(2, kPass));
    ASSERT_EQ(manager->activated.size(), 1u);
    EXPECT_EQ(pipe.prefetched_segment(), sd::SegmentWeightPipeline::kNone);
    pipe.enqueue_next(2, request);  // segment 3 shares all of its weights with 2
    EXPECT_EQ(manager->prefetched.size(), 1u);
    pipe.segment_end();
    // Having nothing to prefetch is not a problem and leaves the feature on.
    EXPECT_TRUE(pipe.prefetch_enabled());
}

// Trouble with prefetching must never stop the run: the segments still start, only the look-ahead
// is given up.
TEST(SegmentWeightPipeline, PrefetchProblemsSwitchItOff) {
    BackendPtr cpu = make_cpu_backend();
    PipelineGraph g(cpu.get());
    DeviceMemoryRequest request;
    // The first three fields set up the manager, the last two are the expected outcome. Result 0
    // books the prefetch, 1 books nothing but leaves prefetching on, and 2 and 3 switch it off, as
    // do weights that cannot be prefetched and a failed request for room.
    struct Case {
        int prefetch_result;
        bool prefetchable;
        bool ensure_ok;
        bool enabled_after;
        bool booked;
    };
    const Case cases[] = {
        {0, true, true, true, true},    {1, true, true, true, false},  {2, true, true, false, false},
        {3, true, true, false, false},  {0, false, true, false, false}, {0, true, false, false, false},
    };
    for (const Case& c : cases) {
        // A new manager and pipeline per case, since a pipeline that has switched prefetching off
        // would spoil the cases after it.
        auto manager             = std::make_shared<RecordingManager>();
        manager->prefetch_result = c.prefetch_result;
        manager->prefetchable    = c.prefetchable;
        manager->ensure_ok       = c.ensure_ok;
        sd::SegmentWeightPipeline pipe(manager, cpu.get(), 7, g.gf, g.plan, g.params, true);
        ASSERT_TRUE(pipe.segment_start(0, kPass));
        pipe.enqueue_next(0, request);
        EXPECT_EQ(pipe.prefetch_enabled(), c.enabled_after) << c.prefetch_result << c.prefetchable << c.ensure_ok;
        EXPECT_EQ(!pipe.prefetched().empty(), c.booked) << c.prefetch_result << c.prefetchable << c.ensure_ok;
        pipe.segment_end();
    }
    {  // A failed activation switches prefetching off; the segment still prepares its weights.
        auto manager         = std::make_shared<RecordingManager>();
        manager->activate_ok = false;
        sd::SegmentWeightPipeline pipe(manager, cpu.get(), 7, g.gf, g.plan, g.params, true);
        ASSERT_TRUE(pipe.segment_start(0, kPass));
        // Books w1 for segment 2. The failure shows only when that segment starts and tries to
        // activate it.
        pipe.enqueue_next(0, request);
        pipe.segment_end();
        ASSERT_TRUE(pipe.segment_start(1, kPass));
        pipe.segment_end();
        ASSERT_TRUE(pipe.segment_start(2, kPass));
        EXPECT_FALSE(pipe.prefetch_enabled());
        // The failed activation is no error for the caller: segment 2 started, and three prepare
        // calls are on record after the three starts.
        EXPECT_EQ(manager->prepared.size(), 3u);
        pipe.segment_end();
    }
}

TEST(SegmentWeightPipeline, WithoutAManagerOnlyWeightlessSegmentsRun) {
    BackendPtr cpu = make_cpu_backend();
    PipelineGraph g(cpu.get());
    std::shared_ptr<RecordingManager> manager = std::make_shared<RecordingManager>();
    sd::SegmentWeightPipeline pipe(manager, cpu.get(), 7, g.gf, g.plan, g.params, true);
    // The pipeline does not keep the manager alive, so dropping this pointer destroys it, and
    // segment 0 can no longer get w0.
    manager.reset();  // the manager went away
    EXPECT_FALSE(pipe.segment_start(0, kPass));
    EXPECT_TRUE(pipe.segment_start(1, kPass));
    pipe.segment_end();
    // A segment without weights needs no room, so the missing manager does not matter here;
    // segment 2 has weights and fails.
    EXPECT_TRUE(pipe.ensure_segment_capacity(1, {DeviceMemoryRequest{}}));
    EXPECT_FALSE(pipe.ensure_segment_capacity(2, {DeviceMemoryRequest{}}));
    // An index beyond the five segments is refused even with no memory requested.
    EXPECT_FALSE(pipe.ensure_segment_capacity(99, {}));
    // A failing check stops the segment before its weights are touched.
    auto live = std::make_shared<RecordingManager>();
    sd::SegmentWeightPipeline checked(live, cpu.get(), 7, g.gf, g.plan, g.params, false);
    EXPECT_FALSE(checked.segment_start(0, []() { return false; }));
    EXPECT_TRUE(live->prepared.empty());
    EXPECT_FALSE(checked.prefetch_enabled());
}

TEST(SegmentWeightPipelineDeathTest, StartingTwiceWithoutEndStops) {
    // The threadsafe style runs the test binary again for the child process instead of continuing
    // after a bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    BackendPtr cpu = make_cpu_backend();
    PipelineGraph g(cpu.get());
    auto manager = std::make_shared<RecordingManager>();
    sd::SegmentWeightPipeline pipe(manager, cpu.get(), 7, g.gf, g.plan, g.params, false);
    ASSERT_TRUE(pipe.segment_start(0, kPass));
    // The pattern is matched against the child's error output, where the failed assertion prints
    // its condition; the parentheses are escaped because it is a regular expression.
    EXPECT_DEATH(pipe.segment_start(0, kPass), "pinned_params_.empty\\(\\)");
    // The second start died in the child process only. Here segment 0 is still open and has to be
    // ended.
    pipe.segment_end();
}

}  // namespace
