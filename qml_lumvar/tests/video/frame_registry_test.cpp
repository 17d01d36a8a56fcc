/*
 * Exercises a frame registry from both ends: frames are allocated, drawn and presented as a
 * plug-in would do it, while recording views collect the Qt events that the registry posts to a
 * name's watchers. Delivery needs the event loop, so a test first acts, then turns the loop, then
 * looks at what the views hold. Recording owners and completions expose their reference counts,
 * which is how the tests see who still holds what. The fixture owns the registry and releases the
 * frames that go through its allocate; the later tests also cover views that are deleted with
 * events still queued.
 */
#include "qml_lumvar/video/frame_registry.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <atomic>
#include <vector>

#include "frame_testing.h"
#include "qml_lumvar/video/tiled_frame.h"
#include "testing/log_catcher.h"

namespace {

#ifdef QUOR_SINGLE_VIEW_FRAMES
// Built once more for the single-view frames' registry, which keeps no
// showing or focus sets and drops the input-method notice: their cases are
// left out there.
constexpr frame_registry_kind k_kind = frame_registry_kind::single_view;
#else
constexpr frame_registry_kind k_kind = frame_registry_kind::shared_frames;
#endif

using frame_testing::recording_completion;
using frame_testing::recording_owner;
using frame_testing::recording_view;

// A registry of the test's own, with a frame allocated under "desk".
class FrameRegistry : public testing::Test {
protected:
  // Posted events need a Qt application object, so it is there before any test body runs.
  FrameRegistry() { frame_testing::app(); }
  ~FrameRegistry() override {
    // The views may be gone already: the registry only compares pointers
    // when it takes them off.
    for (const auto& [name, view] : attached_) registry_.detach_view(name, view);
    // Each name is emptied while the fixture still holds its frame; only then do the references
    // go, and the loop is turned for events that this has queued.
    for (auto& frame : frames_) frame->unregister();
    frames_.clear();
    frame_testing::drain();
  }

  // The registry hands over one reference with the raw pointer, and frames_ takes it over. A test
  // may therefore use the pointer until the fixture ends, even after unregister. Refused
  // allocations give null and are not kept.
  vexa_abi::image_frame_ifc* allocate(const std::string& name, int32_t width, int32_t height,
                                      vexa_abi::input_event_ifc* owner) {
    vexa_abi::image_frame_ifc* frame = registry_.allocate(name, width, height, owner);
    if (frame) frames_.emplace_back(frame);
    return frame;
  }
  // Turns the loop until view has n events.
  static bool events_reach(const recording_view& view, size_t n) {
    // This is a lower bound only. A test that needs an exact count, or wants to show that nothing
    // more comes, drains the loop afterwards and compares the size itself.
    return frame_testing::process_until([&] { return view.events.size() >= n; });
  }

  // Attaching works before a frame has the name: the view is entered as a watcher and the result
  // is null. Each call is noted, so a view attached twice is also listed twice for the destructor.
  vexa::refc_obj<image_ref> attach(const std::string& name, recording_view& view) {
    attached_.emplace_back(name, &view);
    return registry_.attach_view(name, &view);
  }
  // Owners live as long as the frames that hold them.
  recording_owner& make_owner(int32_t version = vexa_abi::input_event_ifc::k_version) {
    return owners_.emplace_back(version);
  }

