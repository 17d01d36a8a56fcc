#include "vskr_x11/background_optimize.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/net-buffers/packet.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "x11_testing/x_servers.h"

// Last: Xlib's macros take common names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

const char* const k_backgrounds_key = "/quorlumvar/desktop/optimize/backgrounds";
const char* const k_active_key = "/quorlumvar/desktop/optimize/active";
const char* const k_child_variable = "QUOR_TEST_BACKGROUND_CHILD";
const char* const k_child_root_variable = "QUOR_TEST_BACKGROUND_USER_ROOT";
constexpr uint32_t k_grey = 0x404040;
constexpr uint32_t k_wallpaper = 0x3366cc;

std::vector<std::string> saved_list() {
  std::vector<std::string> saved;
  xstd::get_config_strings(xstd::storage_user, k_backgrounds_key, saved);
  return saved;
}

std::string active_key() { return xstd::get_config_string_ex(xstd::storage_user, k_active_key, nullptr); }

// A user of their own (configuration root and runtime folder) on an Xvfb
// display whose root shows a wallpaper pixmap, published the way
// background setters publish it, for as long as the fixture lives.
class Backgrounds : public testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(server_.ready()) << server_.errors();
    ::setenv("DISPLAY", server_.display().c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", runtime_.path().c_str(), 1);
    owner_ = XOpenDisplay(server_.display().c_str());
    ASSERT_NE(owner_, nullptr);
    const Window root = DefaultRootWindow(owner_);
    wallpaper_ = XCreatePixmap(owner_, root, 64, 64, DefaultDepth(owner_, DefaultScreen(owner_)));
    GC gc = XCreateGC(owner_, wallpaper_, 0, nullptr);
    XSetForeground(owner_, gc, k_wallpaper);
    XFillRectangle(owner_, wallpaper_, gc, 0, 0, 64, 64);
    XFreeGC(owner_, gc);
    XSetWindowBackgroundPixmap(owner_, root, wallpaper_);
    XClearWindow(owner_, root);
    const Atom published = XInternAtom(owner_, "_XROOTPMAP_ID", False);
    const unsigned long id = wallpaper_;
    XChangeProperty(owner_, root, published, XA_PIXMAP, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&id), 1);
    XSync(owner_, False);
    char text[32];
    std::snprintf(text, sizeof text, "pixmap:0x%lx", id);
    wallpaper_text_ = text;
  }

  void TearDown() override {
    if (owner_) XCloseDisplay(owner_);
  }

  uint32_t root_pixel() { return x11_testing::xwd_root(server_).at(10, 10) & 0xffffff; }

  // One call in a process of its own, as another sharing session of the
  // same user makes it.
  std::unique_ptr<x11_testing::child> start_child(bool restore, const std::string& output) {
    return std::make_unique<x11_testing::child>(
        std::vector<std::string>{vexa::get_exe_path(), "--gtest_also_run_disabled_tests",
                                 "--gtest_filter=BackgroundChild.DISABLED_OneCall"},
        std::vector<std::string>{std::string(k_child_variable) + "=" + (restore ? "restore" : "remove"),
                                 std::string(k_child_root_variable) + "=" + user_root_},
        scratch_.file(output));
  }

  void optimize_in_child(bool restore) {
    const auto process = start_child(restore, "child");
    EXPECT_EQ(process->wait(60000), 0) << vexa_testing::read_file(scratch_.file("child"));
  }

  void write_count_bytes(const std::string& bytes) {
    vexa_testing::write_file(vskr::x11::active_bg_count_path(), bytes);
  }

  vexa_testing::temp_folder home_;
  vexa_testing::temp_folder runtime_;
  x11_testing::scratch scratch_;
  const std::string user_root_ = home_.file(".quoronline");
  vexa_testing::config_roots roots_{user_root_, home_.file("etc")};
  x11_testing::xvfb server_{"320x240x24"};
  Display* owner_ = nullptr;
  Pixmap wallpaper_ = None;
  std::string wallpaper_text_;
};

TEST_F(Backgrounds, FirstSessionTurnsTheRootGreyAndItsRestorePutsTheWallpaperBack) {
  ASSERT_EQ(root_pixel(), k_wallpaper);
  vskr::x11::optimize_desktop_backgrounds(false);
  EXPECT_EQ(root_pixel(), k_grey);
  EXPECT_EQ(saved_list(), (std::vector<std::string>{wallpaper_text_}));
  EXPECT_EQ(active_key(), "1");
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 1);

  vskr::x11::optimize_desktop_backgrounds(true);
  EXPECT_EQ(root_pixel(), k_wallpaper);
  EXPECT_EQ(active_key(), "0");
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 0);
  // The saved list stays for the next session to overwrite.
  EXPECT_EQ(saved_list(), (std::vector<std::string>{wallpaper_text_}));
}

