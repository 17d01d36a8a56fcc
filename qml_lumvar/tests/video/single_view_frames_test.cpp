// The single-view frames, which run when a selection flag is off. The
// start-up selects the implementation once per process, so these cases live
// in a program of their own.

#include <gtest/gtest.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>

#include <memory>
#include <string>
#include <vector>

#include "common/plugin-host/plugin_abi.h"
#include "frame_startup_checks.h"
#include "frame_testing.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/tiled_frame.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"

namespace {

using frame_testing::recording_completion;
using frame_testing::recording_owner;
using frame_testing::recording_view;

// The start-up with the multi-window flag off, as a program whose flags
// select the older implementation runs it.
frame_registry& start_single_view() {
  frame_testing::app();
  frame_testing::host();
  // The argument is an index into k_selection_flags and names the flag to turn off; 0 is the
  // multi-window flag. The selection is held only until this function returns, so a test that
  // needs the flags afterwards must select them again.
  const auto switches = frame_testing::select_shared_frames(0);
  image_ref_startup();
  frame_registry* registry = frame_registry::instance_of(frame_registry_kind::single_view);
  // Throws instead of using ASSERT_NE, because the fatal assertions of GoogleTest return without a
  // value and this function must return a reference.
  if (!registry) throw std::runtime_error("no single-view registry");
  return *registry;
}

TEST(SingleViewFrames, AnySelectionFlagOffStartsTheSingleViewFramesBehindTheHostsHook) {
  frame_testing::app();
  frame_testing::host();
  struct Case {
    int off;
    bool warns;  // the multi-window flag alone is on
  };
  // The warning is due when the multi-window flag is on but another flag it is selected with is
  // off. Turning off flag 0 itself is a consistent choice and must log nothing.
  const Case cases[] = {{0, false}, {1, true}, {6, true}};
  frame_registry* first = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(frame_testing::k_selection_flags[c.off]);
    const auto switches = frame_testing::select_shared_frames(c.off);
    vexa_testing::log_catcher log({"flags: ", "seams: "});
    image_ref_startup();
    std::vector<std::string> expected;
    if (c.warns) {
      expected = {"flags: possible flags error!!",
                  "flags: not using QUORLUMVAR-5378 show single frame buffer in multiple windows"};
    }
    // Compares the whole list in order, so the quiet case requires an empty log, and a warning
    // repeated by a later start-up would fail.
    EXPECT_EQ(log.snapshot(), expected);
    frame_registry* registry = frame_registry::instance_of(frame_registry_kind::single_view);
    ASSERT_NE(registry, nullptr);
    // The first pass sets the registry that the later passes must get back, although each of them
    // turns off a different flag.
    if (!first) first = registry;
    EXPECT_EQ(registry, first) << "one registry per process";
    EXPECT_EQ(frame_registry::instance_of(frame_registry_kind::shared_frames), nullptr);
    EXPECT_EQ(g_plugin_abi_impl_frame_alloc, &frame_registry::allocate_hook);
  }

  frame_testing::expect_host_serves_frames(*first);
}

TEST(SingleViewFrames, OwnersFramesAreTiledAtTheOlderTextureLimitWhateverTheContextFix) {
  frame_registry& registry = start_single_view();
  // The limits are globals shared with the other tests in this program, so they are saved here and
  // put back at the end.
  const int32_t saved = g_image_ref_max_texture.load(), saved_dep = g_image_ref_max_texture_dep.load();
  // The two limits differ so that the result tells which was read. At 64, 100x70 gives 2 columns
  // and 2 rows; at 32 it would give 4 and 3.
  g_image_ref_max_texture = 32;
  g_image_ref_max_texture_dep = 64;
  struct Case {
    bool fix;
    bool owned;
    uint64_t tile_size;
    uint64_t columns, rows;
  };
  const Case cases[] = {
      {true, true, 64, 2, 2},
      {false, true, 64, 2, 2},
      {true, false, image_ref::k_untiled, 1, 1},
      {false, false, image_ref::k_untiled, 1, 1},
  };
  recording_owner owner;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fix ? "fix on" : "fix off") + (c.owned ? ", owned" : ", no owner"));
    const vexa_testing::flag_switch fix("2021-11-24 QUORLUMVAR-4991 fix opengl context usage", c.fix);
    const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(
        registry.allocate("tiled", 100, 70, c.owned ? &owner : nullptr));
    ASSERT_TRUE(frame);
    // own_frame turns the interface pointer back into the registry's own frame type, which is
    // needed to reach the image behind it.
    qml_video_tiled_frame* own = registry.own_frame(frame.raw());
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(own->image()->tile_size(), c.tile_size);
    EXPECT_EQ(own->image()->columns(), c.columns);
    EXPECT_EQ(own->image()->rows(), c.rows);
    frame->unregister();
  }
  g_image_ref_max_texture = saved;
  g_image_ref_max_texture_dep = saved_dep;
  frame_testing::drain();
}