  // A deque, because tests keep references to earlier owners while more are added, and growing a
  // vector would move them. It is declared first so that it is destroyed last, after the registry
  // and the frames that may point at its elements.
  std::deque<recording_owner> owners_;
  frame_registry registry_{k_kind};
  std::vector<vexa_abi::refc_obj<vexa_abi::image_frame_ifc>> frames_;
  std::vector<std::pair<std::string, QObject*>> attached_;
};

TEST_F(FrameRegistry, AllocationEntersTheFrameTellsItsWatchersAndFreesTheOwnersButtons) {
  recording_view early, late;
  EXPECT_FALSE(attach("desk", early)) << "no frame has the name yet";
  recording_owner& owner = make_owner();
  vexa_testing::log_catcher log({"frame: "});
  vexa_abi::image_frame_ifc* frame = allocate("desk", 20, 10, &owner);
  ASSERT_NE(frame, nullptr);

  // Allocating already makes a call on the owner. Tests that look at later calls clear the record
  // first.
  EXPECT_EQ(owner.calls(), std::vector<std::string>{"mouse 1200 0,0 0"});
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"frame: adding: desk native:0"});
  ASSERT_TRUE(events_reach(early, 1));
  ASSERT_EQ(early.events.size(), 1u);
  EXPECT_EQ(early.events[0].type, QtFrameChanged::k_type);
  // A view that comes after the allocation gets the image as the return value, where the early one
  // got it in an event.
  const vexa::refc_obj<image_ref> image = attach("desk", late);
  ASSERT_TRUE(image);
  EXPECT_EQ(early.events[0].image.raw(), image.raw()) << "every view shares the frame's one image";
  EXPECT_EQ(image->width(), 20);
  EXPECT_EQ(registry_.owner("desk").raw(), &owner);
  EXPECT_EQ(registry_.frame("desk").raw(), frame);
}

TEST_F(FrameRegistry, ASecondAllocationUnderARegisteredNameGivesNullAndChangesNothing) {
  recording_owner& first = make_owner();
  recording_owner& second = make_owner();
  vexa_abi::image_frame_ifc* frame = allocate("desk", 20, 10, &first);
  recording_view view;
  const vexa::refc_obj<image_ref> image = attach("desk", view);
  // Counted after the first frame and its image exist, so a difference further down can only come
  // from the refused allocation.
  const int32_t images = lumvar_qml::counters::qml_image_ref.load();
  vexa_testing::log_catcher log({"frame: "});

  EXPECT_EQ(allocate("desk", 30, 30, &second), nullptr);
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"frame: adding: desk native:0",
                                                      "frame: name has a frame already: desk"}));
  EXPECT_EQ(registry_.frame("desk").raw(), frame);
  EXPECT_EQ(registry_.owner("desk").raw(), &first);
  EXPECT_EQ(attach("desk", view).raw(), image.raw());
  EXPECT_EQ(second.count.load(), 0) << "the refused frame let go of its owner";
  EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), images) << "and of its image";
  // An event posted by mistake would still be in the queue; without turning the loop the check for
  // no events would pass regardless.
  frame_testing::drain();
  EXPECT_TRUE(view.events.empty()) << "the watchers are not told";
}

