// The burst watch of each poller, and the one return of free memory it asks for after a burst.
#include "engine/heap_return.h"

#include <atomic>

#include "platform/platform.h"

namespace zelvio::engine {

namespace {

// Connections one poller must have held for their end to count as a burst: below that, what is
// left behind is too little to be worth a pass over the heap.
constexpr int burst_connections = 64;
// A return walks the whole heap under its locks: not more often than this.
constexpr int64_t return_interval_ms = 1000;

struct burst_watch {
    int peak = 0;
    int64_t wanted_since_ms = -1;  // when the count fell to half of the peak, or -1
};

thread_local burst_watch watch;

std::atomic<int64_t> last_return_ms{-1};  // when the last return began

}  // namespace

void note_connections_held(int held, int64_t now_ms) {
    burst_watch& w = watch;
    if (held > w.peak) w.peak = held;
    if (w.wanted_since_ms < 0) {
        if (w.peak < burst_connections || held * 2 > w.peak) return;
        w.wanted_since_ms = now_ms;
    }
    // One return serves every poller whose burst ended before it began.
    int64_t last = last_return_ms.load(std::memory_order_relaxed);
    if (last < w.wanted_since_ms) {
        if (last >= 0 && now_ms - last < return_interval_ms) return;
        if (!last_return_ms.compare_exchange_strong(last, now_ms, std::memory_order_relaxed)) return;
        return_free_memory();
    }
    w.peak = held;
    w.wanted_since_ms = -1;
}

}  // namespace zelvio::engine
