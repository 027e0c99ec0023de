#include "launcher/setup_page.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

TEST(setup_page, the_plain_address_names_the_page_to_open_after_it) {
    struct row {
        const char* target;
        const char* address;
    };
    for (const row& r : std::vector<row>{
             {"https://192.168.1.5:8443", "http://192.168.1.5:8443/zelviotestingserver.setup"},
             {"https://192.168.1.5:8443/", "http://192.168.1.5:8443/zelviotestingserver.setup"},
             {"https://127.0.0.1:1/tour.html?start=1&x=%20",
              "http://127.0.0.1:1/zelviotestingserver.setup?/tour.html?start=1&x=%20"},
             {"https://[fe80::1]:9/a/b/", "http://[fe80::1]:9/zelviotestingserver.setup?/a/b/"},
         }) {
        EXPECT_EQ(setup_address(r.target), r.address) << r.target;
    }
}

TEST(setup_page, answers_for_the_reserved_paths_only_and_texts_are_escaped) {
    const setup_authority authority{std::string("\x30\x82\x01\x00\x00rest", 9), "AB:CD:EF",
                                    "zelvio Testing Server authority (<b>&'\" on pc)"};
    use_setup_pages(authority);
    const char* type = nullptr;
    size_t size = 0;
    const char* page = serve_setup_page("/zelviotestingserver.setup", &type, &size);
    ASSERT_NE(page, nullptr);
    EXPECT_STREQ(type, "text/html; charset=utf-8");
    const std::string html(page, size);
    EXPECT_NE(html.find("AB:CD:EF"), std::string::npos);
    EXPECT_NE(html.find("(&lt;b&gt;&amp;&#39;&quot; on pc)"), std::string::npos);
    EXPECT_EQ(html.find("<b>&'"), std::string::npos);

    const char* der = serve_setup_page("/zelviotestingserver.crt", &type, &size);
    ASSERT_NE(der, nullptr);
    EXPECT_STREQ(type, "application/x-x509-ca-cert");
    EXPECT_EQ(std::string(der, size), authority.der);

    const char* profile = serve_setup_page("/zelviotestingserver.mobileconfig", &type, &size);
    ASSERT_NE(profile, nullptr);
    EXPECT_STREQ(type, "application/x-apple-aspen-config");
    const std::string plist(profile, size);
    EXPECT_NE(plist.find("<data>\n\t\t\tMIIBAAByZXN0\n\t\t\t</data>"), std::string::npos) << plist;
    EXPECT_NE(plist.find("(&lt;b&gt;&amp;"), std::string::npos);
    EXPECT_EQ(setup_profile(authority), plist);  // the same authority, the same profile

    for (const char* other : {"/", "/zelviotestingserver.setup/", "/ZELVIOTESTINGSERVER.CRT", "/zelviotestingserver.css",
                              "/authority-key.pem", ""}) {
        EXPECT_EQ(serve_setup_page(other, &type, &size), nullptr) << other;
    }
}
