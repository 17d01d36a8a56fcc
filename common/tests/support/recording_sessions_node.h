#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/json/json.h"
#include "base/tasks/fut.h"
#include "common/config/configuration.h"
#include "common/webapi/session_list.h"

namespace session_list_test {

// The sessions node of one test: a view of its own in the process's
// document, which records the handler calls and how often each child was
// written.
class recording_node final : public quor_lumvar::i_sessions_node {
 public:
  explicit recording_node(const std::string& prefix) : view_(quor_lumvar::configuration_simple(prefix)) {}

  bool get(const std::string& path, quorjson::element& out) override { return view_->get_value(path, out); }
  void set(const std::string& path, const quorjson::element& value) override {
    ++writes[path];
    view_->set_value(path, value);
  }
  void erase(const std::string& path) override { view_->erase_value(path); }
  vexa::fut<quorjson::element> call(const std::string& path, const quorjson::element& argument) override {
    calls.push_back(path + " " + argument.to_javascript());
    vexa::fut<quorjson::element> result;
    if (fail_calls) {
      result.set_exception(vexa::exception("no handler"));
    } else {
      result.set(quorjson::element());
    }
    return result;
  }

  // The child's JSON text, "missing" when there is none.
  std::string child(const std::string& id) {
    quorjson::element value;
    return view_->get_value(id, value) ? value.to_javascript() : "missing";
  }
  // The child without its creation time, which the clock decides.
  std::string child_without_time(const std::string& id) {
    quorjson::element value;
    if (!view_->get_value(id, value)) return "missing";
    if (value.c_object() && value.c_get("createdOn")) {
      EXPECT_TRUE(value.c_get("createdOn")->c_number()) << "createdOn is a number";
      value.make_object().erase("createdOn");
    }
    return value.to_javascript();
  }
  uint32_t size() { return view_->get_size(""); }

  std::map<std::string, int> writes;
  std::vector<std::string> calls;
  bool fail_calls = false;

 private:
  vexa::refc_obj<quor_lumvar::configuration_i> view_;
};

}  // namespace session_list_test
