#include "util/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vantorel::util {
namespace {

// libsodium read bytes above 0x7f as letters, so these decoded to something.
TEST(Base64, BytesOutsideTheAlphabetAreRefusedEvenWhenTheLibraryWouldReadThem) {
    const std::string cases[] = {"\xc3" "aGT\xf3" "bG8", "aGVs\x80", "\xff\xff\xff\xff", "aGVs\xe9", "aGVs bG8"};
    for (const auto& text : cases) {
        EXPECT_FALSE(base64url_decode(text)) << text;
        EXPECT_FALSE(base64_decode(text)) << text;
    }
    // The alphabets themselves still decode.
    EXPECT_EQ(base64url_decode("-_-_"), std::string("\xfb\xff\xbf"));
    EXPECT_EQ(base64_decode("+/+/"), std::string("\xfb\xff\xbf"));
    EXPECT_EQ(base64_decode("aGVsbG8="), std::string("hello"));
    EXPECT_FALSE(base64url_decode("+/+/"));
    EXPECT_FALSE(base64_decode("-_-_"));
}

}  // namespace
}  // namespace vantorel::util
