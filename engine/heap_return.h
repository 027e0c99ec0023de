// Freed heap memory back to the system after a burst of connections. The C library keeps the pages
// that a flood's connection records and TLS objects used once they are freed, so after a few
// thousand cut-off handshakes the process would stay many times the size it started with.
#pragma once

#include <cstdint>

namespace zelvio::engine {

// Called by each poller once a turn of its loop with the connections it holds and the time. Costs
// a few comparisons, except when that count has fallen to half of a peak of a burst's size: then
// the free memory goes back to the system, at most once a second for the whole process.
void note_connections_held(int held, int64_t now_ms);

}  // namespace zelvio::engine
