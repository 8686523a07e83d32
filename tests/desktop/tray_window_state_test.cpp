// What the tray says and where the window goes, without any toolkit.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/tray_status.h"
#include "desktop/window_state.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using testing::TempDir;

// The order the rows fix is: published and connected, displaced, not published, failing, and
// connecting as what remains. Each mixed row sets a lower flag too, to show that the higher one
// wins.
TEST(TrayTooltip, FollowsTheStateInItsOrderOfPrecedence) {
  struct Case {
    TrayStatus s;
    std::string want;
  };
  const std::string p = "Ambrel Node \u2014 ";
  // The unread part is added in any state when the count is above zero, as "1 unread message" or
  // "2 unread messages". Visits appear in the live text alone, so the row with 9 visits but no
  // publishing leaves them out. The last row's count does not fit in 32 bits.
  const Case cases[] = {
      {{.Published = true, .Connected = true, .Visits = 3, .Unread = 1},
       p + "live, 3 visits this session \u00b7 1 unread message"},
      // Live wins over a stale displaced marker and a failing flag.
      {{.Published = true, .Connected = true, .Displaced = true, .Failing = true, .Visits = 0},
       p + "live, 0 visits this session"},
      {{.Published = false, .Displaced = true}, p + "another copy runs elsewhere (offline here)"},
      {{.Published = true, .Displaced = true, .Failing = true}, p + "another copy runs elsewhere (offline here)"},
      {{.Published = false, .Failing = true, .Unread = 2}, p + "not published (local preview only) \u00b7 2 unread messages"},
      {{.Published = true, .Failing = true}, p + "publishing, server unreachable"},
      {{.Published = true}, p + "connecting\u2026"},
      {{.Published = false, .Connected = true, .Visits = 9}, p + "not published (local preview only)"},
      {{.Published = true, .Connected = true, .Visits = 1234567890123, .Unread = 0},
       p + "live, 1234567890123 visits this session"},
  };
  for (const auto& c : cases) EXPECT_EQ(trayTooltip(c.s), c.want);
  // The same rule as the live text of the tooltip: a connection without publishing is not live.
  EXPECT_TRUE(trayLive({.Published = true, .Connected = true}));
  EXPECT_FALSE(trayLive({.Published = false, .Connected = true}));
}

// Fractions are cut off: 1280 * 0.92 = 1177.6 gives 1177. Results above 1280 by 840 are capped, as
// 1920 * 0.92 = 1766.4 becomes 1280. A side that is zero or negative takes its limit, while the
// other side is still computed.
TEST(WindowSize, NinetyTwoPercentOfTheWorkAreaWithinTheLimits) {
  struct Case {
    int w, h, wantW, wantH;
  };
  const Case cases[] = {
      {1920, 1040, 1280, 840}, {1280, 720, 1177, 662}, {800, 600, 736, 552},
      {0, 720, 1280, 662},     {1280, -5, 1177, 840},  {100000, 100000, 1280, 840},
  };
  for (const auto& c : cases) {
    auto r = defaultWindowSize(c.w, c.h);
    EXPECT_EQ(r.width, c.wantW) << c.w << "x" << c.h;
    EXPECT_EQ(r.height, c.wantH) << c.w << "x" << c.h;
  }
}

