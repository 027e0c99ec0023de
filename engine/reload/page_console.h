// The phone's console: pages get a script that sends their console messages, errors and comings
// and goings in batches to a reserved name beside them; the batches are read here (on the poller,
// never holding a worker) and handed to the embedder one message at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/connection_state.h"
#include "engine/text.h"

namespace zelvio::engine {

struct server_context;
struct connection;

// The batches' name, in the folder of the page that sends them (so a browser sends the credentials
// of the page's protected folder with them, as it does for the change stream).
inline constexpr char console_name[] = "zelviotestingserver.console";
// A batch is small: a page sends a few messages at a time. Beyond this it gets 413 unread.
inline constexpr int64_t most_console_batch = 64 * 1024;
// A message's text beyond this is cut (at a character's start) and marked with "...".
inline constexpr size_t most_console_text = 4 * 1024;

// The page_console option ("no", "yes", "all"), read at start; false for a bad value.
bool set_up_page_console(server_context* ctx);

// One message of a batch, decoded.
struct console_record {
    std::string level, page, file, text;
    int line = 0;
    int column = 0;
};
// A batch is lines of six blank-separated, percent-encoded fields: level, page, file, line, column,
// text. Lines that are not such a record, or of an unknown level, are skipped; texts are cut.
std::vector<console_record> parse_console_batch(text_span body);

// The reserved name's side of a connection.
bool is_console_request(const connection* conn);
// From the dispatcher: 405 unless POST, 411 without a sure length, 413 beyond the bound; else the
// batch is read (what came with the head now; on a poller the rest as it arrives, see
// conn->console_reading) and answered 204.
// True when the rest of the batch is left for the poller to collect (step_console_batch).
bool answer_console_request(connection* conn);
// On a poller, while conn->console_reading: reads what has arrived. Waits for read (or for write
// while a "100 Continue" is still on its way), close when the client left; once the batch is
// whole it is handed over and answered, and console_reading is false.
connection_wait step_console_batch(connection* conn);

// The script that pages get, inserted near the page's start so that it hears of errors in the
// page's own first scripts.
std::string console_script(bool every_call);
void insert_console_script(std::string* page, const std::string& script);

}  // namespace zelvio::engine
