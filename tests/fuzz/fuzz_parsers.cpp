// Fuzz target: the small parsers. The first byte picks one, the rest is its text: URL decoding
// with clean_uri and map_uri_to_path, Range and Content-Range values, HTTP dates, digest
// Authorization values and password-file lines, access lists and listening_ports.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/listener.h"
#include "engine/request/dispatch.h"
#include "engine/request/file_response.h"
#include "engine/request/http_date.h"
#include "engine/request/request.h"
#include "engine/request/webdav.h"
#include "engine/security/access_control.h"
#include "engine/security/digest_auth.h"
#include "engine/security/md5.h"
#include "engine/text.h"
#include "fuzz_check.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

constexpr char root[] = "/nonexistent-fuzz-root";
constexpr size_t root_length = sizeof root - 1;

// True when the path is the root or below it with no ".." segment.
bool inside_root(const char* path) {
    if (std::strncmp(path, root, root_length) != 0) return false;
    const char* rest = path + root_length;
    if (*rest == '\0') return true;
    if (*rest != '/') return false;
    for (const char* segment = rest; *segment != '\0';) {
        ++segment;  // past the "/"
        size_t n = std::strcspn(segment, "/");
        if (n == 2 && segment[0] == '.' && segment[1] == '.') return false;
        segment += n;
    }
    return true;
}

// Every path the mapping asks about must stay under the root. The mapping's second step (the
// script-name split) runs only for paths that do not exist, so the hook answers for some.
const char* on_open_file(const connection*, const char* path, size_t* size) {
    FUZZ_CHECK(inside_root(path), "mapped outside the root: [%s]", path);
    size_t n = std::strlen(path);
    if (n > 4 && std::strcmp(path + n - 4, ".php") == 0) {
        *size = 3;
        return "php";
    }
    return nullptr;
}

int quiet(const connection*, const char*) { return 1; }

server_context* context() {
    static server_context* ctx = [] {
        auto* c = new server_context();
        c->option_texts[DOCUMENT_ROOT] = root;
        c->option_values[DOCUMENT_ROOT] = c->option_texts[DOCUMENT_ROOT].data();
        c->option_texts[CGI_PATTERN] = "**.cgi$|**.pl$|**.php$";
        c->option_values[CGI_PATTERN] = c->option_texts[CGI_PATTERN].data();
        c->hooks.on_open_file = on_open_file;
        c->hooks.on_error_message = quiet;
        return c;
    }();
    return ctx;
}

bool has_dotdot_segment(const char* text) {
    for (const char* p = text; *p != '\0'; ++p) {
        bool starts = p == text || p[-1] == '/' || p[-1] == '\\';
        if (starts && p[0] == '.' && p[1] == '.' && (p[2] == '\0' || p[2] == '/' || p[2] == '\\')) return true;
    }
    return false;
}

