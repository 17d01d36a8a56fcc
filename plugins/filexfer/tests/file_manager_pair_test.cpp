// The file manager between two sides joined by the loopback pair, each with
// the bundle's own session object, audit object, dispatcher and runs: the
// desk works on the client's files, the client's user answers the consent
// question through the GUI's handlers.

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/json_text.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "filexfer/counters.h"
#include "filexfer/engine_seams.h"
#include "support/ft_sides.h"
#include "support/json_replies.h"
#include "support/run_harness.h"
#include "testing/support.h"

namespace {

using json_replies::json;
using json_replies::outcome;

namespace fs = std::filesystem;

// The client's GUI: answers every message with the chosen action and the
// help topic with a link, and notes the texts it was shown.
class gui final : public plugin::state_callback_proxy {
public:
  explicit gui(std::string action) : action_(std::move(action)) {}

  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    quorjson::element answer;
    if (name == "get_topic_link") {
      answer.make_string() = "https://help.example/audit";
      return answer;
    }
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      const quorjson::element* text = argument.c_get("text");
      shown_.push_back(text ? text->to_stdstring() : "");
    }
    answer["action"].make_string() = action_;
    return answer;
  }
  std::vector<std::string> shown() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return shown_;
  }

private:
  ~gui() override = default;
  const std::string action_;
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

class fm_over_sockets : public testing::TestWithParam<const char*> {
protected:
  fm_over_sockets() {
    ft::install_engine_seams({});
    desk_.open();
    client_.open();
    ft_sides::link(desk_, client_);
    desk_.start();
    client_.start();
    gui_->m_node = client_.root();
    for (const char* name : {"message.async", "get_topic_link"}) gui_->state_callback_add(name);
    // The consent question names the audit only while the session audits.
    client_.program().set_audit_level(2);
    history_before_ = history_size();
    fs::create_directories(into_);
    fs::create_directories(from_);
    vexa_testing::write_file(folder_.file("from/file.bin"), content_);
    vexa_testing::write_file(folder_.file("from/other"), "other");
  }
  ~fm_over_sockets() override {
    desk_.stop();
    client_.stop();
    gui_->state_callback_clear();
    EXPECT_TRUE(ft_sides::eventually([&] { return ft::counters::transfer_impl == runs_before_; }));
  }

  // The history's records since the test began as "type state
  // origin>target" and the status of a final one. Sessions without a
  // session path share one history, so both sides' records are there.
  std::vector<std::string> history() {
    std::vector<std::string> lines;
    const quorjson::element page = client_.node().call("audit.history", json("{}")).get();
    if (const quorjson::element* data = page.c_get("data")) {
      for (size_t i = history_before_; i < data->c_array()->size(); ++i) {
        const quorjson::element& r = (*data->c_array())[i];
        const quorjson::element* status = r.c_get("status");
        lines.push_back(r.c_get("type")->to_stdstring() + " " + r.c_get("state")->to_stdstring() + " " +
                        r.c_get("origin")->to_stdstring() + ">" + r.c_get("target")->to_stdstring() +
                        (status ? " " + status->to_stdstring() : ""));
      }
    }
    return lines;
  }
  size_t history_size() {
    const quorjson::element page = client_.node().call("audit.history", json("{}")).get();
    const quorjson::element* data = page.c_get("data");
    return data ? data->c_array()->size() : 0;
  }

  const int32_t runs_before_ = ft::counters::transfer_impl;
  vexa_testing::temp_folder folder_;
  const std::string from_ = folder_.file("from");
  const std::string into_ = folder_.file("into");
  const std::string content_ = run_harness::random_bytes(200000, 3);
  ft_sides::side desk_{false};
  ft_sides::side client_{true};
  vexa::refc_obj<gui> gui_{new gui(GetParam())};
  size_t history_before_ = 0;
};

TEST_P(fm_over_sockets, the_clients_answer_decides_what_the_desk_may_do) {
  const bool yes = std::string(GetParam()) == "yes";
  const std::string listed = outcome(desk_.node().call("list.remote", json(R"({"n":")" + from_ + R"(","c":10})")));
  ASSERT_EQ(gui_->shown().size(), 1u);
  EXPECT_NE(gui_->shown()[0].find("The operator would like to manage your files. All File Manager actions"),
            std::string::npos)
      << gui_->shown()[0];
  EXPECT_NE(gui_->shown()[0].find("https://help.example/audit"), std::string::npos) << gui_->shown()[0];
  EXPECT_EQ(client_.node().get("permissions.files_managed_remotely").to_stdstring(), yes ? "true" : "false");

  if (!yes) {
    EXPECT_EQ(listed, R"({"status":403})");
    EXPECT_EQ(history(), (std::vector<std::string>{"list request desk>client", "list request desk>client",
                                                   "permission request desk>client", "permission deny desk>client",
                                                   "list done desk>client 403", "list done desk>client 403"}));
    return;
  }
  EXPECT_NE(listed.find(R"("n":"file.bin","s":200000,"t":"f")"), std::string::npos) << listed;
  EXPECT_NE(listed.find(R"("c":2)"), std::string::npos) << listed;
  EXPECT_EQ(history(), (std::vector<std::string>{"list request desk>client", "list request desk>client",
                                                 "permission request desk>client", "permission grant desk>client",
                                                 "list done desk>client 200", "list done desk>client 200"}));
  EXPECT_EQ(client_.node().get("eventlog_open").to_javascript(), "1");
  // The grant is told to the desk, whose GUI then knows it may manage.
  EXPECT_TRUE(ft_sides::eventually(
      [&] { return desk_.node().get("permissions.remote_files_managed_by_me").to_stdstring() == "true"; }));

  // The desk asks the client to send a file into one of the desk's folders.
  const std::string sent = outcome(desk_.node().call(
      "send_dest.remote", json(R"({"files":[")" + from_ + R"(/file.bin"],"destination":")" + into_ + R"("})")));
  EXPECT_NE(sent.find(R"("status":200,"transfer":")"), std::string::npos) << sent;
  ASSERT_TRUE(ft_sides::eventually(
      [&] { return fs::exists(into_ + "/file.bin") && vexa_testing::read_file(into_ + "/file.bin") == content_; }));
  // Asked once: the stored answer serves the later requests.
  EXPECT_EQ(gui_->shown().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(answers, fm_over_sockets, testing::Values("yes", "no"));

}  // namespace
