// The parts of digest authentication that need no connection: reading the Authorization
// parameters, checking a response, reading a password-file line, and the table of issued nonces.
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>

#include "engine/context.h"
#include "engine/security/digest_auth.h"
#include "engine/security/md5.h"
#include "engine/text.h"

namespace zelvio::engine {

namespace {

inline bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Length of the run at p of bytes that are neither the terminator nor stop.
size_t run_without(const char* p, char stop) {
    size_t n = 0;
    while (p[n] != '\0' && p[n] != stop) ++n;
    return n;
}

// Copies a run of n >= 1 bytes into out when it fits with its terminator; a field that does not
// fit refuses the line rather than being cut into a different, possibly matching, name.
bool take_field(const char* p, size_t n, char* out, int size) {
    if (n == 0 || n >= static_cast<size_t>(size)) return false;
    std::memcpy(out, p, n);
    out[n] = '\0';
    return true;
}

// ASCII upper case to lower case without a branch on the byte.
inline unsigned char fold_case(unsigned char c) {
    unsigned is_upper = static_cast<unsigned>(c - 'A') < 26u;
    return static_cast<unsigned char>(c | (is_upper << 5));
}

// Compares n bytes of a against the lower-case text b in a time that does not depend on where they
// differ, so a response cannot be guessed byte by byte.
bool equal_ignoring_case(const char* a, const char* b, size_t n) {
    unsigned difference = 0;
    for (size_t i = 0; i < n; ++i) {
        difference |= static_cast<unsigned>(fold_case(static_cast<unsigned char>(a[i])) ^
                                            static_cast<unsigned char>(b[i]));
    }
    return difference == 0;
}

}  // namespace

void parse_digest_parameters(char* buffer, digest_credentials* credentials) {
    *credentials = digest_credentials{};
    char* cursor = buffer;
    for (;;) {
        while (is_blank(*cursor)) ++cursor;
        if (*cursor == '\0') break;
        char* name = split_token(&cursor, "=", " ", '\0');
        char* value;
        if (*cursor == '"') {
            ++cursor;
            value = split_token(&cursor, "\"", " ", '\\');
            if (*cursor == ',') ++cursor;
        } else {
            value = split_token(&cursor, ", ", " ", '\0');
        }
        if (*name == '\0') break;
        if (std::strcmp(name, "username") == 0) {
            credentials->user = value;
        } else if (std::strcmp(name, "cnonce") == 0) {
            credentials->cnonce = value;
        } else if (std::strcmp(name, "response") == 0) {
            credentials->response = value;
        } else if (std::strcmp(name, "uri") == 0) {
            credentials->uri = value;
        } else if (std::strcmp(name, "qop") == 0) {
            credentials->qop = value;
        } else if (std::strcmp(name, "nc") == 0) {
            credentials->nc = value;
        } else if (std::strcmp(name, "nonce") == 0) {
            credentials->nonce = value;
        }
    }
}

int check_digest_response(const char* method, const char* ha1, const char* uri, const char* nonce,
                          const char* nc, const char* cnonce, const char* qop, const char* response) {
    // Any absent text would end md5_hex's list early and hash something else entirely.
    if (method == nullptr || ha1 == nullptr || uri == nullptr || nonce == nullptr || nc == nullptr ||
        cnonce == nullptr || qop == nullptr || response == nullptr || std::strlen(response) != 32) {
        return 0;
    }
    char ha2[33];
    char expected[33];
    md5_hex(ha2, method, ":", uri, nullptr);
    md5_hex(expected, ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2, nullptr);
    return equal_ignoring_case(response, expected, 32) ? 1 : 0;
}

int parse_password_line(const char* line, char* user, char* realm, char* ha1, int size) {
    if (line == nullptr || size <= 0) return 0;
    const char* p = line;
    size_t n = run_without(p, ':');
    if (!take_field(p, n, user, size) || p[n] != ':') return 0;
    p += n + 1;
    n = run_without(p, ':');
    if (!take_field(p, n, realm, size) || p[n] != ':') return 0;
    p += n + 1;
    while (is_blank(*p)) ++p;
    n = 0;
    while (p[n] != '\0' && !is_blank(p[n])) ++n;
    return take_field(p, n, ha1, size) ? 1 : 0;
}

// Nonces are the clock in whole seconds, so the table only has to remember which seconds a
// challenge went out in. A slot per second modulo a span longer than the lifetime means a nonce
// still within its lifetime can only be displaced by one issued more than the span away from it,
// which takes a clock jump of over an hour; the table stays a fixed 64 KiB however busy it gets.
namespace {
constexpr size_t nonce_slots = 4096;
static_assert(nonce_slots > nonce_lifetime_seconds, "a live nonce must keep its slot");

struct nonce_slot {
    unsigned long value;
    bool used;
};
}  // namespace

struct nonce_table {
    std::mutex lock;
    nonce_slot slots[nonce_slots] = {};
};

nonce_table* create_nonce_table() {
    return new (std::nothrow) nonce_table;
}

void destroy_nonce_table(nonce_table* table) {
    delete table;
}

unsigned long issue_nonce(server_context* ctx, unsigned long now) {
    nonce_table* table = ctx != nullptr ? ctx->nonces : nullptr;
    if (table != nullptr) {
        std::lock_guard<std::mutex> guard(table->lock);
        table->slots[now % nonce_slots] = nonce_slot{now, true};
    }
    return now;
}

unsigned long issue_nonce(server_context* ctx) {
    return issue_nonce(ctx, static_cast<unsigned long>(std::time(nullptr)));
}

bool nonce_was_issued(server_context* ctx, const char* nonce_text, unsigned long now) {
    nonce_table* table = ctx != nullptr ? ctx->nonces : nullptr;
    if (table == nullptr || nonce_text == nullptr || *nonce_text == '\0') return false;
    // Exactly the text "%lu" produces: digits only, no leading zero, no overflow.
    if (nonce_text[0] == '0' && nonce_text[1] != '\0') return false;
    unsigned long value = 0;
    for (const char* p = nonce_text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        unsigned long digit = static_cast<unsigned long>(*p - '0');
        if (value > (ULONG_MAX - digit) / 10) return false;
        value = value * 10 + digit;
    }
    // A nonce from the future means the clock was set back; it is not one we can vouch for.
    if (value > now || now - value > nonce_lifetime_seconds) return false;
    std::lock_guard<std::mutex> guard(table->lock);
    const nonce_slot& slot = table->slots[value % nonce_slots];
    return slot.used && slot.value == value;
}

bool nonce_was_issued(server_context* ctx, const char* nonce_text) {
    return nonce_was_issued(ctx, nonce_text, static_cast<unsigned long>(std::time(nullptr)));
}

}  // namespace zelvio::engine
