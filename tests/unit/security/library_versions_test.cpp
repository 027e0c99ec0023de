// The linked nghttp2 and zlib are the ones the headers describe, in every build (the cross builds
// link static archives of their own).
#include "engine/security/library_versions.h"

#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>
#include <zlib.h>

using namespace zelvio::engine;

TEST(library_versions, the_linked_libraries_are_those_built_against) {
    EXPECT_EQ(third_party_versions(), std::string("nghttp2 ") + NGHTTP2_VERSION + ", zlib " + ZLIB_VERSION);
    EXPECT_EQ(third_party_problem(), "");
    EXPECT_GE(NGHTTP2_VERSION_NUM, 0x013400);  // 1.52: the limits on rapid reset and CONTINUATION floods
}
