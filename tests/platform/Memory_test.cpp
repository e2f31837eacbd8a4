// Handing freed memory back to the system from several threads at once, as instances released
// together on their hosts' threads do. Each test runs in a process of its own, so this is the
// process's first trim: under another allocator than glibc's (AddressSanitizer's here, or one
// a host preloads) that first trim also sets up glibc's own heap.
#include "platform/Memory.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace quorvel {
namespace {

TEST(MemoryTest, FreedMemoryIsReturnedFromManyThreadsAtOnce) {
    constexpr int kThreads = 16;
    std::latch go(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&go] {
            go.arrive_and_wait();
            memory::returnFreedMemoryToSystem();
        });
    }
    for (auto& thread : threads) thread.join();
    // Threads that trimmed and ended, then more of them: each thread's end leaves the C
    // library's heap bookkeeping sound.
    for (int round = 0; round < 3; ++round) std::thread(memory::returnFreedMemoryToSystem).join();
    SUCCEED();
}

} // namespace
} // namespace quorvel
