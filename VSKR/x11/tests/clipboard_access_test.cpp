#include "vskr_x11/clipboard_access.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform_x11/main_loop.h"
#include "testing/flag_switch.h"
#include "vskr/protocol/clipboard.h"
#include "x11_testing/program_display.h"
#include "x11_testing/x_servers.h"

namespace {

using platform_x11::run_with_main_loop;
using vskr::x11::clipboard_access;

constexpr const char* k_empty_change_flag = "2018-11-26 LIB-961 detect first empty change in vskr clipboard";

const testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new x11_testing::program_display_environment("320x240x24"));

const x11_testing::xvfb& server() { return x11_testing::program_display(); }

// Another client of the display takes the clipboard with bytes, offered
// as target (xclip's default is UTF8_STRING).
// With loops the owner quits after that many requests.
void copy_elsewhere(const std::string& bytes, const char* target = "UTF8_STRING", const char* loops = "0") {
  const x11_testing::scratch folder;
  const std::string file = folder.file("clip");
  std::ofstream(file, std::ios::binary) << bytes;
  x11_testing::run_x_tool(server(),
                          {"xclip", "-selection", "clipboard", "-t", target, "-loops", loops, "-i", file});
}

std::string paste_elsewhere(const char* target = "UTF8_STRING") {
  return x11_testing::run_x_tool(server(), {"xclip", "-selection", "clipboard", "-t", target, "-o"});
}

// The next text that read_if_changed reports, within a generous bound; an
// empty optional text when none came. Every read before it said no.
std::optional<std::string> next_report(const std::function<bool(std::string&)>& read) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::string text;
    if (read(text)) return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

std::optional<std::string> next_report(clipboard_access& access) {
  return next_report([&](std::string& text) { return access.read_if_changed(text); });
}

class frame : public vskr::desktop_frame {
public:
  uint8_t* pixels(int32_t& stride) override {
    stride = 0;
    return nullptr;
  }
};

TEST(ClipboardAccess, LocalTextIsReportedOnceAndTheSameTextCopiedAgainNotAtAll) {
  run_with_main_loop([] {
    clipboard_access access;
    copy_elsewhere("first");
    EXPECT_EQ(next_report(access), "first");
    copy_elsewhere("first");
    // A later text marks the end: "first" must not come again before it.
    copy_elsewhere("second");
    EXPECT_EQ(next_report(access), "second");

    // The grab's step carries the same answers in the frame.
    frame grabbed;
    copy_elsewhere("third \xC3\xBC");
    ASSERT_EQ(next_report([&](std::string& text) {
                access.poll(grabbed);
                text = grabbed.clipboard_text;
                return grabbed.clipboard_changed;
              }),
              "third \xC3\xBC");
    access.poll(grabbed);
    EXPECT_FALSE(grabbed.clipboard_changed);
    EXPECT_EQ(grabbed.clipboard_text, "third \xC3\xBC");
  });
}

TEST(ClipboardAccess, TextThatWasThereBeforeIsReportedOnlyOnceTheClipboardChanges) {
  run_with_main_loop([] {
    clipboard_access earlier;
    copy_elsewhere("before");
    ASSERT_EQ(next_report(earlier), "before");
    clipboard_access later;
    std::string text = "untouched";
    EXPECT_FALSE(later.read_if_changed(text));
    EXPECT_EQ(text, "untouched");
    copy_elsewhere("after");
    EXPECT_EQ(next_report(later), "after");
  });
}

