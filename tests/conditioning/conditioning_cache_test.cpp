// The conditioning cache: least-recently-used keeping and eviction by capacity, key equality over
// every parameter (reference pictures included, by value), no storing of empty results or when
// turned off, and keys that own their reference lists.
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "conditioning/conditioning_cache.h"
#include "support/log_capture.h"

namespace {

// Encodes a prompt as a one-element context holding a running call number.
class CountingConditioner : public Conditioner {
public:
    // Counted before the throw and the empty return, so failed encodings show up too. The number
    // also goes into the context, which tells a test which call produced the result it got.
    int calls     = 0;
    bool fail     = false;
    bool throwing = false;
    SDCondition get_learned_condition(int, const ConditionerParams& params) override {
        ++calls;
        if (throwing) throw std::runtime_error("encoder broke");
        if (fail || params.text == "empty") return SDCondition();
        SDCondition c;
        c.context = sd::Tensor<float>({1}, {static_cast<float>(calls)});
        return c;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_max_graph_vram_bytes(uint64_t) override {}
    void set_runtime_backends(const std::vector<ggml_backend_t>&) override {}
    void set_graph_cut_layer_split_enabled(bool) override {}
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>&) override {}
    void set_flash_attention_enabled(bool) override {}
    void set_scale_overrides(float, float) override {}
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>&) override {}
    void runner_end() override {}
};

ConditionerParams prompt(const std::string& text) {
    ConditionerParams p;
    p.text = text;
    return p;
}

// Lists the prompt texts in the order of the entries, the most recently used first, so one
// comparison checks both what is kept and its rank.
std::vector<std::string> keys(const ConditioningCache& cache) {
    std::vector<std::string> out;
    for (const auto& e : cache.entries()) out.push_back(e.key->params.text);
    return out;
}

// Reads the call number back. at() throws on an empty context, so a lost result fails the test
// instead of reading out of bounds.
float value(const SDCondition& c) { return c.context.values().at(0); }

TEST(ConditioningCache, KeepsTheMostRecentlyUsed) {
    CountingConditioner cond;
    ConditioningCache cache(4);
    // Five prompts for four places: storing E pushes out A, the one unused for longest.
    for (const char* t : {"A", "B", "C", "D", "E"}) cache.get_or_compute(cond, 1, prompt(t));
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"E", "D", "C", "B"}));
    // A again is a miss that evicts B; C after that is a hit that moves it to the front.
    cache.get_or_compute(cond, 1, prompt("A"));
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"A", "E", "D", "C"}));
    LogCapture log;
    const SDCondition c = cache.get_or_compute(cond, 1, prompt("C"));
    // C was the third prompt encoded, so 3 shows that the stored result came back; a new encoding
    // would have returned 7. The count stays at 6, five first prompts and the repeated A.
    EXPECT_EQ(value(c), 3.0f);
    EXPECT_EQ(cond.calls, 6);
    EXPECT_EQ(log.count("conditioning cache hit", SD_LOG_INFO), 1);
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"C", "A", "E", "D"}));
}

TEST(ConditioningCache, LoweringTheCapacityKeepsTheNewest) {
    CountingConditioner cond;
    ConditioningCache cache(4);
    for (const char* t : {"A", "B", "C", "D"}) cache.get_or_compute(cond, 1, prompt(t));
    // Lowering the capacity evicts at once, without waiting for the next insertion, and takes the
    // oldest entries A and B.
    cache.set_capacity(2);
    EXPECT_EQ(keys(cache), (std::vector<std::string>{"D", "C"}));
    // Clearing drops the entries but leaves the capacity as it was set.
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    EXPECT_EQ(cache.capacity(), 2u);
}

