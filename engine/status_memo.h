// File statuses a poller thread took since it last received bytes, so that the requests of one
// read (an HTTP/2 client's many streams, often for files of one folder) share one look at each
// path. Sound because every request it answers was received before the status was taken: the
// answer is the one it would have had if it had been served the moment the status was taken. The
// engine's own changes (a PUT, a DELETE, a folder made) forget every remembered status at once,
// on every thread.
#pragma once

#include "platform/platform.h"

namespace zelvio::engine {

// Statuses are remembered on this thread from now on (a poller's, for its whole life).
void remember_statuses_here();
// True when a status of path, taken since this thread last received bytes, is known: *info and
// *found are then what the status query gave.
bool recall_status(const char* path, file_info* info, bool* found);
void keep_status(const char* path, const file_info& info, bool found);
// Bytes arrived on this thread: what it remembers may be older than the request they carry.
void forget_statuses_here();
// The engine changed the file system: every thread forgets what it remembers.
void note_files_changed();

}  // namespace zelvio::engine
