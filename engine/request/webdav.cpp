// WebDAV PROPFIND and the write methods PUT and DELETE. An upload without a start offset goes to a
// temporary file beside the target and replaces it only once the whole body has arrived, so a
// failed upload never destroys what was there.
#include "engine/request/webdav.h"

#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "engine/file_access.h"
#include "engine/request/answer.h"
#include "engine/request/hidden_names.h"
#include "engine/request/http_date.h"
#include "engine/request/link_rules.h"
#include "engine/request/listing.h"
#include "engine/request/request.h"
#include "engine/status_memo.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

constexpr int body_chunk_size = 8192;

// Where a walk over the folders of a path begins. The folders down to the document root exist, so
// the walk starts there: nothing above the root is looked at, let alone created.
size_t folder_walk_start(const connection* conn, const char* path) {
    const char* root = option_value(conn->server, DOCUMENT_ROOT);
    size_t root_length = root != nullptr ? std::strlen(root) : 0;
    return root_length > 2 && std::strncmp(path, root, root_length) == 0 ? root_length : 2;
}
constexpr char propfind_entry[] =
    "<d:response><d:href>%s</d:href><d:propstat><d:prop><d:resourcetype>%s</d:resourcetype>"
    "<d:getcontentlength>%" PRId64 "</d:getcontentlength><d:getlastmodified>%s</d:getlastmodified></d:prop>"
    "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>\n";

void send_propfind_entry(connection* conn, const char* href, const file_info& info) {
    char date[64];
    format_http_date(date, sizeof date, info.modification_time);
    int n = send_formatted(conn, propfind_entry, href, info.is_directory ? "<d:collection/>" : "", info.size, date);
    conn->bytes_sent += n;
}

// Room for any decoded target and any entry name: a cut href would name another resource.
constexpr size_t propfind_joined_size = raw_uri_size + max_path_length;

void print_propfind_entry(listing_entry* entry, void* sink) {
    auto* conn = static_cast<connection*>(sink);
    std::unique_ptr<char[]> joined(new (std::nothrow) char[propfind_joined_size * 4]);
    if (joined == nullptr) return;
    char* href = joined.get() + propfind_joined_size;
    format_bounded(conn, joined.get(), propfind_joined_size, "%s%s", conn->request.uri, entry->name);
    percent_encode_path(joined.get(), href, propfind_joined_size * 3);
    send_propfind_entry(conn, href, entry->info);
}

int64_t upload_offset(const connection* conn) {
    return parse_upload_offset(find_header(conn, "Content-Range"));
}


// A name beside the target that no concurrent upload uses; false when it would not fit whole (a
// cut name could be an existing file, which the upload would then overwrite).
bool temporary_name(const char* path, char* out, size_t size) {
    static std::atomic<unsigned long> counter{0};
    const char* slash = std::strrchr(path, '/');
    int folder_length = slash != nullptr ? static_cast<int>(slash - path) + 1 : 0;
    int n = std::snprintf(out, size, "%.*s.upload-%lx-%lu.part", folder_length, path, current_thread_id(),
                          counter.fetch_add(1) + 1);
    return n >= 0 && static_cast<size_t>(n) < size;
}

// The length tells a kept-alive client where this answer ends, so the next request can follow.
void send_put_success(connection* conn, int status) {
    conn->response_status = status;
    send_formatted(conn, "HTTP/1.1 %d OK\r\nContent-Length: 0\r\n%s\r\n", status, conn->server->extra_headers.c_str());
}

// Writes the body at the offset of an existing (or new) file: resuming keeps the bytes before it.
// A link at the target is replaced by a new file, never written through.
void put_at_offset(connection* conn, const char* path, int64_t offset) {
    opened_file opened;
    if (!open_file_no_follow(conn, path, 0, &opened.info) || opened.stream() == nullptr) {
        send_error_response(conn, 500, "Internal Server Error", "fopen(%s): %s", path, system_error_text());
        return;
    }
    if (!seek_stream(opened.stream(), offset)) {
        opened.close();
        send_error_response(conn, 500, "Internal Server Error", "fseek(%s): %s", path, system_error_text());
        return;
    }
    bool copied = copy_request_body(conn, opened.stream());
    note_files_changed();  // written in place, whole or in part: no rename says so
    if (copied) send_put_success(conn, 206);
}

