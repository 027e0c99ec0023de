// The parts of digest authentication that need no connection: reading the Authorization
// parameters, checking a response, reading a password-file line, and the table of issued nonces.
#include <cstdint>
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
        while (is_white_space(*cursor)) ++cursor;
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

bool check_digest_response(const char* method, const char* ha1, const char* uri, const char* nonce,
                           const char* nc, const char* cnonce, const char* qop, const char* response) {
    // Any absent text would end md5_hex's list early and hash something else entirely.
    if (method == nullptr || ha1 == nullptr || uri == nullptr || nonce == nullptr || nc == nullptr ||
        cnonce == nullptr || qop == nullptr || response == nullptr || std::strlen(response) != 32) {
        return false;
    }
    char ha2[33];
    char expected[33];
    md5_hex(ha2, method, ":", uri, nullptr);
    md5_hex(expected, ha1, ":", nonce, ":", nc, ":", cnonce, ":", qop, ":", ha2, nullptr);
    return equal_ignoring_case(response, expected, 32);
}

bool parse_password_line(const char* line, char* user, char* realm, char* ha1, int size) {
    if (line == nullptr || size <= 0) return false;
    const char* p = line;
    size_t n = run_without(p, ':');
    if (!take_field(p, n, user, size) || p[n] != ':') return false;
    p += n + 1;
    n = run_without(p, ':');
    if (!take_field(p, n, realm, size) || p[n] != ':') return false;
    p += n + 1;
    while (is_white_space(*p)) ++p;
    n = 0;
    while (p[n] != '\0' && !is_white_space(p[n])) ++n;
    return take_field(p, n, ha1, size);
}

// A nonce is the second it was issued in and the challenge's place among that second's:
// second * nonce_seconds_factor + sequence, so two clients never share one and each client's
// nonce counts stay its own. The table remembers, per second modulo a span longer than the lifetime, how
// many challenges went out in it; a nonce still within its lifetime can only be displaced by one
// issued more than the span away from it, which takes a clock jump of over an hour. That part stays a
// fixed 64 KiB however many challenges go out.
//
// The counts a nonce was used with are kept only once a response made with it was right, so nobody
// without a password can fill that part. It holds a bounded number of nonces; when it is full the
// oldest is forgotten, and its slot remembers that every nonce of its second up to that one without
// a record is done with: a forgotten nonce is refused (its owner is asked to take a fresh one), never
// taken as new, so a replay of it cannot pass.
namespace {
constexpr size_t nonce_slots = 4096;
static_assert(nonce_slots > nonce_lifetime_seconds, "a live nonce must keep its slot");
// Enough for every login of an hour on a testing server; more only means an early fresh nonce.
constexpr size_t nonce_uses = 1024;
// Requests sent at once on several connections arrive in any order: counts up to this far below
// the highest one seen are still taken, each once.
constexpr uint32_t nonce_count_window = 64;
static_assert(nonce_count_window <= 64, "the counts below the highest are bits of one word");

struct nonce_slot {
    uint64_t second;
    uint32_t issued;   // challenges of that second: sequences 0 .. issued-1
    uint32_t retired;  // sequences below this one without a use record are done with
};

struct nonce_use {
    uint64_t nonce;
    uint64_t seen;     // bit i: count highest - i was taken
    uint32_t highest;
    bool used;
};
}  // namespace

struct nonce_table {
    std::mutex lock;
    nonce_slot slots[nonce_slots] = {};
    nonce_use uses[nonce_uses] = {};
};

nonce_table* create_nonce_table() {
    return new (std::nothrow) nonce_table;
}

void destroy_nonce_table(nonce_table* table) {
    delete table;
}

uint64_t issue_nonce(server_context* ctx, uint64_t now) {
    nonce_table* table = ctx != nullptr ? ctx->nonces : nullptr;
    uint32_t sequence = 0;
    if (table != nullptr) {
        std::lock_guard<std::mutex> guard(table->lock);
        nonce_slot& slot = table->slots[now % nonce_slots];
        if (slot.second != now) slot = nonce_slot{now, 0, 0};
        // Past the last sequence a second's challenges share it: still sound, only counts collide.
        sequence = slot.issued < nonce_seconds_factor ? slot.issued++ : slot.issued - 1;
    }
    return now * nonce_seconds_factor + sequence;
}

