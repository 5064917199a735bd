// Partition of a cut graph's segments over several back ends, its log and the block-number
// reader of weight names.
#include <gtest/gtest.h>

#include "core/graph/layer_split_partition.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"

using namespace graph_test;
namespace gc = sd::ggml_graph_cut;

namespace {

constexpr uint64_t kMB = 1048576;

// Segment k adds the sum of weight k (of megabytes[k] MB) to the running value; weights are
// headers only, never allocated. `shared` makes segment 3 read weight 0 as well.
struct SplitGraph {
    ggml_context* ctx = nullptr;
    ggml_cgraph* gf   = nullptr;
    std::vector<ggml_tensor*> weights;
    gc::TensorSet params;
    gc::Plan plan;

    SplitGraph(ggml_backend_t backend, const std::vector<int>& megabytes, bool shared = false) {
        // The final true is no_alloc, so the context only has to hold 256 tensor headers and one
        // graph, however large the weights claim to be.
        ggml_init_params p = {256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
        ctx                = ggml_init(p);
        ggml_tensor* y     = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4);
        ggml_set_name(y, "x");
        for (size_t k = 0; k < megabytes.size(); ++k) {
            // 262144 F32 values of 4 bytes are 1048576 bytes, so an entry of 4 gives a weight of
            // exactly 4 * kMB and the byte counts below can be compared without rounding.
            ggml_tensor* w = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, int64_t{megabytes[k]} * 262144);
            ggml_format_name(w, "blocks.%zu.weight", k);
            weights.push_back(w);
            params.insert(w);
            // ggml_sum reduces the weight to one element, which ggml_add broadcasts over the four
            // of y, so a weight of any size fits the same running value.
            y = ggml_add(ctx, y, ggml_sum(ctx, w));
            // This second read has to come before the mark below, or it would fall into the
            // segment after block 3.
            if (shared && k == 3) y = ggml_add(ctx, y, ggml_sum(ctx, weights[0]));
            gc::mark_graph_cut(y, "blocks." + std::to_string(k), "x");
        }
        // The negation follows the last mark, so it forms a closing segment that reads no weight:
        // four weights give five segments.
        y  = ggml_neg(ctx, y);
        gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, y);
        plan = gc::build_plan(backend, gf, params, nullptr);
    }
    // The tensors and the graph live in the context, so the pointers in weights, params and plan
    // are dead after this.
    ~SplitGraph() { ggml_free(ctx); }

    // Maps a weight to itself and everything else, such as the input x, to null. The function
    // captures this, so it must not outlive the SplitGraph.
    std::function<ggml_tensor*(ggml_tensor*)> canonical() const {
        return [this](ggml_tensor* t) -> ggml_tensor* { return params.count(t) ? t : nullptr; };
    }
};

// Segments are taken in order and a device is filled until the next one would exceed its capacity.
// With 10 MB on the first device, 4 + 4 = 8 fits but 12 does not, so segment 2 opens the second
// device, which ends up with 4 + 50 = 54 of its 100 MB.
TEST(LayerSplit, SegmentsFillOneDeviceThenMoveOn) {
    register_test_gpus();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    SplitGraph g(gpu0.get(), {4, 4, 4, 50});
    ASSERT_TRUE(g.plan.valid);
    ASSERT_EQ(g.plan.segments.size(), 5u);
    sd::ParamBackendMap map;
    sd::GraphCutLayerSplitAssignment a;
    const std::vector<ggml_backend_t> backends{gpu0.get(), gpu1.get()};
    ASSERT_TRUE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, backends, {10 * kMB, 100 * kMB}, 0, map,
                                                    g.canonical(), &a));
    EXPECT_TRUE(a.changed);
    EXPECT_EQ(a.segment_count, 5u);
    EXPECT_EQ(a.tensors[0], (std::vector<ggml_tensor*>{g.weights[0], g.weights[1]}));
    EXPECT_EQ(a.tensors[1], (std::vector<ggml_tensor*>{g.weights[2], g.weights[3]}));
    EXPECT_EQ(a.bytes[0], 8 * kMB);
    EXPECT_EQ(a.bytes[1], 54 * kMB);
    // The ranges are half open: [0, 2) and [2, 4). The last end is 4 although there are five
    // segments, because the closing segment holds no weight and extends no range.
    EXPECT_EQ(a.first_segment, (std::vector<size_t>{0, 2}));
    EXPECT_EQ(a.end_segment, (std::vector<size_t>{2, 4}));
    // One entry per weight. The map is filled by the call and is also its input: the later calls
    // in this test start from these entries.
    EXPECT_EQ(map.size(), 4u);
    EXPECT_EQ(a.node_backends.at(g.gf->nodes[g.gf->n_nodes - 1]), gpu1.get());  // the closing segment stays

    LogCapture logs;
    sd::log_graph_cut_layer_split_assignment("split", backends, a);
    ASSERT_EQ(logs.lines().size(), 2u);
    EXPECT_EQ(count_lines(logs, "split graph-cut layer split: TestGPU0 <- segments [0, 2), 2 tensors, 8.0 MB"), 1);
    EXPECT_EQ(logs.lines()[0].level, SD_LOG_INFO);

    // The same map again: pre-assigned, nothing changes and the log is quiet.
    sd::GraphCutLayerSplitAssignment again;
    // 1 MB per device is far below the 8 and 54 MB already booked, so success here shows that
    // weights found in the map keep their place and are not measured against the capacities again.
    ASSERT_TRUE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, backends, {1 * kMB, 1 * kMB}, 0, map,
                                                    g.canonical(), &again));
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.tensors, a.tensors);
    // Each new capture registers itself as the log callback, so from here the lines go to this one
    // and no longer to `logs`.
    LogCapture quiet;
    sd::log_graph_cut_layer_split_assignment("split", backends, again);
    for (const auto& line : quiet.lines()) EXPECT_EQ(line.level, SD_LOG_DEBUG);

    // A weight booked to a back end that is no longer offered fails.
    LogCapture errors;
    // The map still books weights 2 and 3 to gpu1. The error is expected once, for weight 2, the
    // first of the two.
    EXPECT_FALSE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, {gpu0.get()}, {}, 0, map, g.canonical(),
                                                     &again));
    EXPECT_EQ(count_lines(errors, "split graph-cut layer split tensor 'blocks.2.weight' is assigned to an unavailable backend"),
              1);
}

