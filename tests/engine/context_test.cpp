// The server context: option checks at start, defaults, the error log and its line format, bounded
// formatting, the error-message hook, stopping and restarting, and num_threads 0.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/context.h"
#include "engine/request/answer.h"
#include "engine/request/request.h"
#include "support/test_support.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// Starts servers with chosen options and checks the resulting context, the error log,
// last_error_text and the texts given to the error-message hook. collect_message stores each text
// in the shared list and take_messages empties it, so a test can check one step at a time.
// log_from_request turns certain URIs into logging calls, which lets a plain HTTP request produce
// log lines tied to a client. The closing tests cover starting, queueing and stopping, including
// servers with no worker threads.
std::mutex messages_lock;
// Guarded by messages_lock, because the hook may run on a server thread while the test reads the
// list.
std::vector<std::string> messages;
// Returned by collect_message: 0 lets a message go on to the log file, nonzero keeps it out.
std::atomic<int> swallow_messages{0};

int collect_message(const connection*, const char* message) {
    std::lock_guard<std::mutex> guard(messages_lock);
    // Copies the characters, so the entry stays valid whatever happens to the caller's buffer
    // after the hook returns.
    messages.emplace_back(message);
    return swallow_messages.load();
}

int log_from_request(connection* conn) {
    const char* uri = connection_request(conn)->uri;
    if (std::strncmp(uri, "/cut-me", 7) == 0) {
        char small[16];
        // 16 bytes hold 15 characters and the terminator, so "/cut-meuuu..." becomes "/cut-me"
        // plus eight 'u'. The cut itself causes the log line that error_log_lines expects.
        format_bounded(conn, small, sizeof small, "%s", uri);
        send_error_response(conn, 200, "OK", "%s", small);
        return 1;
    }
    if (std::strncmp(uri, "/log-me", 7) != 0) return 0;
    log_error(conn, "%s", "a message about this request");
    send_error_response(conn, 200, "OK", "%s", "logged");
    return 1;
}

// Returns the collected texts and leaves the list empty in one locked step, so no message is lost
// or seen twice.
std::vector<std::string> take_messages() {
    std::lock_guard<std::mutex> guard(messages_lock);
    return std::exchange(messages, {});
}

// The shared list and switch outlive a single test, so they are cleared before each one. Tests
// create their own servers and declare the hooks struct first, so it is destroyed after the server
// that points to it.
class context : public ::testing::Test {
protected:
    void SetUp() override {
        take_messages();
        swallow_messages = 0;
    }
};

