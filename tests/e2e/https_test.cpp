// The program with a certificate: it announces https addresses and serves files over TLS.
#include <gtest/gtest.h>

#include <string>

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
