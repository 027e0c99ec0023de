// Answers compressed on the fly. Their length is known only once they are made, so a file's answer
// carries no Content-Length: it comes in chunks, or ends with its connection; a body already in
// memory is compressed whole and keeps its length. Ranges are answered from the stored bytes,
// uncompressed.
#include "engine/request/gzip_answer.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

#include "engine/context.h"
#include "engine/file_access.h"
#include "engine/request/content_coding.h"
#include "engine/request/request.h"

namespace zelvio::engine {

namespace {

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

class gzip_coder final : public body_coder {
public:
    gzip_coder(std::unique_ptr<gzip_body> body, gzip_framing framing) : body_(std::move(body)), framing_(framing) {}

    // The stream's new bytes onto out, in a chunk of their own when chunked, and the last chunk
    // after the end.
    bool code(const char* data, size_t length, bool last, std::string* out) override {
        if (framing_ == gzip_framing::bare) return body_->add(data, length, last, out);
        made_.clear();
        if (!body_->add(data, length, last, &made_)) return false;
        if (!made_.empty()) {
            char size_line[24];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", made_.size());
            out->append(size_line);
            out->append(made_);
            out->append("\r\n");
        }
        if (last) out->append("0\r\n\r\n");
        return true;
    }

private:
    std::unique_ptr<gzip_body> body_;
    gzip_framing framing_;
    std::string made_;
};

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

std::unique_ptr<body_coder> make_gzip_coder(std::unique_ptr<gzip_body> body, gzip_framing framing) {
    return std::make_unique<gzip_coder>(std::move(body), framing);
}

}  // namespace zelvio::engine
