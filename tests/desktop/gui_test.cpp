// The tray and the settings window from the run-time module, under a virtual
// display with a private session bus and a recording tray host.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "desktop/gui.h"
#include "desktop/linux/gui/link_policy.h"
#include "desktop/private_bus.h"
#include "support/test_support.h"

namespace ambrel {
namespace {

using namespace std::chrono_literals;
using testing::DesktopServices;
using testing::EnvGuard;
using testing::PrivateBus;
using testing::Process;
using testing::TempDir;
using testing::waitFor;

bool have(const char* program) {
  return std::system((std::string("command -v ") + program + " >/dev/null 2>&1").c_str()) == 0;
}

// One display, one bus and one loaded module for the whole program: GTK can
// be set up only once per process.
struct World {
  TempDir dir;
  EnvGuard env;
  std::unique_ptr<Process> xvfb;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<Process> pages;  // a small web server for the window's page
  std::string pageUrl;
  std::string dataDir;
  std::string opened;  // what the recording opener was given, one line each
  std::shared_ptr<MemorySink> sink = std::make_shared<MemorySink>();
  std::unique_ptr<LoadedGui> gui;
  std::atomic<int> shown{0};
  std::string skip;

  World() {
    if (!have("Xvfb") || !have("xdotool") || !testing::havePython3Dbus()) {
      skip = "Xvfb, xdotool or python3-dbus missing";
      return;
    }
    xvfb = std::make_unique<Process>("/usr/bin/Xvfb", std::vector<std::string>{"-displayfd", "1", "-screen", "0",
                                                                      "1920x1080x24", "-nolisten", "tcp"});
    std::string display;
    if (xvfb->waitOut("\n", 20s)) display = ":" + xvfb->out().substr(0, xvfb->out().find('\n'));
    if (display.empty()) {
      skip = "Xvfb did not start: " + xvfb->err();
      return;
    }
    bus = std::make_unique<PrivateBus>(dir, "session");
    if (!bus->ok()) {
      skip = "no private bus";
      return;
    }
    env.set("DISPLAY", display);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("DBUS_SESSION_BUS_ADDRESS", bus->address());
    env.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
    env.set("GDK_BACKEND", "x11");
    env.set("NO_AT_BRIDGE", "1");

    // A recording opener in place of the desktop's: the window hands links to
    // xdg-open, found on PATH.
    opened = dir.sub("opened.txt");
    dir.write("bin/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + opened + "'\n", 0755);
    const char* path = std::getenv("PATH");
    env.set("PATH", dir.sub("bin") + ":" + (path ? path : "/usr/bin:/bin"));

    dir.write("site/index.html",
              "<!doctype html><title>settings</title><p>Settings</p>"
              "<script>function refresh(){fetch('/refreshed?'+Date.now())}</script>");
    pages = std::make_unique<Process>("/usr/bin/python3", std::vector<std::string>{
                                                              "-u", "-m", "http.server", "--bind", "127.0.0.1",
                                                              "--directory", dir.sub("site"), "0"});
    std::smatch m;
    static const std::regex port("port ([0-9]+)");
    std::string served = pages->waitOut(") ...", 20s) ? pages->out() : "";
    if (std::regex_search(served, m, port)) {
      pageUrl = "http://127.0.0.1:" + m[1].str() + "/index.html";
      // Each link a band 60 pixels high, one under the other from the top.
      // The page server under another name is another origin.
      const std::string elsewhere = "http://localhost:" + m[1].str() + "/elsewhere.html";
      dir.write("site/links.html",
                "<!doctype html><title>links</title><style>body{margin:0}a{display:block;height:60px}</style>"
                "<a href=\"" + elsewhere + "\">the public site</a>"
                "<a href=\"https://releases.ambrel.example/v1.15/\" target=\"_blank\">download it</a>"
                "<a href=\"mailto:visitor@example.com?subject=Re%3A%20hello\">Reply by email</a>"
                "<a href=\"file:///etc/passwd\">a file</a>"
                "<a href=\"/next.html\" target=\"_blank\">a page of its own in a new window</a>"
                "<a href=\"/next.html\">the next settings page</a>");
      dir.write("site/next.html", "<!doctype html><title>next</title><p>next</p>");
    }
    dataDir = dir.sub("settings");
    std::filesystem::create_directories(dataDir);
    auto loaded = loadDesktopGui(Logger(sink), dataDir, AMBREL_DESKTOP_MODULE, [this] { ++shown; });
    if (!loaded) {
      skip = "the module did not load: " + loaded.error().message();
      return;
    }
    gui = std::move(*loaded);
  }
  ~World() {
    gui.reset();
    if (xvfb) xvfb->signal(SIGTERM);
  }

  // X windows named "Ambrel Node".
  std::vector<std::string> windows() {
    auto r = testing::runProgram("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Ambrel Node$"}, {}, 10s);
    std::vector<std::string> ids;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) ids.push_back(line);
    return ids;
  }
  // "x y w h" of the window's geometry.
  ScreenRect geometry(const std::string& id) {
    auto r = testing::runProgram("/usr/bin/xdotool", {"getwindowgeometry", "--shell", id}, {}, 10s);
    ScreenRect g;
    std::smatch m;
    auto num = [&](const char* key) {
      std::regex re(std::string(key) + "=(-?[0-9]+)");
      return std::regex_search(r.out, m, re) ? std::stoi(m[1]) : -99999;
    };
    g.x = num("X");
    g.y = num("Y");
    g.width = num("WIDTH");
    g.height = num("HEIGHT");
    return g;
  }
};

World* world() {
  static World* w = new World;
  return w;
}

class WorldCleanup : public ::testing::Environment {
 public:
  void TearDown() override { delete world(); }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new WorldCleanup);

// A session-bus client for reading the item the way a tray host does.
struct Client {
  GDBusConnection* conn = nullptr;
  Client() {
    conn = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Client() {
    if (conn) {
      g_dbus_connection_close_sync(conn, nullptr, nullptr);
      g_object_unref(conn);
    }
  }
  GVariant* call(const std::string& dest, const char* path, const char* iface, const char* method, GVariant* args) {
    GError* err = nullptr;
    GVariant* r = g_dbus_connection_call_sync(conn, dest.c_str(), path, iface, method, args, nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &err);
    if (err) {
      ADD_FAILURE() << method << ": " << err->message;
      g_error_free(err);
    }
    return r;
  }
  GVariant* property(const std::string& dest, const char* name) {
    GVariant* r = call(dest, "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
                       g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (!r) return nullptr;
    GVariant* v = nullptr;
    g_variant_get(r, "(v)", &v);
    g_variant_unref(r);
    return v;
  }
  std::string tooltip(const std::string& dest) {
    GVariant* v = property(dest, "ToolTip");
    if (!v) return "";
    const gchar* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string t = title ? title : "";
    g_variant_unref(v);
    return t;
  }
};

// A running tray with a status the test sets.
class TrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!world()->skip.empty()) GTEST_SKIP() << world()->skip;
    ASSERT_FALSE(world()->pageUrl.empty());
  }
  void TearDown() override {
    stopTray();
    if (world()->gui) {
      world()->gui->gui().closeWindow();
      EXPECT_TRUE(waitFor([] { return world()->windows().empty(); }, 10s));
    }
  }
  // How often the page server has logged `text`.
  static int served(const std::string& text) {
    std::string log = world()->pages->err();
    int n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  void startTray() {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
    TrayRequest req;
    req.url = world()->pageUrl;
    req.status = [this] {
      std::lock_guard lock(mu_);
      return status_;
    };
    req.requestAbout = [this] { ++about_; };
    req.requestInbox = [this] { ++inbox_; };
    req.stop = [this] { ++stops_; };
    tray_ = std::thread([this, req] {
      ran_ = RunTray(world()->gui.get(), ctx_, req, Logger(world()->sink));
      ended_ = true;
    });
  }
  void stopTray() {
    if (cancel_) cancel_();
    if (tray_.joinable()) tray_.join();
  }
  void setStatus(TrayStatus s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }
  // The item's bus name from the host's record.
  std::string registered(DesktopServices& host) {
    std::string name;
    waitFor([&] {
      std::smatch m;
      std::string log = host.log();
      static const std::regex re("\"service\": \"([^\"]+)\"");
      if (!std::regex_search(log, m, re)) return false;
      name = m[1];
      return true;
    }, 10s);
    return name;
  }
  bool waitTooltip(Client& c, const std::string& name, const std::string& want) {
    return waitFor([&] { return c.tooltip(name) == want; }, 8s, 100ms);
  }

  ContextPtr ctx_;
  CancelFn cancel_;
  std::thread tray_;
  std::mutex mu_;
  TrayStatus status_;
  std::atomic<int> about_{0}, inbox_{0}, stops_{0};
  std::atomic<bool> ran_{false}, ended_{false};
  TempDir dir_;
};

TEST_F(TrayTest, RegistersAndItsTooltipAndIconFollowTheState) {
  DesktopServices host(dir_, {"--session", std::getenv("DBUS_SESSION_BUS_ADDRESS"), "--watcher", "--no-filemanager"});
  ASSERT_TRUE(host.ready());
  setStatus({.Published = false});
  startTray();
  std::string name = registered(host);
  ASSERT_FALSE(name.empty()) << host.log();
  Client c;
  const std::string p = "Ambrel Node \u2014 ";
  EXPECT_TRUE(waitTooltip(c, name, p + "not published (local preview only)")) << c.tooltip(name);

  auto centre = [&] {
    GVariant* v = c.property(name, "IconPixmap");
    std::vector<int> sizes;
    uint32_t middle = 0;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    gint32 w, h;
    GVariant* data;
    while (g_variant_iter_next(&it, "(ii@ay)", &w, &h, &data)) {
      sizes.push_back(w);
      gsize n = 0;
      auto* bytes = static_cast<const uint8_t*>(g_variant_get_fixed_array(data, &n, 1));
      EXPECT_EQ(n, static_cast<gsize>(w * h * 4));
      if (w == 32) {
        size_t at = (16 * 32 + 16) * 4;
        middle = uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
      }
      g_variant_unref(data);
    }
    g_variant_unref(v);
    EXPECT_EQ(sizes, (std::vector<int>{16, 20, 24, 32, 48, 64}));
    return middle;
  };
  uint32_t idle = centre();
  EXPECT_EQ(idle >> 24, 0xffu);
  EXPECT_GT((idle >> 16) & 0xff, (idle >> 8) & 0xff) << "rose: more red than green";

  setStatus({.Published = true, .Connected = true, .Visits = 3, .Unread = 1});
  EXPECT_TRUE(waitTooltip(c, name, p + "live, 3 visits this session \u00b7 1 unread message")) << c.tooltip(name);
  uint32_t live = centre();
  EXPECT_NE(live, idle);
  EXPECT_GT(live & 0xff, (live >> 8) & 0xff) << "lavender: more blue than green";

  setStatus({.Published = true, .Failing = true});
  EXPECT_TRUE(waitTooltip(c, name, p + "publishing, server unreachable")) << c.tooltip(name);
  setStatus({.Published = false, .Displaced = true, .Unread = 4});
  EXPECT_TRUE(waitTooltip(c, name, p + "another copy runs elsewhere (offline here) \u00b7 4 unread messages"));
}

TEST_F(TrayTest, MenuOffersItsItemsInOrderAndEachDoesItsJob) {
  DesktopServices host(dir_, {"--session", std::getenv("DBUS_SESSION_BUS_ADDRESS"), "--watcher", "--no-filemanager"});
  ASSERT_TRUE(host.ready());
  startTray();
  std::string name = registered(host);
  ASSERT_FALSE(name.empty());
  Client c;
  GVariant* menuPath = c.property(name, "Menu");
  ASSERT_NE(menuPath, nullptr);
  std::string path = g_variant_get_string(menuPath, nullptr);
  g_variant_unref(menuPath);

  GVariant* layout = c.call(name, path.c_str(), "com.canonical.dbusmenu", "GetLayout",
                            g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  ASSERT_NE(layout, nullptr);
  GVariant* root = g_variant_get_child_value(layout, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  struct Item {
    int id;
    std::string label, hint, type;
  };
  std::vector<Item> items;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    Item it;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &it.id, &props, nullptr);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) it.label = s;
    if (g_variant_lookup(props, "accessible-desc", "&s", &s)) it.hint = s;
    if (g_variant_lookup(props, "type", "&s", &s)) it.type = s;
    items.push_back(it);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(layout);
  ASSERT_EQ(items.size(), 5u);
  const std::pair<std::string, std::string> want[] = {{"Open", "Open the Ambrel Node window"},
                                                      {"Inbox", "Messages from your visitors"},
                                                      {"About", "Version, updates and your addresses"},
                                                      {"", ""},
                                                      {"Quit", "Stop serving and exit"}};
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(items[i].label, want[i].first) << i;
    EXPECT_EQ(items[i].hint, want[i].second) << i;
  }
  EXPECT_EQ(items[3].type, "separator");

