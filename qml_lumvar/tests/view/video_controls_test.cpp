// The session window's video controls over a stub talk node: each state's
// words and buttons, what Video, Stop video and the camera and quality
// choices ask the plug-in, the frames shown by name, and the session
// page's answers to the plug-in's video question and notices.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QTest>
#include <QWindow>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "../support/noted_calls.h"
#include "../support/page_folders.h"
#include "../support/page_items.h"
#include "../support/page_world.h"
#include "../support/session_page.h"
#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/plugin-host/image_frame_abi.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/settings/settings.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "two_sides.h"

namespace {

using page_items::named;
using page_items::press;
using page_items::text_of;
using page_items::window_named;
using strings = std::vector<std::string>;

quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

// A call as the stub notes it: the handler, then its argument.
std::string call(const char* handler, const char* argument) {
  return std::string(handler) + " " + json(argument).to_javascript();
}

const char* const k_handler = "talk.handler";
const char* const k_video_handler = "talk.video_handler";

// The talk plug-in's node as the page sees it: notes each action, and
// refuses them all while the test says so.
class stub_talk final : public plugin::state_callback_proxy, public noted_calls {
public:
  vexa::fut<quorjson::element> handle_callback_ex(const std::string& name, const quorjson::element& argument) override {
    vexa::fut<quorjson::element> answer;
    if (name == k_handler || name == k_video_handler) note(name + " " + argument.to_javascript());
    if (refusing_.load()) answer.set_exception(vexa::exception("resource not allowed"));
    else answer.set({});
    return answer;
  }
  void refuse(bool refusing) { refusing_.store(refusing); }

private:
  ~stub_talk() override = default;
  std::atomic<bool> refusing_{false};
};

// The session page on the joining side of the two-side fixture, with its
// session window up.
class video_controls : public page_folders {
protected:
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    unpack_page_archives(QUOR_PAGE_ARCHIVES);
    // The choices as the talk plug-in declares them, once a process.
    static const bool declared = [] {
      quor_lumvar::settings::schema_add("talk", json(R"({"info":{"name":"talk"},"settings":{)"
                                                     R"("video_captures":{"type":"text","text":"Camera"},)"
                                                     R"("video_codecs":{"type":"text","text":"Video quality"}}})"));
      return true;
    }();
    (void)declared;
    side_ = std::make_unique<two_sides::side>(true);
    talk_ = vexa::refc_obj<stub_talk>(new stub_talk);
    talk_->m_node = side_->root();
    for (const char* name : {k_handler, k_video_handler, "talk.timestamp"})
      ASSERT_TRUE(talk_->state_callback_add(name));
    ASSERT_TRUE(session_page::open(page_, side_->path(), session_page::warnings::fail));
  }
  void TearDown() override {
    page_world::close_windows();
    page_.reset();
    QTest::qWait(0);
    talk_->state_callback_clear();
    side_.reset();
    page_folders::TearDown();
  }

