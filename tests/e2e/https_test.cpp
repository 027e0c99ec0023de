// The program with a certificate: it announces https addresses and serves files over TLS.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

TEST(https, the_program_serves_https_with_a_certificate) {
    ASSERT_TRUE(have_command("openssl") && have_command("curl")) << "the openssl and curl commands are needed";
    temp_folder keys;
    std::string certificate = keys.path() + "/site.pem";
    ASSERT_TRUE(make_test_certificate(certificate, keys.path() + "/site-key.pem"));
    temp_folder root;
    root.write("hello.txt", "hello over https");

    running_program program({"-root=" + root.path(), "-cert=" + certificate, "-open=no", "-port=127.0.0.1:0"});
    ASSERT_TRUE(program.wait_for_output("Close this window")) << program.output();
    std::string output = program.output();
    EXPECT_EQ(output.find("http://"), std::string::npos) << output;
    int port = port_after(output, "https://");
    ASSERT_GT(port, 0) << output;

    // Only the loopback address is used, whatever address the program announces.
    std::string answer;
    run_command("curl -s -S -i --max-time 10 --cacert '" + certificate + "' https://127.0.0.1:" +
                    std::to_string(port) + "/hello.txt",
                &answer);
    http_answer parsed = parse_answer(answer);
    EXPECT_EQ(parsed.status, 200) << answer;
    EXPECT_EQ(parsed.body, "hello over https");

    // The same port does not answer plain HTTP.
    std::string plain = exchange(port, "GET /hello.txt HTTP/1.0\r\n\r\n");
    EXPECT_EQ(plain.find("hello over https"), std::string::npos);
}

TEST(https, a_missing_certificate_stops_the_program) {
    temp_folder root;
    std::string missing = root.path() + "/missing.pem";
    program_result result = run_program({"-root=" + root.path(), "-cert=" + missing, "-open=no",
                                         "-port=127.0.0.1:0"});
    EXPECT_NE(result.exit_code, 0);
    EXPECT_NE(result.output.find("cannot open " + missing + ": "), std::string::npos) << result.output;
}

// -http2=true: the program offers h2 and its request log has each stream's request; without it
// (the default with -cert=FILE) a client that offers h2 is answered over HTTP/1.1.
TEST(https, the_http2_switch) {
    ASSERT_TRUE(have_command("openssl") && have_command("curl")) << "the openssl and curl commands are needed";
    temp_folder keys;
    std::string certificate = keys.path() + "/site.pem";
    ASSERT_TRUE(make_test_certificate(certificate, keys.path() + "/site-key.pem"));
    temp_folder root;
    root.write("hello.txt", "hello over https");
    struct row {
        std::vector<std::string> switches;
        std::string version;
    };
    for (const row& r : {row{{"-http2=true"}, "2"}, row{{}, "1.1"}, row{{"-http2=false"}, "1.1"}}) {
        SCOPED_TRACE(r.version);
        std::vector<std::string> args = {"-root=" + root.path(), "-cert=" + certificate, "-open=no",
                                         "-port=127.0.0.1:0", "-log=true"};
        args.insert(args.end(), r.switches.begin(), r.switches.end());
        running_program program(args);
        ASSERT_TRUE(program.wait_for_output("Close this window")) << program.output();
        int port = port_after(program.output(), "https://");
        ASSERT_GT(port, 0) << program.output();
        std::string answer;
        run_command("curl -s -S --http2 --max-time 10 --cacert '" + certificate + "' -w '\\n%{http_version}' https://127.0.0.1:" +
                        std::to_string(port) + "/hello.txt",
                    &answer);
        EXPECT_EQ(answer, "hello over https\n" + r.version);
        EXPECT_TRUE(program.wait_for_output("GET /hello.txt 200")) << program.output();
    }
}