TEST(LayerSplit, CapacityFailuresAndSingleDevice) {
    register_test_gpus();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    SplitGraph g(gpu0.get(), {4, 4, 4, 50});
    {
        sd::ParamBackendMap map;
        sd::GraphCutLayerSplitAssignment a;
        LogCapture logs;
        // The first device takes 8 MB as before. The second has 4 MB from segment 2 when segment 3
        // brings 50, and the message reports that total of 54 MB, not the segment's own size.
        EXPECT_FALSE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, {gpu0.get(), gpu1.get()},
                                                         {10 * kMB, 20 * kMB}, 0, map, g.canonical(), &a));
        EXPECT_EQ(count_lines(logs, "split graph-cut layer split: segment 3 needs 54.0 MB on TestGPU1, but only 20.0 MB "
                                    "is available under current VRAM limits"),
                  1);
    }
    {  // One back end takes everything; the primary limit applies when no list is given.
        sd::ParamBackendMap map;
        sd::GraphCutLayerSplitAssignment a;
        // All 62 MB are accepted with an empty list and a primary limit of 0, so that 0 does not
        // mean "no room".
        ASSERT_TRUE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, {gpu0.get()}, {}, 0, map, g.canonical(),
                                                        &a));
        EXPECT_EQ(a.tensors[0].size(), 4u);
        // A fresh map is needed, because weights already booked in `map` would not be measured
        // against the limit.
        sd::ParamBackendMap fresh;
        LogCapture logs;
        // 4 + 4 + 4 + 50 = 62 MB against the primary limit of 30.
        EXPECT_FALSE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, {gpu0.get()}, {}, 30 * kMB, fresh,
                                                         g.canonical(), &a));
        EXPECT_EQ(count_lines(logs, "needs 62.0 MB on TestGPU0, but only 30.0 MB"), 1);
    }
    {  // Nothing to place.
        sd::ParamBackendMap map;
        sd::GraphCutLayerSplitAssignment a;
        LogCapture logs;
        // A function that maps each tensor to null leaves no weight to place, which counts as a
        // failure and not as an empty success.
        EXPECT_FALSE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, {gpu0.get()}, {}, 0, map,
                                                         [](ggml_tensor*) -> ggml_tensor* { return nullptr; }, &a));
        EXPECT_EQ(count_lines(logs, "split graph-cut layer split found no graph params to assign"), 1);
    }
}

TEST(LayerSplit, SharedWeightBelongsToItsFirstSegment) {
    register_test_gpus();
    BackendPtr gpu0 = make_test_gpu_backend(0);
    BackendPtr gpu1 = make_test_gpu_backend(1);
    SplitGraph g(gpu0.get(), {4, 4, 4, 4}, true);
    sd::ParamBackendMap map;
    sd::GraphCutLayerSplitAssignment a;
    // Two weights fill 8 of the 9 MB, so the third moves on. Weight 0 is booked once, on gpu0,
    // although segment 3 on gpu1 reads it too. The capacity of 0 does not keep gpu1 from taking 8
    // MB.
    ASSERT_TRUE(sd::partition_graph_cut_layer_split("split", g.gf, g.plan, {gpu0.get(), gpu1.get()}, {9 * kMB, 0}, 0,
                                                    map, g.canonical(), &a));
    EXPECT_EQ(a.tensors[0], (std::vector<ggml_tensor*>{g.weights[0], g.weights[1]}));
    EXPECT_EQ(a.tensors[1], (std::vector<ggml_tensor*>{g.weights[2], g.weights[3]}));
    EXPECT_EQ(sd::layer_split_backend_device_display_name(nullptr), "unknown");
}

// The number has to fill the whole name part after its marker: "1a" does not count. A marker
// inside a longer word such as "xlayers" is ignored, and twenty digits, too many for 64 bits, give
// -1 and not a wrapped value.
TEST(LayerSplit, BlockIndexTable) {
    const std::pair<const char*, int> cases[] = {
        {"transformer_blocks.12.attn.to_q.weight", 12},
        {"model.layers.3", 3},
        {"model.encoder.layers.3.mlp.weight", 3},
        {"xlayers.3.weight", -1},
        {"unet.input_blocks.1.transformer_blocks.4.attn.weight", -1},
        {"blocks.1a.weight", -1},
        {"double_blocks.7.img_attn.qkv.weight", 7},
        {"single_blocks.20.linear1.weight", 20},
        {"joint_blocks.0.x_block.attn.qkv.weight", 0},
        {"encoder.block.5.layer.0.weight", 5},
        {"mid_block.resnets.0.conv1.weight", -1},
        {"blocks.", -1},
        {"blocks.x.layers.2.weight", 2},  // the first marker fails, the next one is tried
        {"blocks.99999999999999999999.weight", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(sd::layer_split_tensor_block_index(c.first), c.second) << c.first;
}

}  // namespace