TEST_F(FrameRegistry, SidesOutsideOneTo16384AreRefusedWithALogLine) {
  struct Case {
    int32_t width, height;
    bool accepted;
  };
  // Both limits are tried from each side: 16384 passes and 16385 does not. The INT_MIN and INT_MAX
  // pairs would overflow 32 bits if the sides were multiplied before being checked.
  const Case cases[] = {{1, 1, true},      {16384, 1, true},      {1, 16384, true},  {0, 10, false},
                        {10, 0, false},    {-1, 10, false},       {10, -3, false},   {16385, 1, false},
                        {1, 16385, false}, {INT_MIN, INT_MIN, false}, {INT_MAX, INT_MAX, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    vexa_testing::log_catcher log({"frame: refused"});
    const std::string name = "size " + std::to_string(c.width) + "x" + std::to_string(c.height);
    vexa_abi::image_frame_ifc* frame = allocate(name, c.width, c.height, nullptr);
    EXPECT_EQ(frame != nullptr, c.accepted);
    EXPECT_EQ(log.snapshot().size(), c.accepted ? 0u : 1u);
    // Covers both outcomes: an accepted frame is found under its name, and for a refused one both
    // sides are null.
    EXPECT_EQ(registry_.frame(name).raw(), frame);
  }
}

TEST_F(FrameRegistry, UnregisterEmptiesTheNameAndItsWatchersDropTheImage) {
  recording_owner& owner = make_owner();
  vexa_abi::image_frame_ifc* frame = allocate("desk", 8, 8, &owner);
  recording_view view;
  ASSERT_TRUE(attach("desk", view));
  frame->unregister();

  ASSERT_TRUE(events_reach(view, 1));
  EXPECT_EQ(view.events[0].type, QtFrameChanged::k_type);
  EXPECT_FALSE(view.events[0].image);
  EXPECT_FALSE(registry_.frame("desk"));
  EXPECT_FALSE(registry_.owner("desk"));
  // The fixture still holds the unregistered frame, and the frame holds its owner; the registry's
  // part in it has ended.
  EXPECT_EQ(owner.count.load(), 1) << "only the frame's own reference is left";
  recording_view later;
  EXPECT_FALSE(attach("desk", later));
  registry_.detach_view("desk", &later);

  // A new frame under the name is shown again; a late unregister of the old
  // one leaves it alone.
  vexa_abi::image_frame_ifc* newer = allocate("desk", 9, 9, nullptr);
  // The old frame still knows the name "desk", which now belongs to the newer one, so
  // unregistering must compare the frame and not just the name.
  frame->unregister();
  ASSERT_TRUE(events_reach(view, 2));
  // Gives a wrong third event, caused by the late unregister, the chance to arrive before the
  // count is compared.
  frame_testing::drain();
  ASSERT_EQ(view.events.size(), 2u);
  ASSERT_TRUE(view.events[1].image);
  EXPECT_EQ(view.events[1].image->width(), 9);
  EXPECT_EQ(registry_.frame("desk").raw(), newer);
}

#ifndef QUOR_SINGLE_VIEW_FRAMES
TEST_F(FrameRegistry, TheOwnerHearsOnlyTheFirstAndLastViewOfEachSet) {
  recording_owner& owner = make_owner();
  allocate("desk", 8, 8, &owner);
  owner.clear();
  recording_view a, b;
  attach("desk", a);
  attach("desk", b);
  vexa_testing::log_catcher log({"frame: "});
  struct Step {
    // A pointer to the member function lets one table drive both sets.
    void (frame_registry::*set)(const std::string&, QObject*, bool);
    QObject* view;
    bool on;
    size_t showing;
  };
  // The showing count runs 1, 2, 2, 1, 1, 0: turning a view on or off a second time changes
  // nothing, as the set holds views and not calls. The focus steps leave it at 0, so the two sets
  // are separate.
  const Step steps[] = {
      {&frame_registry::set_showing, &a, true, 1},  {&frame_registry::set_showing, &b, true, 2},
      {&frame_registry::set_showing, &a, true, 2},  {&frame_registry::set_showing, &a, false, 1},
      {&frame_registry::set_showing, &a, false, 1}, {&frame_registry::set_showing, &b, false, 0},
      {&frame_registry::set_focused, &b, true, 0},  {&frame_registry::set_focused, &a, true, 0},
      {&frame_registry::set_focused, &b, false, 0}, {&frame_registry::set_focused, &a, false, 0},
  };
  for (const auto& s : steps) {
    (registry_.*s.set)("desk", s.view, s.on);
    EXPECT_EQ(registry_.showing_count("desk"), s.showing);
  }
  // Ten steps give four calls, one for each change between an empty and a non-empty set.
  EXPECT_EQ(owner.calls(), (std::vector<std::string>{"shown on", "shown off", "focus on", "focus off"}));
  EXPECT_EQ(log.snapshot(), (std::vector<std::string>{"frame: show: desk on: 1", "frame: show: desk on: 0",
                                                      "frame: focus: desk on: 1", "frame: focus: desk on: 0"}));
}

TEST_F(FrameRegistry, DetachingTakesTheViewOutOfItsSetsAndOffTheWatchers) {
  recording_owner& owner = make_owner();
  vexa_abi::image_frame_ifc* frame = allocate("desk", 8, 8, &owner);
  recording_view a, b;
  // The view is entered twice on purpose. The single detach below must remove both entries, or the
  // notices at the end would still reach it.
  attach("desk", a);
  attach("desk", a);
  attach("desk", b);
  registry_.set_showing("desk", &a, true);
  registry_.set_focused("desk", &a, true);
  registry_.set_showing("desk", &b, true);
  owner.clear();

  registry_.detach_view("desk", &a);
  // Detaching a view acts like turning it off in both sets: the focus set becomes empty and tells
  // the owner, while the showing set goes from two views to one and stays silent.
  EXPECT_EQ(owner.calls(), std::vector<std::string>{"focus off"}) << "b still shows the frame";
  EXPECT_EQ(registry_.showing_count("desk"), 1u);
  registry_.detach_view("desk", &b);
  EXPECT_EQ(owner.calls(), (std::vector<std::string>{"focus off", "shown off"}));
  EXPECT_EQ(registry_.showing_count("desk"), 0u);

  // One notice of each kind is sent with no watcher left, so neither view may have recorded
  // anything after the drain.
  frame->image_changed();
  frame->present();
  frame_testing::drain();
  EXPECT_TRUE(a.events.empty());
  EXPECT_TRUE(b.events.empty());
}

#endif

TEST_F(FrameRegistry, OwnersOlderThanTheNoticesAndNamesWithoutOwnerHearNothing) {
  struct Case {
    const char* name;
    int32_t version;  // 0: no owner
  };
  const Case cases[] = {{"no owner", 0}, {"version 1", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    recording_owner& owner = make_owner(c.version);
    // An owner is made in both cases, but for version 0 it is not passed on, so its record stays
    // empty because the frame has none.
    allocate(c.name, 8, 8, c.version ? &owner : nullptr);
    owner.clear();
    recording_view view;
    vexa_testing::log_catcher log({"frame: "});
    registry_.set_showing(c.name, &view, true);
    registry_.set_focused(c.name, &view, true);
    registry_.detach_view(c.name, &view);
    EXPECT_TRUE(owner.calls().empty());
    // The log is checked too: with no owner to tell, the set changes leave no line either.
    EXPECT_TRUE(log.snapshot().empty());
  }
}

TEST_F(FrameRegistry, APresentReachesEachWatcherOnTheGuiThreadWithItsOwnReference) {
  vexa_abi::image_frame_ifc* frame = allocate("desk", 8, 8, nullptr);
  recording_view a, b;
  attach("desk", a);
  attach("desk", b);
  recording_completion completion;
  // Drawing and presenting happen on another thread, yet the views must be called on the GUI
  // thread. The join comes before the loop turns, so both events are still queued when the
  // references are counted.
  std::thread plugin([&] {
    frame->fill({0, 0, 2, 2}, 0);
    frame->present_with(&completion);
  });
  plugin.join();
  EXPECT_EQ(completion.count.load(), 2) << "one reference per queued event";

  ASSERT_TRUE(events_reach(a, 1));
  ASSERT_TRUE(events_reach(b, 1));
  for (const recording_view* view : {&a, &b}) {
    EXPECT_EQ(view->events[0].type, QtPresentTiled::k_type);
    EXPECT_EQ(view->events[0].mask, 1u);
    // The event carries just the part written since the last present, here the 2 by 2 fill and not
    // the whole 8 by 8 frame.
    EXPECT_EQ(view->events[0].rects.rects(), (std::vector<vexa_abi::Rect>{{0, 0, 2, 2}}));
    EXPECT_EQ(view->events[0].completion, &completion);
    EXPECT_TRUE(view->events[0].on_gui_thread);
  }
  // The recorded events still name the completion at this point, but only as a plain pointer that
  // holds no reference.
  EXPECT_EQ(completion.count.load(), 0) << "the events let go when Qt destroyed them";
  EXPECT_EQ(completion.presents.load(), 0) << "only a view's renderer signals presented";

  // A present with nothing drawn is still delivered; it comes with an empty mask, no rectangles
  // and no completion.
  frame->present();
  ASSERT_TRUE(events_reach(a, 2));
  EXPECT_EQ(a.events[1].mask, 0u) << "nothing was written since the last present";
  EXPECT_TRUE(a.events[1].rects.empty());
  EXPECT_EQ(a.events[1].completion, nullptr);
}

TEST_F(FrameRegistry, APresentWithoutWatchersLetsGoOfTheCompletionAtOnce) {
  vexa_abi::image_frame_ifc* frame = allocate("desk", 8, 8, nullptr);
  recording_completion completion;
  frame->present_with(&completion);
  // With no watcher there is no event to carry the reference, so it has to be gone when the call
  // returns, without turning the loop.
  EXPECT_EQ(completion.count.load(), 0);
  EXPECT_EQ(completion.presents.load(), 0);
}

TEST_F(FrameRegistry, CursorImagesUpTo128SquareReachTheWatchers) {
  struct Case {
    int32_t width, height;
    bool accepted;
  };
  const Case cases[] = {{128, 128, true}, {1, 1, true},  {129, 16, false}, {16, 129, false},
                        {0, 16, false},   {16, 0, false}, {-4, 16, false}};
  vexa_abi::image_frame_ifc* frame = allocate("desk", 8, 8, nullptr);
  recording_view view;
  attach("desk", view);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    view.events.clear();
    const int32_t size[2] = {c.width, c.height};
    const vexa_abi::Point hot_spot{3, 4};
    // Large enough for every size in the table, the refused 129-pixel ones included. The bytes
    // repeat after 251, which does not divide a row: at 128 pixels a row is 512 bytes and the next
    // one starts 10 values further on, so a wrong stride or offset shows up in the comparison.
    std::vector<uint8_t> pixels(static_cast<size_t>(129) * 129 * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i % 251);
    frame->set_cursor(size, &hot_spot, pixels.data());
    // Needed for the refused sizes above all, where the check is that no event arrives.
    frame_testing::drain();
    ASSERT_EQ(view.events.size(), c.accepted ? 1u : 0u);
    if (!c.accepted) continue;
    const vexa::refc_obj<mouse_ref>& cursor = view.events[0].cursor;
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->width(), c.width);
    EXPECT_EQ(cursor->height(), c.height);
    EXPECT_EQ(cursor->hot_spot().x, 3);
    EXPECT_EQ(cursor->hot_spot().y, 4);
    ASSERT_EQ(cursor->strips().size(), 1u);
    const image_strip& strip = cursor->strips()[0];
    // The pixels are packed without gaps between rows, so the whole image compares as one block of
    // width * height * 4 bytes.
    EXPECT_EQ(std::memcmp(strip.pixels, pixels.data(), static_cast<size_t>(c.width) * c.height * 4), 0);
  }
  // A call with all pointers null has to be tolerated; the test passes this step by getting
  // through it.
  frame->set_cursor(nullptr, nullptr, nullptr);
  frame_testing::drain();
}