TEST_F(context, start_refuses_bad_options) {
    temp_folder root;
    struct bad_case {
        std::vector<std::string> options;
        std::string error;
    };
    // Covers a name in the wrong letter case, an unknown name, a password file that cannot be
    // opened, whose message ends with the system's error text, and an address part above 255.
    const std::vector<bad_case> cases = {
        {{"Document_Root", root.path()}, "Invalid option: Document_Root"},
        {{"listening_ports", "127.0.0.1:0", "no_such_option", "1"}, "Invalid option: no_such_option"},
        {{"listening_ports", "127.0.0.1:0", "global_auth_file", root.path() + "/missing"},
         "Cannot open " + root.path() + "/missing: No such file or directory"},
        {{"listening_ports", "127.0.0.1:0", "access_control_list", "+300.1.1.1"},
         "subnet must be [+|-]x.x.x.x[/x]"},
    };
    for (const bad_case& c : cases) {
        std::string error;
        EXPECT_EQ(try_start(c.options, &error), nullptr) << c.error;
        EXPECT_EQ(error, c.error);
    }

    // A null value: start_server's own list, since the helper takes texts.
    const char* options[] = {"listening_ports", "127.0.0.1:0", "document_root", nullptr, nullptr};
    // The null at index 3 stands where a value belongs, so it is reported under its option name.
    // The null at index 4 stands where a name would be and ends the list.
    const char* error = nullptr;
    EXPECT_EQ(start_server(nullptr, nullptr, options, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error, "document_root: option value cannot be NULL");
}

TEST_F(context, values_defaults_duplicates_and_empty_values) {
    temp_folder root;
    root.write("a.txt", "second root");
    server_hooks hooks{.on_error_message = collect_message};
    // The later document_root wins, with one warning. The empty cgi_pattern and index_files count
    // as given values, so their defaults must not replace them.
    test_server server({"document_root", "/nonexistent-first-root", "document_root", root.path(), "cgi_pattern", "",
                        "index_files", "", "allow_port_reuse", "1"},
                       &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    std::vector<std::string> logged = take_messages();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0], "warning: document_root: duplicate option");

    const server_context* ctx = server.context();
    EXPECT_EQ(std::string(option_value(ctx, DOCUMENT_ROOT)), root.path());
    EXPECT_STREQ(option_value(ctx, CGI_PATTERN), "");  // stored, the default not applied
    EXPECT_STREQ(option_value(ctx, INDEX_FILES), "");
    EXPECT_STREQ(option_value(ctx, ENABLE_KEEP_ALIVE), "no");
    EXPECT_STREQ(option_value(ctx, AUTHENTICATION_DOMAIN), option_table[AUTHENTICATION_DOMAIN].default_value);
    EXPECT_STREQ(option_value(ctx, REQUEST_TIMEOUT_MS), "30000");
    EXPECT_EQ(option_value(ctx, ERROR_LOG_FILE), nullptr);
    EXPECT_EQ(option_value(ctx, SSL_CERTIFICATE), nullptr);
    EXPECT_STREQ(ctx->listing_sort_order, "ndtdddsd");
    // The OR of the three is 0 only if each of them is 0.
    EXPECT_EQ(ctx->no_cache.load() | ctx->no_cache_text_only.load() | ctx->cors_enabled.load(), 0);

    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /a.txt HTTP/1.1\r\n\r\n")).body, "second root");
    EXPECT_EQ(find_option("document_root"), DOCUMENT_ROOT);
    // Option names are matched with exact letter case, unlike "yes" values.
    EXPECT_EQ(find_option("Document_Root"), -1);
}

TEST_F(context, yes_switches_are_decided_once_at_start_in_any_letter_case) {
    // Only "yes" in any letter case switches on; "1" and "yes " with a trailing blank do not.
    const std::vector<std::pair<const char*, bool>> cases = {
        {"yes", true}, {"YES", true}, {"yEs", true}, {"no", false}, {"", false}, {"yes ", false}, {"1", false}};
    for (const auto& [value, expected] : cases) {
        test_server server({"enable_keep_alive", value, "enable_directory_listing", value});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        EXPECT_EQ(server.context()->keep_alive_enabled, expected) << "'" << value << "'";
        EXPECT_EQ(server.context()->listing_enabled, expected) << "'" << value << "'";
    }
}

TEST_F(context, allow_port_reuse_sets_the_address_reuse_option) {
    // The value is read as a leading number: " 1x" gives 1, while "" and "abc" give 0.
    const std::vector<std::pair<const char*, int>> cases = {
        {"1", 1}, {"0", 0}, {"", 0}, {"abc", 0}, {" 1x", 1}};
    for (const auto& [value, expected] : cases) {
        test_server server({"allow_port_reuse", value});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        EXPECT_EQ(server.context()->port_reuse != 0, expected != 0) << "'" << value << "'";
        int reuse = -1;
        socklen_t length = sizeof reuse;
        // Asks the kernel about the real listening socket, so a flag kept in the context but never
        // applied would fail here.
        ASSERT_EQ(getsockopt(server.context()->listeners[0].sock.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, &length), 0);
        // Compared as true or false, because some systems report a set option as a nonzero value
        // other than 1.
        EXPECT_EQ(reuse != 0, expected != 0) << "'" << value << "'";
    }
}

