// sd::ParallelExecutor: chunking, the caller's chunk, nesting, failures, thread-local state, and more
// threads than the processor runs at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/base/parallel_executor.h"

using sd::ParallelExecutor;

namespace {

struct Chunk {
    int64_t begin, end;
    std::thread::id thread;
    bool operator<(const Chunk& o) const { return begin < o.begin; }
};

// Runs [begin, end) with the grain and returns the chunks in range order.
std::vector<Chunk> run_chunks(ParallelExecutor& pool, int64_t begin, int64_t end, int64_t grain) {
    std::mutex m;
    std::vector<Chunk> chunks;
    pool.run(begin, end, grain, [&](int64_t b, int64_t e) {
        std::lock_guard<std::mutex> lock(m);
        chunks.push_back({b, e, std::this_thread::get_id()});
    });
    std::sort(chunks.begin(), chunks.end());
    return chunks;
}

}  // namespace

TEST(ParallelExecutor, ThreadCountBelowTwoRunsOnTheCaller) {
    for (int32_t n : {0, 1, -3}) {
        ParallelExecutor pool(n);
        EXPECT_EQ(pool.thread_count(), 1);
        const auto chunks = run_chunks(pool, 0, 1000, 1);
        ASSERT_EQ(chunks.size(), 1u);
        EXPECT_EQ(chunks[0].begin, 0);
        EXPECT_EQ(chunks[0].end, 1000);
        EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());
        EXPECT_EQ(pool.worker_count(), 0);
    }
}

TEST(ParallelExecutor, AtMostOneChunkPerThreadSizesDifferByOne) {
    ParallelExecutor pool(8);
    const auto chunks = run_chunks(pool, 0, 10, 1);
    const std::vector<std::pair<int64_t, int64_t>> expected = {{0, 2}, {2, 4}, {4, 5}, {5, 6},
                                                                {6, 7}, {7, 8}, {8, 9}, {9, 10}};
    ASSERT_EQ(chunks.size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k) {
        EXPECT_EQ(chunks[k].begin, expected[k].first);
        EXPECT_EQ(chunks[k].end, expected[k].second);
    }
    EXPECT_EQ(chunks[0].thread, std::this_thread::get_id());  // chunk 0 on the caller, the others on any thread
    EXPECT_EQ(pool.worker_count(), 7);
}

TEST(ParallelExecutor, NeverBelowTheGrain) {
    ParallelExecutor pool(8);
    const auto two = run_chunks(pool, 0, 100, 40);
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].end, 50);
    EXPECT_EQ(two[1].begin, 50);
    EXPECT_EQ(pool.worker_count(), 1);
    // A range shorter than two grains stays on the caller.
    const auto one = run_chunks(pool, 10, 89, 40);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].thread, std::this_thread::get_id());
    // An offset range is covered exactly once.
    const auto offset = run_chunks(pool, 5, 1005, 100);
    ASSERT_EQ(offset.size(), 8u);
    int64_t next = 5;
    for (const Chunk& c : offset) {
        EXPECT_EQ(c.begin, next);
        next = c.end;
    }
    EXPECT_EQ(next, 1005);
}

TEST(ParallelExecutor, ArgumentsAndEmptyRanges) {
    ParallelExecutor pool(4);
    bool called = false;
    auto fn     = [&](int64_t, int64_t) { called = true; };
    pool.run(5, 5, 1, fn);
    pool.run(5, 3, 1, fn);
    EXPECT_FALSE(called);
    for (auto [b, g] : {std::pair<int64_t, int64_t>{-1, 1}, {0, 0}}) {
        try {
            pool.run(b, b, g, fn);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "parallel_for requires begin >= 0 and grain_size > 0");
        }
    }
    EXPECT_FALSE(called);
    EXPECT_THROW(pool.run(0, 10, 1, ParallelExecutor::ChunkFn()), std::bad_function_call);
}

