// The OpenSSL loader shared by the TLS layer and the certificate maker: which file it names when
// nothing loads, that later names are tried, and that a function missing from a library is named.
#include <gtest/gtest.h>

#include <string>

#include "platform/openssl_library.h"

using namespace zelvio;

TEST(openssl_library, a_library_that_cannot_be_loaded_is_named) {
    library_function table[] = {{"SSL_new", nullptr}, {nullptr, nullptr}};
    const char* names[] = {"bogus.so", "also-bogus.so", nullptr};
    std::string error;
    EXPECT_FALSE(load_function_table(table, names, &error));
    EXPECT_EQ(error, "cannot load bogus.so");
    EXPECT_EQ(table[0].entry, nullptr);

    const char* none[] = {nullptr};
    EXPECT_FALSE(load_function_table(table, none, &error));
}

TEST(openssl_library, later_names_are_tried_and_every_name_must_resolve) {
    library_function table[] = {{"SSL_new", nullptr}, {"SSL_free", nullptr}, {nullptr, nullptr}};
    const char* names[] = {"bogus.so", ssl_library_names[0], nullptr};
    int position = -1;
    std::string error;
    ASSERT_TRUE(load_function_table(table, names, &error, &position)) << error;
    EXPECT_EQ(position, 1);
    EXPECT_NE(table[0].entry, nullptr);
    EXPECT_NE(table[1].entry, nullptr);

    library_function missing[] = {{"SSL_new", nullptr}, {"SSL_no_such_function", nullptr}, {nullptr, nullptr}};
    EXPECT_FALSE(load_function_table(missing, names + 1, &error));
    EXPECT_EQ(error, std::string(ssl_library_names[0]) + ": cannot find SSL_no_such_function");
    EXPECT_NE(missing[0].entry, nullptr);  // resolved before the missing one
}

// The crypto library comes from the installation whose TLS library loaded, and its missing
// function is named under its own file name.
TEST(openssl_library, both_libraries_load_as_a_pair) {
    library_function ssl[] = {{"SSL_new", nullptr}, {nullptr, nullptr}};
    library_function crypto[] = {{"ERR_get_error", nullptr}, {nullptr, nullptr}};
    std::string error;
    ASSERT_TRUE(load_openssl(ssl, crypto, &error)) << error;
    EXPECT_NE(ssl[0].entry, nullptr);
    EXPECT_NE(crypto[0].entry, nullptr);

    library_function missing[] = {{"ERR_no_such_function", nullptr}, {nullptr, nullptr}};
    EXPECT_FALSE(load_openssl(ssl, missing, &error));
    EXPECT_EQ(error, std::string(crypto_library_names[0]) + ": cannot find ERR_no_such_function");
}

// Functions that older versions lack are looked up in the TLS library that loaded; an absent one
// stays null and fails nothing.
TEST(openssl_library, optional_functions_may_be_absent) {
    library_function ssl[] = {{"SSL_new", nullptr}, {nullptr, nullptr}};
    library_function crypto[] = {{"ERR_get_error", nullptr}, {nullptr, nullptr}};
    library_function optional[] = {
        {"SSL_CTX_set_alpn_select_cb", nullptr}, {"SSL_no_such_function", nullptr}, {nullptr, nullptr}};
    std::string error;
    ASSERT_TRUE(load_openssl(ssl, crypto, &error, optional)) << error;
    EXPECT_NE(optional[0].entry, nullptr);
    EXPECT_EQ(optional[1].entry, nullptr);
}