// The dispatcher's first steps on a target the request loop accepted.
void fuzz_url(const std::string& text) {
    connection_ptr owner = allocate_connection(context());
    connection* conn = owner.get();
    std::string target = text.substr(0, connection_buffer_size - 1);
    if (target != "*" && (target.empty() || target[0] != '/')) target.insert(0, "/");
    std::vector<char> uri(target.begin(), target.end());
    uri.push_back('\0');
    if (char* question = std::strchr(uri.data(), '?')) *question = '\0';
    size_t length = std::strlen(uri.data());
    int decoded = percent_decode(uri.data(), length, uri.data(), length + 1);
    FUZZ_CHECK(decoded >= 0 && static_cast<size_t>(decoded) <= length, "decoded %d of %zu", decoded, length);

    clean_uri(uri.data());
    std::string once = uri.data();
    clean_uri(uri.data());
    FUZZ_CHECK(once == uri.data(), "cleaning twice: [%s] then [%s]", once.c_str(), uri.data());
    FUZZ_CHECK(!has_dotdot_segment(uri.data()), "a .. segment is left: [%s]", uri.data());

    conn->request.uri = uri.data();
    char path[max_path_length];
    file_info info{};
    if (map_uri_to_path(conn, path, &info)) {
        FUZZ_CHECK(std::strlen(path) < static_cast<size_t>(max_path_length), "path not terminated");
        FUZZ_CHECK(inside_root(path), "path outside the root: [%s]", path);
    } else {
        // Too long to form whole: no path at all rather than a cut one.
        FUZZ_CHECK(path[0] == '\0' && std::strlen(conn->request.uri) + root_length > max_path_length - 2,
                   "a path that fits was refused: [%s]", conn->request.uri);
    }

    // Written back into headers and links: nothing but the safe bytes and escapes.
    char encoded[raw_uri_size * 3];
    percent_encode_path(uri.data(), encoded, sizeof encoded);
    for (const char* p = encoded; *p != '\0'; ++p) {
        FUZZ_CHECK(*p > ' ' && *p < 127 && *p != '"' && *p != '<' && *p != '>', "encoded byte %d", *p);
    }
}

void fuzz_range(const std::string& text, int64_t size) {
    byte_range range = parse_range(text.c_str(), size);
    switch (range.kind) {
        case range_kind::none:
            FUZZ_CHECK(range.first == 0 && range.length == size, "no range but %lld+%lld",
                       static_cast<long long>(range.first), static_cast<long long>(range.length));
            break;
        case range_kind::satisfiable:
            FUZZ_CHECK(range.first >= 0 && range.length >= 1 && range.first < size &&
                           range.length <= size - range.first,
                       "range %lld+%lld of %lld", static_cast<long long>(range.first),
                       static_cast<long long>(range.length), static_cast<long long>(size));
            break;
        case range_kind::unsatisfiable:
            FUZZ_CHECK(range.length == 0, "unsatisfiable range with a length");
            break;
    }
    int64_t offset = parse_upload_offset(text.c_str());
    FUZZ_CHECK(offset >= -1, "upload offset %lld", static_cast<long long>(offset));
}

void fuzz_date(const std::string& text, int64_t seconds) {
    int64_t parsed = parse_http_date(text.c_str());
    // Out-of-range fields add their amount, so a date may even fall before 1970; no check on that.
    char formatted[64];
    format_http_date(formatted, sizeof formatted, seconds);
    FUZZ_CHECK(std::strlen(formatted) < sizeof formatted, "date text too long");
    // From 1971 up to the last second of the year 9999 a formatted date reads back as itself. Every
    // date in 1970 reads as 0, and out-of-range fields can carry a later date's text into 1970.
    constexpr int64_t first_second_of_1971 = 31536000;
    constexpr int64_t last_second = 253402300799;
    if (seconds >= first_second_of_1971 && seconds <= last_second) {
        int64_t again = parse_http_date(formatted);
        FUZZ_CHECK(again == seconds, "[%s] read back as %lld, not %lld", formatted, static_cast<long long>(again),
                   static_cast<long long>(seconds));
    }
    if (parsed >= first_second_of_1971 && parsed <= last_second) {
        format_http_date(formatted, sizeof formatted, parsed);
        FUZZ_CHECK(parse_http_date(formatted) == parsed, "[%s] does not read back", formatted);
    }
}

bool inside(const char* text, const std::vector<char>& buffer) {
    return text == nullptr || (text >= buffer.data() && text < buffer.data() + buffer.size() &&
                               std::memchr(text, '\0', static_cast<size_t>(buffer.data() + buffer.size() - text)));
}