void put_replacing(connection* conn, const char* path, int status) {
    file_info target{};
    // A link at the target is replaced by the rename below, so where it leads needs no look.
    if (file_status(conn, path, &target) && target.memory_data == nullptr && !is_link(path)) {
        // A target that cannot be written to is left as it is.
        opened_file probe;
        if (!open_file(conn, path, "r+b", &probe.info) || probe.stream() == nullptr) {
            send_error_response(conn, 500, "Internal Server Error", "fopen(%s): %s", path, system_error_text());
            return;
        }
    }
    char temporary[max_path_length];
    if (!temporary_name(path, temporary, sizeof temporary)) {
        send_error_response(conn, 500, "Internal Server Error", "%s", "Path too long for an upload");
        return;
    }
    opened_file upload;
    if (!open_file_no_follow(conn, temporary, 1, &upload.info) || upload.stream() == nullptr) {
        send_error_response(conn, 500, "Internal Server Error", "fopen(%s): %s", path, system_error_text());
        return;
    }
    bool copied = copy_request_body(conn, upload.stream());
    // Closed before the rename, and checked: a write error may show only here.
    bool closed = upload.close();
    if (!copied) {
        file_remove(temporary);
        return;
    }
    if (!closed || !file_rename(temporary, path)) {
        const char* reason = system_error_text();
        file_remove(temporary);
        send_error_response(conn, 500, "Internal Server Error", "rename(%s): %s", path, reason);
        return;
    }
    send_put_success(conn, status);
}

}  // namespace

int64_t parse_upload_offset(const char* value) {
    long long first = -1;
    if (value == nullptr || std::strncmp(value, "bytes=", 6) != 0 || scan_integer(value + 6, &first) == nullptr) {
        return -1;
    }
    return first >= 0 ? first : -1;
}

void handle_propfind(connection* conn, const file_info* info, const char* path) {
    const char* depth = find_header(conn, "Depth");
    conn->response_status = 207;
    send_formatted(conn, closing::after, "HTTP/1.1 207 Multi-Status\r\nConnection: close\r\nContent-Type: text/xml; charset=utf-8\r\n%s\r\n",
                   conn->server->extra_headers.c_str());
    conn->bytes_sent += send_formatted(conn, "%s",
                                       "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:multistatus xmlns:d='DAV:'>\n");
    char href[raw_uri_size * 3];
    percent_encode_path(conn->request.uri, href, sizeof href);
    send_propfind_entry(conn, href, *info);

    if (info->is_directory && conn->server->listing_enabled &&
        (depth == nullptr || std::strcmp(depth, "0") != 0)) {
        scan_directory(conn, path, conn, print_propfind_entry);
    }
    conn->bytes_sent += send_formatted(conn, "%s", "</d:multistatus>\n");
}

put_dir_result put_dir(connection* conn, const char* path) {
    size_t length = std::strlen(path);
    for (size_t i = folder_walk_start(conn, path); i < length; ++i) {
        if (path[i] != '/') continue;
        if (i >= static_cast<size_t>(max_path_length)) return put_dir_result::failed;
        char prefix[max_path_length];
        std::memcpy(prefix, path, i);
        prefix[i] = '\0';
        file_info info{};
        if (!file_status(conn, prefix, &info) && !file_make_directory(prefix)) return put_dir_result::failed;
        if (i == length - 1) return put_dir_result::folder_made;
    }
    return put_dir_result::ready;
}

