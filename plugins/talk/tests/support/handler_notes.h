#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "noted_lines.h"

// Stands in for the call control's handlers on a session's "talk" node
// ("handler", "audio_event", "video_handler"): notes every call as
// "NAME JSON" and answers null.

namespace talk_fakes {

class handler_notes final : public plugin_abi::state_callback_ifc {
public:
  static constexpr const char* k_names[] = {"handler", "audio_event", "video_handler"};

  void add_ref() override { refs_.fetch_add(1); }
  void release() override {
    if (refs_.fetch_sub(1) == 1) delete this;
  }
  int32_t state_callback_f(const xapi_in<std::string>* path_t, const void* path,
                           const xapi_in<quorjson::element>* argument_t, const void* argument,
                           const xapi_fut<quorjson::element>* result_t, void* result) override {
    quorjson::element value;
    if (argument_t) xapi_in<quorjson::element>::make(argument_t, argument, value);
    lines_.note(xapi_in<std::string>::str(path_t, path) + " " + value.to_javascript());
    const quorjson::element answer;
    result_t->xapi_set(result, xapi_in<quorjson::element>::local(), &answer);
    return 0;
  }

  std::vector<std::string> calls() { return lines_.snapshot(); }
  void clear() { lines_.clear(); }
  // Waits (generously bounded) until a call equal to text was noted.
  bool wait_for(const std::string& text) { return lines_.wait_for_line(text); }

private:
  ~handler_notes() = default;

  std::atomic<int32_t> refs_{0};
  noted_lines lines_;
};

// The notes on a node while it lives: calls that come later (a socket
// still at work) find the notes alive but no longer registered.
class noted_handlers {
public:
  explicit noted_handlers(plugin_abi::state_ref talk_node)
      : noted_handlers(std::move(talk_node), {std::begin(handler_notes::k_names), std::end(handler_notes::k_names)}) {}
  noted_handlers(plugin_abi::state_ref talk_node, std::vector<std::string> names)
      : node_(std::move(talk_node)), names_(std::move(names)), notes_(new handler_notes) {
    for (const std::string& name : names_) node_.handler_set(name, notes_.raw(), true);
  }
  ~noted_handlers() {
    for (const std::string& name : names_) node_.handler_remove(name, notes_.raw());
  }
  noted_handlers(const noted_handlers&) = delete;
  noted_handlers& operator=(const noted_handlers&) = delete;
  handler_notes* operator->() const { return notes_.raw(); }

private:
  const plugin_abi::state_ref node_;
  const std::vector<std::string> names_;
  const vexa_abi::refc_obj<handler_notes> notes_;
};

}  // namespace talk_fakes