// A single-view registry of the test's own with an owned frame under
// "desk" and one view watching it.
class SingleViewRegistry : public testing::Test {
protected:
  // The view is attached before the frame is allocated, so it is told of the new frame; tests that
  // look at later events first wait for that one and clear it. Calls the owner received during
  // allocation are cleared here, so owner_ shows only what a test causes.
  SingleViewRegistry() : registry_(frame_registry_kind::single_view) {
    frame_testing::app();
    registry_.attach_view("desk", &view_);
    frame_ = vexa_abi::refc_obj<vexa_abi::image_frame_ifc>(registry_.allocate("desk", 8, 8, &owner_));
    owner_.clear();
  }
  ~SingleViewRegistry() override {
    // The view is detached before the frame is unregistered, so it is not told of the teardown,
    // and the loop is drained while the members still exist. Some tests have already detached the
    // view or unregistered the frame, so both calls must bear being repeated.
    registry_.detach_view("desk", &view_);
    if (frame_) frame_->unregister();
    frame_ = {};
    frame_testing::drain();
  }

  // Turns the loop until the view has n events.
  bool events_reach(size_t n) {
    return frame_testing::process_until([&] { return view_.events.size() >= n; });
  }

  // Members are destroyed in reverse order: the frame handle and the view go before the registry,
  // and the owner goes last.
  recording_owner owner_;
  frame_registry registry_;
  recording_view view_;
  vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame_;
};

TEST_F(SingleViewRegistry, KeepsNoShowingOrFocusSetsAndLeavesTheOwnerToTheViews) {
  ASSERT_TRUE(frame_);
  vexa_testing::log_catcher log({"frame: "});
  registry_.set_showing("desk", &view_, true);
  registry_.set_focused("desk", &view_, true);
  // The count stays at zero even right after the view was set as showing, because this kind of
  // registry does not record it.
  EXPECT_EQ(registry_.showing_count("desk"), 0u);
  registry_.set_showing("desk", &view_, false);
  registry_.set_focused("desk", &view_, false);
  registry_.detach_view("desk", &view_);
  EXPECT_TRUE(owner_.calls().empty());
  EXPECT_TRUE(log.snapshot().empty());
  // The owner can still be looked up after the last view has detached, because it goes with the
  // registered frame and not with a view.
  EXPECT_EQ(registry_.owner("desk").raw(), &owner_) << "the views find the owner under the name";
}

TEST_F(SingleViewRegistry, TheInputMethodNoticeGoesNowhereWhilePresentsAndCursorsReachTheView) {
  // Takes the event caused by the allocation in the fixture, so that the counts below start from
  // nothing.
  ASSERT_TRUE(events_reach(1));
  ASSERT_EQ(view_.events[0].type, QtFrameChanged::k_type);
  view_.events.clear();

  recording_completion completion;
  // Neither this notice nor the fill may add an event; only the present and the cursor account for
  // the two expected below.
  frame_->image_changed();
  frame_->fill({0, 0, 2, 2}, 0);
  frame_->present_with(&completion);
  const int32_t size[2] = {2, 2};
  const vexa_abi::Point hot_spot{1, 1};
  const uint8_t pixels[16] = {};
  frame_->set_cursor(size, &hot_spot, pixels);
  ASSERT_TRUE(events_reach(2));
  // Reaching two events does not rule out a third, so the loop is emptied before the exact count
  // is checked.
  frame_testing::drain();
  ASSERT_EQ(view_.events.size(), 2u);
  EXPECT_EQ(view_.events[0].type, QtPresentTiled::k_type);
  EXPECT_EQ(view_.events[0].completion, &completion);
  EXPECT_EQ(view_.events[1].type, QtPresentMouse::k_type);
  // The completion is a local of this test, so no event may still hold it when the test ends.
  EXPECT_EQ(completion.count.load(), 0) << "the event let go of the completion";
}

TEST_F(SingleViewRegistry, UnregisteringTellsTheViewItsImageIsGone) {
  ASSERT_TRUE(events_reach(1));
  view_.events.clear();
  frame_->unregister();
  ASSERT_TRUE(events_reach(1));
  EXPECT_EQ(view_.events[0].type, QtFrameChanged::k_type);
  // The view hears of the loss through the same event type as a new frame, told apart by its empty
  // image.
  EXPECT_FALSE(view_.events[0].image);
  EXPECT_FALSE(registry_.frame("desk"));
  EXPECT_FALSE(registry_.owner("desk"));
}

TEST(SingleViewFrames, TheClipboardCopyForwardsToTheSingleViewRegistry) {
  frame_registry& registry = start_single_view();
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(registry.allocate("clip", 2, 1, nullptr));
  ASSERT_TRUE(frame);
  frame->fill({0, 0, 2, 1}, 0xFF0000FFu);
  // Overwrites the right half of the first fill, leaving blue at pixel 0 and green at pixel 1.
  frame->fill({1, 0, 1, 1}, 0x0000FF00u);

  // Selects the flags again, because the selection made inside start_single_view ended when it
  // returned, and the clipboard calls below run after that.
  const auto switches = frame_testing::select_shared_frames(0);
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setText("before");
  // A failed lookup must be reported before the clipboard is touched, so the old text has to
  // survive.
  EXPECT_FALSE(image_ref_to_clipboard("no such frame"));
  EXPECT_EQ(clipboard->text(), "before");

  ASSERT_TRUE(image_ref_to_clipboard("clip"));
  const QImage image = clipboard->image().convertToFormat(QImage::Format_RGB32);
  ASSERT_EQ(image.size(), QSize(2, 1));
  EXPECT_EQ(image.pixel(0, 0) & 0xFFFFFF, 0x0000FFu);
  EXPECT_EQ(image.pixel(1, 0) & 0xFFFFFF, 0x00FF00u);
  frame->unregister();
}

}  // namespace