TEST(ClipboardAccess, TextSetFromTheViewerIsServedToOthersAndNotReportedBack) {
  run_with_main_loop([] {
    clipboard_access access;
    const std::string text = "from viewer \xC3\xBC \xE2\x82\xAC";
    access.set_text(text);
    struct Case {
      const char* target;
      std::string expected;
    };
    const std::vector<Case> cases = {
        {"UTF8_STRING", text},
        // Latin-1: the euro sign has no form there.
        {"STRING", "from viewer \xFC "},
        {"TARGETS", "TARGETS\nUTF8_STRING\nSTRING\n"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      EXPECT_EQ(paste_elsewhere(c.target), c.expected);
    }
    copy_elsewhere("local");
    EXPECT_EQ(next_report(access), "local");
  });
}

TEST(ClipboardAccess, AnOwnerOfLatinOneTextOnlyIsReadAsUtf8) {
  run_with_main_loop([] {
    clipboard_access access;
    copy_elsewhere("gr\xFC\xDF", "STRING");
    EXPECT_EQ(next_report(access), "gr\xC3\xBC\xC3\x9F");
  });
}

TEST(ClipboardAccess, AnOwnerThatQuitsLeavesAnEmptyClipboard) {
  run_with_main_loop([] {
    clipboard_access access;
    copy_elsewhere("before");
    ASSERT_EQ(next_report(access), "before");
    // The owner answers our one request and quits: a read in between may
    // see its text, the last one sees none.
    copy_elsewhere("soon gone", "UTF8_STRING", "1");
    std::optional<std::string> report = next_report(access);
    if (report == "soon gone") report = next_report(access);
    EXPECT_EQ(report, "");
  });
}

TEST(ClipboardAccess, ALargeTextArrivesWholeAlsoInPieces) {
  run_with_main_loop([] {
    clipboard_access access;
    // Beyond a quarter of the server's largest request xclip hands the
    // text over in pieces.
    std::string large;
    for (int i = 0; large.size() < 1500000; ++i) large += std::to_string(i) + " \xC3\xBC ";
    copy_elsewhere(large);
    const std::optional<std::string> reported = next_report(access);
    ASSERT_TRUE(reported);
    EXPECT_EQ(reported->size(), large.size());
    EXPECT_TRUE(*reported == large);

    // The viewer's largest texts go out whole.
    const std::string from_viewer(vskr::clipboard_inflate_limit, 'v');
    access.set_text(from_viewer);
    EXPECT_TRUE(paste_elsewhere() == from_viewer);
  });
}

TEST(ClipboardAccess, AfterAResetAnEmptyTextCountsOnlyWithTheFlagOn) {
  for (const bool on : {true, false}) {
    SCOPED_TRACE(on);
    const vexa_testing::flag_switch flag(k_empty_change_flag, on);
    run_with_main_loop([&] {
      clipboard_access access;
      // Sees the empty text arrive, so that the next read finds it.
      clipboard_access observer;
      copy_elsewhere("something");
      ASSERT_EQ(next_report(access), "something");
      ASSERT_EQ(next_report(observer), "something");
      access.reset();
      copy_elsewhere("");
      ASSERT_EQ(next_report(observer), "");
      std::string text = "untouched";
      EXPECT_EQ(access.read_if_changed(text), on);
      EXPECT_EQ(text, "");
    });
  }
}

TEST(ClipboardDriver, ClearingOwnsTheClipboardWithAnEmptyText) {
  const vskr::clipboard_driver::create_fn saved =
      std::exchange(vskr::clipboard_driver::create, &vskr::x11::create_clipboard_driver);
  run_with_main_loop([] {
    const vexa::refc_obj<vskr::clipboard_driver_ifc> driver = vskr::clipboard_driver::create();
    ASSERT_TRUE(driver);
    copy_elsewhere("to be cleared");
    EXPECT_EQ(next_report([&](std::string& text) { return driver->get_text(text); }), "to be cleared");
    driver->set_text("");
    EXPECT_EQ(paste_elsewhere(), "");
    // The driver's own text does not come back as a change.
    copy_elsewhere("fence");
    EXPECT_EQ(next_report([&](std::string& text) { return driver->get_text(text); }), "fence");
    vskr::clear_local_clipboard();
    EXPECT_EQ(paste_elsewhere(), "");
  });
  vskr::clipboard_driver::create = saved;
}

}  // namespace