TEST_F(context, error_log_lines) {
    temp_folder logs;
    std::string log_path = logs.path() + "/error.log";
    server_hooks hooks{.on_request = log_from_request};
    test_server server({"error_log_file", log_path}, &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();

    // A message about no client: an empty address and no request part.
    log_server_error(server.context(), "plain %s %d", "message", 42);
    EXPECT_STREQ(last_error_text, "plain message 42");
    // A message about a request names the client, the method and the URI.
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /log-me?q=1 HTTP/1.1\r\n\r\n")).status, 200);
    // Control bytes cannot start a forged line.
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /log-me%0d%0a[0]%20[error]%09x HTTP/1.1\r\n\r\n")).status,
              200);
    // Bounded formatting reports its cut through the request's connection too.
    std::string long_uri = "/cut-me" + std::string(3000, 'u');
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET " + long_uri + " HTTP/1.1\r\n\r\n")).status, 200);

    // Each line: "[" ten or more digits "] [error] [client " address "] " and the rest.
    std::vector<std::pair<std::string, std::string>> lines;
    std::string log = logs.read("error.log");
    // The address part may be empty, which is how messages about no client appear.
    std::regex start("\\[(\\d{10,})\\] \\[error\\] \\[client ([0-9.]*)\\] ");
    for (size_t pos = 0; pos < log.size();) {
        size_t end = log.find('\n', pos);
        // Must stop the test here: with end at npos, pos = end + 1 would wrap to 0 and the loop
        // would start over for ever.
        ASSERT_NE(end, std::string::npos) << "unterminated line";
        std::string line = log.substr(pos, end - pos);
        pos = end + 1;
        std::smatch match;
        std::string head = line.substr(0, 64);
        ASSERT_TRUE(std::regex_search(head, match, start, std::regex_constants::match_continuous)) << line;
        long long stamp = std::atoll(match[1].str().c_str());
        // One minute of slack absorbs a slow run while still showing that the stamp is in seconds
        // of the current time.
        EXPECT_LE(std::llabs(stamp - static_cast<long long>(std::time(nullptr))), 60);
        // The prefix length found in head is applied to the full line, so the rest is kept uncut.
        lines.emplace_back(match[2].str(), line.substr(static_cast<size_t>(match.length(0))));
    }
    std::string cut_path = long_uri.substr(0, 15);
    // The query "?q=1" is left out of the log. The decoded CR and LF come back as %0D%0A and the
    // tab as %09, so the text stays on one line, while the brackets and blank are kept. In the
    // last row the URI appears whole; only the quoted buffer is cut to 15 characters.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"", "plain message 42"},
        {"127.0.0.1", "GET /log-me: a message about this request"},
        {"127.0.0.1", "GET /log-me%0D%0A[0] [error]%09x: a message about this request"},
        {"127.0.0.1", "GET " + long_uri + ": truncating vsnprintf buffer: [" + cut_path + "]"},
    };
    EXPECT_EQ(lines, expected);
}