TEST_F(Backgrounds, OnlyTheFirstOfTwoSessionsReplacesAndOnlyTheLastRestores) {
  optimize_in_child(false);
  EXPECT_EQ(root_pixel(), k_grey);
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 1);
  optimize_in_child(false);
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 2);
  EXPECT_EQ(saved_list(), (std::vector<std::string>{wallpaper_text_}));
  optimize_in_child(true);
  EXPECT_EQ(root_pixel(), k_grey);
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 1);
  EXPECT_EQ(active_key(), "1");
  optimize_in_child(true);
  EXPECT_EQ(root_pixel(), k_wallpaper);
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 0);
  EXPECT_EQ(active_key(), "0");
}

// Sessions that start and end at the same moment take turns, so that each
// counts itself and only one of them replaces and restores.
TEST_F(Backgrounds, SessionsStartingAtOnceEachCountThemselves) {
  constexpr int k_sessions = 6;
  for (const bool restore : {false, true}) {
    SCOPED_TRACE(restore);
    std::vector<std::unique_ptr<x11_testing::child>> sessions;
    for (int i = 0; i < k_sessions; ++i) sessions.push_back(start_child(restore, "child" + std::to_string(i)));
    for (int i = 0; i < k_sessions; ++i) {
      EXPECT_EQ(sessions[i]->wait(60000), 0) << vexa_testing::read_file(scratch_.file("child" + std::to_string(i)));
    }
    EXPECT_EQ(vskr::x11::current_active_bg_count(), restore ? 0 : k_sessions);
    EXPECT_EQ(root_pixel(), restore ? k_wallpaper : k_grey);
    EXPECT_EQ(active_key(), restore ? "0" : "1");
  }
}

// What a session left behind when it ended without restoring, after the
// count file went with a reboot: the next session keeps the grey it finds
// and puts back what the first one saved.
TEST_F(Backgrounds, ASessionAfterOneThatNeverRestoredPutsItsSavedBackgroundBack) {
  xstd::set_config_strings(xstd::storage_user, k_backgrounds_key, {wallpaper_text_});
  xstd::set_config_string_ex(xstd::storage_user, k_active_key, "1", xstd::storage_file);
  XSetWindowBackground(owner_, DefaultRootWindow(owner_), k_grey);
  XClearWindow(owner_, DefaultRootWindow(owner_));
  XSync(owner_, False);
  vskr::x11::optimize_desktop_backgrounds(false);
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 1);
  EXPECT_EQ(saved_list(), (std::vector<std::string>{wallpaper_text_}));
  EXPECT_EQ(root_pixel(), k_grey);
  vskr::x11::optimize_desktop_backgrounds(true);
  EXPECT_EQ(root_pixel(), k_wallpaper);
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 0);
}

