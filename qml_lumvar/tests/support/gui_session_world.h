#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QPointer>
#include <QQuickView>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/core/object.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_def.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "common/plugin-host/session_plugin_list.h"
#include "common/texts/tr_callback.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/session/gui_session.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/startup/resources.h"
#include "testing/config_roots.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

// What the tests of the GUI session put around their sessions: the
// program's world on the real session core, plug-in host and state tree,
// stand-ins for the pages' handlers and readers of the log. Every case runs
// in a process of its own (CTest), so the sessions a case makes are the
// first of their run.

namespace gui_session_world {

using strings = std::vector<std::string>;
constexpr auto k_generous = std::chrono::seconds(30);

// Shows which texts went through the session layer's translator.
class marking_translator final : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override {
    return std::string("tr(") + context + ")" + text;
  }
  std::string language() override { return "en"; }
};

// The program's world for the sessions: the application with its GUI
// executor, the plug-in host with the state tree and the session list, the
// session layer, and the stores and resources in a folder of the test's own.
struct world {
  world() : roots(folder.file("user"), folder.file("machine")) {
    static int argc = 1;
    static char name[] = "gui_session_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // for the life of the process
    init_executor();
    static auto* const services = new vexa::init::api_table();
    vexa::init::fill_api(*services);
    quor_lumvar::plugin_def::startup(nullptr, true);
    quor_lumvar::install_plugin_list();
    quor_lumvar::session::startup(new marking_translator);
    lumvar_qml::set_resource_folder(folder.file("resources"));
    std::filesystem::create_directories(folder.file("resources/qml"));
  }
  vexa_testing::temp_folder folder;
  vexa_testing::config_roots roots;
};

// Made once; its folder goes when the test program ends (the world's
// other parts stay until then, as the program's do).
inline world& the_world() {
  static world* const w = [] {
    auto* made = new world;
    std::atexit([] { std::filesystem::remove_all(the_world().folder.path()); });
    return made;
  }();
  return *w;
}

// Processes events until done() holds, within a generous bound.
inline bool process_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + k_generous;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

inline vexa::object<cb> make_session(bool client, const std::string& grid = "", const std::string& broadcast = "",
                              int state_id = 0) {
  the_world();
  return vexa::object<cb>(new cb(client, grid, broadcast, "", state_id));
}

// Ends the session's registrations and its plug-ins as the session core's
// end does (a session that never ran has not reached it), drops the test's
// reference and waits until the session and its page have ended.
// Lets the session go as its owner does.
inline void release(vexa::object<cb>& s) {
  s->clear_callbacks();
  s->clear_plugins();
  s = vexa::object<cb>();
}

inline bool release_and_wait(vexa::object<cb>& s) {
  const int before = lumvar_qml::counters::lumvar_session.load();
  const QPointer<QQuickView> page(s->handler_page());
  release(s);
  return process_until([&] { return lumvar_qml::counters::lumvar_session.load() < before && page.isNull(); });
}

inline std::string text_at(const cb& s, const std::string& path) {
  quorjson::element value;
  s.state_node().try_get(path, value);
  return value.to_stdstring();
}

inline quorjson::element parsed(const std::string& text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

// Stands in for the session's pages: answers the handlers it serves on
// the session's node with a fixed answer and records each call.
class page_handlers final : public plugin::state_callback_proxy {
public:
  page_handlers(const cb& s, const strings& names, std::string answer = R"({"action":"yes"})")
      : page_handlers(s.state_node(), names, std::move(answer)) {}
  // The same on any node, such as the root page's.
  page_handlers(const plugin_abi::state_ref& node, const strings& names, std::string answer = R"({"action":"yes"})")
      : answer_(std::move(answer)) {
    m_node = node;
    for (const std::string& name : names) EXPECT_TRUE(state_callback_add(name));
  }
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(name + " " + argument.to_javascript());
    return parsed(answer_);
  }
  strings calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

private:
  std::string answer_;
  std::mutex mutex_;
  strings calls_;
};

// The lines of the catcher that hold part.
inline strings lines_with(const vexa_testing::log_catcher& log, const std::string& part) {
  strings found;
  for (const std::string& line : log.snapshot())
    if (line.find(part) != std::string::npos) found.push_back(line);
  return found;
}

// The statuses a session logged, in order.
inline strings statuses(const vexa_testing::log_catcher& log, const cb& s) {
  strings found;
  const std::string marker = "cb: status: ";
  for (const std::string& line : lines_with(log, s.m_log_name + marker)) found.push_back(line.substr(line.find(marker) + marker.size()));
  return found;
}

}  // namespace gui_session_world
