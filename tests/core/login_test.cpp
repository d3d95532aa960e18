/*
 * Checks login against shared interop vectors: for each manifest entry, the challenge and the body
 * signed with the named key must equal the recorded bytes.
 */
#include "core/login.h"

#include <gtest/gtest.h>

#include "core/config.h"
#include "tests/testdata.h"

namespace {

// The login bodies of an independent implementation, byte for byte.
TEST(LoginBody, MatchesInteropBodies) {
  for (const auto& v : testdata::manifest()["login"]) {
    std::string account = v["account"];
    EXPECT_EQ(core::LoginChallenge(account), v["challenge"].get<std::string>());
    auto key = core::LoadKeyFile(testdata::path("interop/keys/" + v["key"].get<std::string>() + ".pem"), "");
    ASSERT_TRUE(key) << key.error().message();
    auto body = core::LoginBody(account, *key);
    ASSERT_TRUE(body) << body.error().message();
    EXPECT_EQ(*body, v["body"].get<std::string>());
    // insert puts "interop/" before the recorded file name, so the body is also checked against
    // the file itself.
    EXPECT_EQ(*body, testdata::readText(v["file"].get<std::string>().insert(0, "interop/")));
  }
}

}  // namespace
