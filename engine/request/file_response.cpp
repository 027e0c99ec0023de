// File responses: one header block, an optional single byte range, HEAD without body, the no-cache
// and cross-origin headers, and a body streamed from the file (or memory) without holding it whole.
#include "engine/request/file_response.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "engine/file_access.h"
#include "engine/reload/live_reload.h"
#include "engine/request/answer.h"
#include "engine/request/content_coding.h"
#include "engine/request/content_types.h"
#include "engine/request/gzip_answer.h"
#include "engine/request/gzip_body.h"
#include "engine/request/http_date.h"
#include "engine/request/request.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

constexpr int date_size = 64;
constexpr int head_buffer_size = 1024;

bool is_textual(text_span type) {
    return (type.size() >= 3 && std::memcmp(type.data(), "app", 3) == 0) ||
           (type.size() >= 4 && std::memcmp(type.data(), "text", 4) == 0);
}

}  // namespace

byte_range parse_range(const char* value, int64_t size) {
    byte_range range{range_kind::none, 0, size};
    if (value == nullptr || std::strncmp(value, "bytes=", 6) != 0) return range;
    long long first = 0;
    long long last = 0;
    const char* p = scan_integer(value + 6, &first);
    if (p == nullptr) return range;
    const bool have_last = *p == '-' && scan_integer(p + 1, &last) != nullptr;
    if (first < 0 || last < 0) return range;
    if (first >= size) return {range_kind::unsatisfiable, 0, 0};
    if (have_last) {
        if (last < first) return range;  // unusable: the whole content is sent
        if (last > size - 1) last = size - 1;
        return {range_kind::satisfiable, first, last - first + 1};
    }
    return {range_kind::satisfiable, first, size - first};
}

void format_entity_tag(char* buf, size_t size, const file_info* info) {
    // Made for every file answer and every revalidation: digits written by hand where they fit.
    constexpr size_t longest_tag = 1 + 16 + 1 + 19 + 1;
    if (size > longest_tag && info->size >= 0) {
        char* at = buf;
        *at++ = '"';
        auto time = static_cast<uint64_t>(info->modification_time);
        int shift = 60;
        while (shift > 0 && (time >> shift) == 0) shift -= 4;
        for (; shift >= 0; shift -= 4) *at++ = "0123456789abcdef"[(time >> shift) & 15];
        *at++ = '.';
        char digits[20];
        int count = 0;
        auto length = static_cast<uint64_t>(info->size);
        do {
            digits[count++] = static_cast<char>('0' + length % 10);
            length /= 10;
        } while (length != 0);
        while (count > 0) *at++ = digits[--count];
        *at++ = '"';
        *at = '\0';
        return;
    }
    std::snprintf(buf, size, "\"%" PRIx64 ".%" PRId64 "\"", static_cast<uint64_t>(info->modification_time),
                  info->size);
}

bool check_not_modified(const connection* conn, const file_info* info) {
    const char* modified_since = find_header(conn, "If-Modified-Since");
    const char* none_match = find_header(conn, "If-None-Match");
    char tag[date_size];
    format_entity_tag(tag, sizeof tag, info);
    if (conn->server->no_cache) return false;
    if (none_match != nullptr && compare_nocase(none_match, tag) == 0) return true;
    // The tag of the compressed answer names the same file.
    if (none_match != nullptr && conn->server->compress_enabled) {
        mark_compressed_tag(tag, sizeof tag);
        if (compare_nocase(none_match, tag) == 0) return true;
    }
    if (modified_since == nullptr) return false;
    // 0 is what a text that is no date gives: it must not match content from memory (time 0).
    int64_t since = parse_http_date(modified_since);
    return since > 0 && info->modification_time <= since;
}

int64_t send_file_body(connection* conn, file_info* info, int64_t offset, int64_t length) {
    if (length <= 0) return 0;
    if (info->memory_data != nullptr) {
        if (info->size <= 0 || offset >= info->size) return 0;
        int64_t n = length < info->size - offset ? length : info->size - offset;
        int64_t sent = send_data(conn, info->memory_data + offset, n);
        conn->bytes_sent += sent;
        return sent;
    }
    if (info->descriptor < 0) return 0;
    // Counts its bytes in conn->bytes_sent itself; on a poller it may take the descriptor over.
    return send_file_range(conn, &info->descriptor, offset, length);
}

