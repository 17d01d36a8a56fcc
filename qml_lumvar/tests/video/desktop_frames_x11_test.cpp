// A desktop shared through a local grid and viewed by a client that runs
// the program's frames: the desk (the session demo with the desktop
// bundle) shares an X display of the test's own; the client is this
// process, on an X display of its own, with the GUI loop, the frame
// registry as the host's frame hook, the desktop bundle, and a video item
// in a window on the view's frame. The desk's screen shows in the
// registry's frame and in the window; the user's click and key in the
// window reach the desk; the end of the view takes the frame away.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTest>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/core/object.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "common/config/configuration.h"
#include "common/session/notification.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "common/plugin-host/plugin_startup.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/plugin-host/session_program.h"
#include "common/texts/tr_callback.h"
#include "frame_testing.h"
#include "logging_session.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/video/video_output.h"
#include "support/desk_scene.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/support.h"
#include "x11_gl_app.h"
#include "x11_testing/x_servers.h"

namespace {

using desk_scene::eventually;

constexpr int k_bound_ms = 30000;

// Turns the GUI loop between the checks of a wait.
void turn() { QCoreApplication::processEvents(QEventLoop::AllEvents, 20); }

class plain_translator final : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return text ? text : ""; }
  std::string language() override { return "en"; }
};

// The client's program: its own X display with OpenGL through Mesa, the
// GUI application, the plug-in host with the desktop bundle loaded for the
// whole process, the session layer, and the shared frames. The stores the
// session writes stay in a folder of the run's own.
class client_environment : public testing::Environment {
public:
  void SetUp() override {
    roots_ = std::make_unique<vexa_testing::config_roots>(state_.file("user"), state_.file("machine"));
    x11_gl_app::start("desktop_frames_x11_test", "800x600x24");
    quor_lumvar::session::startup(new plain_translator);
    static auto* const services = new vexa::init::api_table();  // handed to the bundle for good
    vexa::init::fill_api(*services);
    g_hinit = services;
    quor_lumvar::plugin_def::startup(services, true);
    static const char* const not_running[] = {"talk", nullptr};
    quor_lumvar::session_program_ifc_imp::g_plugin_not_running_handlers = not_running;
    quor_lumvar::install_plugin_list();
    plugin::load_static_path(VSKR_DESKTOP_PATH);
    selection_ = frame_testing::select_shared_frames();
    image_ref_startup();
  }

private:
  vexa_testing::temp_folder state_;
  std::unique_ptr<vexa_testing::config_roots> roots_;
  std::vector<std::unique_ptr<vexa_testing::flag_switch>> selection_;
};
[[maybe_unused]] testing::Environment* const g_environment =
    testing::AddGlobalTestEnvironment(new client_environment);

// The value of a counter as the host reports it.
int64_t host_counter(const std::string& name) {
  vexa_testing::log_catcher log({"counters: "});
  plugin::dump_counters();
  for (const std::string& line : log.snapshot()) {
    const std::string key = "\"" + name + "\" : ";
    const size_t at = line.find(key);
    if (at != std::string::npos) return std::stoll(line.substr(at + key.size()));
  }
  return -1;
}

x11_testing::x_image as_picture(const QImage& image) {
  const QImage colours = image.convertToFormat(QImage::Format_RGB32);
  x11_testing::x_image picture;
  picture.width = colours.width();
  picture.height = colours.height();
  picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
  for (int y = 0; y < picture.height; ++y) {
    const auto* row = reinterpret_cast<const uint32_t*>(colours.constScanLine(y));
    std::copy(row, row + picture.width, picture.pixels.begin() + static_cast<ptrdiff_t>(y) * picture.width);
  }
  return picture;
}

// The registry's frame under name, read whole; empty when none is there.
x11_testing::x_image frame_picture(const std::string& name) {
  const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame = frame_registry::instance()->frame(name);
  if (!frame) return {};
  const uint64_t size = frame->size();
  x11_testing::x_image picture;
  picture.width = vexa_abi::frame_width(size);
  picture.height = vexa_abi::frame_height(size);
  picture.pixels.resize(static_cast<size_t>(picture.width) * picture.height);
  frame->read({0, 0, picture.width, picture.height}, reinterpret_cast<uint8_t*>(picture.pixels.data()),
              picture.width * 4);
  return picture;
}