#ifndef QUOR_SINGLE_VIEW_FRAMES
TEST_F(FrameRegistry, AnInputMethodNoticeReachesEachWatcherEntry) {
  vexa_abi::image_frame_ifc* frame = allocate("desk", 8, 8, nullptr);
  recording_view view, other;
  attach("desk", view);
  attach("desk", view);
  // The third watcher waits under a name without a frame, which shows that notices go by name and
  // not to all views.
  attach("elsewhere", other);
  frame->image_changed();
  ASSERT_TRUE(events_reach(view, 2));
  frame_testing::drain();
  EXPECT_EQ(view.events.size(), 2u) << "a view attached twice is posted to twice";
  EXPECT_EQ(view.events[0].type, QtImChanged::k_type);
  EXPECT_TRUE(other.events.empty());
}

#endif

TEST_F(FrameRegistry, TheLastReleaseEndsTheFrameAndItsImageOnceNoEventHoldsIt) {
  // Events left over from before could hold images; they have to go before the starting count is
  // taken.
  frame_testing::drain();
  const int32_t images = lumvar_qml::counters::qml_image_ref.load();
  recording_owner& owner = make_owner();
  recording_view view;
  // Attached before the frame exists, so the allocation queues an event with the image and the
  // unregister queues a second one.
  attach("desk", view);
  {
    // Taken from the registry directly and not through the fixture's allocate, which would keep a
    // reference. The end of this scope is thus the last release.
    const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame(registry_.allocate("desk", 8, 8, &owner));
    EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), images + 1);
    frame->unregister();
  }
  EXPECT_EQ(owner.count.load(), 0) << "the frame released its owner";
  EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), images + 1) << "the queued event still holds the image";
  ASSERT_TRUE(events_reach(view, 2));
  // The recorded copy of the first event holds the image too, so it must be cleared before the
  // count can fall back.
  view.events.clear();
  EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), images);
}

