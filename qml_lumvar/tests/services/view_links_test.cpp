// The main view's members for links, help topics, e-mail, files beside the
// program, file URLs, a second instance and the end of the program, with a
// fake system opener that records what it is given.

#include <gtest/gtest.h>

#include <signal.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QQuickItem>
#include <QTest>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QtUtils/tr_engine_translator.h"
#include "base/json/json.h"
#include "base/system/platform.h"
#include "base/system/process.h"
#include "base/system/sysquery.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "qml_lumvar/services/view_links.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

using calls_t = std::vector<std::vector<std::string>>;

// Compares whole lines, so a longer line that merely contains the wanted text does not count.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// What Python's own URL parser makes of a link: its parts, and its query
// as parse_qs gives it (blank values kept), as one JSON text.
std::string python_parse(const std::string& link) {
  // The link goes in as an argument and is never pasted into the Python code, so quotes in it do
  // no harm. parse_qs undoes "+" and "%26" and gives a list for each name; sort_keys fixes the
  // order whatever order the link has. print ends the text with a newline, which is why the
  // expected texts end with one.
  return vexa::process::system_immediate(
      "python3",
      {"-c",
       "import json, sys, urllib.parse as u\n"
       "p = u.urlsplit(sys.argv[1])\n"
       "print(json.dumps([p.scheme, p.netloc, p.path, u.parse_qs(p.query, keep_blank_values=True)], "
       "sort_keys=True))",
       link},
      nullptr, 30);
}

// A query as Python's parse_qs gives it, as JSON text.
std::string python_parse_qs(const std::string& query) {
  // Takes the bare query without a link around it, as the second instance gets it on its command
  // line.
  return vexa::process::system_immediate(
      "python3",
      {"-c",
       "import json, sys, urllib.parse as u\n"
       "print(json.dumps(u.parse_qs(sys.argv[1], keep_blank_values=True), sort_keys=True))",
       query},
      nullptr, 30);
}

// Records the calls of "new.upgrade" on the root node.
class upgrade_handler final : public plugin::state_callback_proxy {
public:
  upgrade_handler() {
    // The node is set first, because the callback is added to it.
    m_node = page_world::root();
    EXPECT_TRUE(state_callback_add("new.upgrade"));
  }
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override {
    // The test reads the record while calls may still come in, so both sides take the lock.
    const std::lock_guard<std::mutex> hold(lock_);
    // A call is kept as its name, a space and its argument as JSON, for example "new.upgrade 1".
    calls_.push_back(name + " " + argument.to_javascript());
    return {};
  }
  std::vector<std::string> calls() {
    // Hands out a copy made under the lock, so the caller holds nothing that a later call could
    // change.
    const std::lock_guard<std::mutex> hold(lock_);
    return calls_;
  }

private:
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Gives each test a view of its own on top of the base fixture's home folder and recording opener.
// Tests may redirect the program's path and the help address; the teardown takes both back.
class view_links : public view_world::view_test {
protected:
  void SetUp() override {
    // The base sets up its world first, and the view is made inside it.
    view_test::SetUp();
    view_ = std::make_unique<QuorQuickView>(nullptr, false);
  }
  void TearDown() override {
    // The reverse of the setup: the view goes while the world it was made in still stands, and the
    // base is torn down last.
    view_.reset();
    lumvar_qml::set_view_exe_path_for_tests("");
    quor_lumvar::set_help_redirect_address_for_tests("");
    view_test::TearDown();
  }

  // The fixture program: its folder holds the files a page may read.
  std::string program_folder() const { return home_.file("program"); }
  // Only a path. The file itself exists just in the test that writes a script there; reading files
  // beside the program needs no more than the folder.
  std::string program() const { return program_folder() + "/quorlumvar"; }