class DesktopFramesX11 : public testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(desk_.errors(), ""); }

  // The client's session, joining the desk with its code straight through
  // the grid.
  void join(const std::string& code) {
    const std::string grid = "127.0.0.1:" + std::to_string(desk_.grid().port());
    config_ = quor_lumvar::configuration_create_session("frames_client");
    config_->set_map("connect_params",
                     {{"connect", grid}, {"original", grid}, {"force", "direct"}, {"noreadopt", "1"}});
    config_->set("session_params.code", code);
    session_ = vexa::object<logging_session::logging_session>(new logging_session::logging_session);
    session_->init(true, config_, vexa::refc_obj<quor_lumvar::notification_i>());
    session_->connect();
  }

  // The view's id and its frame's name, once a view runs with one.
  bool find_view() {
    quorjson::element views;
    if (!config_->get_value("desktop.view", views) || views.c_object() == nullptr) return false;
    for (const auto& [id, view] : *views.c_object()) {
      const quorjson::element* state = view.c_get("state");
      const quorjson::element* image = view.c_get("image");
      const quorjson::element* path = image ? image->c_get("path") : nullptr;
      if (!state || state->to_stdstring() != "running" || !path) continue;
      view_ = id;
      frame_name_ = path->to_stdstring();
      return true;
    }
    return false;
  }
  std::string view_state() {
    quorjson::element state;
    config_->get_value("desktop.view." + view_ + ".state", state);
    return state.to_stdstring();
  }

  // Calls the view's command as the session page does.
  void call_view(const std::string& command, const std::string& text = "") {
    quorjson::element argument;
    if (!text.empty()) argument.make_string() = text;
    const plugin_abi::state_ref root(plugin::get_root_state());
    const vexa::fut<quorjson::element> done =
        root.call(config_->get("this") + ".desktop.view." + view_ + "." + command, argument);
    if (done.status() != vexa::fut_pending && done.exception()) {
      ADD_FAILURE() << command << ": " << done.exception()->description();
    }
  }

  // A window on the display's left top whose video item shows the frame
  // one to one, with the page's mouse area handing the pointer on.
  void open_window() {
    QQmlComponent component(&engine_);
    component.setData(QByteArray("import QtQuick 2.12\n"
                                 "import QuorLumvar 1.0\n"
                                 "QuorVideoOutput {\n"
                                 "  id: video; width: 640; height: 480; focus: true\n"
                                 "  fillMode: QuorVideoOutput.FillModeNone\n"
                                 "  MouseArea {\n"
                                 "    x: video.viewPortRect.x; y: video.viewPortRect.y\n"
                                 "    width: video.viewPortRect.width; height: video.viewPortRect.height\n"
                                 "    onPressed: video.vpr_mouseEvent(QuorVideoOutput.Pressed, mouse.x, mouse.y, "
                                 "mouse.buttons)\n"
                                 "    onPositionChanged: video.vpr_mouseEvent(QuorVideoOutput.PositionChanged, "
                                 "mouse.x, mouse.y, mouse.buttons)\n"
                                 "    onReleased: video.vpr_mouseEvent(QuorVideoOutput.Released, mouse.x, mouse.y, "
                                 "mouse.buttons)\n"
                                 "  }\n"
                                 "}\n"),
                      QUrl::fromLocalFile("/desktop.qml"));
    item_.reset(qobject_cast<QQuorDeclarativeVideoOutput*>(component.create()));
    ASSERT_NE(item_, nullptr) << component.errorString().toStdString();
    item_->setProperty("path", QString::fromStdString(frame_name_));
    window_.setColor(Qt::black);
    window_.setGeometry(0, 0, desk_scene::desk::k_width, desk_scene::desk::k_height);
    item_->setParentItem(window_.contentItem());
    window_.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_, k_bound_ms));
  }

  // Waits until the registry's frame and the window both show the desk's
  // screen as it is now.
  void expect_both_show_screen(const char* when) {
    SCOPED_TRACE(when);
    std::string differs;
    const bool in_frame = eventually(
        [&] {
          differs = desk_scene::difference(frame_picture(frame_name_), desk_.screen(), desk_.pointer());
          return differs.empty();
        },
        turn);
    EXPECT_TRUE(in_frame) << "frame: " << differs << log_lines();
    const bool in_window = eventually(
        [&] {
          differs = desk_scene::difference(as_picture(window_.grabWindow()), desk_.screen(), desk_.pointer());
          return differs.empty();
        },
        turn);
    EXPECT_TRUE(in_window) << "window: " << differs << log_lines();
  }

  void xdotool(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv{"xdotool"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    x11_testing::run_x_tool(x11_testing::program_display(), argv);
  }

  std::string log_lines() {
    std::string hooks;
    if (session_) {
      for (const logging_session::hook_call& call : session_->record().calls()) hooks += "\n  " + call.line();
    }
    return desk_.lines() + "\nclient hooks:" + hooks;
  }

  desk_scene::desk desk_;
  vexa::refc_obj<quor_lumvar::configuration_i> config_;
  vexa::object<logging_session::logging_session> session_;
  std::string view_;
  std::string frame_name_;
  QQmlEngine engine_;
  QQuickWindow window_;
  std::unique_ptr<QQuorDeclarativeVideoOutput> item_;
};

