// Digest authentication without a connection: the Authorization parameters, the response check,
// password-file lines and the table of issued nonces.
#include "engine/security/digest_auth.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/context.h"
#include "engine/security/md5.h"
#include "engine/text.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

// The header value in a buffer of exactly the size the engine uses, so overruns show.
struct parsed_header {
    std::vector<char> buffer = std::vector<char>(digest_header_size);
    digest_credentials credentials{};

    explicit parsed_header(const std::string& value) {
        copy_bounded(buffer.data(), value.c_str(), buffer.size());
        parse_digest_parameters(buffer.data(), &credentials);
    }
};

std::string text_or_absent(const char* text) {
    return text != nullptr ? std::string(text) : std::string("<absent>");
}

// The worked example of RFC 2617, section 3.5.
constexpr const char* rfc2617_header =
    R"(username="Mufasa", realm="testrealm@host.com", nonce="dcd98b7102dd2f0e8b11d0f600bfb0c093", )"
    R"(uri="/dir/index.html", qop=auth, nc=00000001, cnonce="0a4f113b", )"
    R"(response="6629fae49393a05397450978507c4ef1", opaque="5ccc069c403ebaf9f0171e9517f40e41")";
constexpr const char* rfc2617_response = "6629fae49393a05397450978507c4ef1";

std::string mufasa_ha1() {
    char ha1[33];
    return md5_hex(ha1, "Mufasa", ":", "testrealm@host.com", ":", "Circle Of Life", nullptr);
}

TEST(digest_parameters, rfc2617_example_parses_and_verifies) {
    parsed_header h(rfc2617_header);
    const digest_credentials& c = h.credentials;
    EXPECT_EQ(text_or_absent(c.user), "Mufasa");
    EXPECT_EQ(text_or_absent(c.nonce), "dcd98b7102dd2f0e8b11d0f600bfb0c093");
    EXPECT_EQ(text_or_absent(c.uri), "/dir/index.html");
    EXPECT_EQ(text_or_absent(c.qop), "auth");
    EXPECT_EQ(text_or_absent(c.nc), "00000001");
    EXPECT_EQ(text_or_absent(c.cnonce), "0a4f113b");
    EXPECT_EQ(text_or_absent(c.response), rfc2617_response);

    EXPECT_EQ(mufasa_ha1(), "939e7578ed9e3c518a452acee763bce9");
    EXPECT_EQ(check_digest_response("GET", mufasa_ha1().c_str(), c.uri, c.nonce, c.nc, c.cnonce, c.qop,
                                    c.response),
              1);
    EXPECT_EQ(check_digest_response("POST", mufasa_ha1().c_str(), c.uri, c.nonce, c.nc, c.cnonce, c.qop,
                                    c.response),
              0);
}

struct parameter_case {
    const char* header;
    const char* user;
    const char* uri;
    const char* nonce;
};

TEST(digest_parameters, value_forms) {
    const parameter_case cases[] = {
        // Quoted values keep commas and blanks; a backslash puts a quote into the value.
        {R"(username="a, b \"c\"", uri="/x y,z")", R"(a, b "c")", "/x y,z", nullptr},
        // Unquoted values end at a comma or blank.
        {"username=bob, uri=/p nonce=5", "bob", "/p", "5"},
        {"username=bob,uri=/p", "bob", "/p", nullptr},
        // Leading and separating blanks of all kinds.
        {"\t\r\n username=\"u\",\n  nonce=\"9\"", "u", nullptr, "9"},
        // A repeated parameter overwrites the earlier one.
        {R"(username="first", username="second")", "second", nullptr, nullptr},
        // Names are case-sensitive; unknown names are ignored.
        {R"(Username="x", realm="r", URI="/u", username="y")", "y", nullptr, nullptr},
        // Empty values, quoted and not.
        {R"(username="", uri=)", "", "", nullptr},
        // An empty name ends the walk: what follows is not read.
        {R"(username="a", ="junk", uri="/late")", "a", nullptr, nullptr},
        // An unterminated quote runs to the end.
        {R"(username="open, uri="/x")", "open, uri=", nullptr, nullptr},
        // A name without "=" ends the text and gets an empty value.
        {"username", "", nullptr, nullptr},
        {"uri=/a nonce", nullptr, "/a", ""},
        {"", nullptr, nullptr, nullptr},
        {"   ", nullptr, nullptr, nullptr},
        {",,,,", nullptr, nullptr, nullptr},
        {"====", nullptr, nullptr, nullptr},
        {R"(username="a\)", "a", nullptr, nullptr},
    };
    for (const auto& t : cases) {
        parsed_header h(t.header);
        SCOPED_TRACE(t.header);
        EXPECT_EQ(text_or_absent(h.credentials.user), text_or_absent(t.user));
        EXPECT_EQ(text_or_absent(h.credentials.uri), text_or_absent(t.uri));
        EXPECT_EQ(text_or_absent(h.credentials.nonce), text_or_absent(t.nonce));
    }
}