TEST_F(FrameRegistry, AViewDeletedWithEventsQueuedLetsGoOfWhatTheyHold) {
  vexa_abi::image_frame_ifc* frame = allocate("desk", 8, 8, nullptr);
  recording_completion completion;
  auto* view = new recording_view;
  // Attached past the fixture's helper, so no entry remains for a view that the test deletes
  // itself.
  registry_.attach_view("desk", view);
  frame->present_with(&completion);
  const uint8_t pixels[4] = {};
  const int32_t size[2] = {1, 1};
  const vexa_abi::Point hot_spot{0, 0};
  frame->set_cursor(size, &hot_spot, pixels);
  EXPECT_EQ(completion.count.load(), 1);
  // Counted with the cursor event still queued, so this includes the cursor's image as well as the
  // frame's.
  const int32_t images = lumvar_qml::counters::qml_image_ref.load();

  // Detaching comes first so that nothing new is posted to the view. Deleting it makes Qt destroy
  // the events still queued for it, and with them the references they carry.
  registry_.detach_view("desk", view);
  delete view;
  EXPECT_EQ(completion.count.load(), 0);
  EXPECT_EQ(completion.presents.load(), 0);
  EXPECT_EQ(lumvar_qml::counters::qml_image_ref.load(), images - 1) << "the cursor image went with its event";
}