TEST_F(DesktopFramesX11, TheWindowShowsTheDesksScreenTakesItsInputAndLosesTheFrameWithTheView) {
  const int64_t images_before = host_counter("qml_image_ref_count");
  ASSERT_GE(images_before, 0) << "the host counts the images";
  const std::string window_id = desk_.paint_and_open_recorder();
  ASSERT_FALSE(window_id.empty());
  const std::string code = desk_.start();
  ASSERT_FALSE(code.empty()) << desk_.lines();
  join(code);
  ASSERT_TRUE(eventually([&] { return find_view(); }, turn)) << log_lines();
  {
    const vexa_abi::refc_obj<vexa_abi::image_frame_ifc> frame = frame_registry::instance()->frame(frame_name_);
    ASSERT_TRUE(frame) << "the registry holds the view's frame " << frame_name_;
    EXPECT_EQ(frame->size(), (uint64_t{desk_scene::desk::k_height} << 32) | desk_scene::desk::k_width)
        << "the frame has the desk's size";
  }
  ASSERT_TRUE(frame_registry::instance()->owner(frame_name_)) << "the view's frame takes input";
  EXPECT_GT(host_counter("qml_image_ref_count"), images_before);

  open_window();
  ASSERT_NE(item_, nullptr);
  // The desk offers its best quality, which is 16-bit colour; the page's
  // choice of full colour and a refresh make the frame the screen's exact
  // copy.
  call_view("quality", "ZRLE_24");
  call_view("refresh");
  expect_both_show_screen("at the start");

  // The window moves on the desk; the client's frame and window follow.
  const x11_testing::x_image before = desk_.screen();
  desk_.move_window(window_id, 300, 220);
  ASSERT_FALSE(desk_scene::same(before, desk_.screen())) << "the move changed the desk's screen";
  expect_both_show_screen("after the window moved");

  // The user clicks into the recorder where the window shows it, then
  // types a key with the window focused: both arrive on the desk's display.
  window_.requestActivate();
  ASSERT_TRUE(eventually([&] { return QGuiApplication::focusWindow() == &window_; }, turn));
  item_->forceActiveFocus();
  xdotool({"mousemove", "380", "280"});
  xdotool({"click", "1"});
  const auto recorded = [&](const std::string& what) { return desk_.recorded().find(what) != std::string::npos; };
  EXPECT_TRUE(eventually([&] { return recorded("ButtonPress") && recorded("ButtonRelease"); }, turn))
      << desk_.recorded() << log_lines();
  xdotool({"key", "a"});
  EXPECT_TRUE(eventually([&] { return recorded("keysym 0x61, a"); }, turn)) << desk_.recorded() << log_lines();
  EXPECT_EQ(desk_.pointer().x, 380);
  EXPECT_EQ(desk_.pointer().y, 280);

  // The page stops the view: the closed notice reaches the desk, the frame
  // leaves the registry, the item lets its image go, and the host counts
  // the images it counted before the view.
  call_view("stop");
  EXPECT_FALSE(desk_.process().wait_for_line("log handle_cmds: cmd desk_connection_closed_0").empty())
      << log_lines();
  EXPECT_TRUE(eventually([&] { return view_state() == "deleted"; }, turn)) << log_lines();
  EXPECT_TRUE(eventually([&] { return !frame_registry::instance()->frame(frame_name_); }, turn))
      << "the view's end unregisters its frame";
  EXPECT_TRUE(eventually([&] { return host_counter("qml_image_ref_count") == images_before; }, turn))
      << host_counter("qml_image_ref_count") << " images, " << images_before << " before the view";
  // The session ends when the desk ends it.
  EXPECT_EQ(desk_.stop(), 0) << log_lines();
  EXPECT_TRUE(eventually([&] { return session_->record().count("cb_stopped") > 0; }, turn)) << log_lines();
}

}  // namespace