TEST(WindowSize, TouchingAMonitorMeansSharingAPixel) {
  // Monitors are given as left, top, width and height, placements as left, top, right and bottom.
  // The second monitor therefore covers columns 1920 to 3199 and rows 0 to 1023.
  std::vector<ScreenRect> monitors = {{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Case {
    WindowPlacement p;
    bool touches;
  };
  // Right and bottom are exclusive. A right edge of 1 still covers column 0, while a right edge of
  // 0 ends at column -1 and shares nothing with the screen.
  const Case cases[] = {
      {{100, 100, 900, 700}, true},
      {{-799, 10, 1, 610}, true},          // one column on screen
      {{-800, 10, 0, 610}, false},         // ends where the screen begins
      {{3000, 900, 3500, 1300}, true},     // on the second monitor
      {{3300, 0, 3800, 500}, false},       // right of everything
      {{1920, 1030, 2400, 1400}, false},   // below the second, right of the first
      {{100, 1080, 600, 1500}, false},     // below the first
  };
  for (const auto& c : cases) EXPECT_EQ(touchesMonitor(c.p, monitors), c.touches) << c.p.Left << "," << c.p.Top;
  // With no monitors known, no placement counts as visible.
  EXPECT_FALSE(touchesMonitor({0, 0, 500, 500}, {}));
}

TEST(WindowState, WrittenOwnerOnlyAndReadBack) {
  TempDir dir;
  // The negative Left is on purpose: a window may hang over the screen's edge, and its position
  // must come back unchanged.
  WindowPlacement p{-20, 40, 1180, 900, true};
  ASSERT_TRUE(saveWindowPlacement(dir.path(), p));
  struct stat st {};
  ASSERT_EQ(::stat(dir.sub("window.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Compares the exact bytes, so key order, spacing and the final line break are part of what is
  // fixed here.
  EXPECT_EQ(dir.read("window.json"), "{\"Left\":-20,\"Top\":40,\"Right\":1180,\"Bottom\":900,\"Maximized\":true}\n");
  auto back = loadWindowPlacement(dir.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
}

TEST(WindowState, SmallDamagedOrStrangeFilesAreIgnored) {
  // Apart from broken JSON, the rows break one rule each: at least 400 wide and 300 high, numbers
  // as numbers, edges within 32 bits and a limit on the file's size. The last row is valid JSON
  // padded with 5000 spaces, so its size alone rules it out.
  const std::string cases[] = {
      "",
      "not json",
      "[1,2,3]",
      "{\"Left\":0,\"Top\":0,\"Right\":350,\"Bottom\":600,\"Maximized\":false}",  // 350 wide
      "{\"Left\":0,\"Top\":0,\"Right\":800,\"Bottom\":299,\"Maximized\":false}",  // 299 high
      "{\"Left\":900,\"Top\":0,\"Right\":100,\"Bottom\":600}",                    // inverted
      "{\"Left\":\"0\",\"Top\":0,\"Right\":800,\"Bottom\":600}",                  // wrong type
      "{\"Left\":0,\"Top\":0,\"Right\":800,\"Bottom\":600,\"Maximized\":1}",      // wrong type
      "{\"Left\":-3000000000,\"Top\":0,\"Right\":800,\"Bottom\":600}",            // beyond 32 bits
      "{\"Left\":-2147483648,\"Top\":0,\"Right\":2147483647,\"Bottom\":600}",     // width beyond 32 bits is fine...
      "{}",
      "{\"Left\":0,\"Top\":0,\"Right\":800,\"Bottom\":600" + std::string(5000, ' ') + "}",  // too large
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    TempDir dir;
    dir.write("window.json", cases[i]);
    auto got = loadWindowPlacement(dir.path());
    // Row 9 is the one that must load: both edges fit in 32 bits, though the width of 4294967295
    // does not, so the size check has to calculate in a wider type. The test goes by position, so
    // a row added above it means changing this number.
    if (i == 9) {
      EXPECT_TRUE(got) << "a huge but valid rectangle is read; the monitor check decides";
      continue;
    }
    EXPECT_FALSE(got) << cases[i];
  }
  // A missing file gives no placement, just like a damaged one. The file written next leaves out
  // Maximized, which shows that this key is optional.
  TempDir none;
  EXPECT_FALSE(loadWindowPlacement(none.path()));
  none.write("window.json", "{\"Left\":0,\"Top\":0,\"Right\":400,\"Bottom\":300}");
  EXPECT_TRUE(loadWindowPlacement(none.path())) << "exactly 400 by 300 is enough";
}

}  // namespace
}  // namespace ambrel