bool copy_request_body(connection* conn, FILE* stream) {
    if (conn->content_length < 0) {
        send_error_response(conn, 411, "Length Required", "%s", "");
        return false;
    }
    if (const char* expect = find_header(conn, "Expect")) {
        if (compare_nocase(expect, "100-continue") != 0) {
            send_error_response(conn, 417, "Expectation Failed", "%s", "");
            return false;
        }
        send_formatted(conn, "%s", "HTTP/1.1 100 Continue\r\n\r\n");
    }

    bool failed = false;
    int64_t buffered = conn->io.data_len - conn->request_len - conn->body_consumed;
    int64_t wanted = conn->content_length - conn->body_consumed;
    if (buffered > wanted) buffered = wanted;
    if (buffered > 0) {
        const char* start = conn->io.buffer + conn->request_len + conn->body_consumed;
        if (std::fwrite(start, 1, static_cast<size_t>(buffered), stream) != static_cast<size_t>(buffered)) {
            failed = true;
        }
        conn->body_consumed += buffered;
    }
    char chunk[body_chunk_size];
    // The body must keep coming: the reads share one deadline, which only a further chunk's worth
    // of bytes moves on. A client that trickles a few bytes per time-out cannot hold the worker.
    const int timeout_ms = conn->io.seam == nullptr ? conn->server->request_timeout_ms : 0;
    int64_t since_renewal = 0;
    conn->io.read_deadline_ms = timeout_ms > 0 ? steady_milliseconds() + timeout_ms : 0;
    while (!failed && conn->body_consumed < conn->content_length) {
        int64_t remaining = conn->content_length - conn->body_consumed;
        int want = remaining < body_chunk_size ? static_cast<int>(remaining) : body_chunk_size;
        int n = receive_data(conn, chunk, want);
        if (conn->server->run_state == server_run_state::cut || n <= 0) {
            failed = true;
            break;
        }
        if (std::fwrite(chunk, 1, static_cast<size_t>(n), stream) != static_cast<size_t>(n)) failed = true;
        conn->body_consumed += n;
        since_renewal += n;
        if (timeout_ms > 0 && since_renewal >= body_chunk_size) {
            conn->io.read_deadline_ms = steady_milliseconds() + timeout_ms;
            since_renewal = 0;
        }
    }
    conn->io.read_deadline_ms = 0;
    // A full disk may only show when the buffered bytes are written out.
    if (!failed && std::fflush(stream) != 0) failed = true;
    if (failed || conn->body_consumed != conn->content_length) {
        send_error_response(conn, closing::after, 577, "Internal Server Error", "%s", "");
        return false;
    }
    return true;
}

namespace {

// Hidden files (password files above all) are not there for clients, so they cannot be written or
// removed either: otherwise a client allowed to write could replace the file that guards reading.
// The folders on the way count too, since a PUT creates them: a folder named ".htpasswd" would
// stand where a password file is looked for. Dot paths that are not served are not written either.
bool refuse_hidden(connection* conn, const char* path) {
    bool hidden = is_hidden_path(conn, path) || dot_path_refused(conn, path);
    size_t length = std::strlen(path);
    for (size_t i = folder_walk_start(conn, path); !hidden && i < length && i < max_path_length; ++i) {
        if (path[i] != '/') continue;
        char prefix[max_path_length];
        std::memcpy(prefix, path, i);
        prefix[i] = '\0';
        hidden = is_hidden_path(conn, prefix);
    }
    if (!hidden) return false;
    send_error_response(conn, 404, "Not Found", "%s", "File not found");
    return true;
}

// A folder on the way that is a link out of the document root would take the write with it.
bool refuse_outside_root(connection* conn, const char* path) {
    if (write_stays_inside_root(conn, path)) return false;
    send_error_response(conn, 403, "Forbidden", "%s", "Outside the document root");
    return true;
}

}  // namespace

bool put_refused_before_body(connection* conn, const char* path) {
    return refuse_hidden(conn, path) || refuse_outside_root(conn, path);
}

void handle_put(connection* conn, const char* path) {
    if (put_refused_before_body(conn, path)) return;
    file_info before{};
    int status = file_status(conn, path, &before) ? 200 : 201;
    put_dir_result folders = put_dir(conn, path);
    if (folders == put_dir_result::folder_made) {
        send_put_success(conn, status);
        return;
    }
    if (folders == put_dir_result::failed) {
        send_error_response(conn, 500, "Internal Server Error", "put_dir(%s): %s", path, system_error_text());
        return;
    }
    // The folders just made are looked at once more, now that they can be resolved.
    if (refuse_outside_root(conn, path)) return;
    int64_t offset = upload_offset(conn);
    if (offset >= 0) {
        put_at_offset(conn, path, offset);
    } else {
        put_replacing(conn, path, status);
    }
}

void handle_delete(connection* conn, const char* path) {
    if (refuse_hidden(conn, path) || refuse_outside_root(conn, path)) return;
    if (file_remove(path)) {
        send_error_response(conn, 200, "OK", "%s", "");
    } else {
        send_error_response(conn, 500, "Internal Server Error", "remove(%s): %s", path, system_error_text());
    }
}

}  // namespace zelvio::engine