TEST(ParallelExecutor, NestedCallsRunInline) {
    ParallelExecutor pool(4);
    std::mutex m;
    std::vector<std::pair<std::thread::id, std::thread::id>> nested;  // (outer thread, inner thread)
    std::atomic<int> inner_calls{0};
    pool.run(0, 4, 1, [&](int64_t, int64_t) {
        EXPECT_EQ(sd::parallel_detail::executor, &pool);
        EXPECT_TRUE(sd::parallel_detail::active);
        const std::thread::id outer = std::this_thread::get_id();
        pool.run(0, 1000, 1, [&](int64_t b, int64_t e) {
            ++inner_calls;
            EXPECT_EQ(b, 0);
            EXPECT_EQ(e, 1000);
            std::lock_guard<std::mutex> lock(m);
            nested.emplace_back(outer, std::this_thread::get_id());
        });
        // The loop template, too, stays on this thread.
        sd::parallel_for(0, 1000, 1, [&](int64_t b, int64_t e) {
            EXPECT_EQ(e - b, 1000);
            EXPECT_EQ(std::this_thread::get_id(), outer);
        });
    });
    EXPECT_EQ(inner_calls, 4);
    for (const auto& [outer, inner] : nested) EXPECT_EQ(outer, inner);
    EXPECT_EQ(sd::parallel_detail::executor, nullptr);
    EXPECT_FALSE(sd::parallel_detail::active);
}

TEST(ParallelExecutor, FirstFailureIsReRaisedAfterEveryChunk) {
    ParallelExecutor pool(8);
    std::atomic<int> finished{0};
    try {
        pool.run(0, 8, 1, [&](int64_t b, int64_t) {
            if (b == 2) throw std::runtime_error("chunk 2");
            if (b == 5) throw std::logic_error("chunk 5");
            std::this_thread::sleep_for(std::chrono::milliseconds(b == 7 ? 20 : 0));
            ++finished;
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "chunk 2");
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "chunk 5");
    }
    EXPECT_EQ(finished, 6);  // the other chunks all ran to the end
    // The pool stays usable and the next run starts without the old error.
    EXPECT_EQ(run_chunks(pool, 0, 8, 1).size(), 8u);
    // A failure on the caller's own chunk reaches the caller as well.
    EXPECT_THROW(pool.run(0, 8, 1, [](int64_t b, int64_t) { if (b == 0) throw std::out_of_range("zero"); }),
                 std::out_of_range);
    // Inline runs restore the active flag when the body throws.
    ParallelExecutor single(1);
    EXPECT_THROW(single.run(0, 8, 1, [](int64_t, int64_t) { throw std::runtime_error("inline"); }), std::runtime_error);
    EXPECT_FALSE(sd::parallel_detail::active);
    EXPECT_THROW(sd::parallel_for(0, 8, 1, [](int64_t, int64_t) { throw std::runtime_error("loop"); }), std::runtime_error);
    EXPECT_FALSE(sd::parallel_detail::active);
}

TEST(ParallelExecutor, RunsFromSeveralThreadsTakeTurns) {
    ParallelExecutor pool(4);
    std::atomic<int64_t> total{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 4; ++t) {
        callers.emplace_back([&] {
            for (int rep = 0; rep < 50; ++rep) {
                pool.run(0, 1000, 10, [&](int64_t b, int64_t e) { total += e - b; });
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(total, 4 * 50 * 1000);
    EXPECT_LE(pool.worker_count(), 3);
}

TEST(ParallelExecutor, ScopedInstallationRestoresThePreviousPool) {
    ParallelExecutor outer(2), inner(2);
    {
        sd::parallel_detail::ScopedExecutor a(&outer);
        {
            sd::parallel_detail::ScopedExecutor b(&inner);
            EXPECT_EQ(sd::parallel_detail::executor, &inner);
        }
        EXPECT_EQ(sd::parallel_detail::executor, &outer);
    }
    EXPECT_EQ(sd::parallel_detail::executor, nullptr);
}

TEST(ParallelExecutor, DestroyingAnUnusedPoolStartsNoThread) {
    ParallelExecutor pool(16);
    EXPECT_EQ(pool.worker_count(), 0);
}

// With far more threads than cores, threads are descheduled while they claim and run chunks: every index
// must still be run exactly once in every run, with two callers taking turns.
TEST(ParallelExecutor, OversubscribedPoolRunsEveryIndexOnce) {
    const int hw = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    ParallelExecutor pool(std::clamp(3 * hw, 8, 64));
    constexpr int64_t kRange = 1000;
    std::vector<std::thread> callers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 2; ++t) {
        callers.emplace_back([&] {
            std::vector<std::atomic<int>> hits(kRange);
            for (int rep = 0; rep < 100; ++rep) {
                for (auto& h : hits) h.store(0);
                pool.run(0, kRange, 1, [&](int64_t b, int64_t e) {
                    for (int64_t i = b; i < e; ++i) hits[static_cast<size_t>(i)].fetch_add(1);
                });
                for (const auto& h : hits) wrong += h.load() != 1;
            }
        });
    }
    for (auto& c : callers) c.join();
    EXPECT_EQ(wrong, 0);
}
