/*
 * Takes audio and video calls for a session and passes them to the medium's socket once that is
 * ready. handle_callback_ex settles the camera permission where needed and posts call_handler to
 * the manager's queue. There the record for the medium is found or made, the call is chained
 * behind earlier ones, and the socket is switched on for a new record. A "check_handler" request
 * instead only switches on a socket whose medium has been allowed before.
 */
#include "talk/media_dispatch.h"

#include <map>
#include <mutex>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "flags/item.h"
#include "talk/counters.h"
#include "talk/talk_manager.h"
#include "talk/value_members.h"

namespace {

flag::item g_camera_permission("2020-08-04 LIB-1121 request camera permission using avfoundation", false);

std::mutex g_camera_mutex;
talk::camera_access_function g_camera_answer;  // g_camera_mutex

vexa::fut<bool> camera_refused() {
  vexa::fut<bool> answer;
  answer.set(false);
  return answer;
}

// Whether a video call asks for the camera.
bool asks_for_camera(const std::map<std::string, std::string>& members) {
  const std::string action = talk::member(members, "action");
  return (action == "request_call" && talk::member(members, "video") == "1") ||
         (action == "request" && talk::member(members, "camera") == "1");
}

// What the medium's registered socket answers.
quorjson::element forward(const vexa::refc_obj<talk_manager::data>& record, const std::string& name,
                          const quorjson::element& value) {
  // The record can become ready without a socket having registered; the call then fails with an
  // exception.
  if (!record->sink) throw vexa::exception::function("get");
  return record->sink->handle(name, value);
}

}  // namespace

namespace talk {

// Copies the function under the lock and calls it outside, so the answer may take its time or call
// set_camera_access itself. With no function set, the camera is refused.
vexa::fut<bool> camera_access() {
  camera_access_function answer;
  {
    const std::lock_guard<std::mutex> hold(g_camera_mutex);
    answer = g_camera_answer;
  }
  return answer ? answer() : camera_refused();
}

void set_camera_access(camera_access_function answer) {
  const std::lock_guard<std::mutex> hold(g_camera_mutex);
  g_camera_answer = std::move(answer);
}

}  // namespace talk

talk_session::not_running_proxy::not_running_proxy(plugin_abi::session_program_ifc& program, std::string prefix)
    : plugin::state_callback_proxy(talk_manager::get()->queue()), program_(&program), prefix_(std::move(prefix)) {
  ++talk::counters::options;
  const std::string talk = "talk";
  m_node.reset(program.state(xapi_in<std::string>::local(), &talk));
}

talk_session::not_running_proxy::~not_running_proxy() { --talk::counters::options; }

void talk_session::not_running_proxy::register_handlers() {
  for (const char* name : {"audio_handler", "video_handler", "check_handler"}) state_callback_add(name);
}

// Only marks both media as allowed; the sockets are switched on by a later check or call.
void talk_session::not_running_proxy::allow_all() {
  audio_allowed_ = true;
  video_allowed_ = true;
}

vexa::fut<quorjson::element> talk_session::not_running_proxy::handle_callback_ex(const std::string& name,
                                                                   const quorjson::element& value) {
  static const vexa::errlog log("Talk plugin");
  if (!talk::ends_with(name, "_handler")) {
    log.log(vexa::fmt("unknown request: %1%").add(name).str());
    throw vexa::exception::function("handle_callback_ex");
  }
  const vexa::refc_obj<talk_session::not_running_proxy> self(this);
  const vexa::executor queue = talk_manager::get()->queue();
  if (name == "check_handler") {
    std::string kind;
    if (value.c_string()) kind = *value.c_string();
    vexa::start_member_call(queue, self, &talk_session::not_running_proxy::check_enable, kind);
    vexa::fut<quorjson::element> answer;
    // Answers with the value it was given at once, without waiting for the posted check.
    answer.set(value);
    return answer;
  }
  log.log(vexa::fmt("calling handler: %1%").add(name).str());
  vexa::fut<bool> granted;
  if (g_camera_permission.enabled() && name == "video_handler" && asks_for_camera(talk::text_members(value))) {
    granted = talk::camera_access();
  } else {
    granted.set(true);
  }
  // Posted once the answer is there, which is at once without a question.
  return vexa::start_unwrap(vexa::executor::immediate(),
                            vexa::start_member_call(queue, self, &talk_session::not_running_proxy::call_handler, name, value, granted));
}

void talk_session::not_running_proxy::check_enable(const std::string& kind) {
  static const vexa::errlog log("Talk plugin");
  // Any kind other than "audio" is treated as video.
  const bool allowed = kind == "audio" ? audio_allowed_.load() : video_allowed_.load();
  log.log(vexa::fmt("check enable %1%:%2%").add(kind).add(allowed ? "1" : "0").str());
  if (allowed) program_->socket_enable(kind.c_str(), true);
}

vexa::fut<quorjson::element> talk_session::not_running_proxy::call_handler(const std::string& name, const quorjson::element& value,
                                                             bool granted) {
  static const vexa::errlog log("Talk plugin");
  const bool audio = name.rfind("audio", 0) == 0;
  const std::string medium = audio ? "audio" : "video";
  if (!granted) {
    // Never forwarded and no socket switched on: the camera stays off
    // unless this computer's user allowed it.
    log.log(vexa::fmt("missing permission to access %1% resource, skip initialization").add(medium).str());
    throw vexa::exception("resource not allowed");
  }
  const vexa::refc_obj<talk_manager> manager = talk_manager::get();
  // The prefix keeps records of different owners apart, and audio and video get one each through
  // the handler name.
  const auto [record, existed] = manager->find_or_create(prefix_ + name);
  if (!existed) {
    const vexa::fut<int> due = vexa::ptimer(vexa::relative_time() + (audio ? talk::k_audio_wait_ms : talk::k_video_wait_ms));
    const vexa::refc_obj<talk_manager::data> waiting = record;
    // Set up once, for a new record, with a wait that depends on the medium. The lambda's
    // reference keeps the record alive until the timer fires.
    vexa::start_call(manager->queue(), [waiting](int) { waiting->expire(0); }, due);
  }
  const vexa::refc_obj<talk_manager::data> ready = record;
  // Waits for the record to be ready and for the calls before it to finish, so calls to one medium
  // reach the socket one at a time and in order.
  vexa::fut<quorjson::element> answer = vexa::start_call(
      manager->queue(), [ready, name, value](bool, int) { return forward(ready, name, value); }, record->ready,
      record->calls_done);
  // The next call waits for this one. The catch turns a failure into a normal result: if the first
  // call throws, its caller sees the error, but the second is still forwarded.
  record->calls_done = vexa::start_call(
      vexa::executor::immediate(), [](const vexa::svar2<quorjson::element>&) { return 1; },
      vexa::start_catch(vexa::executor::immediate(), answer));
  (audio ? audio_allowed_ : video_allowed_) = true;
  log.log(vexa::fmt("check enable %1%:%2%").add(medium).add("1").str());
  // Done only for a new record, and after the record, its timer and this first call are in place.
  if (!existed) program_->socket_enable(medium.c_str(), true);
  return answer;
}