void serve_file(connection* conn, const char* path, const file_info* found) {
    const server_context* ctx = conn->server;
    int64_t now = static_cast<int64_t>(std::time(nullptr));
    text_span type = find_content_type(ctx, path);

    opened_file file(*found);
    file_info* info = &file.info;
    if (!open_for_sending(conn, path, info)) {
        send_error_response(conn, 500, "Internal Server Error", "fopen(%s): %s", path, system_error_text());
        return;
    }
    const char* coding_part = content_coding_part(conn, path, info, &type);
    std::unique_ptr<gzip_body> compressor;
    if (compresses_on_the_fly(conn, path, info, type, coding_part)) compressor = gzip_body::create();

    const char* connection_value = keep_alive_allowed(conn) ? "keep-alive" : "close";
    byte_range range = parse_range(find_header(conn, "Range"), info->size);
    if (range.kind == range_kind::unsatisfiable) {
        conn->response_status = 416;
        send_formatted(conn,
                       "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Range: bytes */%" PRId64
                       "\r\nContent-Length: 0\r\nConnection: %s\r\n%s\r\n",
                       info->size, connection_value, ctx->extra_headers.c_str());
    } else {
        int status = 200;
        const char* reason = "OK";
        char content_range[date_size] = "";
        if (range.kind == range_kind::satisfiable) {
            status = 206;
            reason = "Partial Content";
            format_bounded(conn, content_range, sizeof content_range,
                           "Content-Range: bytes %" PRId64 "-%" PRId64 "/%" PRId64 "\r\n", range.first,
                           range.first + range.length - 1, info->size);
        }
        char date[date_size];
        char last_modified[date_size];
        char tag[date_size];
        format_http_date(date, sizeof date, now);
        format_http_date(last_modified, sizeof last_modified, info->modification_time);
        format_entity_tag(tag, sizeof tag, info);

        const char* no_cache_part = "";
        if (ctx->no_cache && (!ctx->no_cache_text_only || is_textual(type))) {
            std::memcpy(last_modified, date, sizeof date);
            no_cache_part = "Cache-Control: no-cache, must-revalidate\r\nPragma: no-cache\r\n";
        }
        const char* cors_part = ctx->cors_enabled ? "Access-Control-Allow-Origin: *\r\n" : "";

        conn->response_status = status;
        bool with_body = std::strcmp(conn->request.method, "HEAD") != 0 && range.length > 0;
        std::string page;  // a page with the live reload script
        bool scripted = with_body && range.kind == range_kind::none && load_scripted_page(conn, type, coding_part, info, &page);
        if (scripted) {
            range.length = static_cast<int64_t>(page.size());
            mark_scripted_tag(tag, sizeof tag);
        }
        // Compressed on the fly: a body in memory whole, with its length; a file as it is sent,
        // whose length is known only at its end.
        bool streamed_gzip = false;
        bool chunked = false;
        std::unique_ptr<body_coder> coder;
        if (compressor != nullptr) {
            mark_compressed_tag(tag, sizeof tag);
            coding_part = gzip_coding_part;
            if (with_body && info->memory_data != nullptr && !scripted) {
                page.assign(info->memory_data, static_cast<size_t>(info->size));
                scripted = true;
            }
            if (scripted) {
                std::string compressed;
                compressor->add(page.data(), page.size(), true, &compressed);
                page.swap(compressed);
                range.length = static_cast<int64_t>(page.size());
            } else {
                streamed_gzip = true;
                // Chunks frame a body of unknown length on HTTP/1.1: a kept-alive connection goes on,
                // and a client sees where the body ends. An HTTP/1.0 client reads to the close; an
                // HTTP/2 stream's own frames delimit the bare bytes.
                chunked = !conn->carrier_frames_body && conn->request.version != nullptr &&
                          std::strcmp(conn->request.version, "1.1") == 0;
                if (!chunked && !conn->carrier_frames_body) {
                    end_connection_after_answer(conn);
                    connection_value = "close";
                }
                if (with_body) {
                    coder = make_gzip_coder(std::move(compressor),
                                            chunked ? gzip_framing::chunked : gzip_framing::bare);
                }
            }
        }
        char length_part[date_size] = "Transfer-Encoding: chunked\r\n";
        if (!streamed_gzip) {
            fixed_text length(length_part, sizeof length_part);
            length.put("Content-Length: ").put_number(range.length).put("\r\n").finish();
        } else if (!chunked) {
            length_part[0] = '\0';
        }
        static constexpr char head_format[] =
            "HTTP/1.1 %d %s\r\nDate: %s\r\nLast-Modified: %s\r\nEtag: %s\r\n%s%s%sContent-Type: %.*s\r\n"
            "%s%sConnection: %s\r\nAccept-Ranges: bytes\r\n%s\r\n";
        // By hand: one per file answer, and the format above (kept for a head too long for the
        // buffer) cost more than the copies.
        char head[head_buffer_size];
        fixed_text out(head, sizeof head);
        out.put("HTTP/1.1 ").put_number(status).put(" ").put(reason);
        out.put("\r\nDate: ").put(date).put("\r\nLast-Modified: ").put(last_modified);
        out.put("\r\nEtag: ").put(tag).put("\r\n").put(no_cache_part).put(cors_part).put(ctx->extra_headers.c_str());
        out.put("Content-Type: ").put(type).put("\r\n").put(coding_part);
        out.put(length_part);
        out.put("Connection: ").put(connection_value).put("\r\nAccept-Ranges: bytes\r\n").put(content_range);
        out.put("\r\n");
        int n = out.finish();
        if (n > 0) {
            // Held back by the system until the body follows, so head and body share a packet.
            if (with_body) {
                send_data_more(conn, head, n);
            } else {
                send_data(conn, head, n);
            }
        } else {
            send_formatted(conn, head_format, status, reason, date, last_modified, tag, no_cache_part, cors_part,
                           ctx->extra_headers.c_str(), static_cast<int>(type.size()), type.data(), coding_part,
                           length_part, connection_value, content_range);
        }
        if (with_body) {
            int64_t before = conn->bytes_sent;
            if (scripted) {
                conn->bytes_sent += send_data(conn, page.data(), range.length);
            } else if (coder != nullptr) {
                // Counts the compressed bytes itself; a body cut short ends the connection.
                send_coded_file_range(conn, &info->descriptor, range.first, range.length, std::move(coder));
            } else {
                send_file_body(conn, info, range.first, range.length);
            }
            // A body short of its length (the file shrank, a read failed) leaves the client
            // waiting for the rest, or taking the next answer for it: only closing ends it. A body
            // still on its way is checked as it goes.
            // A compressed body is shorter by design: its own sending ends the connection when the
            // file gives less.
            if (!streamed_gzip && conn->bytes_sent - before < range.length && !answer_in_flight(conn)) {
                end_connection_after_answer(conn);
            }
        }
    }
}

}  // namespace zelvio::engine