  std::unique_ptr<QuorQuickView> view_;
};

// Checks each link in three ways: what the page is told, what the log says, and what really
// reached the opener.
TEST_F(view_links, web_and_mail_links_reach_the_opener_unchanged_and_others_never_do) {
  struct Case {
    const char* link;
    bool result;
    bool opened;
  };
  // The link in capitals shows that the scheme is recognised in either case, while the opener
  // still gets the link as it was written. The refused links cover other schemes, a bare path, a
  // text that looks like a command line option, a host with a space and an empty link.
  const Case cases[] = {
      {"https://example.test/a?b=c%20d&e=f", true, true},
      {"http://example.test/", true, true},
      {"HTTPS://EXAMPLE.TEST/upper", true, true},
      {"mailto:someone@example.test?subject=hi", true, true},
      {"file:///etc/passwd", false, false},
      {"/etc/passwd", false, false},
      {"javascript:alert(1)", false, false},
      {"ftp://example.test/", false, false},
      {"quorlumvar://connect", false, false},
      {"-oops", false, false},
      {"https://bad host/", false, false},
      {"", false, false},
  };
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    vexa_testing::log_catcher log({"qml_view: "});
    EXPECT_EQ(view_->performURLAction(QString::fromUtf8(c.link)), c.result);
    // This line is logged for refused links too; the failure line checked next appears only for
    // those.
    EXPECT_TRUE(has_line(log.snapshot(), std::string("qml_view: performing url action: ") + c.link));
    EXPECT_EQ(has_line(log.snapshot(), std::string("qml_view: failed to open URL: ") + c.link), !c.opened);
    if (c.opened) expected.push_back(c.link);
  }
  // The opener runs as a process of its own, so its record can lag behind the call; the wait is
  // for as many entries as links that should open.
  ASSERT_TRUE(opened_count_reaches(expected.size()));
  std::vector<std::string> got;
  for (const auto& call : opened()) {
    // The opener gets the link as its single argument, not split at a space or an ampersand.
    ASSERT_EQ(call.size(), 1u);
    got.push_back(call[0]);
  }
  // The openers run side by side and may record in another order than they were started, so both
  // lists are sorted before they are compared. A refused link that had got through would show as
  // an extra entry.
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);

  // Without any opener on the path the page still hears true.
  view_world::scoped_env no_opener("PATH", home_.file("empty"));
  // The result says that the link was accepted, not that a program was found for it.
  EXPECT_TRUE(view_->performURLAction(QStringLiteral("https://example.test/none")));
}

