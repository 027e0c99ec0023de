// How many pollers the engine starts: one per core the process may run on, not per core the
// machine has, so that a server pinned to a few cores does not run a crowd of threads there.
#include "engine/poller.h"

#include <gtest/gtest.h>

#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

using namespace zelvio::engine;

namespace {

#ifdef __linux__
// poller_count() as seen from a thread allowed only the first `cores` cores of its mask.
int pollers_on_first_cores(int cores) {
    int counted = -1;
    std::thread probe([&] {
        cpu_set_t mask;
        CPU_ZERO(&mask);
        if (sched_getaffinity(0, sizeof mask, &mask) != 0) return;
        cpu_set_t narrowed;
        CPU_ZERO(&narrowed);
        int kept = 0;
        for (int cpu = 0; cpu < CPU_SETSIZE && kept < cores; ++cpu) {
            if (!CPU_ISSET(cpu, &mask)) continue;
            CPU_SET(cpu, &narrowed);
            ++kept;
        }
        if (kept < cores || sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) return;
        counted = poller_count();
    });
    probe.join();
    return counted;
}
#endif

TEST(poller_count, follows_the_affinity_mask) {
#ifdef __linux__
    if (std::thread::hardware_concurrency() < 3) GTEST_SKIP() << "needs a machine with more cores than the mask";
    for (int cores : {1, 2}) {
        SCOPED_TRACE(cores);
        EXPECT_EQ(pollers_on_first_cores(cores), cores);
    }
#else
    GTEST_SKIP() << "the affinity mask is set through Linux calls here";
#endif
}

TEST(poller_count, stays_within_its_bounds) {
    int count = poller_count();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, max_pollers);
}

}  // namespace
