// Fuzz target: the header texts. The first byte picks one, the rest is its text: Accept-Encoding
// values, compressed-file names, and the extra_headers option with the text it builds for every
// answer.
#include <cstdint>
#include <cstring>
#include <string>

#include "engine/context.h"
#include "engine/request/content_coding.h"
#include "engine/response_headers.h"
#include "engine/text.h"
#include "fuzz_check.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

int quiet(const connection*, const char*) { return 1; }

void fuzz_accept_encoding(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    for (const char* coding : {"br", "gzip"}) {
        // Nothing is accepted by a value that neither names the coding nor holds a wildcard.
        if (accept_encoding_allows(text.c_str(), coding)) {
            FUZZ_CHECK(lower.find('*') != std::string::npos || lower.find(coding) != std::string::npos,
                       "[%s] accepts %s", text.c_str(), coding);
        }
    }
}

void fuzz_name(const std::string& text) {
    size_t inner = 0;
    if (const char* coding = coding_of_name(text.c_str(), &inner)) {
        FUZZ_CHECK(inner + 3 == text.size(), "inner length %zu of %zu", inner, text.size());
        FUZZ_CHECK(is_web_asset_name(text.c_str(), inner), "[%s] is no web asset", text.c_str());
        FUZZ_CHECK(std::strcmp(coding, "br") == 0 || std::strcmp(coding, "gzip") == 0, "coding %s", coding);
    }
    int row = listing_type_row(text.c_str());
    FUZZ_CHECK(row >= -1, "row %d", row);
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const char* sniffed = coding_of_content(bytes, text.size());
    FUZZ_CHECK(sniffed == nullptr || std::strcmp(sniffed, "br") == 0 || std::strcmp(sniffed, "gzip") == 0, "sniffed");
}

// Whatever the option holds, the built text is whole header lines: "token: value" and CR LF.
void fuzz_extra_headers(const std::string& text, bool isolated) {
    server_context ctx;
    ctx.hooks.on_error_message = quiet;
    std::string option = text;
    ctx.option_values[EXTRA_HEADERS] = option.data();
    char isolation[4];
    std::strcpy(isolation, isolated ? "yes" : "no");
    ctx.option_values[CROSS_ORIGIN_ISOLATION] = isolation;
    // The placeholder connection's server (if any) receives the log lines of refused values.
    bool ok = set_up_response_headers(&ctx);
    ctx.option_values[EXTRA_HEADERS] = nullptr;
    ctx.option_values[CROSS_ORIGIN_ISOLATION] = nullptr;
    if (!ok) return;
    const std::string& built = ctx.extra_headers;
    size_t start = 0;
    while (start < built.size()) {
        size_t end = built.find("\r\n", start);
        FUZZ_CHECK(end != std::string::npos, "a line without its end");
        std::string line = built.substr(start, end - start);
        FUZZ_CHECK(line.find_first_of("\r\n") == std::string::npos, "a line break inside [%s]", line.c_str());
        size_t colon = line.find(": ");
        FUZZ_CHECK(colon != std::string::npos && colon > 0, "no name in [%s]", line.c_str());
        FUZZ_CHECK(extra_header_problem(line.data(), line.size()) == nullptr, "[%s] is refused", line.c_str());
        start = end + 2;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            std::string value = text.substr(0, text.find('\0'));
            fuzz_accept_encoding(value);
            break;
        }
        case 1: fuzz_name(text.substr(0, text.find('\0'))); break;
        default: fuzz_extra_headers(text.substr(0, text.find('\0')), (data[0] & 0x80) != 0); break;
    }
    return 0;
}