TEST_F(view_links, the_upgrade_action_calls_its_handler_once_and_other_actions_are_refused) {
  // Registers itself when made, so it is in place before the first link is performed.
  const vexa::refc_obj<upgrade_handler> handler(new upgrade_handler);
  struct Case {
    const char* link;
    bool result;
    std::vector<std::string> lines;
  };
  // The arguments are logged by name and not in the link's order: "x=1&a=b" gives a=b first.
  // "Upgrade" is refused because the action's name is matched with its case. For "restart" the
  // arguments are logged before the refusal.
  const Case cases[] = {
      {"self://upgrade?x=1&a=b", true,
       {"qml_view: program url action detected: upgrade", "qml_view: args: a=b", "qml_view: args: x=1"}},
      {"self://Upgrade", false,
       {"qml_view: program url action detected: Upgrade", "qml_view: program action is not supported"}},
      {"self://restart?now=1", false,
       {"qml_view: program url action detected: restart", "qml_view: args: now=1",
        "qml_view: program action is not supported"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    vexa_testing::log_catcher log({"qml_view: "});
    EXPECT_EQ(view_->performURLAction(QString::fromUtf8(c.link)), c.result);
    // The whole log is compared, so the order of the lines counts, as does any line too many.
    EXPECT_EQ(log.snapshot(), c.lines);
  }
  // Of the three links only the first may call the handler. Its argument is a plain 1; the link's
  // own arguments are not passed on.
  EXPECT_EQ(handler->calls(), std::vector<std::string>{"new.upgrade 1"});
  // Takes the callback off the node before the handler's last reference goes.
  handler->state_callback_clear();
  EXPECT_TRUE(opened().empty());
}

// Reads the built links with a second, independent parser, so a slip in the encoding cannot be
// hidden by the same slip in the decoding.
TEST_F(view_links, help_links_read_back_through_pythons_parser_and_open_from_the_pool) {
  quor_lumvar::set_help_redirect_address_for_tests("https://help.example.test");
  // Language, system and platform depend on the machine, so the expected text is put together from
  // the same sources and not written out.
  const std::string language = qt_utils::TrEngineTranslator::get().currentLanguage();
  // Python sorts the names, so these three always stand together between "language" and "topic".
  const std::string fixed = "\"os\": [\"" + vexa::os_version() + "\"], \"platform\": [\"" + vexa::platform() +
                            "\"], \"program\": [\"quor-lumvar\"], ";
  struct Case {
    const char* name;
    const char* custom;
    std::string expected;
  };
  const Case cases[] = {
      {"without a customization", "",
       "[\"https\", \"help.example.test\", \"/r301\", {\"language\": [\"" + language + "\"], " + fixed +
           "\"topic\": [\"a b&c\"], \"version\": [\"4.4.2234.2\"]}]\n"},
      {"with a customization", "my brand&co",
       "[\"https\", \"help.example.test\", \"/r301\", {\"custom\": [\"my brand&co\"], \"language\": [\"" + language +
           "\"], " + fixed + "\"topic\": [\"a b&c\"], \"version\": [\"4.4.2234.2\"]}]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set before the link is made, since the customization is read while building it.
    quor_lumvar::configuration_simple("config.options")->set("customization", c.custom);
    const std::string link = qt_utils::toUtf8(view_->getTopicLink(QStringLiteral("a b&c")));
    // The space becomes "+" and the ampersand "%26". A bare ampersand would end the topic at "a b"
    // and start a new parameter named "c".
    EXPECT_NE(link.find("&topic=a+b%26c&"), std::string::npos) << link;
    // Without a customization the parameter is left out altogether, not sent empty.
    EXPECT_EQ(link.find("&custom=") != std::string::npos, *c.custom != 0) << link;
    EXPECT_EQ(python_parse(link), c.expected);
  }
  // Put back so that the link below and later tests are built without a customization.
  quor_lumvar::configuration_simple("config.options")->set("customization", "");

  // Built first to know what to expect: showTopic() must open just the link that getTopicLink()
  // gives for the same topic.
  const std::string link = qt_utils::toUtf8(view_->getTopicLink(QStringLiteral("getting started")));
  view_->showTopic(QStringLiteral("getting started"));
  ASSERT_TRUE(opened_count_reaches(1));
  EXPECT_EQ(opened(), calls_t{{link}});
}

// The text holds an ampersand, a line break and a percent sign, each of which would damage the
// link if it went in unencoded.
TEST_F(view_links, an_email_opens_as_a_mail_link_that_pythons_parser_reads_back) {
  view_->sendEmail(QStringLiteral("Hello & bye"), QStringLiteral("line 1\nline 2: 100%"),
                  QStringLiteral("someone@example.test"));
  ASSERT_TRUE(opened_count_reaches(1));
  const calls_t calls = opened();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 1u);
  // A mail link has no host, so the second part is empty and the recipient stands in the path.
  EXPECT_EQ(python_parse(calls[0][0]),
            "[\"mailto\", \"\", \"someone@example.test\", {\"body\": [\"line 1\\nline 2: 100%\"], "
            "\"subject\": [\"Hello & bye\"]}]\n");
  // The log has no sender on this platform: nothing opens.
  view_->sendLog(QStringLiteral("log"), QStringLiteral("body"));
  // Opens a link known to work after the log was sent. Two openings in all, the mail and this one,
  // show that sending the log opened none.
  view_->performURLAction(QStringLiteral("https://example.test/after"));
  ASSERT_TRUE(opened_count_reaches(2));
  EXPECT_EQ(opened().size(), 2u);
}

// The scheme, the port and the code come from the download link, while the host comes from the
// second argument.
TEST_F(view_links, join_pages_name_the_code_and_the_port_only_when_unusual) {
  struct Case {
    const char* link;
    const char* host;
    const char* expected;
  };
  const Case cases[] = {
      {"https://get.example.test/dl?cmdline=--connect%20123456789", "www-eu3.example.test",
       "https://www.example.test/join/123456789"},
      {"https://get.example.test:443/dl?cmdline=--connect+42", "web.example.test",
       "https://web.example.test/join/42"},
      {"https://get.example.test:8443/dl?cmdline=--connect+42", "web.example.test",
       "https://web.example.test:8443/join/42"},
      {"http://get.example.test:80/dl?cmdline=--connect+42", "web.example.test", "http://web.example.test/join/42"},
      {"https://get.example.test/dl?cmdline=--other+42", "web.example.test", ""},
      {"https://get.example.test/dl", "web.example.test", ""},
      {"", "web.example.test", ""},
      {"https://get.example.test/dl?cmdline=--connect+42", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(qt_utils::toUtf8(view_->getJoinPageURL(QString::fromUtf8(c.link), QString::fromUtf8(c.host))),
              c.expected);
  }
}

TEST_F(view_links, a_page_reads_text_files_beside_the_program_only) {
  lumvar_qml::set_view_exe_path_for_tests(program());
  // Windows line ends and no newline at the end: the page must get "first\nsecond\n", with plain
  // line ends and the last line closed.
  put(program_folder() + "/notes.txt", "first\r\nsecond");
  put(program_folder() + "/conf/unix.txt", "a\nb\n");
  // An empty file stays empty; no newline is added where there is no line.
  put(program_folder() + "/conf/empty.txt", "");
  // Lies one folder above the program, where a path with ".." would lead.
  put(home_.file("secret.txt"), "do not read\n");
  // read() returns how often the callback ran during the call itself. A callback that came later
  // would leave it at 0.
  const std::string path = page("files.qml",
                                "  property string got\n"
                                "  property int calls: 0\n"
                                "  function read(p) {\n"
                                "    var before = calls\n"
                                "    Quor.getFileContents(p, function(c) { got = c; calls++ })\n"
                                "    return calls - before\n"
                                "  }\n");
  std::unique_ptr<QuorQuickView> view = loaded(path);
  ASSERT_TRUE(view);
  struct Case {
    const char* path;
    const char* content;
    // A refused path and a missing file both give the page an empty text; only the log line tells
    // them apart.
    bool refused = false;
  };
  // "conf/../../secret.txt" starts inside the folder, steps back to it and then leaves it, so
  // looking at the first step alone would not catch it. The same path with backslashes is refused
  // as well. A folder such as "conf" gives an empty text but is not refused.
  const Case cases[] = {
      {"notes.txt", "first\nsecond\n"},
      {"conf/unix.txt", "a\nb\n"},
      {"conf/empty.txt", ""},
      {"missing.txt", ""},
      {"conf", ""},
      // A leading "/" still starts in the program's folder.
      {"/notes.txt", "first\nsecond\n"},
      {"../secret.txt", "", true},
      {"conf/../../secret.txt", "", true},
      {"conf\\..\\..\\secret.txt", "", true},
      {"..", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    vexa_testing::log_catcher log({"qml_view: "});
    // A value no file holds, so an empty result afterwards proves that the callback delivered it.
    view->rootObject()->setProperty("got", QStringLiteral("unset"));
    QVariant ran;
    ASSERT_TRUE(QMetaObject::invokeMethod(view->rootObject(), "read", Q_RETURN_ARG(QVariant, ran),
                                          Q_ARG(QVariant, QString::fromUtf8(c.path))));
    // The callback ran before the call returned, once.
    EXPECT_EQ(ran.toInt(), 1);
    EXPECT_EQ(qt_utils::toUtf8(view->rootObject()->property("got").toString()), c.content);
    EXPECT_EQ(has_line(log.snapshot(), std::string("qml_view: getFileContents: refused path: ") + c.path),
              c.refused);
  }
}

TEST_F(view_links, file_urls_and_paths_convert_and_other_urls_are_left_out) {
  const QList<QUrl> urls = {QUrl(QStringLiteral("https://example.test/a.txt")),
                            QUrl(QStringLiteral("file:///home/user/a%20b.txt")),
                            QUrl::fromLocalFile(QStringLiteral("/tmp/c.txt"))};
  // The web link is left out without leaving a gap, the rest keep their order, and "%20" turns
  // back into a space.
  EXPECT_EQ(view_->toLocalFiles(urls), (QStringList{QStringLiteral("/home/user/a b.txt"), QStringLiteral("/tmp/c.txt")}));
  EXPECT_TRUE(view_->toLocalFiles({}).isEmpty());
  struct Case {
    const char* url;
    const char* path;
  };
  // For a single URL, "not a local file" is told by an empty path. A relative URL has no file
  // scheme and counts as such.
  for (const Case& c : {Case{"file:///home/user/a%20b.txt", "/home/user/a b.txt"},
                        Case{"https://example.test/a.txt", ""}, Case{"relative/a.txt", ""}}) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(qt_utils::toUtf8(view_->toLocalFile(QUrl(QString::fromUtf8(c.url)))), c.path);
  }
  // Both checks look at the same URL: toString() shows the space as it is, toEncoded() the form
  // that goes over the wire.
  EXPECT_EQ(view_->fromLocalFile(QStringLiteral("/home/user/a b.txt")).toString(),
            QStringLiteral("file:///home/user/a b.txt"));
  EXPECT_EQ(view_->fromLocalFile(QStringLiteral("/home/user/a b.txt")).toEncoded(),
            QByteArray("file:///home/user/a%20b.txt"));
}

TEST_F(view_links, a_second_instance_joins_with_the_connect_options_of_the_configuration) {
  // A script stands in the program's place and writes down the arguments it is started with.
  view_world::put_script(program(), view_world::recording_body(home_.file("started")));
  lumvar_qml::set_view_exe_path_for_tests(program());
  const auto started = [&] { return view_world::recorded_calls(home_.file("started")); };
  // The instance starts as a process of its own, so its record appears some time after the call
  // returns.
  const auto started_reaches = [&](size_t n) {
    return vexa_testing::eventually([&] { return started().size() >= n; }, std::chrono::seconds(30));
  };
  auto config = quor_lumvar::configuration_simple("config");
  // Emptied first: without connect options the command line must not carry --conn-options at all.
  config->set_map("app_on.load.connect", {});
  view_->runClientInstance();
  ASSERT_TRUE(started_reaches(1));
  EXPECT_EQ(started(), (calls_t{{"--gui-type", "join_session"}}));

  // The space in a name and the "&" and "=" in a value would break the query apart if they were
  // not encoded.
  config->set_map("app_on.load.connect", {{"connect", "grid.example.test:443"}, {"a b", "x&y=z"}, {"c", "1"}});
  view_->runClientInstance();
  ASSERT_TRUE(started_reaches(2));
  const calls_t calls = started();
  ASSERT_EQ(calls.size(), 2u);
  // Asserted before the entries are read by index, so a short command line fails here and not by
  // reading past the end.
  ASSERT_EQ(calls[1].size(), 4u);
  EXPECT_EQ(calls[1][0], "--gui-type");
  EXPECT_EQ(calls[1][1], "join_session");
  EXPECT_EQ(calls[1][2], "--conn-options");
  // Compared after parsing, so neither the order of the options nor the choice between "+" and
  // "%20" matters.
  EXPECT_EQ(python_parse_qs(calls[1][3]),
            "{\"a b\": [\"x&y=z\"], \"c\": [\"1\"], \"connect\": [\"grid.example.test:443\"]}\n");
  config->set_map("app_on.load.connect", {});

  // A program that cannot start is told to the user in a box; nothing is
  // retried.
  lumvar_qml::set_view_exe_path_for_tests(home_.file("no/such/program"));
  view_->runClientInstance();
  QMessageBox* told = nullptr;
  // The box is not returned by the call, so it is looked for among the program's open windows
  // until it is visible.
  ASSERT_TRUE(page_world::wait_for([&] {
    for (QWidget* widget : QApplication::topLevelWidgets())
      if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) told = box;
    return told != nullptr;
  }));
  EXPECT_EQ(told->icon(), QMessageBox::Critical);
  EXPECT_EQ(told->windowTitle(), "Error");
  // The text still carries its markup. In it a space follows the path and each argument, so there
  // is one before each closing tag.
  EXPECT_EQ(told->text().toStdString(), "[output=gui]Failed to start process: <_arg _T=\"process\">" +
                                            home_.file("no/such/program") +
                                            " </_arg> with error: <_arg _T=\"args\">--gui-type join_session </_arg>");
  EXPECT_EQ(told->standardButtons(), QMessageBox::Close);
  // Closes the box so that it does not stay open into the next test.
  told->button(QMessageBox::Close)->click();
  // Still the two starts from before.
  EXPECT_EQ(started().size(), 2u);
}

TEST_F(view_links, ending_the_program_kills_the_process_at_once) {
  // The statement runs in a child process, so the kill ends that one and not the test run. SIGKILL
  // cannot be caught, so neither exit handlers nor destructors run. The empty pattern accepts
  // whatever the child writes to its error output.
  EXPECT_EXIT(view_->exitProgram(), testing::KilledBySignal(SIGKILL), "");
}

}  // namespace
