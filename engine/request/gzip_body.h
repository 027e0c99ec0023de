// A gzip stream made while its input arrives (deflate through zlib), and the types worth
// compressing. Knows nothing of connections: a body of HTTP/1.1 or of an HTTP/2 stream feeds it
// the same way.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace zelvio::engine {

class gzip_body {
public:
    // null when zlib cannot start a stream (no memory).
    static std::unique_ptr<gzip_body> create();
    ~gzip_body();
    gzip_body(const gzip_body&) = delete;
    gzip_body& operator=(const gzip_body&) = delete;

    // Compresses the bytes and appends the output made so far to out; `last` ends the stream with
    // its trailer. False when zlib fails, or after the end.
    bool add(const char* data, size_t length, bool last, std::string* out);
    bool finished() const { return finished_; }

private:
    struct state;
    explicit gzip_body(std::unique_ptr<state> s);
    std::unique_ptr<state> state_;
    bool finished_ = false;
};

// The whole of a body that is in memory already, as one gzip member; empty when zlib fails.
std::string gzip_whole(std::string_view data);

// Text types that compress well: text/*, JavaScript, JSON, XML, SVG and other "+json" and "+xml"
// types, and WebAssembly. Parameters after ";" are ignored.
bool is_compressible_type(std::string_view type);

// Smaller answers gain less than the coding costs the browser.
inline constexpr long long smallest_compressed_body = 1024;

}  // namespace zelvio::engine