TEST(ConditioningCache, EveryParameterIsPartOfTheKey) {
    const std::vector<sd::Tensor<float>> picture = {sd::Tensor<float>({2}, {0.5f, 1.0f})};
    const std::vector<sd::Tensor<float>> other   = {sd::Tensor<float>({2}, {0.5f, 2.0f})};
    // The lambdas capture nothing, so they convert to the plain function pointer. Each edit
    // changes a single field, which pins a miss on that field.
    struct Case {
        const char* what;
        void (*edit)(ConditionerParams&);
    } cases[] = {
        {"width", [](ConditionerParams& p) { p.width = 512; }},
        {"height", [](ConditionerParams& p) { p.height = 768; }},
        {"clip skip", [](ConditionerParams& p) { p.clip_skip = 2; }},
        {"zeroed context", [](ConditionerParams& p) { p.zero_out_masked = true; }},
        {"reference mode", [](ConditionerParams& p) { p.ref_image_params.pass_to_vlm = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new conditioner and cache for each case: two calls then mean that the edited request
        // missed, while one would mean that the field is left out of the key.
        CountingConditioner cond;
        ConditioningCache cache(4);
        cache.get_or_compute(cond, 1, prompt("same"));
        ConditionerParams p = prompt("same");
        c.edit(p);
        cache.get_or_compute(cond, 1, p);
        EXPECT_EQ(cond.calls, 2);
    }
    // Reference pictures compare by value.
    CountingConditioner cond;
    ConditioningCache cache(4);
    ConditionerParams p = prompt("same");
    p.ref_images        = &picture;
    cache.get_or_compute(cond, 1, p);
    // The copy lives at another address with equal values and must hit, so the count stays at 1.
    // The other list differs in its last value alone, 2 against 1, and must miss.
    const std::vector<sd::Tensor<float>> copy = picture;
    p.ref_images                              = &copy;
    cache.get_or_compute(cond, 1, p);
    EXPECT_EQ(cond.calls, 1);
    p.ref_images = &other;
    cache.get_or_compute(cond, 1, p);
    EXPECT_EQ(cond.calls, 2);
    // No list at all is a key of its own and does not match the entries that have pictures.
    p.ref_images = nullptr;
    cache.get_or_compute(cond, 1, p);
    EXPECT_EQ(cond.calls, 3);
}

// NaN is unequal to itself, so a key that holds one matches nothing, not even the same list passed
// again. The price is a repeated encoding, not a wrong result.
TEST(ConditioningCache, ANaNInAReferencePictureNeverHits) {
    const std::vector<sd::Tensor<float>> picture = {sd::Tensor<float>({2}, {NAN, 1.0f})};
    CountingConditioner cond;
    ConditioningCache cache(4);
    ConditionerParams p = prompt("x");
    p.ref_images        = &picture;
    cache.get_or_compute(cond, 1, p);
    cache.get_or_compute(cond, 1, p);
    EXPECT_EQ(cond.calls, 2);
}

TEST(ConditioningCache, KeysOwnTheirReferenceLists) {
    CountingConditioner cond;
    ConditioningCache cache(4);
    {
        // This list is destroyed at the end of the block while its cache entry lives on. A key
        // that kept only the caller's pointer would read freed memory in the next lookup.
        std::vector<sd::Tensor<float>> scoped = {sd::Tensor<float>({1}, {3.0f})};
        ConditionerParams p                   = prompt("x");
        p.ref_images                          = &scoped;
        cache.get_or_compute(cond, 1, p);
    }
    const std::vector<sd::Tensor<float>> again = {sd::Tensor<float>({1}, {3.0f})};
    ConditionerParams p                        = prompt("x");
    p.ref_images                               = &again;
    cache.get_or_compute(cond, 1, p);
    EXPECT_EQ(cond.calls, 1);
    // The hit must not swap the second caller's list into the stored key either, since that one is
    // not owned by the cache.
    EXPECT_NE(cache.entries().front().key->params.ref_images, &again);
}

TEST(ConditioningCache, OffEmptyAndFailingResultsAreNotStored) {
    CountingConditioner cond;
    // Capacity 0 turns the cache off: both equal requests reach the encoder, and nothing is stored
    // or logged as stored.
    ConditioningCache off(0);
    LogCapture log;
    off.get_or_compute(cond, 1, prompt("A"));
    off.get_or_compute(cond, 1, prompt("A"));
    EXPECT_EQ(cond.calls, 2);
    EXPECT_EQ(off.size(), 0u);
    EXPECT_EQ(log.count("conditioning cache stored"), 0);

    ConditioningCache cache(4);
    // The caller still gets the empty result, but it takes no place in the cache, so a later
    // request would try the encoder again.
    EXPECT_TRUE(cache.get_or_compute(cond, 1, prompt("empty")).empty());
    EXPECT_EQ(cache.size(), 0u);
    // An exception from the encoder passes through to the caller and must leave no entry behind
    // for the prompt.
    cond.throwing = true;
    EXPECT_THROW(cache.get_or_compute(cond, 1, prompt("B")), std::runtime_error);
    EXPECT_EQ(cache.size(), 0u);
}

}  // namespace
