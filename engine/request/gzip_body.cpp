// gzip on the fly: one z_stream per body, fed as the file is read, so that no body is held whole.
#include "engine/request/gzip_body.h"

#include <zlib.h>

#include <climits>

#include "engine/text.h"

namespace zelvio::engine {

namespace {

// Level 1: most of the gain for text at a fraction of the default level's time, which keeps a
// poller's turn short (see bench/README.md for the figures).
constexpr int compression_level = 1;
// 15 bits of window, plus 16: zlib writes the gzip header and trailer itself.
constexpr int gzip_window_bits = 15 + 16;
constexpr int memory_level = 8;
constexpr size_t output_chunk = 16384;

}  // namespace

struct gzip_body::state {
    z_stream stream{};
    ~state() { deflateEnd(&stream); }
};

gzip_body::gzip_body(std::unique_ptr<state> s) : state_(std::move(s)) {}

gzip_body::~gzip_body() = default;

std::unique_ptr<gzip_body> gzip_body::create() {
    auto s = std::make_unique<state>();
    if (deflateInit2(&s->stream, compression_level, Z_DEFLATED, gzip_window_bits, memory_level,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
        // deflateEnd on a stream that did not start is harmless: it reports an error and frees nothing.
        return nullptr;
    }
    return std::unique_ptr<gzip_body>(new gzip_body(std::move(s)));
}

bool gzip_body::add(const char* data, size_t length, bool last, std::string* out) {
    if (finished_) return false;
    z_stream& z = state_->stream;
    unsigned char chunk[output_chunk];
    size_t offset = 0;
    for (;;) {
        // zlib counts in unsigned int: a larger input goes in slices.
        const size_t slice = length - offset < UINT_MAX ? length - offset : UINT_MAX;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data != nullptr ? data + offset : ""));
        z.avail_in = static_cast<uInt>(slice);
        const bool final_slice = offset + slice == length;
        const int flush = last && final_slice ? Z_FINISH : Z_NO_FLUSH;
        int result = Z_OK;
        do {
            z.next_out = chunk;
            z.avail_out = sizeof chunk;
            result = deflate(&z, flush);
            if (result == Z_STREAM_ERROR) return false;
            out->append(reinterpret_cast<const char*>(chunk), sizeof chunk - z.avail_out);
        } while (z.avail_out == 0 || (flush == Z_FINISH && result != Z_STREAM_END));
        offset += slice;
        if (final_slice) break;
    }
    if (last) finished_ = true;
    return true;
}

std::string gzip_whole(std::string_view data) {
    std::unique_ptr<gzip_body> body = gzip_body::create();
    std::string out;
    if (body == nullptr || !body->add(data.data(), data.size(), true, &out)) return {};
    return out;
}

bool is_compressible_type(std::string_view type) {
    type = type.substr(0, type.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    auto ends = [&](std::string_view ending) { return type.size() > ending.size() && ends_with_nocase(type, ending); };
    if (type.size() > 5 && equals_nocase(type.substr(0, 5), "text/")) return true;
    for (std::string_view known : {"application/javascript", "application/x-javascript", "application/json",
                                   "application/xml", "application/wasm"}) {
        if (equals_nocase(type, known)) return true;
    }
    return ends("+json") || ends("+xml");
}

}  // namespace zelvio::engine
