// Fuzz target: the request head. Arbitrary bytes (up to a connection buffer's worth) arrive through
// the I/O seam at the connection's head reader and go on to parse_request_head as the reader hands
// them over, and separately through parse_header_lines; every text the parse yields must lie inside
// the buffer, end there, and be found again by find_header.
#include <cstdint>
#include <cstring>

#include "engine/connection_state.h"
#include "engine/request/request.h"
#include "engine/text.h"
#include "fuzz_check.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

server_context* context() {
    static server_context* ctx = new server_context();
    return ctx;
}

// A text that starts inside [begin, end) and is terminated before end.
bool text_inside(const char* text, const char* begin, const char* end) {
    if (text == nullptr || text < begin || text >= end) return false;
    return std::memchr(text, '\0', static_cast<size_t>(end - text)) != nullptr;
}

void check_headers(const connection* conn, const char* begin, const char* end) {
    const http_request& request = conn->request;
    FUZZ_CHECK(request.header_count >= 0 && request.header_count <= max_request_headers, "%d headers",
               request.header_count);
    for (int i = 0; i < request.header_count; ++i) {
        const http_header& header = request.headers[i];
        FUZZ_CHECK(text_inside(header.name, begin, end), "header %d name outside the buffer", i);
        FUZZ_CHECK(text_inside(header.value, begin, end), "header %d value outside the buffer", i);
        FUZZ_CHECK(header.name[0] != '\0', "header %d has an empty name", i);
        // The first header of that name (in any letter case) is the one found.
        const char* found = find_header(conn, header.name);
        int first = 0;
        while (compare_nocase(request.headers[first].name, header.name) != 0) ++first;
        FUZZ_CHECK(found == request.headers[first].value, "find_header(%s) gave another value", header.name);
    }
}

// The input, handed out at once as far as it fits, then the peer's close.
struct input {
    const uint8_t* data;
    size_t size;
};

int receive(void* state, char* buffer, int capacity) {
    auto* in = static_cast<input*>(state);
    size_t n = in->size < static_cast<size_t>(capacity) ? in->size : static_cast<size_t>(capacity);
    if (n > 0) std::memcpy(buffer, in->data, n);
    in->data += n;
    in->size -= n;
    return static_cast<int>(n);
}

int64_t send_nothing(void*, const char*, int64_t length) { return length; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // An empty input may come with no bytes at all to copy from.
    if (size == 0) return 0;
    if (size > static_cast<size_t>(connection_buffer_size)) size = connection_buffer_size;
    connection_ptr owner = allocate_connection(context());
    connection* conn = owner.get();
    FUZZ_CHECK(conn != nullptr, "no connection");

    // As the head reader leaves it: the bytes received so far in the buffer, data_len counting them.
    input in{data, size};
    io_seam seam{receive, send_nothing, &in};
    conn->io.seam = &seam;
    head_state state = read_head(conn);
    FUZZ_CHECK(conn->io.buffer != nullptr && conn->io.data_len <= static_cast<int>(size), "%d bytes read of %zu",
               conn->io.data_len, size);
    const char* begin = conn->io.buffer;
    head_end head = find_head_end(conn->io.buffer, conn->io.data_len);
    FUZZ_CHECK((state == head_state::complete) == (head.found == head_scan::complete), "reader and scan disagree");
    bool parsed = parse_request_head(conn);
    FUZZ_CHECK(!parsed || head.found == head_scan::complete, "parsed without an end of head");
    FUZZ_CHECK(head.found == head_scan::complete ? head.length > 0 : head.length == 0, "head length %d",
               head.length);
    FUZZ_CHECK(head.length <= conn->io.data_len, "head of %d bytes in %d", head.length, conn->io.data_len);
    if (parsed) {
        const int n = head.length;
        const char* end = begin + n;
        FUZZ_CHECK(conn->io.buffer[n - 1] == '\0', "head not terminated");
        const http_request& request = conn->request;
        FUZZ_CHECK(request.method != nullptr, "a parsed head without method");
        {
            FUZZ_CHECK(is_known_method(request.method), "method [%s]", request.method);
            FUZZ_CHECK(text_inside(request.uri, begin, end), "target outside the head");
            FUZZ_CHECK(text_inside(request.version, begin, end), "version outside the head");
            FUZZ_CHECK(std::strncmp(request.version - 5, "HTTP/", 5) == 0, "version without HTTP/");
            FUZZ_CHECK(conn->raw_uri == request.uri, "raw target differs");
            check_headers(conn, begin, end);
        }
    }

    // The header lines on their own, from any bytes up to the first zero.
    owner = allocate_connection(context());
    conn = owner.get();
    std::memcpy(conn->io.buffer, data, size);
    conn->io.buffer[size < static_cast<size_t>(connection_buffer_size) ? size : size - 1] = '\0';
    parse_header_lines(conn, conn->io.buffer);
    check_headers(conn, conn->io.buffer, conn->io.buffer + connection_buffer_size);
    (void)find_header(conn, "Content-Length");
    (void)find_header(conn, "Connection");
    return 0;
}