TEST(digest_parameters, earlier_fields_are_cleared) {
    std::vector<char> buffer(digest_header_size);
    copy_bounded(buffer.data(), "uri=/only", buffer.size());
    digest_credentials c{};
    c.user = "stale";
    c.response = "stale";
    parse_digest_parameters(buffer.data(), &c);
    EXPECT_EQ(c.user, nullptr);
    EXPECT_EQ(c.response, nullptr);
    EXPECT_EQ(text_or_absent(c.uri), "/only");
}

// Values longer than the buffer are cut by the copy; parsing the cut text stays inside it.
TEST(digest_parameters, oversized_header_is_cut_safely) {
    const std::string long_quoted = "username=\"" + std::string(20000, 'x') + "\", uri=\"/x\"";
    parsed_header quoted(long_quoted);
    ASSERT_NE(quoted.credentials.user, nullptr);
    EXPECT_EQ(std::strlen(quoted.credentials.user), digest_header_size - 1 - std::strlen("username=\""));
    EXPECT_EQ(quoted.credentials.uri, nullptr);

    std::string many;
    while (many.size() < 3 * digest_header_size) many += "nc=1, qop=\"a\\\"b\", ";
    parsed_header repeated(many);
    EXPECT_EQ(text_or_absent(repeated.credentials.nc), "1");

    // The cut falls inside a backslash run: the escape handling must not step past the end.
    parsed_header escapes("username=\"" + std::string(20000, '\\'));
    EXPECT_NE(escapes.credentials.user, nullptr);
}