void fuzz_digest(const std::string& text) {
    std::vector<char> buffer(text.begin(), text.end());
    buffer.push_back('\0');
    digest_credentials credentials{};
    parse_digest_parameters(buffer.data(), &credentials);
    const char* fields[] = {credentials.user, credentials.uri, credentials.cnonce, credentials.response,
                            credentials.qop, credentials.nc, credentials.nonce};
    for (const char* field : fields) FUZZ_CHECK(inside(field, buffer), "a parameter outside the buffer");
    char ha1[33];
    md5_hex(ha1, "fuzz:realm:secret", nullptr);
    (void)check_digest_response("GET", ha1, credentials.uri, credentials.nonce, credentials.nc, credentials.cnonce,
                                credentials.qop, credentials.response);
}

void fuzz_password_line(const std::string& text, int size) {
    std::vector<char> user(static_cast<size_t>(size) + 1, '\x7f');
    std::vector<char> realm(user), ha1(user);
    if (parse_password_line(text.c_str(), user.data(), realm.data(), ha1.data(), size) == 1) {
        for (const std::vector<char>* field : {&user, &realm, &ha1}) {
            const char* value = field->data();
            FUZZ_CHECK(std::memchr(value, '\0', static_cast<size_t>(size)) != nullptr, "a field not terminated");
            FUZZ_CHECK(value[0] != '\0', "an empty field");
        }
        FUZZ_CHECK(std::strchr(user.data(), ':') == nullptr && std::strchr(realm.data(), ':') == nullptr,
                   "a name with a colon");
        FUZZ_CHECK(std::strpbrk(ha1.data(), " \t\r\n") == nullptr, "a digest with a blank");
    }
    FUZZ_CHECK(user[static_cast<size_t>(size)] == '\x7f' && realm[static_cast<size_t>(size)] == '\x7f' &&
                   ha1[static_cast<size_t>(size)] == '\x7f',
               "written past %d bytes", size);
}

void fuzz_access_list(const std::string& text, uint32_t address) {
    const int verdict = static_cast<int>(check_access_list_text(text.c_str(), address));
    FUZZ_CHECK(verdict >= 0 && verdict <= 2, "verdict %d", verdict);
    uint32_t network = 0;
    uint32_t mask = 0;
    int consumed = parse_subnet(text.c_str(), &network, &mask);
    FUZZ_CHECK(consumed >= 0 && static_cast<size_t>(consumed) <= text.size(), "consumed %d", consumed);
}

void fuzz_listening_ports(const std::string& text) {
    port_setting setting{};
    int item_length = -1;
    int valid = parse_port_setting(text.c_str(), &setting, &item_length);
    FUZZ_CHECK(valid == 0 || valid == 1, "result %d", valid);
    FUZZ_CHECK(item_length >= 0 && static_cast<size_t>(item_length) <= text.size(), "item length %d",
               item_length);
    FUZZ_CHECK(!(setting.is_tls && setting.redirect_to_tls), "both TLS and redirect");
}

int64_t number_from(const uint8_t* bytes, size_t size) {
    uint64_t value = 0;
    for (size_t i = 0; i < size && i < 8; ++i) value = (value << 8) | bytes[i];
    return static_cast<int64_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The text stops at a zero byte, as the engine's texts do; the bytes after the first
    // zero are a number for the parsers that take one.
    std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    size_t zero = text.find('\0');
    const uint8_t* tail = zero == std::string::npos ? nullptr : data + 1 + zero + 1;
    size_t tail_size = tail == nullptr ? 0 : size - 1 - zero - 1;
    if (zero != std::string::npos) text.resize(zero);
    int64_t number = number_from(tail, tail_size);

    switch (data[0] % 7) {
        case 0: fuzz_url(text); break;
        case 1: fuzz_range(text, number < 0 ? -(number + 1) : number); break;
        case 2: fuzz_date(text, number); break;
        case 3: fuzz_digest(text); break;
        case 4: fuzz_password_line(text, 1 + static_cast<int>(static_cast<uint64_t>(number) % 300)); break;
        case 5: fuzz_access_list(text, static_cast<uint32_t>(number)); break;
        default: fuzz_listening_ports(text); break;
    }
    return 0;
}
