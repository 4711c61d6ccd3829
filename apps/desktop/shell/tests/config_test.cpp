/*
 * Checks the shell's configuration functions by calling them directly, with no window opened. Text
 * results such as the content security policy, the page address and the media origin are compared
 * whole, so a change of a single directive or character fails here. The icon is judged by a few
 * sample pixels and a rough count. Just the automation test touches state shared by the process,
 * an environment variable, and it does so through a scoped guard.
 */
#include "desktop/shell/config.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "desktop/shell/displays.hpp"
#include "desktop/shell/shell.hpp"
#include "tests/support/scoped_env.hpp"

using namespace kiv_desktop::shell;

TEST(ShellConfig, PolicyAdmitsOnlyTheProgramsOwnSourcesAndTheMediaServer) {
  // The server's origin is added to media-src alone. connect-src is the same in both expectations,
  // so the page may play from that server but its scripts may not fetch from it.
  EXPECT_EQ(content_security_policy("http://127.0.0.1:40123"),
            "default-src 'self'; img-src 'self' data:; media-src 'self' video: http://127.0.0.1:40123; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' video:");
  // Without a media server the media sources are the own origin and the "video" scheme alone.
  EXPECT_EQ(content_security_policy(""),
            "default-src 'self'; img-src 'self' data:; media-src 'self' video:; "
            "style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' video:");
}

TEST(ShellConfig, MediaOriginIsTakenOnlyFromALoopbackHttpAddress) {
  struct Case {
    const char* base;
    const char* origin;
  };
  for (auto c :
       {Case{"http://127.0.0.1:40123/s3cr3t/", "http://127.0.0.1:40123"},
        Case{"http://localhost:8080/x/", "http://localhost:8080"},
        Case{"http://127.0.0.1/abc/", "http://127.0.0.1"}, Case{"https://127.0.0.1:40123/s/", ""},
        Case{"http://example.org:40123/s/", ""}, Case{"http://127.0.0.1.example.org/s/", ""},
        Case{"http://127.0.0.1:40x/s/", ""}, Case{"http://127.0.0.1:; default-src */s/", ""}, Case{"", ""}}) {
    EXPECT_EQ(media_origin_of(c.base), c.origin) << c.base;
  }
}

TEST(ShellConfig, BothWindowsShowTheSamePageTheStageWithItsHash) {
  EXPECT_EQ(page_address(), "app://localhost/index.html");
  EXPECT_EQ(page_address(stage_video_fragment), "app://localhost/index.html#video");
}

TEST(ShellConfig, MainWindowOpensMaximisedOverA1280By800FrameAndTakesDrops) {
  auto wanted = main_window_options();
  EXPECT_EQ(wanted.label, "main");
  EXPECT_EQ(wanted.title, "TESKA");
  EXPECT_EQ(wanted.size, (Size{1280, 800}));
  ASSERT_TRUE(wanted.min_size.has_value());
  EXPECT_EQ(*wanted.min_size, (Size{960, 600}));
  EXPECT_TRUE(wanted.maximized);
  EXPECT_FALSE(wanted.fullscreen);
  EXPECT_FALSE(wanted.position.has_value());  // centred
  EXPECT_TRUE(wanted.accepts_file_drops);
  EXPECT_TRUE(wanted.fragment.empty());
}

TEST(ShellConfig, WindowIconIsARoundedOpaqueTileWithTheGreenMark) {
  const auto& icon = default_window_icon();
  // Four bytes a pixel, row by row, 16 pixels to a row: pixel (1, 8) begins at byte (8 * 16 + 1) *
  // 4 = 516. Byte 1 is green, byte 3 is opacity.
  auto pixel = [&](int x, int y) { return &icon[static_cast<std::size_t>((y * 16 + x) * 4)]; };
  EXPECT_EQ(pixel(0, 0)[3], 0);  // a rounded corner
  EXPECT_EQ(pixel(15, 15)[3], 0);
  EXPECT_EQ(pixel(1, 8)[3], 255);  // the tile
  EXPECT_EQ(pixel(1, 8)[1], 0x16);
  EXPECT_EQ(pixel(6, 7)[1], 0xc5);  // inside the mark
  int green = 0;
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x) green += pixel(x, y)[1] == 0xc5;
  // Loose bounds out of 256 pixels: the mark may be redrawn a little, but may neither vanish nor
  // fill the tile.
  EXPECT_GT(green, 10);
  EXPECT_LT(green, 60);
}

TEST(ShellConfig, AutomationIsOnOnlyWhenTheTestEnvironmentSaysSoExactly) {
  teska_testing::ScopedEnv automation("TESKA_AUTOMATION", nullptr);
  // The comparison is exact, so a trailing blank as in "1 " already leaves automation off.
  for (auto [value, on] : {std::pair{"1", true}, std::pair{"", false}, std::pair{"0", false},
                           std::pair{"yes", false}, std::pair{"1 ", false}}) {
    automation.set(value);
    EXPECT_EQ(automation_requested(), on) << "\"" << value << "\"";
  }
  automation.set(nullptr);
  EXPECT_FALSE(automation_requested());
}

TEST(DisplayNames, OwnNamesElsePositionsAndPositionsAddedToTwoOfOneModel) {
  using kiv_desktop::shell::display_names;
  using Models = std::vector<std::optional<std::string>>;
  // Positions count from one, so the entry at index 2 becomes "Display 3".
  EXPECT_EQ(display_names(Models{"DELL U2720Q", std::nullopt, std::nullopt}),
            (std::vector<std::string>{"DELL U2720Q", "Display 2", "Display 3"}));
  // An empty name counts as no name. The number added to a repeated model is its position among
  // all displays, not a count of its own, hence (2) and (3) rather than (1) and (2).
  EXPECT_EQ(display_names(Models{"", "Projector", "Projector"}),
            (std::vector<std::string>{"Display 1", "Projector (2)", "Projector (3)"}));
  EXPECT_TRUE(display_names(Models{}).empty());
}
