// The hiding rules: dot names on the watcher's paths, which names a listing leaves out on a system
// that hides by the dot and on one that hides by an attribute, and the request form of a long path.
#include "engine/request/hidden_names.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/context.h"
#include "engine/request/request.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

TEST(hidden_names, dot_names_on_a_relative_path) {
    struct row {
        const char* relative;
        bool dot;
    };
    const row rows[] = {
        {"index.html", false}, {".git", true},          {"a/.git/config", true}, {"a/b/.swp", true},
        {"a.b/c.d", false},    {"a//b", false},         {"a/", false},           {".well-known/x", true},
        {"", false},           {"a/b\\.c", false},      {"a/..", true},
    };
    for (const row& r : rows) EXPECT_EQ(has_dot_name(r.relative), r.dot) << r.relative;
}

TEST(hidden_names, password_file_names_in_any_case) {
    EXPECT_TRUE(is_password_file_name(".htpasswd"));
    EXPECT_TRUE(is_password_file_name(".HTPasswd"));
    EXPECT_FALSE(is_password_file_name("a.htpasswd"));
    EXPECT_TRUE(last_name_is_password_file("a/b/.HTPASSWD"));
    EXPECT_TRUE(last_name_is_password_file(".htpasswd"));
    EXPECT_FALSE(last_name_is_password_file(".htpasswd/x"));
}

// Where the dot hides (POSIX) a dot name is never listed; where an attribute hides (Windows) it is
// listed only while dot paths are served. Password files stay out everywhere.
TEST(hidden_names, listing_leaves_out_by_the_systems_rule) {
    struct row {
        const char* name;
        const name_facts* facts;
        bool served;
        bool kept;
    };
    const row rows[] = {
        {".env", &posix_names, false, true},       {".env", &posix_names, true, true},
        {".env", &windows_names, false, true},     {".env", &windows_names, true, false},
        {".htpasswd", &windows_names, true, true}, {"A.HTPASSWD", &posix_names, false, true},
        {"index.html", &posix_names, false, false}, {"index.html", &windows_names, false, false},
    };
    for (const row& r : rows) {
        server_context ctx;
        ctx.dotfiles_served = r.served;
        connection conn{};
        conn.server = &ctx;
        EXPECT_EQ(kept_from_listing(&conn, r.name, *r.facts), r.kept)
            << r.name << (r.facts == &posix_names ? " posix" : " windows") << (r.served ? " served" : "");
    }
}

TEST(hidden_names, long_form_below_the_root) {
    struct row {
        const char* long_form;
        const char* root;
        const char* below;
    };
    const row rows[] = {
        {"C:/site/.env", "C:/site", "/.env"},
        {"C:\\Site\\private_area\\x", "c:/site/", "/private_area/x"},
        {"C:/site", "C:/site", "/"},
        {"D:/other/.env", "C:/site", "/D:/other/.env"},
        {"C:/si", "C:/site", "/C:/si"},
    };
    for (const row& r : rows) EXPECT_EQ(request_form_below_root(r.long_form, r.root), r.below) << r.long_form;
}

}  // namespace

// A file system that ignores letter case serves /SECRET.TXT as /secret.txt: the pattern must catch it,
// and the stored variants of it too.
TEST(hidden_names, hide_patterns_catch_every_spelling_where_names_ignore_case) {
    struct row {
        const char* path;
        const name_facts* facts;
        bool hidden;
    };
    const row rows[] = {
        {"/srv/secret.js", &posix_names, true},    {"/srv/SECRET.JS", &posix_names, false},
        {"/srv/SECRET.JS", &windows_names, true},  {"/srv/Secret.js.br", &macos_names, true},
        {"/srv/public.js", &windows_names, false},
    };
    for (const row& r : rows) {
        server_context ctx;
        std::string patterns = "**secret.js$";
        ctx.option_values[HIDE_FILES_PATTERNS] = patterns.data();
        connection conn{};
        conn.server = &ctx;
        EXPECT_EQ(is_hidden_path(&conn, r.path, *r.facts), r.hidden) << r.path;
    }
}