  static QWindow* window() { return window_named("sessionWindow"); }
  void set(const char* key, const char* value) { plugin::state_set(side_->root(), key, json(value)); }
  // What the session window shows of the control of that name: its words,
  // "(disabled)" after them; "" while it is hidden.
  static std::string shown(const char* name) {
    QObject* item = named(window(), name);
    if (!item || !item->property("visible").toBool()) return "";
    std::string words = item->property("text").toString().toStdString();
    if (!item->property("enabled").toBool()) words += " (disabled)";
    return words;
  }
  static std::set<std::string> buttons() {
    std::set<std::string> shown_buttons;
    for (const char* name : {"videoButton", "stopVideoButton"})
      if (!shown(name).empty()) shown_buttons.insert(name + (": " + shown(name)));
    return shown_buttons;
  }
  void keys(QWindow* at, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    at->requestActivate();
    ASSERT_TRUE(QTest::qWaitForWindowActive(at));
    QTest::keyClick(at, key, modifiers);
  }
  void video_keys(Qt::Key key) { keys(window(), key, Qt::ControlModifier | Qt::AltModifier); }
  // Waits for the calls; the page calls at once, so a call that is not
  // there once the wanted ones are will not come.
  bool called(const strings& calls) {
    return page_world::wait_for([&] { return talk_->calls() == calls; });
  }
  // The entries of a choice of the window, with the chosen one marked.
  static strings choice(const char* name) {
    QObject* list = named(window(), name);
    if (!list || !list->property("visible").toBool()) return {};
    strings entries;
    const int count = list->property("count").toInt();
    const int current = list->property("currentIndex").toInt();
    for (int i = 0; i < count; ++i) {
      QString text;
      QMetaObject::invokeMethod(list, "textAt", Q_RETURN_ARG(QString, text), Q_ARG(int, i));
      entries.push_back((i == current ? "* " : "") + text.toStdString());
    }
    return entries;
  }
  static void choose(const char* name, int index) {
    QObject* list = named(window(), name);
    ASSERT_TRUE(list);
    list->setProperty("currentIndex", index);
    ASSERT_TRUE(QMetaObject::invokeMethod(list, "activated", Q_ARG(int, index)));
  }

  std::unique_ptr<two_sides::side> side_;
  vexa::refc_obj<stub_talk> talk_;
  std::unique_ptr<QuorQuickView> page_;
};

TEST_F(video_controls, each_state_has_its_words_and_buttons) {
  struct Case {
    const char* status;  // "talk.internal_status" as JSON
    const char* camera;  // "talk.video.camera.active" as JSON
    const char* line;
    std::set<std::string> buttons;
  };
  const std::set<std::string> video = {"videoButton: Video"};
  const std::set<std::string> stop = {"stopVideoButton: Stop video"};
  // In turn: the first has heard nothing of the camera yet.
  const Case cases[] = {
      {R"("")", "null", "", video},
      {R"("")", R"("0")", "Camera off", video},
      {R"("requestCall")", R"("0")", "Camera off", {"videoButton: Video (disabled)"}},
      {R"("incomingCall")", R"("0")", "Camera off", {"videoButton: Video (disabled)"}},
      {R"("callEstablished")", R"("0")", "Camera off", video},
      {R"("callEstablished")", R"("1")", "Camera on", stop},
      {R"("callEstablished")", "1", "Camera on", stop},
      {R"("connectionLost")", R"("0")", "Camera off", video},
      {R"("")", R"("yes")", "Camera off", video},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " camera " + c.camera);
    set("talk.internal_status", c.status);
    set("talk.video.camera.active", c.camera);
    EXPECT_TRUE(page_world::wait_for([&] { return shown("cameraLine") == c.line && buttons() == c.buttons; }))
        << shown("cameraLine");
    EXPECT_EQ(shown("cameraLine"), c.line);
    EXPECT_EQ(buttons(), c.buttons);
  }
}

