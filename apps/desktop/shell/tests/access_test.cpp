/*
 * Pins the exact outcome of two permission checks, one on the address to open and one on the label
 * of the calling window; refusal texts are compared word for word, so rewording one breaks a test.
 */
#include "desktop/shell/access.hpp"

#include <gtest/gtest.h>

using namespace kiv_desktop::shell;

// Several refused rows differ from an accepted one only in scheme, query, path, host ending or
// mailbox, so a check that merely compared prefixes would fail here.
TEST(ShellAccess, OnlyTheFourAboutAddressesOpen) {
  struct Case {
    const char* address;
    bool opens;
  };
  for (auto c : {
           Case{"https://teska.example.com", true},
           Case{"https://teska.example.com/", true},
           Case{"https://teska.example.com/eula", true},
           Case{"https://teska.example.com/privacy", true},
           Case{"mailto:support@teska.example.com", true},
           Case{"http://teska.example.com/", false},
           Case{"https://teska.example.com/eula?x=1", false},
           Case{"https://teska.example.com/other", false},
           Case{"https://teska.example.com.evil.example/", false},
           Case{"https://example.org/", false},
           Case{"mailto:someone@teska.example.com", false},
           Case{"mailto:support@teska.example.com?subject=x", false},
           Case{"tel:+3212345678", false},
           Case{"file:///etc/passwd", false},
           Case{"", false},
       }) {
    auto result = check_external_address(c.address);
    EXPECT_EQ(result.has_value(), c.opens) << c.address;
    if (!c.opens) {
      // The std::string is needed because two C strings cannot be joined with +.
      EXPECT_EQ(result.error(), std::string("not allowed to open ") + c.address);
    }
  }
}

TEST(ShellAccess, ShellServicesAreForTheProgramsTwoWindowsOnly) {
  EXPECT_TRUE(check_service("main", ShellService::OpenExternal).has_value());
  EXPECT_TRUE(check_service("stage-video", ShellService::OpenExternal).has_value());
  auto refused = check_service("preview", ShellService::OpenExternal);
  // Stops the test here on a wrong acceptance, since error() may not be read from a result holding
  // a value.
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the window \"preview\" may not call openExternal");
  // Labels are case-sensitive: "main" passes above, "Main" does not.
  EXPECT_FALSE(check_service("Main", ShellService::OpenExternal).has_value());
}
