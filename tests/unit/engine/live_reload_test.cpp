// The pure parts of live reload: the coalescing of change bursts, the script's place in a page, the
// entity tag of a page with the script, and which paths an event names to which stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/reload/change_coalescer.h"
#include "engine/reload/live_reload.h"

using namespace zelvio;
using namespace zelvio::engine;

namespace {

TEST(change_coalescer, bursts_become_one_event_after_quiet) {
    change_coalescer c;
    EXPECT_EQ(c.wait_ms(0), -1);
    EXPECT_FALSE(c.due(0));
    // An editor's save: a temporary file, the rename over the page, the page again (chmod).
    c.add("site/x.tmp", 1000);
    c.add("site/page.html", 1020);
    c.add("site/page.html", 1060);
    EXPECT_FALSE(c.due(1159));
    EXPECT_EQ(c.wait_ms(1100), 60);
    EXPECT_TRUE(c.due(1160));
    EXPECT_EQ(c.take(), (std::vector<std::string>{"site/x.tmp", "site/page.html"}));
    EXPECT_EQ(c.wait_ms(1160), -1);
    EXPECT_TRUE(c.take().empty());
}

TEST(change_coalescer, changes_that_never_pause_still_give_events) {
    change_coalescer c;
    int64_t now = 0;
    for (; now < 2000 && !c.due(now); now += 50) c.add("copy.bin", now);
    EXPECT_EQ(now, change_coalescer::longest_ms);
    EXPECT_EQ(c.take(), std::vector<std::string>{"copy.bin"});
}

TEST(change_coalescer, too_many_paths_or_an_unknown_change_become_star) {
    change_coalescer many;
    for (size_t i = 0; i <= change_coalescer::most_paths; ++i) many.add("f" + std::to_string(i), 0);
    many.add("late", 10);
    EXPECT_EQ(many.take(), std::vector<std::string>{"*"});
    change_coalescer lost;
    lost.add("a", 0);
    lost.add("*", 5);
    lost.add("b", 6);
    EXPECT_EQ(lost.take(), std::vector<std::string>{"*"});
    lost.add("c", 200);
    EXPECT_EQ(lost.take(), std::vector<std::string>{"c"});  // the next burst starts afresh
}

TEST(reload_script, goes_before_the_last_body_end_or_at_the_end) {
    const std::string s = reload_script;
    struct row {
        std::string page;
        std::string expected;
    };
    const std::vector<row> rows = {
        {"<html><body>x</body></html>", "<html><body>x" + s + "</body></html>"},
        {"<BODY>x</Body >", "<BODY>x" + s + "</Body >"},
        // "</body>" inside a script earlier in the page: the last one counts.
        {"<script>'</body>'</script></body>", "<script>'</body>'</script>" + s + "</body>"},
        {"<p>no body end", "<p>no body end" + s},
        {"", s},
        {"</body", "</body" + s},
    };
    for (const row& r : rows) {
        std::string page = r.page;
        insert_reload_script(&page);
        EXPECT_EQ(page, r.expected) << r.page;
    }
}

TEST(reload_script, entity_tag_differs_from_the_stored_file) {
    char tag[64] = "\"5f.12\"";
    mark_scripted_tag(tag, sizeof tag);
    EXPECT_STREQ(tag, "\"5f.12.live\"");
    char small[9] = "\"5f.12\"";  // no room: left as it is rather than cut
    mark_scripted_tag(small, sizeof small);
    EXPECT_STREQ(small, "\"5f.12\"");
}

TEST(change_event_text, names_only_paths_the_stream_may_see) {
    change_event event;
    event.paths = {{"/open/a.css", ""}, {"/team/plan.html", "/root/team/.htpasswd"}, {"/b%20c.png", ""}};
    EXPECT_EQ(change_event_text(event, ""), "event: change\ndata: /open/a.css\ndata: /b%20c.png\n\n");
    EXPECT_EQ(change_event_text(event, "/root/team/.htpasswd"),
              "event: change\ndata: /open/a.css\ndata: /team/plan.html\ndata: /b%20c.png\n\n");
    EXPECT_EQ(change_event_text(event, "/root/other/.htpasswd"),
              "event: change\ndata: /open/a.css\ndata: /b%20c.png\n\n");
    change_event hidden;
    hidden.paths = {{"/team/plan.html", "/root/team/.htpasswd"}};
    EXPECT_EQ(change_event_text(hidden, ""), "");  // nothing at all, not even an empty event
}

}  // namespace