TEST_F(Backgrounds, CountsAndKeysDecideWhetherAnythingChanges) {
  struct Case {
    const char* name;
    bool restore;
    int count_before;  // written to the count file; 0 leaves it missing
    const char* active_before;
    std::vector<std::string> saved_before;
    int count_after;
    const char* active_after;
    uint32_t pixel_after;
    const char* line;  // a log line the call writes, or null
  };
  const Case cases[] = {
      {"restore with nothing saved bails out", true, 1, "1", {}, 1, "1", k_wallpaper,
       "mac_optimize: failed to get backgrounds restore info, bailing early"},
      {"restore of nothing held", true, 0, "0", {}, -1, "0", k_wallpaper, nullptr},
      {"remove after that restore", false, -1, "0", {}, 0, "0", k_wallpaper, nullptr},
      {"restore while another session still holds", true, 2, "1", {"pixmap:0x1"}, 1, "1", k_wallpaper, nullptr},
      {"remove with the key still active", false, 0, "1", {"pixmap:0x1"}, 1, "1", k_wallpaper, nullptr},
      {"unreadable key reads as inactive", false, 0, "yes", {}, 1, "1", k_grey, nullptr},
      {"more saved than screens", true, 1, "1", {wallpaper_text_, "pixmap:0x1"}, 0, "0", k_wallpaper,
       "mac_optimize: display count mismatch, have 1 screens with 2 backgrounds"},
      {"a saved pixmap that is gone", true, 1, "1", {"pixmap:0x7fffff"}, 0, "0", k_wallpaper,
       "mac_optimize: failed to restore background for screen 0: the pixmap is gone: pixmap:0x7fffff"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(vskr::x11::active_bg_count_path().c_str());
    if (c.count_before != 0) {
      std::string bytes;
      vexa_packet<int>::push(bytes, c.count_before);
      write_count_bytes(bytes);
    }
    xstd::set_config_string_ex(xstd::storage_user, k_active_key, c.active_before, xstd::storage_file);
    xstd::delete_config_storage(xstd::storage_user, k_backgrounds_key);
    if (!c.saved_before.empty()) xstd::set_config_strings(xstd::storage_user, k_backgrounds_key, c.saved_before);
    XSetWindowBackgroundPixmap(owner_, DefaultRootWindow(owner_), wallpaper_);
    XClearWindow(owner_, DefaultRootWindow(owner_));
    XSync(owner_, False);
    vexa_testing::log_catcher caught({"mac_optimize"});
    vskr::x11::optimize_desktop_backgrounds(c.restore);
    EXPECT_EQ(vskr::x11::current_active_bg_count(), c.count_after);
    EXPECT_EQ(active_key(), c.active_after);
    EXPECT_EQ(root_pixel(), c.pixel_after);
    if (c.line) {
      bool found = false;
      for (const std::string& line : caught.snapshot()) found = found || line.find(c.line) != std::string::npos;
      EXPECT_TRUE(found) << c.line;
    }
  }
}

TEST_F(Backgrounds, WithoutAPublishedPixmapTheServersOwnBackgroundComesBack) {
  XDeleteProperty(owner_, DefaultRootWindow(owner_), XInternAtom(owner_, "_XROOTPMAP_ID", False));
  XSetWindowBackgroundPixmap(owner_, DefaultRootWindow(owner_), None);
  XClearWindow(owner_, DefaultRootWindow(owner_));
  XSync(owner_, False);
  const x11_testing::x_image before = x11_testing::xwd_root(server_);
  vskr::x11::optimize_desktop_backgrounds(false);
  EXPECT_EQ(saved_list(), (std::vector<std::string>{""}));
  EXPECT_EQ(root_pixel(), k_grey);
  vskr::x11::optimize_desktop_backgrounds(true);
  EXPECT_EQ(x11_testing::xwd_root(server_).pixels, before.pixels);
}

TEST_F(Backgrounds, TheCountFileIsPrivateAndHoldsOnePacketInteger) {
  const std::string path = vskr::x11::active_bg_count_path();
  EXPECT_EQ(path, runtime_.path() + "/quoronline/quorlumvar_desktop_optimize_bg_active_" + std::to_string(::geteuid()));
  struct Step {
    bool restore;
    std::string bytes;
  };
  const Step steps[] = {{false, vexa_testing::raw({0x01, 0x01})},
                        {true, vexa_testing::raw({0x00})},
                        {true, vexa_testing::raw({0x01, 0x81})}};
  for (const Step& step : steps) {
    vskr::x11::optimize_desktop_backgrounds(step.restore);
    EXPECT_EQ(vexa_testing::hex(vexa_testing::read_file(path)), vexa_testing::hex(step.bytes));
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
  }
}

TEST_F(Backgrounds, UnreadableCountsCountAsNone) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {{"empty", ""}, {"count past the bytes", vexa_testing::raw({0x01, 0x09})}, {"no count", "zz"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_count_bytes(c.bytes);
    vexa_testing::log_catcher caught({"current_active_bg_count"});
    EXPECT_EQ(vskr::x11::current_active_bg_count(), 0);
    EXPECT_EQ(caught.snapshot().size(), 1u);
  }
  ::unlink(vskr::x11::active_bg_count_path().c_str());
  vexa_testing::log_catcher caught({"current_active_bg_count"});
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 0);
  EXPECT_TRUE(caught.snapshot().empty());
}

// Whoever can put a link where the count file goes must not make the
// session write through it.
TEST_F(Backgrounds, ALinkAtTheCountFileIsNeverFollowed) {
  const std::string path = vskr::x11::active_bg_count_path();
  const std::string target = home_.file("elsewhere");
  vexa_testing::write_file(target, vexa_testing::raw({0x01, 0x01}));
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  vexa_testing::log_catcher caught({"current_active_bg_count"});
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 0);
  EXPECT_EQ(caught.snapshot().size(), 1u);
  EXPECT_FALSE(vexa_testing::thrown_text([] { vskr::x11::optimize_desktop_backgrounds(false); }).empty());
  EXPECT_EQ(vexa_testing::read_file(target), vexa_testing::raw({0x01, 0x01}));
}

TEST_F(Backgrounds, ARuntimeFolderOpenToOthersIsRefused) {
  const std::string folder = runtime_.path() + "/quoronline";
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  EXPECT_EQ(vskr::x11::current_active_bg_count(), 0);
  EXPECT_NE(vexa_testing::thrown_text([] { vskr::x11::optimize_desktop_backgrounds(false); }).find("open to other users"),
            std::string::npos);
  EXPECT_EQ(root_pixel(), k_wallpaper);
}

}  // namespace

// Run only by optimize_in_child: one call as the parent asks for it.
TEST(BackgroundChild, DISABLED_OneCall) {
  const char* mode = std::getenv(k_child_variable);
  const char* root = std::getenv(k_child_root_variable);
  if (!mode || !root) GTEST_SKIP() << "only runs as the child of a background test";
  vexa_testing::config_roots roots(root, std::string(root) + "_machine");
  vskr::x11::optimize_desktop_backgrounds(std::string(mode) == "restore");
}
