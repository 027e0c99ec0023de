// Answers compressed on the fly. Their length is known only once they are made, so a file's answer
// carries no Content-Length and ends with its connection; a body already in memory is compressed
// whole and keeps its length. Ranges are answered from the stored bytes, uncompressed.
#include "engine/request/gzip_answer.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "engine/connection_io.h"
#include "engine/context.h"
#include "engine/file_access.h"
#include "engine/request/content_coding.h"
#include "engine/request/gzip_body.h"
#include "engine/request/request.h"

namespace zelvio::engine {

namespace {

constexpr size_t input_chunk = 16384;

bool has_stored_variant(const connection* conn, const char* path) {
    std::string variant(path);
    for (const char* ending : {".gz", ".br"}) {
        variant.resize(std::strlen(path));
        variant += ending;
        file_info info{};
        if (variant.size() < static_cast<size_t>(max_path_length) && file_status(conn, variant.c_str(), &info) &&
            !info.is_directory) {
            return true;
        }
    }
    return false;
}

// The stream's new bytes onto out, in a chunk of their own when the answer is chunked, and the last
// chunk after the end.
void append_output(const connection* conn, const std::string& made, bool last, std::string* out) {
    if (!conn->gzip_chunked) {
        out->append(made);
        return;
    }
    if (!made.empty()) {
        char size_line[24];
        std::snprintf(size_line, sizeof size_line, "%zx\r\n", made.size());
        out->append(size_line);
        out->append(made);
        out->append("\r\n");
    }
    if (last) out->append("0\r\n\r\n");
}

}  // namespace

bool compresses_on_the_fly(const connection* conn, const char* path, const file_info* info, text_span type,
                           const char* coding_part) {
    if (!conn->server->compress_enabled || *coding_part != '\0') return false;
    if (info->size <= smallest_compressed_body || !is_compressible_type(type)) return false;
    const char* method = conn->request.method;
    if (std::strcmp(method, "GET") != 0 && std::strcmp(method, "HEAD") != 0) return false;
    if (find_header(conn, "Range") != nullptr || !request_accepts_coding(conn, "gzip")) return false;
    return !has_stored_variant(conn, path);
}

void mark_compressed_tag(char* tag, size_t size) {
    size_t n = std::strlen(tag);
    if (n < 2 || n + 4 > size || tag[n - 1] != '"') return;
    std::memcpy(tag + n - 1, ".gz\"", 5);
}

bool add_compressed_chunk(connection* conn) {
    char chunk[input_chunk];
    size_t want = conn->body_left < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(conn->body_left) : sizeof chunk;
    int64_t got = read_at(conn->body_file.get(), chunk, want, conn->body_offset);
    if (got <= 0) return false;
    conn->body_offset += got;
    conn->body_left -= got;
    std::string made;
    const bool last = conn->body_left <= 0;
    if (!conn->gzip->add(chunk, static_cast<size_t>(got), last, &made)) return false;
    append_output(conn, made, last, &conn->pending);
    conn->bytes_sent += static_cast<int64_t>(made.size());
    return true;
}

int64_t send_compressed_range(connection* conn, int64_t descriptor, int64_t offset, int64_t length) {
    char chunk[input_chunk];
    std::string made;
    std::string out;
    int64_t total = 0;
    int64_t done = 0;
    bool whole = false;
    while (done < length) {
        int64_t left = length - done;
        size_t want = left < static_cast<int64_t>(sizeof chunk) ? static_cast<size_t>(left) : sizeof chunk;
        int64_t got = read_at(descriptor, chunk, want, offset + done);
        if (got <= 0) break;
        done += got;
        made.clear();
        out.clear();
        if (!conn->gzip->add(chunk, static_cast<size_t>(got), done >= length, &made)) break;
        append_output(conn, made, done >= length, &out);
        if (send_data(conn, out.data(), static_cast<int64_t>(out.size())) < static_cast<int64_t>(out.size())) break;
        total += static_cast<int64_t>(made.size());
        whole = done >= length;
    }
    // A body cut short (the file shrank, a send failed) can only end with the connection.
    if (!whole) end_connection_after_answer(conn);
    conn->bytes_sent += total;
    conn->gzip.reset();
    conn->gzip_chunked = false;
    return total;
}

}  // namespace zelvio::engine
