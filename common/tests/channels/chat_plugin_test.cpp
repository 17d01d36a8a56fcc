// The built-in chat: reading a line, the GUI's commands, the copies into
// the recording and the live transcript, a line from one side to the
// other's "chat.lines", and the transcript file that "open" writes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/core/xstd.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "common/channels/chat_plugin.h"
#include "common/config/locations.h"
#include "common/plugin-host/session_program.h"
#include "chat_side.h"
#include "testing/support.h"

namespace {

using chat_testing::chat_side;
using quor_lumvar::session;
namespace chat = quor_lumvar::chat;

const std::string k_desk = chat::k_desk_label;
const std::string k_client = chat::k_client_label;

std::string failure_of(const vexa::fut<quorjson::element>& f) {
  f.sync();
  const vexa::exception* e = f.exception();
  return e ? e->description() : std::string("no failure");
}

class chat_test : public testing::Test {
protected:
  chat_test() : desk_(session::SESSION_DESK, "chat_desk_" + std::to_string(++count_)) {}
  static inline int count_ = 0;
  chat_side desk_;
};

TEST(chat_lines, the_labels_have_the_lengths_the_peer_cuts) {
  EXPECT_EQ(k_client.size(), 54u);
  EXPECT_EQ(k_desk.size(), 52u);
}

TEST(chat_lines, a_leading_label_names_the_origin_and_line_ends_become_br) {
  const struct Case {
    const char* what;
    std::string text;
    bool client;
    chat::line expected;
  } cases[] = {
      {"plain client label on the desk", "Client hello", false,
       {{"text", "hello"}, {"origin", "client"}, {"header", "false"}, {"remote", "true"}}},
      {"plain desk label on the desk", "Desk hi", false,
       {{"text", "hi"}, {"origin", "desk"}, {"header", "false"}, {"remote", "false"}}},
      {"html label in another case", "<B><FONT color=007cc3>Desk<font color=000000> : </b>x", true,
       {{"text", "x"}, {"origin", "desk"}, {"remote", "true"}}},
      {"html client label", k_client + "y", true, {{"text", "y"}, {"origin", "client"}, {"remote", "false"}}},
      {"byte order mark and line ends", "\xEF\xBB\xBF" "a\r\nb\nc<br>d", false, {{"text", "a<br/>b<br/>c<br/>d"}}},
      {"empty", "", false, {{"text", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(chat::parse_line(c.text, c.client), c.expected);
  }
}

TEST(chat_lines, the_peers_markup_is_escaped_and_its_line_breaks_kept) {
  EXPECT_EQ(chat::escape_received("<b>a & b</b><br/>c > d"), "&lt;b&gt;a &amp; b&lt;/b&gt;<br/>c &gt; d");
  EXPECT_EQ(chat::escape_received("&lt;"), "&amp;lt;");
}

TEST_F(chat_test, send_stores_the_line_with_this_sides_label_and_gives_it_to_the_peer_recording_and_transcript) {
  EXPECT_EQ(failure_of(desk_.command("send", linked_program::text("a\nb"))), "no failure");
  ASSERT_EQ(desk_.line_count(), 1u);
  EXPECT_EQ(desk_.line(0, "text"), "a<br/>b");
  EXPECT_EQ(desk_.line(0, "text_all"), k_desk + "a<br/>b");
  EXPECT_EQ(desk_.line(0, "origin"), "desk");
  EXPECT_EQ(desk_.line(0, "remote"), "false");
  EXPECT_NE(desk_.line(0, "timestamp"), "(none)");
  EXPECT_EQ(desk_.sent(), std::vector<std::string>{"\xEF\xBB\xBF" + k_desk + "a<br/>b"});
  EXPECT_EQ(desk_.recorded(),
            (std::vector<std::vector<std::string>>{{k_desk + "a<br/>b", "desk", "chat", "QuorLumvar"}}));
  EXPECT_EQ(desk_.live(), std::vector<std::string>{k_desk + "a<br/>b"});
}

TEST_F(chat_test, appended_lines_follow_their_send_and_attach_members) {
  const struct Case {
    const char* what;
    std::map<std::string, std::string> members;
    bool sent, live;
    std::string remote, text_all;
  } cases[] = {
      {"kept from the peer", {{"text", "quiet"}, {"send", "false"}}, false, true, "false", k_desk + "quiet"},
      {"simple header", {{"text", "plain"}, {"header", "simple"}, {"origin", "client"}}, true, true, "false",
       "Client plain"},
      {"attached chat", {{"text", "Client old"}, {"chat_attach", "1"}}, true, false, "true", k_client + "old"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chat_side fresh(session::SESSION_DESK, "chat_append_" + std::to_string(++count_));
    quorjson::element argument;
    auto& object = argument.make_object();
    for (const auto& [key, value] : c.members) object[key].make_string() = value;
    EXPECT_EQ(failure_of(fresh.command("append", argument)), "no failure");
    ASSERT_EQ(fresh.line_count(), 1u);
    EXPECT_EQ(fresh.line(0, "remote"), c.remote);
    EXPECT_EQ(fresh.line(0, "text_all"), c.text_all);
    EXPECT_EQ(fresh.sent().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(fresh.live().size(), c.live ? 1u : 0u);
    EXPECT_EQ(fresh.recorded().size(), 1u) << "every line goes into the recording";
  }
}

TEST_F(chat_test, commands_with_the_wrong_argument_fail_and_store_nothing) {
  quorjson::element object;
  object.make_object();
  const struct Case {
    const char* command;
    quorjson::element argument;
  } cases[] = {{"send", object}, {"append", linked_program::text("not an object")}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(failure_of(desk_.command(c.command, c.argument)), ":Error in 'handle_callback_ex'");
  }
  EXPECT_EQ(desk_.line_count(), 0u);
}

TEST_F(chat_test, the_program_s_chat_append_reaches_the_chat) {
  const std::map<std::string, std::string> line{{"text", "from a plug-in"}, {"send", "false"}};
  desk_.program().chat_append(xapi_in<std::map<std::string, std::string>>::local(), &line);
  ASSERT_EQ(desk_.line_count(), 1u);
  EXPECT_EQ(desk_.line(0, "text"), "from a plug-in");
}

TEST_F(chat_test, the_transcript_has_a_timestamp_block_for_every_line) {
  desk_.command("send", linked_program::text("one")).sync();
  desk_.command("send", linked_program::text("two")).sync();
  const vexa::fut<quorjson::element> answer = desk_.command("transcript", {});
  answer.sync();
  ASSERT_EQ(answer.status(), vexa::fut_set);
  std::string transcript;
  quorjson::simplify(&answer.get(), transcript);
  std::string expected;
  for (size_t i = 0; i < 2; ++i) {
    const long long seconds = std::stoll(desk_.line(i, "timestamp"));
    expected += "<cl/><br/><font size=\"89\" color=\"aaaaaa\">" +
                xstd::as_string(xstd::unix_time{seconds}, xstd::tz_utc, xstd::tf_plain, nullptr) + "<cl/> " +
                desk_.line(i, "text_all");
  }
  EXPECT_EQ(transcript, expected);
}

TEST_F(chat_test, a_line_sent_on_one_side_arrives_in_the_peers_lines_with_the_senders_label_and_escaped) {
  chat_side client(session::SESSION_CLIENT, "chat_client_" + std::to_string(count_));
  desk_.command("send", linked_program::text("<i>hi</i> & bye\nnext")).sync();
  const std::vector<std::string> sent = desk_.sent();
  ASSERT_EQ(sent.size(), 1u);

  client.program().received_channel(2, netbuf::from_string(sent[0]));

  ASSERT_EQ(client.line_count(), 1u);
  EXPECT_EQ(client.line(0, "text"), "&lt;i&gt;hi&lt;/i&gt; &amp; bye<br/>next");
  EXPECT_EQ(client.line(0, "text_all"), k_desk + "&lt;i&gt;hi&lt;/i&gt; &amp; bye<br/>next");
  EXPECT_EQ(client.line(0, "origin"), "desk");
  EXPECT_EQ(client.line(0, "remote"), "true");
  EXPECT_TRUE(client.sent().empty()) << "a received line does not go back";
  EXPECT_EQ(client.live().size(), 1u);
}

// "open" writes the transcript as plain text into the private runtime
// folder, replacing whatever is there (a planted link too, whose target is
// left alone), and hands it to the opener, a stub first on PATH here.
class chat_open_test : public chat_test {
protected:
  chat_open_test() : saved_path_(std::getenv("PATH")) {
    ::mkdir(stubs_.c_str(), 0755);
    ::mkdir(instance_.c_str(), 0700);
    vexa_testing::write_file(stubs_ + "/xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened_ + ".tmp\nmv " +
                                                       opened_ + ".tmp " + opened_ + "\n");
    ::chmod((stubs_ + "/xdg-open").c_str(), 0755);
    ::setenv("PATH", (stubs_ + ":" + saved_path_).c_str(), 1);
    quor_lumvar::set_loc_instance(instance_);
  }
  ~chat_open_test() override {
    quor_lumvar::set_loc_instance("");
    ::setenv("PATH", saved_path_.c_str(), 1);
  }
  // The opener runs detached: its record appears when it has run.
  std::string await_opened() {
    for (int i = 0; i < 1200 && ::access(opened_.c_str(), F_OK) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return ::access(opened_.c_str(), F_OK) == 0 ? vexa_testing::read_file(opened_) : "(never run)";
  }

  vexa_testing::temp_folder folder_;
  const std::string stubs_ = folder_.file("bin");
  const std::string instance_ = folder_.file("run");
  const std::string opened_ = folder_.file("opened");
  const std::string saved_path_;
};

TEST_F(chat_open_test, open_writes_the_plain_transcript_into_the_private_folder_and_opens_it) {
  const std::string target = folder_.file("elsewhere");
  vexa_testing::write_file(target, "untouched");
  const std::string path = instance_ + "/chat_transcript.txt";
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

  desk_.command("send", linked_program::text("hello <b>there</b>\nagain")).sync();
  EXPECT_EQ(failure_of(desk_.command("open", {})), "no failure");

  const long long seconds = std::stoll(desk_.line(0, "timestamp"));
  const std::string time = xstd::as_string(xstd::unix_time{seconds}, xstd::tz_utc, xstd::tf_plain, nullptr);
  EXPECT_EQ(vexa_testing::read_file(path), "\n" + time + " Desk : hello there\nagain");
  struct stat info = {};
  ASSERT_EQ(::lstat(path.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(vexa_testing::read_file(target), "untouched");
  EXPECT_EQ(await_opened(), path + "\n");
}

}  // namespace
