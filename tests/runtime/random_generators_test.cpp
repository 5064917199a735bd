/*
 * Pins down the output of PhiloxRNG, MT19937RNG and STDDefaultRNG, first as raw integers and then
 * as normal draws. Integers are compared bit for bit with golden records, fixed constants or the
 * standard library's engines, while normal draws go through draw_calls into
 * expect_close_to_golden, which allows for rounding. Other tests set equally seeded generators
 * side by side to show what carries over between randn calls, what a clone takes along and that a
 * worker pool leaves the values unchanged. The golden records are loaded once, on first use.
 */
#include "runtime/random_generators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "core/base/parallel_executor.h"
#include "support/golden_file.h"

namespace {

const auto& goldens() {
    static const auto records = load_golden_file("rng_goldens.txt");
    return records;
}

// The ASSERT lines return from this helper only, so after a missing record or a wrong length the
// calling test goes on with its next comparison.
void expect_close_to_golden(const std::vector<float>& got, const std::string& name) {
    auto it = goldens().find(name);
    ASSERT_NE(it, goldens().end()) << name;
    ASSERT_EQ(got.size(), it->second.size()) << name;
    for (size_t i = 0; i < got.size(); ++i) {
        // The margin is about 2e-6 near zero and grows with the golden value: for 3.0 it is 2e-6 *
        // 4 = 8e-6.
        EXPECT_NEAR(got[i], it->second[i], 2e-6 * (1.0 + std::fabs(it->second[i]))) << name << " element " << i;
    }
}

// Draws every call from one generator without reseeding, so the way a total is split is part of
// the input: {5, 3} need not equal {8}.
template <typename G>
std::vector<float> draw_calls(uint64_t seed, const std::vector<uint32_t>& calls) {
    G g;
    g.manual_seed(seed);
    std::vector<float> all;
    for (uint32_t n : calls) {
        auto v = g.randn(n);
        EXPECT_EQ(v.size(), n);
        all.insert(all.end(), v.begin(), v.end());
    }
    return all;
}

}  // namespace

TEST(PhiloxRNG, BlockFunctionKnownAnswers) {
    auto w = PhiloxRNG::block({0, 0, 0, 0}, {0, 0});
    EXPECT_EQ(w[0], 0x6627e8d5u);
    EXPECT_EQ(w[1], 0xe169c58du);
    EXPECT_EQ(w[2], 0xbc57ac4cu);
    EXPECT_EQ(w[3], 0x9b00dbd8u);
    const std::pair<const char*, std::array<uint32_t, 4>> more[] = {
        {"philox_block_ctrff_keyff", PhiloxRNG::block({~0u, ~0u, ~0u, ~0u}, {~0u, ~0u})},
        {"philox_block_pi",
         PhiloxRNG::block({0x243f6a88u, 0x85a308d3u, 0x13198a2eu, 0x03707344u}, {0xa4093822u, 0x299f31d0u})},
    };
    for (const auto& [name, words] : more) {
        const auto& g = goldens().at(name);
        // The records hold doubles, which represent any 32-bit integer exactly, so the cast back
        // loses nothing.
        for (int i = 0; i < 4; ++i) EXPECT_EQ(words[i], static_cast<uint32_t>(g[i])) << name;
    }
}

TEST(MT19937RNG, IntegerStreamMatchesReference) {
    MT19937RNG g;
    g.manual_seed(5489);
    std::mt19937 ref(5489);
    const auto& golden = goldens().at("mt_words_5489");
    for (size_t i = 0; i < golden.size(); ++i) EXPECT_EQ(g.next_u32(), static_cast<uint32_t>(golden[i]));
    EXPECT_EQ(static_cast<uint32_t>(golden[0]), 3499211612u);
    g.manual_seed(5489);
    // 2000 draws go through the 624-word state more than three times, so its regeneration is
    // compared too.
    for (int i = 0; i < 2000; ++i) ASSERT_EQ(g.next_u32(), ref()) << "draw " << i;
    // Seeds are taken modulo 2^32.
    g.manual_seed((uint64_t{1} << 32) + 7);
    std::mt19937 ref7(7);
    EXPECT_EQ(g.next_u32(), ref7());
}

TEST(RandomGenerators, PublishedTenThousandthValues) {
    // The C++ standard's required values for the 10000th draw from the default seeds.
    STDDefaultRNG lcg;
    uint32_t v = 0;
    // The generator is not seeded here: it relies on starting at state 1, the default seed of
    // std::minstd_rand.
    for (int i = 0; i < 10000; ++i) v = lcg.next_u32();
    EXPECT_EQ(v, 399268537u);
    MT19937RNG mt;
    mt.manual_seed(5489);
    for (int i = 0; i < 10000; ++i) v = mt.next_u32();
    EXPECT_EQ(v, 4123659995u);
}