TEST(digest_response, checks_length_case_and_presence) {
    const std::string ha1 = mufasa_ha1();
    const char* nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    auto check = [&](const char* method, const char* uri, const char* nc, const char* cnonce,
                     const char* qop, const char* response, const char* n = nullptr,
                     const char* h = nullptr) {
        return check_digest_response(method, h != nullptr ? h : ha1.c_str(), uri, n != nullptr ? n : nonce,
                                     nc, cnonce, qop, response);
    };
    const char* uri = "/dir/index.html";
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", rfc2617_response), 1);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", "6629FAE49393A05397450978507C4EF1"), 1);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", "6629fae49393a05397450978507c4ef"), 0);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", "6629fae49393a05397450978507c4ef10"), 0);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", ""), 0);
    // Each value enters the hash.
    EXPECT_EQ(check("GET", "/dir/index.htm", "00000001", "0a4f113b", "auth", rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, "00000002", "0a4f113b", "auth", rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113c", "auth", rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth-int", rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", rfc2617_response, "dcd98b71"), 0);
    // The stored ha1 text is used as it stands: upper case is another value.
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", rfc2617_response, nullptr,
                    "939E7578ED9E3C518A452ACEE763BCE9"),
              0);
    // Any absent value refuses.
    EXPECT_EQ(check(nullptr, uri, "00000001", "0a4f113b", "auth", rfc2617_response), 0);
    EXPECT_EQ(check("GET", nullptr, "00000001", "0a4f113b", "auth", rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, nullptr, "0a4f113b", "auth", rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, "00000001", nullptr, "auth", rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", nullptr, rfc2617_response), 0);
    EXPECT_EQ(check("GET", uri, "00000001", "0a4f113b", "auth", nullptr), 0);
    EXPECT_EQ(check_digest_response("GET", ha1.c_str(), uri, nullptr, "00000001", "0a4f113b", "auth",
                                    rfc2617_response),
              0);
    EXPECT_EQ(check_digest_response("GET", nullptr, uri, nonce, "00000001", "0a4f113b", "auth",
                                    rfc2617_response),
              0);
}

struct password_case {
    std::string line;
    int result;
    std::string user, realm, ha1;
};

TEST(password_line, fields) {
    const password_case cases[] = {
        {"alice:example.com:0123456789abcdef0123456789abcdef\n", 1, "alice", "example.com",
         "0123456789abcdef0123456789abcdef"},
        {"alice:realm:abc def", 1, "alice", "realm", "abc"},
        {"alice:realm:  \tabc", 1, "alice", "realm", "abc"},
        {"a b:r r:h", 1, "a b", "r r", "h"},
        {"a:b:c:d", 1, "a", "b", "c:d"},
        {" a:b:c", 1, " a", "b", "c"},
        {"", 0, "", "", ""},
        {"\n", 0, "", "", ""},
        {"no colons at all", 0, "", "", ""},
        {"user:realm", 0, "", "", ""},
        {"user:realm:", 0, "", "", ""},
        {"user:realm: \n", 0, "", "", ""},
        {":realm:hash", 0, "", "", ""},
        {"user::hash", 0, "", "", ""},
        {std::string(200, 'u') + ":" + std::string(27, 'r') + ":" + std::string(26, 'h'), 1,
         std::string(200, 'u'), std::string(27, 'r'), std::string(26, 'h')},
    };
    for (const auto& t : cases) {
        SCOPED_TRACE(t.line);
        std::vector<char> user(256), realm(256), ha1(256);
        ASSERT_EQ(parse_password_line(t.line.c_str(), user.data(), realm.data(), ha1.data(), 256), t.result);
        if (t.result == 0) continue;
        EXPECT_EQ(std::string(user.data()), t.user);
        EXPECT_EQ(std::string(realm.data()), t.realm);
        EXPECT_EQ(std::string(ha1.data()), t.ha1);
    }
}

// A field that does not fit its buffer refuses the line: a cut user name could match another user.
TEST(password_line, fields_longer_than_buffers_refuse_the_line) {
    constexpr int size = 16;
    std::vector<char> user(size), realm(size), ha1(size);
    const std::string fits(size - 1, 'x');
    const std::string too_long(size, 'x');
    EXPECT_EQ(parse_password_line((fits + ":" + fits + ":" + fits).c_str(), user.data(), realm.data(),
                                  ha1.data(), size),
              1);
    EXPECT_EQ(std::string(user.data()), fits);
    EXPECT_EQ(parse_password_line((too_long + ":r:h").c_str(), user.data(), realm.data(), ha1.data(), size), 0);
    EXPECT_EQ(parse_password_line(("u:" + too_long + ":h").c_str(), user.data(), realm.data(), ha1.data(), size),
              0);
    EXPECT_EQ(parse_password_line(("u:r:" + too_long).c_str(), user.data(), realm.data(), ha1.data(), size), 0);
    EXPECT_EQ(parse_password_line(std::string(5000, 'a').c_str(), user.data(), realm.data(), ha1.data(), size),
              0);
    EXPECT_EQ(parse_password_line("u:r:h", user.data(), realm.data(), ha1.data(), 0), 0);
    EXPECT_EQ(parse_password_line("u:r:h", user.data(), realm.data(), ha1.data(), 1), 0);
}

// A server context that owns its nonce table.
struct nonce_fixture : ::testing::Test {
    server_context ctx;
    nonce_fixture() { ctx.nonces = create_nonce_table(); }
    ~nonce_fixture() override { destroy_nonce_table(ctx.nonces); }

    static std::string text(uint64_t value) { return std::to_string(value); }
};

constexpr uint64_t t0 = 1700000000;
constexpr uint64_t first_of_t0 = t0 * nonce_seconds_factor;

TEST_F(nonce_fixture, issued_nonces_are_accepted_for_their_lifetime) {
    ASSERT_NE(ctx.nonces, nullptr);
    EXPECT_EQ(issue_nonce(&ctx, t0), first_of_t0);
    // Challenges of the same second get nonces of their own.
    EXPECT_EQ(issue_nonce(&ctx, t0), first_of_t0 + 1);
    EXPECT_TRUE(nonce_was_issued(&ctx, text(first_of_t0).c_str(), t0));
    EXPECT_TRUE(nonce_was_issued(&ctx, text(first_of_t0 + 1).c_str(), t0 + nonce_lifetime_seconds));
    EXPECT_FALSE(nonce_was_issued(&ctx, text(first_of_t0 + 2).c_str(), t0));
    EXPECT_FALSE(nonce_was_issued(&ctx, text(first_of_t0).c_str(), t0 + nonce_lifetime_seconds + 1));
    // A clock set back makes the nonce one from the future.
    EXPECT_FALSE(nonce_was_issued(&ctx, text(first_of_t0).c_str(), t0 - 1));
    EXPECT_FALSE(nonce_was_issued(&ctx, text(first_of_t0 - nonce_seconds_factor).c_str(), t0));
    EXPECT_FALSE(nonce_was_issued(&ctx, text(first_of_t0 + nonce_seconds_factor).c_str(), t0 + 1));
    // The bare second, as nonces once were, is none of these.
    EXPECT_FALSE(nonce_was_issued(&ctx, text(t0).c_str(), t0));
}

TEST_F(nonce_fixture, a_challenge_every_second_keeps_every_live_nonce) {
    for (uint64_t t = t0; t <= t0 + nonce_lifetime_seconds; ++t) issue_nonce(&ctx, t);
    const uint64_t now = t0 + nonce_lifetime_seconds;
    for (uint64_t t = t0; t <= now; ++t) {
        ASSERT_TRUE(nonce_was_issued(&ctx, text(t * nonce_seconds_factor).c_str(), now)) << t;
    }
    // After a clock jump, a nonce whose slot was taken by one issued 4096 s later is forgotten.
    issue_nonce(&ctx, t0 + 4096);
    EXPECT_FALSE(nonce_was_issued(&ctx, text(first_of_t0).c_str(), t0 + 100));
    EXPECT_TRUE(nonce_was_issued(&ctx, text(first_of_t0 + nonce_seconds_factor).c_str(), t0 + 100));
}

TEST_F(nonce_fixture, only_the_exact_decimal_text_is_recognised) {
    issue_nonce(&ctx, t0);
    const std::string good = text(first_of_t0);
    const std::string bad[] = {"",           " " + good,      good + " ", "+" + good, "-" + good,
                               "0" + good,   good + "0",      good + "x", "0x6553f100",
                               good + ".0",  "99999999999999999999999999", "18446744073709551616"};
    for (const auto& b : bad) EXPECT_FALSE(nonce_was_issued(&ctx, b.c_str(), t0)) << '"' << b << '"';
    EXPECT_FALSE(nonce_was_issued(&ctx, nullptr, t0));
    EXPECT_TRUE(nonce_was_issued(&ctx, good.c_str(), t0));
}

TEST_F(nonce_fixture, the_clock_overloads_agree) {
    const uint64_t issued = issue_nonce(&ctx);
    EXPECT_TRUE(nonce_was_issued(&ctx, text(issued).c_str()));
    EXPECT_TRUE(take_nonce(&ctx, text(issued).c_str(), 1));
    EXPECT_FALSE(take_nonce(&ctx, text(issued).c_str(), 1));
}

TEST(nonce_table, absent_table_issues_but_recognises_nothing) {
    server_context ctx;
    EXPECT_EQ(issue_nonce(&ctx, t0), first_of_t0);
    EXPECT_FALSE(nonce_was_issued(&ctx, nonce_fixture::text(first_of_t0).c_str(), t0));
    EXPECT_FALSE(take_nonce(&ctx, nonce_fixture::text(first_of_t0).c_str(), 1, t0));
    destroy_nonce_table(nullptr);
}

TEST_F(nonce_fixture, concurrent_issue_and_check) {
    constexpr int thread_count = 4;
    constexpr uint64_t per_thread = 500;
    std::atomic<int> misses{0};
    std::vector<std::thread> threads;
    for (int k = 0; k < thread_count; ++k) {
        threads.emplace_back([this, k, &misses] {
            for (uint64_t i = 0; i < per_thread; ++i) {
                const uint64_t t = t0 + i * thread_count + static_cast<uint64_t>(k);
                uint64_t nonce = issue_nonce(&ctx, t);
                if (!nonce_was_issued(&ctx, text(nonce).c_str(), t0 + per_thread * thread_count)) ++misses;
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(misses.load(), 0);
    for (uint64_t t = t0; t < t0 + per_thread * thread_count; ++t) {
        ASSERT_TRUE(nonce_was_issued(&ctx, text(t * nonce_seconds_factor).c_str(), t0 + per_thread * thread_count)) << t;
    }
}

TEST(nonce_count, hex_digits_only) {
    struct row {
        const char* text;
        uint32_t value;
    };
    const row rows[] = {{"00000001", 1},  {"0000000a", 10},         {"0000000A", 10}, {"1", 1},
                        {"ffffffff", 0xffffffffu}, {"00000000", 0}, {"", 0},          {"000000001", 0},
                        {"0x1", 0},       {"0000000g", 0},          {" 1", 0},        {"1 ", 0},
                        {"-1", 0}};
    for (const row& r : rows) EXPECT_EQ(parse_nonce_count(r.text), r.value) << '"' << r.text << '"';
    EXPECT_EQ(parse_nonce_count(nullptr), 0u);
}

TEST_F(nonce_fixture, each_count_of_a_nonce_is_taken_once) {
    const std::string nonce = text(issue_nonce(&ctx, t0));
    struct step {
        uint32_t count;
        bool taken;
    };
    // Requests sent at once on several connections may arrive in any order; a count seen before,
    // or one far below the highest, is a replay or cannot be told from one.
    const step steps[] = {{1, true},  {1, false}, {0, false},  {3, true},   {2, true},  {3, false},
                          {2, false}, {10, true}, {4, true},   {100, true}, {36, false}, {37, true},
                          {37, false}, {99, true}, {100, false}, {101, true}, {5000, true}, {4937, true},
                          {4936, false}};
    for (const step& s : steps) EXPECT_EQ(take_nonce(&ctx, nonce.c_str(), s.count, t0 + 1), s.taken) << s.count;

    // Unknown, too old, from the future, never issued in its second.
    EXPECT_FALSE(take_nonce(&ctx, text(first_of_t0 + 7).c_str(), 1, t0));
    EXPECT_FALSE(take_nonce(&ctx, "31337", 1, t0));
    EXPECT_FALSE(take_nonce(&ctx, nonce.c_str(), 5001, t0 + nonce_lifetime_seconds + 1));
    EXPECT_FALSE(take_nonce(&ctx, nonce.c_str(), 5001, t0 - 1));
    EXPECT_TRUE(take_nonce(&ctx, nonce.c_str(), 5001, t0 + nonce_lifetime_seconds));
}

TEST_F(nonce_fixture, a_nonce_forgotten_for_room_is_refused_not_taken_as_new) {
    // More logins than the table keeps: the oldest nonce's record gives way.
    std::vector<std::string> nonces;
    for (int i = 0; i < 1100; ++i) {
        nonces.push_back(text(issue_nonce(&ctx, t0 + static_cast<uint64_t>(i % 3))));
        ASSERT_TRUE(take_nonce(&ctx, nonces.back().c_str(), 1, t0 + 3)) << i;
    }
    // Its count 1 was taken and is no longer on record: it must not pass as a first use again.
    EXPECT_FALSE(take_nonce(&ctx, nonces.front().c_str(), 1, t0 + 3));
    EXPECT_FALSE(take_nonce(&ctx, nonces.front().c_str(), 2, t0 + 3));
    EXPECT_FALSE(take_nonce(&ctx, nonces.back().c_str(), 1, t0 + 3));
    EXPECT_TRUE(take_nonce(&ctx, nonces.back().c_str(), 2, t0 + 3));
    // A nonce issued later in a second whose older one was forgotten is still good.
    const std::string later = text(issue_nonce(&ctx, t0));
    EXPECT_TRUE(take_nonce(&ctx, later.c_str(), 1, t0 + 3));
}

TEST_F(nonce_fixture, concurrent_counts_of_one_nonce_are_each_taken_once) {
    // Several connections of one client use one nonce at once.
    const std::string nonce = text(issue_nonce(&ctx, t0));
    constexpr uint32_t counts = 3000;
    constexpr int thread_count = 4;
    std::vector<std::atomic<int>> taken(counts + 1);
    std::vector<std::thread> threads;
    for (int k = 0; k < thread_count; ++k) {
        threads.emplace_back([&] {
            for (uint32_t c = 1; c <= counts; ++c) {
                if (take_nonce(&ctx, nonce.c_str(), c, t0)) ++taken[c];
            }
        });
    }
    for (auto& t : threads) t.join();
    // Every thread tries every count in order, so each is taken by whichever thread comes first.
    for (uint32_t c = 1; c <= counts; ++c) ASSERT_EQ(taken[c].load(), 1) << c;
}

}  // namespace