uint64_t issue_nonce(server_context* ctx) {
    return issue_nonce(ctx, static_cast<uint64_t>(std::time(nullptr)));
}

namespace {

// Exactly the text "%" PRIu64 produces: digits only, no leading zero, no overflow.
bool parse_nonce(const char* text, uint64_t* value) {
    if (text == nullptr || *text == '\0') return false;
    if (text[0] == '0' && text[1] != '\0') return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *value = v;
    return true;
}

// Whether value was issued by this table and is within its lifetime; its slot then. Under the lock.
const nonce_slot* issued_slot(const nonce_table* table, uint64_t value, uint64_t now) {
    uint64_t second = value / nonce_seconds_factor;
    uint64_t sequence = value % nonce_seconds_factor;
    // A nonce from the future means the clock was set back; it is not one we can vouch for.
    if (second > now || now - second > nonce_lifetime_seconds) return nullptr;
    const nonce_slot& slot = table->slots[second % nonce_slots];
    return slot.second == second && sequence < slot.issued ? &slot : nullptr;
}

// Takes count into a use record: a new highest count, or an untaken one within the window below it.
bool take_count(nonce_use* use, uint32_t count) {
    if (count > use->highest) {
        uint32_t shift = count - use->highest;
        use->seen = shift >= 64 ? 1 : (use->seen << shift) | 1;
        use->highest = count;
        return true;
    }
    uint32_t below = use->highest - count;
    if (below >= nonce_count_window) return false;
    uint64_t bit = uint64_t{1} << below;
    if ((use->seen & bit) != 0) return false;
    use->seen |= bit;
    return true;
}

// Forgets the oldest use record (the smallest nonce) and retires its nonce with it.
nonce_use* free_use_record(nonce_table* table) {
    nonce_use* oldest = &table->uses[0];
    for (nonce_use& use : table->uses) {
        if (!use.used) return &use;
        if (use.nonce < oldest->nonce) oldest = &use;
    }
    uint64_t second = oldest->nonce / nonce_seconds_factor;
    uint32_t sequence = static_cast<uint32_t>(oldest->nonce % nonce_seconds_factor);
    nonce_slot& slot = table->slots[second % nonce_slots];
    if (slot.second == second && slot.retired <= sequence) slot.retired = sequence + 1;
    *oldest = nonce_use{};
    return oldest;
}

}  // namespace

bool nonce_was_issued(server_context* ctx, const char* nonce_text, uint64_t now) {
    nonce_table* table = ctx != nullptr ? ctx->nonces : nullptr;
    uint64_t value = 0;
    if (table == nullptr || !parse_nonce(nonce_text, &value)) return false;
    std::lock_guard<std::mutex> guard(table->lock);
    return issued_slot(table, value, now) != nullptr;
}

bool nonce_was_issued(server_context* ctx, const char* nonce_text) {
    return nonce_was_issued(ctx, nonce_text, static_cast<uint64_t>(std::time(nullptr)));
}

uint32_t parse_nonce_count(const char* text) {
    if (text == nullptr) return 0;
    uint32_t value = 0;
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        char c = text[n];
        uint32_t digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            digit = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            digit = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return 0;
        }
        if (n == 8) return 0;
        value = value << 4 | digit;
    }
    return value;
}

bool take_nonce(server_context* ctx, const char* nonce_text, uint32_t count, uint64_t now) {
    nonce_table* table = ctx != nullptr ? ctx->nonces : nullptr;
    uint64_t value = 0;
    if (table == nullptr || count == 0 || !parse_nonce(nonce_text, &value)) return false;
    std::lock_guard<std::mutex> guard(table->lock);
    const nonce_slot* slot = issued_slot(table, value, now);
    if (slot == nullptr) return false;
    for (nonce_use& use : table->uses) {
        if (use.used && use.nonce == value) return take_count(&use, count);
    }
    if (value % nonce_seconds_factor < slot->retired) return false;
    nonce_use* use = free_use_record(table);
    *use = nonce_use{value, 1, count, true};
    return true;
}

bool take_nonce(server_context* ctx, const char* nonce_text, uint32_t count) {
    return take_nonce(ctx, nonce_text, count, static_cast<uint64_t>(std::time(nullptr)));
}

}  // namespace zelvio::engine
