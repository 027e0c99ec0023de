// Unknown arguments: each named once, with the known option it is closest to when one is close.
#include "launcher/option_suggestions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> lines_for(const std::vector<std::string>& args) {
    std::vector<const char*> argv{"zelviotestingserver"};
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    return unknown_option_lines(static_cast<int>(args.size() + 1), argv.data());
}

TEST(option_suggestions, each_unknown_argument_with_its_closest_option) {
    struct suggestion_case {
        std::string arg;
        std::string line;
    };
    const std::vector<suggestion_case> cases = {
        {"-isolaton=true", "WARNING: unknown option -isolaton=true (did you mean -isolation=true?)\n"},
        {"--cert=auto", "WARNING: unknown option --cert=auto (did you mean -cert=auto?)\n"},
        {"-Port=8080", "WARNING: unknown option -Port=8080 (did you mean -port=8080?)\n"},
        {"-rooot=/srv/site", "WARNING: unknown option -rooot=/srv/site (did you mean -root=/srv/site?)\n"},
        {"-fallbak=index.html", "WARNING: unknown option -fallbak=index.html (did you mean -fallback=index.html?)\n"},
        {"-cors=yes", "WARNING: unknown option -cors=yes (did you mean -cors=true?)\n"},
        {"-nocache=none", "WARNING: unknown option -nocache=none (did you mean -nocache=off?)\n"},
        {"-hlep", "WARNING: unknown option -hlep (did you mean -help?)\n"},
        // Nothing is close: named without a guess.
        {"-x", "WARNING: unknown option -x\n"},
        {"index.html", "WARNING: unknown option index.html\n"},
        {"-verbose=true", "WARNING: unknown option -verbose=true\n"},
        // Control characters are not written to the console.
        {"-isolaton=\x1b[2J", "WARNING: unknown option -isolaton=?[2J (did you mean -isolation=?[2J?)\n"},
    };
    for (const suggestion_case& c : cases) {
        const std::vector<std::string> lines = lines_for({c.arg});
        ASSERT_EQ(lines.size(), 1u) << c.arg;
        EXPECT_EQ(lines[0], c.line);
    }
}

TEST(option_suggestions, known_options_give_no_line_and_repeats_one) {
    EXPECT_TRUE(lines_for({"-q", "-root=/x", "-open=no", "-cors=false", "-isolation=maybe", "-interface=list"}).empty());
    EXPECT_EQ(lines_for({"-isolaton=true", "-q", "-isolaton=true", "--cert=auto"}),
              (std::vector<std::string>{"WARNING: unknown option -isolaton=true (did you mean -isolation=true?)\n",
                                        "WARNING: unknown option --cert=auto (did you mean -cert=auto?)\n"}));
}

TEST(option_suggestions, distance_counts_edits_and_swaps_ignoring_case) {
    EXPECT_EQ(option_distance("-isolaton=", "-isolation="), 1u);
    EXPECT_EQ(option_distance("-cetr=", "-cert="), 1u);  // neighbours swapped
    EXPECT_EQ(option_distance("-PORT=", "-port="), 0u);
    EXPECT_EQ(option_distance("", "-q"), 2u);
    EXPECT_EQ(option_distance("-keepalive=", "-qr="), 9u);
}

}  // namespace