TEST_F(context, long_messages_are_cut_to_8191_characters) {
    temp_folder logs;
    test_server server({"error_log_file", logs.path() + "/error.log"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    log_server_error(server.context(), "%s", std::string(10000, 'm').c_str());
    EXPECT_EQ(std::strlen(last_error_text), 8191u);
    std::string log = logs.read("error.log");
    std::string prefix = "] [error] [client ] ";
    // Searching for the fixed part skips the time stamp, which differs from run to run.
    size_t at = log.find(prefix);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(log.substr(at + prefix.size()), std::string(8191, 'm') + "\n");
}

TEST_F(context, error_message_hook_can_keep_messages_out_of_the_file) {
    temp_folder logs;
    server_hooks hooks{.on_error_message = collect_message};
    test_server server({"error_log_file", logs.path() + "/error.log"}, &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    swallow_messages = 1;
    log_server_error(server.context(), "%s", "kept out");
    // The hook sees the message even when it keeps it out of the file, and last_error_text is set
    // either way.
    EXPECT_EQ(take_messages(), std::vector<std::string>{"kept out"});
    EXPECT_EQ(logs.read("error.log"), "");
    EXPECT_STREQ(last_error_text, "kept out");
    swallow_messages = 0;
    log_server_error(server.context(), "%s", "let through");
    EXPECT_NE(logs.read("error.log").find("] [error] [client ] let through\n"), std::string::npos);
}

// The folder does not exist, so the log cannot be opened. The server must start all the same, and
// the message must still reach last_error_text.
TEST_F(context, unwritable_error_log_is_no_failure) {
    test_server server({"error_log_file", "/nonexistent-folder/error.log"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    log_server_error(server.context(), "%s", "nowhere to go");
    EXPECT_STREQ(last_error_text, "nowhere to go");
}

TEST_F(context, bounded_formatting) {
    server_hooks hooks{.on_error_message = collect_message};
    test_server server({}, &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    // Drops anything logged during the start, so the checks below see only their own messages.
    take_messages();

    char buffer[8] = "xxxxxxx";
    // Size 0 leaves no room even for a terminator, so the buffer must stay untouched.
    EXPECT_EQ(format_bounded(server.context()->log_connection.get(), buffer, 0, "%s", "text"), 0);
    EXPECT_STREQ(buffer, "xxxxxxx");  // nothing written
    EXPECT_EQ(format_bounded(server.context()->log_connection.get(), buffer, 1, "%s", ""), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_TRUE(take_messages().empty());  // an empty text fits

    // Size 1 holds only the terminator. Unlike the empty text above, "text" loses characters, so
    // the cut is reported with empty brackets.
    EXPECT_EQ(format_bounded(server.context()->log_connection.get(), buffer, 1, "%s", "text"), 0);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"truncating vsnprintf buffer: []"});

    // "12-abcdefgh" has 11 characters and the buffer keeps 7. The result is the stored length, 7,
    // not the 11 that snprintf would return, so callers can use it as an offset.
    EXPECT_EQ(format_bounded(server.context()->log_connection.get(), buffer, sizeof buffer, "%d-%s", 12, "abcdefgh"), 7);
    EXPECT_STREQ(buffer, "12-abcd");
    EXPECT_EQ(take_messages(), std::vector<std::string>{"truncating vsnprintf buffer: [12-abcd]"});

    // Seven characters and the terminator fill the 8 bytes exactly, which is no cut and must not
    // be reported.
    EXPECT_EQ(format_bounded(server.context()->log_connection.get(), buffer, sizeof buffer, "%s", "1234567"), 7);
    EXPECT_TRUE(take_messages().empty());

    std::vector<char> big(1000);
    // 299 characters are stored, but the message quotes just the first 200.
    EXPECT_EQ(format_bounded(server.context()->log_connection.get(), big.data(), 300, "%s", std::string(400, 'q').c_str()), 299);
    EXPECT_EQ(take_messages(),
              std::vector<std::string>{"truncating vsnprintf buffer: [" + std::string(200, 'q') + "]"});
}

TEST_F(context, many_servers_start_and_stop_in_one_process) {
    for (int i = 0; i < 12; ++i) {
        std::unique_ptr<raw_client> idle;  // outlives the server: still connected when the stop comes
        // Even rounds use one worker, odd rounds eight. In rounds 0 and 6 an idle client connects
        // first to a server with a single worker, and the file request must still be answered.
        test_server server({"num_threads", i % 2 == 0 ? "1" : "8", "request_timeout_ms", "300"});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        server.root().write("n.txt", std::to_string(i));
        if (i % 3 == 0) idle = std::make_unique<raw_client>(server.port());
        EXPECT_EQ(parse_answer(exchange(server.port(), "GET /n.txt HTTP/1.1\r\n\r\n")).body, std::to_string(i));
    }
    // Two at the same time.
    test_server first;
    test_server second;
    ASSERT_NE(first.context(), nullptr);
    ASSERT_NE(second.context(), nullptr);
    EXPECT_NE(first.port(), second.port());
    first.root().write("which", "first");
    second.root().write("which", "second");
    // Each server must serve its own root, which fails if any root or port setting is shared in
    // the process.
    EXPECT_EQ(parse_answer(exchange(second.port(), "GET /which HTTP/1.1\r\n\r\n")).body, "second");
    EXPECT_EQ(parse_answer(exchange(first.port(), "GET /which HTTP/1.1\r\n\r\n")).body, "first");
}

// Stops the server on another thread; fails (and ends the run rather than hang) if it never returns.
void stop_within(test_server& server, std::chrono::seconds limit) {
    // The future returned by std::async blocks in its destructor until the task ends.
    auto stopped = std::async(std::launch::async, [&] { server.stop(); });
    if (stopped.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "stop_server did not return";
        // Returning would therefore wait for the stuck stop; _Exit ends the process without
        // running destructors.
        std::_Exit(1);
    }
}

TEST_F(context, without_workers_connections_queue_unserved) {
    // "none" is not a number and counts as 0 workers.
    for (const char* count : {"0", "none"}) {
        test_server server({"num_threads", count});
        ASSERT_NE(server.context(), nullptr) << server.start_error();
        EXPECT_EQ(server.context()->worker_threads.size(), 0u);
        raw_client client(server.port());
        // The connection succeeds although no worker will ever read from it.
        ASSERT_TRUE(client.connected());
        ASSERT_TRUE(client.send("GET / HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(client.receive(SIZE_MAX, 300), "") << count;
        // The stop must finish without a worker to empty the queue.
        stop_within(server, std::chrono::seconds(20));
    }
}

TEST_F(context, stop_with_a_full_queue_and_no_workers) {
    test_server server({"num_threads", "0"});
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    // 20 fill the ring, the 21st holds the accepting thread, the rest wait in the backlog.
    std::vector<std::unique_ptr<raw_client>> clients;
    // 20 in the ring and one held by the accepting thread leave 3 in the backlog. Those still
    // count as connected, because the system completes the handshake before the server accepts.
    for (int i = 0; i < 24; ++i) {
        clients.push_back(std::make_unique<raw_client>(server.port()));
        ASSERT_TRUE(clients.back()->connected());
    }
    // Polls for at most 50 times 20 ms, about one second, since the accepting thread fills the
    // ring in its own time.
    for (int i = 0; i < 50; ++i) {
        {
            // The lock covers only the comparison and is released before the sleep; holding it
            // longer would keep the accepting thread from adding sockets.
            std::lock_guard<std::mutex> guard(server.context()->lock);
            if (server.context()->queue_in - server.context()->queue_out == socket_queue_size) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The accepting thread is waiting for a free slot that no worker will make, so the stop has to
    // wake it.
    stop_within(server, std::chrono::seconds(20));
    // Queued sockets are closed unserved.
    EXPECT_TRUE(clients.front()->wait_closed(2000));
    EXPECT_EQ(clients.front()->receive(SIZE_MAX, 0), "");
}

TEST_F(context, error_log_escapes_c1_controls) {
    temp_folder logs;
    server_hooks hooks{.on_request = log_from_request};
    test_server server({"error_log_file", logs.path() + "/error.log"}, &hooks);
    ASSERT_NE(server.context(), nullptr) << server.start_error();
    // CSI alone and as U+009B; U+00E9 and U+0100 keep their bytes 0x80-0x9F.
    EXPECT_EQ(parse_answer(exchange(server.port(), "GET /log-me%9b2J%c2%9b%c3%a9%c4%80 HTTP/1.1\r\n\r\n")).status,
              200);
    // Many terminals treat CSI like ESC [, so a raw CSI followed by "2J" would clear the screen of
    // whoever views the log. Escaping must follow whole UTF-8 characters: 0x80 is kept here as the
    // second byte of U+0100, while both bytes of U+009B are escaped.
    EXPECT_NE(logs.read("error.log").find("GET /log-me%9B2J%C2%9B\xc3\xa9\xc4\x80: a message about this request\n"),
              std::string::npos)
        << logs.read("error.log");
}

}  // namespace