TEST(STDDefaultRNG, IntegerStreamAndSeedReduction) {
    STDDefaultRNG g;
    EXPECT_EQ(g.state(), 1u);
    g.manual_seed(42);
    std::minstd_rand ref(42);
    const auto& golden = goldens().at("minstd_words_42");
    for (size_t i = 0; i < golden.size(); ++i) {
        uint32_t v = g.next_u32();
        EXPECT_EQ(v, static_cast<uint32_t>(golden[i]));
        EXPECT_EQ(v, static_cast<uint32_t>(ref()));
    }
    // The modulus is 2^31 - 1 = 2147483647. The first two seeds reduce to 0, from which a purely
    // multiplicative generator could never leave, so they become 1; 4294967295 = 2 * 2147483647 +
    // 1 reduces to 1 by itself.
    for (uint64_t seed : {uint64_t{0}, uint64_t{2147483647}, uint64_t{4294967295}}) {
        g.manual_seed(seed);
        EXPECT_EQ(g.state(), 1u) << seed;
    }
    STDDefaultRNG a, b;
    a.manual_seed(5);
    // Taken straight modulo 2^31 - 1, this seed would become 7, so equal draws show that it is cut
    // to 32 bits first.
    b.manual_seed(5 + (uint64_t{1} << 32));
    EXPECT_EQ(a.randn(7), b.randn(7));
}

TEST(RandomGenerators, NormalDrawsMatchIndependentReference) {
    struct Case {
        uint64_t seed;
        std::vector<uint32_t> calls;
        std::string suffix;
    };
    const Case cases[] = {{42, {5, 3}, "seed42_calls5-3"},
                          {7, {1, 16, 2}, "seed7_calls1-16-2"},
                          {123456789012ull, {17, 40}, "seed123456789012_calls17-40"},
                          {0, {33}, "seed0_calls33"}};
    for (const auto& c : cases) {
        expect_close_to_golden(draw_calls<PhiloxRNG>(c.seed, c.calls), "philox_" + c.suffix);
        expect_close_to_golden(draw_calls<STDDefaultRNG>(c.seed, c.calls), "std_default_" + c.suffix);
        expect_close_to_golden(draw_calls<MT19937RNG>(c.seed, c.calls), "cpu_" + c.suffix);
    }
}

TEST(RandomGenerators, EmptyDrawsAndCallBoundaries) {
    PhiloxRNG p;
    p.manual_seed(3);
    EXPECT_TRUE(p.randn(0).empty());
    EXPECT_EQ(p.batch_counter(), 1u);

    // Philox element i does not depend on n.
    PhiloxRNG p1, p2;
    p1.manual_seed(11);
    p2.manual_seed(11);
    auto a = p1.randn(3), b = p2.randn(50);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(a[i], b[i]);
    // Consecutive calls differ.
    EXPECT_NE(p1.randn(3), a);

    // std_default: an odd call drops the kept half of its last pair.
    STDDefaultRNG s1, s2;
    s1.manual_seed(9);
    s2.manual_seed(9);
    auto three = s1.randn(3);
    auto one = s1.randn(1);
    auto four = s2.randn(4);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(three[i], four[i]);
    // one[0] opens a new pair, while four[3] is the second half of the pair that gave four[2].
    EXPECT_NE(one[0], four[3]);
    STDDefaultRNG s3;
    s3.manual_seed(9);
    uint32_t before = s3.state();
    EXPECT_TRUE(s3.randn(0).empty());
    EXPECT_EQ(s3.state(), before);

    // MT19937: small draws use the double path, 16 and more the block path.
    MT19937RNG m1, m2;
    m1.manual_seed(1);
    m2.manual_seed(1);
    EXPECT_NE(m1.randn(15)[0], m2.randn(16)[0]);
}

TEST(MT19937RNG, CachedNormalCarriesOverSmallCallsAndSeedDropsIt) {
    MT19937RNG a, b;
    a.manual_seed(21);
    b.manual_seed(21);
    auto one = a.randn(1);
    EXPECT_TRUE(a.has_cached_normal());
    auto next = a.randn(1);
    auto two = b.randn(2);
    EXPECT_EQ(one[0], two[0]);
    EXPECT_EQ(next[0], two[1]);
    // Leaves a cached normal behind again, so that reseeding has something to drop.
    a.randn(1);
    a.manual_seed(21);
    EXPECT_FALSE(a.has_cached_normal());
    MT19937RNG c;
    c.manual_seed(21);
    EXPECT_EQ(a.randn(3), c.randn(3));
}

TEST(RandomGenerators, CloneContinuesIndependently) {
    std::vector<std::shared_ptr<RNG>> gens = {std::make_shared<STDDefaultRNG>(), std::make_shared<PhiloxRNG>(),
                                              std::make_shared<MT19937RNG>()};
    for (auto& g : gens) {
        g->manual_seed(77);
        g->randn(5);  // leaves a cached normal in MT19937
        auto c = g->clone();
        EXPECT_EQ(g->randn(5), c->randn(5));
        // 20 values take MT19937's block path, so this also shows the two streams still aligned
        // after the first draw.
        EXPECT_EQ(g->randn(20), c->randn(20));
    }
}

TEST(RandomGenerators, WorkerPoolDoesNotChangeTheDraws) {
    const uint32_t n = 100003;
    for (int kind = 0; kind < 2; ++kind) {
        std::shared_ptr<RNG> serial = kind == 0 ? std::shared_ptr<RNG>(std::make_shared<PhiloxRNG>())
                                                : std::shared_ptr<RNG>(std::make_shared<MT19937RNG>());
        auto pooled = serial->clone();
        serial->manual_seed(31);
        pooled->manual_seed(31);
        // The serial draw has to come before the ScopedExecutor, which stays in force to the end
        // of the loop body. The pool is declared before the scope and so outlives it.
        auto a = serial->randn(n);
        sd::ParallelExecutor pool(3);
        sd::parallel_detail::ScopedExecutor scope(&pool);
        auto b = pooled->randn(n);
        EXPECT_EQ(a, b) << kind;
    }
}
