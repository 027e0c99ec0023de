// Live reload: a watcher thread that turns changes under the document root into events, the change
// stream that pollers hold open for each page, and the script that pages get to follow it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_state.h"
#include "engine/reload/folder_guards.h"
#include "engine/text.h"
#include "platform/platform.h"

namespace zelvio::engine {

struct server_context;
struct connection;

// The stream's name, in the folder of the page that follows it (the script asks for it relative to
// the page, so that a browser sends the credentials of the page's protected folder with it).
inline constexpr char change_stream_name[] = "zelviotestingserver.events";
// Streams are kept alive through routers that drop silent connections.
inline constexpr int64_t stream_ping_ms = 30000;
// A client that reads nothing: its stream ends once this much waits for it (its page reconnects).
inline constexpr size_t most_stream_backlog = 256 * 1024;
// HTML pages larger than this are sent unchanged: they are read whole to take the script.
inline constexpr int64_t largest_scripted_page = 8 * 1024 * 1024;

struct changed_path {
    std::string uri;    // percent-encoded, from the root's "/"; "*" when unknown
    std::string guard;  // the password file that protects it, empty when none
};

struct change_event {
    uint64_t number = 0;
    std::vector<changed_path> paths;
};

struct live_reload {
    std::atomic<uint64_t> published{0};
    std::mutex lock;
    std::deque<change_event> recent;  // the last events, for pollers that have not taken them yet
    std::atomic<bool> stopping{false};
    std::mutex wait_lock;
    std::condition_variable wake;
    bool watching = false;  // under wait_lock: the watch (or the first scan) is in place
    std::condition_variable watching_changed;
    std::thread thread;
    folder_guards guards;  // the watcher thread's alone
};

// The live_reload option, read before the pollers start (they look at ctx->reload): the record of
// the events when it is "yes". False for a bad value.
bool set_up_live_reload(server_context* ctx);
// Starts the watcher thread of a set-up live reload, once the pollers run.
bool start_live_reload(server_context* ctx);
// Ends and joins the watcher thread; for any context, any number of times.
void stop_live_reload(server_context* ctx);
// On the watcher thread: one event for the paths, each named with the guard it lay under.
void publish_changes(server_context* ctx, const std::vector<std::string>& relative_paths);

// What a poller passes on to its streams.
struct stream_news {
    std::vector<change_event> events;
    bool ping = false;
};
// The events after *seen and whether a keep-alive line is due; false when there is nothing.
bool take_stream_news(server_context* ctx, uint64_t* seen, int64_t now, int64_t* next_ping, stream_news* out);

// The stream's side of a connection.
bool is_change_stream_request(const connection* conn);
void open_change_stream(connection* conn, const char* path);
connection_wait step_change_stream(connection* conn);
connection_wait send_stream_news(connection* conn, const stream_news& news);

// Whether a changed path (relative to the root) is one no page hears of: hidden names, password
// files, the hide patterns, the server's own log files.
bool is_ignored_change(const server_context* ctx, const std::string& relative);
// The bytes of one event for a stream whose client passed the check of `guard` (empty: none);
// empty when no path of it may be named to that client.
std::string change_event_text(const change_event& event, const std::string& guard);

// The page side: the script, and where it goes.
extern const char reload_script[];
void insert_reload_script(std::string* page);
// Reads a text/html answer's whole body and inserts the script; false to send the file unchanged.
bool load_scripted_page(connection* conn, text_span type, const char* coding_part, const file_info* info,
                        std::string* page);
// The entity tag of a page with the script, which is not the stored file's.
void mark_scripted_tag(char* tag, size_t size);

}  // namespace zelvio::engine