  auto click = [&](int id) {
    GVariant* r = c.call(name, path.c_str(), "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (r) g_variant_unref(r);
  };
  click(items[1].id);  // Inbox
  ASSERT_TRUE(waitFor([&] { return inbox_ == 1 && world()->gui->gui().windowOpen(); }, 20s));
  click(items[2].id);  // About
  ASSERT_TRUE(waitFor([&] { return about_ == 1; }, 10s));
  EXPECT_TRUE(waitFor([&] { return world()->windows().size() == 1; }, 10s)) << "one window for both";
  EXPECT_EQ(stops_, 0);
  click(items[4].id);  // Quit
  ASSERT_TRUE(waitFor([&] { return ended_.load(); }, 10s));
  EXPECT_EQ(stops_, 1);
  EXPECT_TRUE(ran_);
}

TEST_F(TrayTest, ActivateOpensOneWindowAndASecondRaisesAndRefreshesIt) {
  DesktopServices host(dir_, {"--session", std::getenv("DBUS_SESSION_BUS_ADDRESS"), "--watcher", "--no-filemanager"});
  ASSERT_TRUE(host.ready());
  startTray();
  std::string name = registered(host);
  ASSERT_FALSE(name.empty());
  Client c;
  auto activate = [&] {
    GVariant* r = c.call(name, "/StatusNotifierItem", "org.kde.StatusNotifierItem", "Activate",
                         g_variant_new("(ii)", 0, 0));
    if (r) g_variant_unref(r);
  };
  int shown = world()->shown, refreshes = served("GET /refreshed");
  activate();
  ASSERT_TRUE(waitFor([&] { return world()->windows().size() == 1; }, 20s));
  ASSERT_TRUE(waitFor([&] { return world()->shown == shown + 1; }, 20s)) << "the page loaded";
  activate();
  EXPECT_TRUE(waitFor([&] { return served("GET /refreshed") == refreshes + 1; }, 20s)) << world()->pages->err();
  EXPECT_EQ(world()->shown, shown + 1) << "raised, not loaded again";
  EXPECT_EQ(world()->windows().size(), 1u);
}

TEST_F(TrayTest, WithoutATrayHostItRunsOnAndRegistersWhenOneComes) {
  size_t before = world()->sink->text().size();
  startTray();
  ASSERT_TRUE(waitFor([&] {
    return world()->sink->text().find("no tray host on this desktop", before) != std::string::npos;
  }, 10s)) << world()->sink->text();
  EXPECT_FALSE(ended_);
  DesktopServices host(dir_, {"--session", std::getenv("DBUS_SESSION_BUS_ADDRESS"), "--watcher", "--no-filemanager"});
  ASSERT_TRUE(host.ready());
  EXPECT_FALSE(registered(host).empty()) << host.log();
  cancel_();
  ASSERT_TRUE(waitFor([&] { return ended_.load(); }, 5s));
  EXPECT_EQ(stops_, 0) << "the end of the run is not a Quit";
}

TEST_F(TrayTest, WithoutASessionBusThereIsNoTrayAndNoWait) {
  EnvGuard env;
  env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
  env.set("XDG_RUNTIME_DIR", dir_.path());
  startTray();
  ASSERT_TRUE(waitFor([&] { return ended_.load(); }, 5s));
  EXPECT_FALSE(ran_);
  EXPECT_TRUE(world()->sink->contains("no tray: the desktop has no session bus"));
}

// --- the window and its placement ---------------------------------------------

class WindowTest : public TrayTest {
 protected:
  // Opens the window on a task of its own, as the session does; shown_ is
  // the X window seen (one search, so a later slow or empty search of a
  // loaded X server cannot lose it).
  void open(const std::string& url = world()->pageUrl) {
    ASSERT_TRUE(waitFor([&] { return world()->windows().empty(); }, 10s));
    opener_ = std::thread([url] { (void)world()->gui->gui().openWindow(url); });
    ASSERT_TRUE(waitFor([&] {
      auto ids = world()->windows();
      if (ids.size() != 1) return false;
      shown_ = ids[0];
      return true;
    }, 20s));
  }
  void close() {
    world()->gui->gui().closeWindow();
    if (opener_.joinable()) opener_.join();
    ASSERT_TRUE(waitFor([&] { return world()->windows().empty(); }, 10s));
  }
  void TearDown() override {
    if (world()->gui) world()->gui->gui().closeWindow();
    if (opener_.joinable()) opener_.join();
    TrayTest::TearDown();
  }
  std::string stateFile() { return world()->dataDir + "/window.json"; }
  std::thread opener_;
  std::string shown_;
};

TEST_F(WindowTest, SavedPlacementIsRestoredOnlyWhenUsable) {
  struct Case {
    std::string saved;  // "" for no file
    ScreenRect want;
  };
  const ScreenRect centred{320, 120, 1280, 840};
  const Case cases[] = {
      {"", centred},
      {R"({"Left":100,"Top":50,"Right":900,"Bottom":650,"Maximized":false})", {100, 50, 800, 600}},
      {R"({"Left":100,"Top":50,"Right":450,"Bottom":650,"Maximized":false})", centred},    // 350 wide
      {R"({"Left":5000,"Top":50,"Right":5800,"Bottom":650,"Maximized":false})", centred},  // off every monitor
      {R"({"Left":100,"Top":50,"Right":)", centred},                                       // damaged
  };
  for (const auto& c : cases) {
    std::filesystem::remove(stateFile());
    if (!c.saved.empty()) ASSERT_TRUE(writeFileAtomic(stateFile(), c.saved, 0600));
    open();
    ScreenRect g{};
    EXPECT_TRUE(waitFor([&] {
      g = world()->geometry(shown_);
      return g.x == c.want.x && g.y == c.want.y && g.width == c.want.width && g.height == c.want.height;
    }, 10s)) << c.saved << " -> " << g.x << "," << g.y << " " << g.width << "x" << g.height;
    close();
  }
}

TEST_F(WindowTest, MovingTheWindowIsRememberedOwnerOnly) {
  std::filesystem::remove(stateFile());
  open();
  const std::string id = shown_;
  ASSERT_EQ(testing::runProgram("/usr/bin/xdotool", {"windowmove", "--sync", id, "200", "150"}, {}, 10s).status, 0);
  ASSERT_EQ(testing::runProgram("/usr/bin/xdotool", {"windowsize", "--sync", id, "900", "700"}, {}, 10s).status, 0);
  const std::string want = R"({"Left":200,"Top":150,"Right":1100,"Bottom":850,"Maximized":false})";
  EXPECT_TRUE(waitFor([&] { return testing::readFileOrEmpty(stateFile()).find(want) == 0; }, 10s))
      << testing::readFileOrEmpty(stateFile());
  std::error_code ec;
  auto perms = std::filesystem::status(stateFile(), ec).permissions();
  EXPECT_EQ(perms, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  close();
  open();
  auto g = world()->geometry(shown_);
  EXPECT_EQ(g.x, 200);
  EXPECT_EQ(g.y, 150);
  EXPECT_EQ(g.width, 900);
  EXPECT_EQ(g.height, 700);
  close();
}

TEST_F(WindowTest, ASecondOpeningReturnsAtOnceAndTheFirstWhenClosed) {
  open();
  std::atomic<bool> second{false};
  std::thread t([&] {
    (void)world()->gui->gui().openWindow(world()->pageUrl);
    second = true;
  });
  EXPECT_TRUE(waitFor([&] { return second.load(); }, 10s));
  t.join();
  EXPECT_TRUE(opener_.joinable());
  EXPECT_EQ(world()->windows().size(), 1u);
  close();
}

// The settings page's own origin loads in the window; web and e-mail links go
// to the owner's browser or mail program; the rest goes nowhere.
// Clicks on each link of a page in the real window: the window stays on the
// settings page, the recording opener gets the web and e-mail links, and only
// the page's own origin loads.
TEST_F(WindowTest, LinksOpenOutsideAndOnlyTheOwnOriginLoadsInside) {
  std::filesystem::remove(world()->opened);
  std::filesystem::remove(stateFile());
  const std::string links = world()->pageUrl.substr(0, world()->pageUrl.rfind('/')) + "/links.html";
  int shownBefore = world()->shown.load();
  open(links);
  ASSERT_TRUE(waitFor([&] { return world()->shown.load() > shownBefore; }, 20s));
  auto click = [&](int band) {
    return testing::runProgram("/usr/bin/xdotool",
                               {"mousemove", "--window", shown_, "40", std::to_string(band * 60 + 30), "click", "1"},
                               {}, 10s)
        .status;
  };
  auto openedLines = [] {
    std::vector<std::string> lines;
    std::istringstream in(testing::readFileOrEmpty(world()->opened));
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  };
  const std::string elsewhere = "http://localhost:" + world()->pageUrl.substr(world()->pageUrl.rfind(':') + 1,
                                                                             world()->pageUrl.rfind('/') -
                                                                                 world()->pageUrl.rfind(':') - 1) +
                                "/elsewhere.html";
  const std::string own = world()->pageUrl.substr(0, world()->pageUrl.rfind('/')) + "/next.html";
  const std::vector<std::string> outside = {elsewhere, "https://releases.ambrel.example/v1.15/",
                                            "mailto:visitor@example.com?subject=Re%3A%20hello"};
  std::vector<std::string> want;
  for (int band = 0; band < 3; ++band) {
    ASSERT_EQ(click(band), 0);
    want.push_back(outside[size_t(band)]);
    EXPECT_TRUE(waitFor([&] { return openedLines() == want; }, 10s)) << band << ": " << testing::readFileOrEmpty(world()->opened);
  }
  // A file link goes nowhere; the page's own origin in a new window goes to
  // the browser, since the window makes no second window.
  ASSERT_EQ(click(3), 0);
  ASSERT_EQ(click(4), 0);
  want.push_back(own);
  EXPECT_TRUE(waitFor([&] { return openedLines() == want; }, 10s)) << testing::readFileOrEmpty(world()->opened);
  EXPECT_EQ(served("GET /elsewhere.html"), 0);  // never loaded in the window
  EXPECT_EQ(served("GET /next.html"), 0);
  // The page's own origin loads in the window.
  ASSERT_EQ(click(5), 0);
  EXPECT_TRUE(waitFor([&] { return served("GET /next.html") == 1; }, 10s));
  EXPECT_EQ(openedLines(), want);
  EXPECT_EQ(world()->windows().size(), 1u);
  close();
}

TEST(LinkPolicy, OwnOriginLoadsWebAndMailOpenOutsideTheRestIsDropped) {
  using gui::LinkAction;
  const std::string page = gui::webOrigin("http://127.0.0.1:7466/?key=abc");
  ASSERT_EQ(page, "http://127.0.0.1:7466");
  struct Case {
    const char* target;
    bool newWindow;
    LinkAction want;
  } cases[] = {
      {"http://127.0.0.1:7466/", false, LinkAction::Load},
      {"http://127.0.0.1:7466/api/state?x#y", false, LinkAction::Load},
      {"HTTP://127.0.0.1:7466/inbox", false, LinkAction::Load},
      {"http://127.0.0.1:7466/files/a.pdf", true, LinkAction::OpenOutside},  // no second window
      {"https://abcd2345.ambrel.example/", false, LinkAction::OpenOutside},
      {"https://releases.ambrel.example/v1.15/", true, LinkAction::OpenOutside},
      {"http://127.0.0.1:7465/", false, LinkAction::OpenOutside},  // the preview: another port
      {"http://localhost:7466/", false, LinkAction::OpenOutside},  // another host name
      {"https://127.0.0.1:7466/", false, LinkAction::OpenOutside},  // another scheme
      {"http://127.0.0.1:7466@evil.example/", false, LinkAction::Drop},
      {"mailto:visitor@example.com?subject=Re%3A%20hi", false, LinkAction::OpenOutside},
      {"MAILTO:visitor@example.com", true, LinkAction::OpenOutside},
      {"mailto:", false, LinkAction::Drop},
      {"mailto:a@b.example?body=two words", false, LinkAction::Drop},  // unencoded: not a plain address
      {"https://example.com/\n--help", false, LinkAction::Drop},
      {"file:///etc/passwd", false, LinkAction::Drop},
      {"javascript:alert(1)", false, LinkAction::Drop},
      {"data:text/html,<p>x", false, LinkAction::Drop},
      {"ftp://example.com/", false, LinkAction::Drop},
      {"about:blank", false, LinkAction::Load},
      {"about:blank", true, LinkAction::Drop},
      {"--help", false, LinkAction::Drop},
      {"", false, LinkAction::Drop},
  };
  for (const auto& c : cases) EXPECT_EQ(gui::decideLink(page, c.target, c.newWindow), c.want) << c.target;
  EXPECT_EQ(gui::decideLink("", "http://127.0.0.1:7466/", false), LinkAction::OpenOutside);
  EXPECT_EQ(gui::webOrigin("https://Example.COM/x"), "https://example.com:443");
  EXPECT_EQ(gui::webOrigin("http://[::1]:80/"), "http://[::1]:80");
  EXPECT_EQ(gui::webOrigin("http://[::1]/"), "http://[::1]:80");
}

TEST(GuiLoad, NoDisplayMeansNoModuleAndTheBrowserInstead) {
  EnvGuard env;
  env.set("DISPLAY", std::nullopt);
  env.set("WAYLAND_DISPLAY", std::nullopt);
  auto sink = std::make_shared<MemorySink>();
  auto r = loadDesktopGui(Logger(sink), "", AMBREL_DESKTOP_MODULE);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no display");
  EXPECT_TRUE(r.error().is(ErrorKind::Unavailable));

  auto system = newHeadlessSystem();
  SettingsPage page{"http://localhost:7466/?key=k", [] { return std::string("http://localhost:7466/?code=c"); }};
  auto st = OpenSettings(nullptr, *system, page, Logger(sink));
  EXPECT_FALSE(st);  // the headless system has no browser either
  EXPECT_TRUE(sink->contains("no WebKitGTK window; opening the browser instead"));
  EXPECT_FALSE(RunTray(nullptr, Context::background(), {}, Logger(sink)));
}

TEST(GuiLoad, AMissingModuleIsSaidPlainly) {
  EnvGuard env;
  env.set("DISPLAY", ":999");
  auto r = loadDesktopGui(Logger::discard(), "", "/nonexistent/libambrelnode-desktop.so");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the desktop module /nonexistent/libambrelnode-desktop.so is not installed");
}

}  // namespace
}  // namespace ambrel