TEST_F(video_controls, video_and_stop_video_ask_the_talk_handler_as_the_call_stands) {
  struct Case {
    const char* name;
    const char* status;
    const char* camera;
    const char* button;  // null: the key
    Qt::Key key;
    strings calls;
  };
  const std::string call_with_video = call(k_handler, R"({"action":"request_call","video":"1"})");
  const std::string camera_off = call(k_handler, R"({"action":"request","camera":"0"})");
  const Case cases[] = {
      {"no call: a video call", R"("")", R"("0")", "videoButton", Qt::Key_unknown, {call_with_video}},
      {"no call, by key", R"("")", R"("0")", nullptr, Qt::Key_W, {call_with_video}},
      {"after a declined call", R"("callDeclined")", R"("0")", "videoButton", Qt::Key_unknown, {call_with_video}},
      {"in a call: the other side is asked", R"("callEstablished")", R"("0")", "videoButton", Qt::Key_unknown,
       {call_with_video}},
      {"in a call, by key", R"("callEstablished")", R"("0")", nullptr, Qt::Key_W, {call_with_video}},
      {"stop video", R"("callEstablished")", R"("1")", "stopVideoButton", Qt::Key_unknown, {camera_off}},
      {"stop video by key", R"("callEstablished")", R"("1")", nullptr, Qt::Key_U, {camera_off}},
      {"ringing: no video by key", R"("requestCall")", R"("0")", nullptr, Qt::Key_W, {}},
      {"camera on: no second start", R"("callEstablished")", R"("1")", nullptr, Qt::Key_W, {}},
      {"camera off: nothing to stop", R"("callEstablished")", R"("0")", nullptr, Qt::Key_U, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("talk.internal_status", c.status);
    set("talk.video.camera.active", c.camera);
    const std::string line = std::string(c.camera) == R"("1")" ? "Camera on" : "Camera off";
    // The controls' own reading of the call, which no words show alone.
    const QString status = QString::fromStdString(json(c.status).to_stdstring());
    ASSERT_TRUE(page_world::wait_for([&] {
      return shown("cameraLine") == line &&
             named(window(), "videoControls")->property("callState").toString() == status;
    }));
    talk_->forget_calls();
    if (c.button) press(window(), c.button);
    else video_keys(c.key);
    EXPECT_TRUE(called(c.calls));
    EXPECT_EQ(talk_->calls(), c.calls);
  }
}

TEST_F(video_controls, a_refused_request_says_so_until_taken_in) {
  set("talk.internal_status", R"("")");
  talk_->refuse(true);
  press(window(), "videoButton");
  EXPECT_TRUE(page_world::wait_for([] {
    return shown("videoNotice") == "The video request did not work: resource not allowed";
  })) << shown("videoNotice");
  EXPECT_EQ(shown("videoNoticeOk"), "OK");
  video_keys(Qt::Key_K);
  EXPECT_TRUE(page_world::wait_for([] { return shown("videoNotice").empty() && shown("videoNoticeOk").empty(); }));
}

// The choices show only while they matter, so an idle window keeps its
// room for the desktop's view.
TEST_F(video_controls, the_camera_and_quality_choices_show_in_a_call_or_while_the_camera_runs) {
  plugin::state_set(two_sides::host_root(), "settings.schema.talk.video_captures.values",
                    json(R"([{"id":"cam_a","text":"Front camera"}])"));
  set("talk.video.myFormats", R"j([{"id":"1","Description":"Default Video Quality (160 kBps)","Using":"1"}])j");
  struct Case {
    const char* status;
    const char* camera;
    bool shown;
  };
  const Case cases[] = {
      {R"("")", R"("0")", false},          {R"("incomingCall")", R"("0")", false},
      {R"("callEstablished")", R"("0")", true}, {R"("")", R"("1")", true},
      {R"("")", R"("0")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.status) + " camera " + c.camera);
    set("talk.internal_status", c.status);
    set("talk.video.camera.active", c.camera);
    EXPECT_TRUE(page_world::wait_for([&] {
      return named(window(), "cameraList")->property("visible").toBool() == c.shown &&
             named(window(), "qualityList")->property("visible").toBool() == c.shown;
    }));
  }
}

TEST_F(video_controls, the_camera_list_offers_the_published_cameras_and_switches_to_the_chosen_one) {
  const plugin_abi::state_ref host = two_sides::host_root();
  set("talk.internal_status", R"("callEstablished")");
  struct Case {
    const char* name;
    const char* values;  // the published choices as JSON
    const char* chosen;  // "talk.video_captures"
    strings shown;
  };
  // In turn.
  const Case cases[] = {
      {"two cameras, the second chosen",
       R"([{"id":"cam_a","text":"Front camera"},{"id":"cam_b","text":"USB <b>cam</b>"}])",
       "cam_b", {"Front camera", "* USB <b>cam</b>"}},
      {"the choice moves", nullptr, "cam_a", {"* Front camera", "USB <b>cam</b>"}},
      {"a choice no camera has", nullptr, "gone", {"Front camera", "USB <b>cam</b>"}},
      {"a camera unplugged", R"([{"id":"cam_b","text":"USB <b>cam</b>"}])", nullptr, {"USB <b>cam</b>"}},
      {"the declared placeholder is no camera", R"([{"id":"","text":""}])", nullptr, {}},
      {"no cameras", "[]", nullptr, {}},
      {"a camera without a name shows its id", R"([{"id":"cam_c"},{"id":"cam_d","text":"Side camera"}])",
       "cam_d", {"cam_c", "* Side camera"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.values) plugin::state_set(host, "settings.schema.talk.video_captures.values", json(c.values));
    if (c.chosen) {
      ASSERT_TRUE(side_->set_setting("talk.video_captures", two_sides::text(c.chosen)));
    }
    EXPECT_TRUE(page_world::wait_for([&] { return choice("cameraList") == c.shown; }));
    EXPECT_EQ(choice("cameraList"), c.shown);
  }
  // The list ends with cam_c, cam_d (chosen).
  choose("cameraList", 0);
  const std::string to_c = call(k_handler, R"({"action":"switch_video","value":"1","dev_id":"cam_c"})");
  EXPECT_TRUE(called({to_c}));
  // By key: the list takes the focus, and the arrow keys choose.
  ASSERT_TRUE(side_->set_setting("talk.video_captures", two_sides::text("cam_c")));
  ASSERT_TRUE(page_world::wait_for([&] { return choice("cameraList") == strings{"* cam_c", "Side camera"}; }));
  video_keys(Qt::Key_C);
  QTest::keyClick(window(), Qt::Key_Down);
  EXPECT_TRUE(called({to_c, call(k_handler, R"({"action":"switch_video","value":"1","dev_id":"cam_d"})")}));
}

TEST_F(video_controls, the_quality_choice_lists_the_own_formats_and_changes_the_sent_one) {
  set("talk.internal_status", R"("callEstablished")");
  struct Case {
    const char* name;
    const char* rows;  // "talk.video.myFormats" as JSON
    strings shown;
  };
  const char* const four_rows =
      R"j([{"id":"1","Description":"Default Video Quality (160 kBps)","Using":"0"},)j"
      R"j({"id":"2","Description":"Snapshot High Quality (4 KB / sec)","Using":"1"},)j"
      R"j({"id":"3","Description":"Snapshot Medium Quality (2 KB / sec)","Using":"0"},)j"
      R"j({"id":"4","Description":"Snapshot Low Quality (2 KB / 5 sec)","Using":"0"}])j";
  const Case cases[] = {
      {"the rows, the one in use marked", four_rows,
       {"Default Video Quality (160 kBps)", "* Snapshot High Quality (4 KB / sec)",
        "Snapshot Medium Quality (2 KB / sec)", "Snapshot Low Quality (2 KB / 5 sec)"}},
      {"none in use", R"j([{"id":"1","Description":"Default Video Quality (160 kBps)","Using":"0"}])j",
       {"Default Video Quality (160 kBps)"}},
      {"a row without an id is no choice; markup stays text",
       R"j([{"Description":"lost","Using":"1"},{"id":"7","Description":"<i>Peer</i> words","Using":"1"}])j",
       {"* <i>Peer</i> words"}},
      {"no rows", "[]", {}},
      {"not a list", R"({"id":"1"})", {}},
      {"the rows again", four_rows,
       {"Default Video Quality (160 kBps)", "* Snapshot High Quality (4 KB / sec)",
        "Snapshot Medium Quality (2 KB / sec)", "Snapshot Low Quality (2 KB / 5 sec)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set("talk.video.myFormats", c.rows);
    EXPECT_TRUE(page_world::wait_for([&] { return choice("qualityList") == c.shown; }));
    EXPECT_EQ(choice("qualityList"), c.shown);
  }
  // The talk core passes no quality change on: it goes to the video
  // handler, for the side this one sends.
  choose("qualityList", 3);
  const std::string lowest = call(k_video_handler, R"({"action":"change_quality","id":"4","side":"1"})");
  EXPECT_TRUE(called({lowest}));
  video_keys(Qt::Key_Q);
  QTest::keyClick(window(), Qt::Key_Up);
  EXPECT_TRUE(called({lowest, call(k_video_handler, R"({"action":"change_quality","id":"3","side":"1"})")}));
}

TEST_F(video_controls, the_frames_named_by_the_plug_in_show_at_their_size) {
  frame_registry& registry = frame_registry::make_instance();
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> remote(registry.allocate("vf_remote_7", 320, 240, nullptr));
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> local(registry.allocate("vf_local_8", 320, 240, nullptr));
  ASSERT_TRUE(remote);
  ASSERT_TRUE(local);
  struct Case {
    const char* name;
    const char* image;  // "video.image.<side>" as JSON
    const char* path;   // shown; "" hidden
    QSize size;         // as shown
  };
  struct Side {
    const char* key;
    const char* item;
    std::vector<Case> cases;
  };
  const Side sides[] = {
      {"talk.video.image.remote",
       "remoteVideo",
       {
           {"the peer's camera at its size", R"({"path":"vf_remote_7","width":320,"height":240})", "vf_remote_7",
            QSize(320, 240)},
           {"stopped", R"({"path":"","width":0,"height":0})", "", {}},
           {"larger than the room: fitted", R"({"path":"vf_remote_7","width":1280,"height":720})", "vf_remote_7",
            QSize(640, 360)},
           {"a side of no pixels", R"({"path":"vf_remote_7","width":320,"height":0})", "", {}},
           {"negative sides", R"({"path":"vf_remote_7","width":-1,"height":-1})", "", {}},
           {"a path that is no text", R"({"path":7,"width":320,"height":240})", "", {}},
           {"no object", "null", "", {}},
           {"a smaller format", R"({"path":"vf_remote_7","width":160,"height":120})", "vf_remote_7", QSize(160, 120)},
       }},
      {"talk.video.image.local",
       "localVideo",
       {
           {"one's own, small", R"({"path":"vf_local_8","width":320,"height":240})", "vf_local_8", QSize(120, 90)},
           {"a snapshot format, small", R"({"path":"vf_local_8","width":160,"height":120})", "vf_local_8",
            QSize(120, 90)},
           {"stopped", R"({"path":"","width":0,"height":0})", "", {}},
       }},
  };
  for (const Side& side : sides) {
    for (const Case& c : side.cases) {
      SCOPED_TRACE(std::string(side.item) + ": " + c.name);
      set(side.key, c.image);
      const auto item = [&] { return qobject_cast<QQuickItem*>(named(window(), side.item)); };
      const auto matches = [&] {
        QQuickItem* view = item();
        if (!view) return false;
        if (c.path[0] == '\0') return !view->isVisible();
        return view->isVisible() && view->property("path").toString() == c.path &&
               QSize(static_cast<int>(view->width()), static_cast<int>(view->height())) == c.size;
      };
      EXPECT_TRUE(page_world::wait_for(matches));
      ASSERT_TRUE(item());
      if (c.path[0] == '\0') continue;
      // The item found the frame by its name.
      EXPECT_EQ(item()->property("contentSize").toSize(), QSize(320, 240));
      EXPECT_EQ(item()->width(), c.size.width());
      EXPECT_EQ(item()->height(), c.size.height());
    }
  }
  remote->unregister();
  local->unregister();
}

// The talk node's "message": a question in a consent window whose
// accepting answer calls the handler it names.
TEST_F(video_controls, the_video_question_calls_its_handler_only_on_allow) {
  const char* const question =
      R"({"message":"Remote side has requested your video stream. Do you want to start video streaming?",)"
      R"("buttons":"no|yes","onButton":"yes","handlerName":"talk.handler","params":{"action":"request","camera":"1"}})";
  const char* const other_handler =
      R"({"message":"Start?","buttons":"cancel|start","onButton":"start","handlerName":"talk.video_handler",)"
      R"("params":{"action":"accept_video_request"}})";
  struct Case {
    const char* name;
    const char* message;
    const char* button;  // null: the key; empty: the window closed
    Qt::Key key;
    const char* answer;
    strings calls;
  };
  const std::string camera_on = call(k_handler, R"({"action":"request","camera":"1"})");
  const Case cases[] = {
      {"Allow", question, "videoAllow", Qt::Key_unknown, R"({"action":"yes"})", {camera_on}},
      {"Decline", question, "videoDecline", Qt::Key_unknown, R"({"action":"no"})", {}},
      {"Alt+A", question, nullptr, Qt::Key_A, R"({"action":"yes"})", {camera_on}},
      {"Alt+D", question, nullptr, Qt::Key_D, R"({"action":"no"})", {}},
      {"closed", question, "", Qt::Key_unknown, R"({"action":"no"})", {}},
      {"the handler and answers it names", other_handler, "videoAllow", Qt::Key_unknown, R"({"action":"start"})",
       {call(k_video_handler, R"({"action":"accept_video_request"})")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    talk_->forget_calls();
    const vexa::fut<quorjson::element> answer = side_->root().call("talk.message", json(c.message), false);
    ASSERT_TRUE(page_world::wait_for([] { return window_named("consentWindow") != nullptr; }));
    QWindow* consent = window_named("consentWindow");
    EXPECT_EQ(text_of(consent, "consentText"), json(c.message)["message"].to_stdstring());
    EXPECT_EQ(text_of(consent, "videoAllow"), "Allow");
    EXPECT_EQ(text_of(consent, "videoDecline"), "Decline");
    EXPECT_EQ(talk_->calls(), strings{}) << "nothing before the answer";
    if (c.button) page_items::answer_window(consent, c.button);
    else keys(consent, c.key, Qt::AltModifier);
    ASSERT_TRUE(page_world::wait_for([&] { return answer.status() != vexa::fut_pending; }));
    ASSERT_EQ(answer.exception(), nullptr) << answer.exception()->description();
    EXPECT_EQ(answer.get().to_javascript(), json(c.answer).to_javascript());
    EXPECT_TRUE(called(c.calls));
    EXPECT_EQ(talk_->calls(), c.calls);
    EXPECT_TRUE(page_world::wait_for([] { return window_named("consentWindow") == nullptr; }));
  }
}

TEST_F(video_controls, the_same_question_asked_again_before_the_answer_is_asked_once) {
  const char* const question =
      R"({"message":"Start video?","buttons":"no|yes","onButton":"yes","handlerName":"talk.handler",)"
      R"("params":{"action":"request","camera":"1"}})";
  const vexa::fut<quorjson::element> first = side_->root().call("talk.message", json(question), false);
  ASSERT_TRUE(page_world::wait_for([] { return window_named("consentWindow") != nullptr; }));
  const vexa::fut<quorjson::element> again = side_->root().call("talk.message", json(question), false);
  ASSERT_TRUE(page_world::wait_for([&] { return again.status() != vexa::fut_pending; }));
  int windows = 0;
  for (QWindow* shown_window : QGuiApplication::topLevelWindows())
    windows += shown_window->isVisible() && shown_window->objectName() == "consentWindow";
  EXPECT_EQ(windows, 1);
  EXPECT_EQ(first.status(), vexa::fut_pending);
  press(window_named("consentWindow"), "videoAllow");
  EXPECT_TRUE(called({call(k_handler, R"({"action":"request","camera":"1"})")}));
  // Answered, the question may come again.
  const vexa::fut<quorjson::element> later = side_->root().call("talk.message", json(question), false);
  EXPECT_TRUE(page_world::wait_for([] { return window_named("consentWindow") != nullptr; }));
  EXPECT_EQ(later.status(), vexa::fut_pending);
}

// Every other message is a line with OK; the plug-in is answered at once.
TEST_F(video_controls, a_plain_message_shows_as_a_line_until_taken_in) {
  struct Case {
    const char* name;
    const char* message;
    const char* line;
    bool by_key;  // Ctrl+Alt+K, else OK
  };
  const Case cases[] = {
      {"an ok message", R"({"message":"Camera device is not present","buttons":"ok"})", "Camera device is not present",
       false},
      {"by key", R"({"message":"Unable to start camera.","buttons":"ok"})", "Unable to start camera.", true},
      {"markup stays text", R"({"message":"<b>Camera</b> <a href='x'>busy</a>","buttons":"ok"})",
       "<b>Camera</b> <a href='x'>busy</a>", false},
      {"a question that names no handler", R"({"message":"Asked?","buttons":"no|yes","onButton":"yes"})", "Asked?",
       false},
      {"an accepting button it does not have",
       R"({"message":"Which?","buttons":"no","onButton":"yes","handlerName":"talk.handler"})", "Which?", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::fut<quorjson::element> answer = side_->root().call("talk.message", json(c.message), false);
    ASSERT_TRUE(page_world::wait_for([&] { return answer.status() != vexa::fut_pending; }));
    EXPECT_EQ(answer.exception(), nullptr);
    EXPECT_TRUE(page_world::wait_for([&] { return shown("videoNotice") == c.line; })) << shown("videoNotice");
    EXPECT_EQ(named(window(), "videoNotice")->property("textFormat").toInt(), Qt::PlainText);
    EXPECT_EQ(window_named("consentWindow"), nullptr);
    if (c.by_key) video_keys(Qt::Key_K);
    else press(window(), "videoNoticeOk");
    EXPECT_TRUE(page_world::wait_for([] { return shown("videoNotice").empty() && shown("videoNoticeOk").empty(); }));
  }
  // Not an object: nothing to show, and no fault.
  const vexa::fut<quorjson::element> odd = side_->root().call("talk.message", json(R"("text")"), false);
  ASSERT_TRUE(page_world::wait_for([&] { return odd.status() != vexa::fut_pending; }));
  EXPECT_EQ(odd.exception(), nullptr);
  EXPECT_EQ(shown("videoNotice"), "");
  EXPECT_TRUE(talk_->calls().empty());
}

TEST_F(video_controls, a_camera_plugged_in_while_capturing_is_offered) {
  set("talk.internal_status", R"("callEstablished")");
  set("talk.video.camera.active", R"("0")");
  ASSERT_TRUE(page_world::wait_for([] { return shown("cameraLine") == "Camera off"; }));
  const vexa::fut<quorjson::element> told =
      side_->root().call("talk.new_video_dev", json(R"({"dev_id":"cam_c","dev_name":"Desk <cam>"})"), false);
  ASSERT_TRUE(page_world::wait_for([&] { return told.status() != vexa::fut_pending; }));
  EXPECT_EQ(told.exception(), nullptr);
  EXPECT_EQ(shown("newCameraLine"), "") << "only while the camera is on";
  set("talk.video.camera.active", R"("1")");
  EXPECT_TRUE(page_world::wait_for([] { return shown("newCameraLine") == "New camera: Desk <cam>"; }))
      << shown("newCameraLine");
  EXPECT_EQ(shown("useNewCameraButton"), "Use this camera");
  press(window(), "useNewCameraButton");
  const std::string to_c = call(k_handler, R"({"action":"switch_video","value":"1","dev_id":"cam_c"})");
  EXPECT_TRUE(called({to_c}));
  EXPECT_TRUE(page_world::wait_for([] { return shown("newCameraLine").empty(); })) << "taken";
  // The next one by key; one without an id is no camera.
  side_->root().call("talk.new_video_dev", json(R"({"dev_name":"nameless"})"), false);
  side_->root().call("talk.new_video_dev", json(R"({"dev_id":"cam_d"})"), false);
  EXPECT_TRUE(page_world::wait_for([] { return shown("newCameraLine") == "New camera: cam_d"; }))
      << shown("newCameraLine");
  video_keys(Qt::Key_N);
  EXPECT_TRUE(called({to_c, call(k_handler, R"({"action":"switch_video","value":"1","dev_id":"cam_d"})")}));
}

}  // namespace