// A plug-in thread draws and presents without pause while the GUI thread
// makes views, attaches them, lets some events arrive, and detaches and
// deletes them: nothing may reach a view that is gone (the sanitizers
// watch), and every completion ends.
TEST_F(FrameRegistry, ViewsComeAndGoWhileAPluginThreadPresents) {
  vexa_abi::image_frame_ifc* frame = allocate("desk", 64, 64, nullptr);
  recording_completion completion;
  std::atomic<bool> stop{false};
  std::atomic<int> presents{0};
  std::thread plugin([&] {
    const uint8_t cursor[4 * 4 * 4] = {};
    const int32_t size[2] = {4, 4};
    const vexa_abi::Point hot_spot{1, 1};
    while (!stop) {
      // The column drawn walks from x 0 to 63 and starts over, so the fill stays inside the
      // 64-pixel frame.
      frame->fill({presents % 64, 0, 1, 64}, static_cast<uint32_t>(presents.load()));
      frame->present_with(&completion);
      // Cursor and input-method notices are mixed in at a lower rate, so different kinds of event
      // can be queued when a view goes.
      if (presents % 16 == 0) frame->set_cursor(size, &hot_spot, cursor);
      if (presents % 32 == 0) frame->image_changed();
      ++presents;
    }
  });
  size_t delivered = 0;
  for (int round = 0; round < 300; ++round) {
    auto* view = new recording_view;
    registry_.attach_view("desk", view);
    // Odd rounds let events arrive; even ones delete the view straight away, most likely with
    // events queued or a present under way.
    if (round % 2) {
      const int seen = presents;
      // The first present counted here may have posted before the view was attached. Waiting for
      // three makes sure that later ones went to it, and the extra turn of the loop delivers what
      // is still queued.
      frame_testing::process_until([&] { return presents > seen + 2; });
      QCoreApplication::processEvents();
    }
    delivered += view->events.size();
    registry_.detach_view("desk", view);
    delete view;
  }
  // The thread must have ended before the final count, since it could otherwise take new
  // references, and before the completion it uses goes out of scope.
  stop = true;
  plugin.join();
  frame_testing::drain();
  EXPECT_GT(delivered, 0u);
  EXPECT_EQ(completion.count.load(), 0);
}

}  // namespace
