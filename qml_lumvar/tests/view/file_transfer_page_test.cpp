// The session's file transfers in our pages, with the real file-transfer
// plug-in on both sides of a loopback pair: each side's page serves the
// handlers the plug-in calls and lists its runs, and the test plays both
// users, checking what really arrived.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QPointer>
#include <QQuickItem>
#include <QQuickView>
#include <QQuickWindow>
#include <QTest>

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../support/page_items.h"
#include "../support/page_world.h"
#include "base/files/lz_extract.h"
#include "base/files/xfile.h"
#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "base/tasks/fut.h"
#include "filexfer/counters.h"
#include "filexfer/messages.h"
#include "filexfer/wire.h"
#include "qml_lumvar/view/open_qml_file.h"
#include "support/ft_sides.h"
#include "support/run_harness.h"
#include "testing/support.h"

namespace {

namespace fs = std::filesystem;
using page_items::named;
using page_items::press;
using page_items::text_of;
using page_items::window_named;

quorjson::element json(const std::string& text) {
  quorjson::element e;
  quorjson::element::parse_json(e, text.data(), static_cast<int32_t>(text.size()));
  return e;
}

// What the session page and its window hold of the transfers: the
// session's messages, its transfers, the list and the window's "Send
// files", which asks the plug-in to let the user choose.
constexpr char k_page[] = R"(import QtQuick 2.15
import QtQuick.Window 2.15
import QtQuick.Controls 2.15
import QuorLumvar 1.0
import "common"
import "session"
Item {
    QuorState { id: node }
    Messages { node: node }
    FileTransfers { id: fileTransfers; node: node }
    // Without a parent, as the session's window: a window inside the
    // unseen page would wait for the page to show.
    property Component windowComponent: Component {
        Window {
            title: "transfers " + String(rootPath).replace(/\.$/, "")
            visible: true
            width: 640
            height: 480
            Column {
                anchors.fill: parent
                Button {
                    objectName: "sendFiles"
                    onClicked: node.callHandler("filexfer.select", undefined, function () {}, function () {}, true)
                }
                TransferList { width: parent.width; transfers: fileTransfers }
            }
        }
    }
    property var window: windowComponent.createObject(null)
    Component.onDestruction: window.destroy()
}
)";

// One row of a list as the user sees it.
struct row {
  std::string direction;
  std::string name;
  std::string progress;  // while it runs
  std::string line;      // once it ended
  std::string note;
  int percent = -1;
  bool cancel_shown = false;
};

// The rows of the window's list, top to bottom. Every text of a row is
// plain text, whatever it shows.
std::vector<row> rows_of(QWindow* window) {
  std::vector<row> rows;
  for (QQuickItem* item : page_items::items_top_to_bottom(window, "transferRow")) {
    row shown;
    const auto text = [&](const char* name) {
      QObject* found = named(item, name);
      if (!found) return std::string("<none>");
      EXPECT_EQ(found->property("textFormat").toInt(), static_cast<int>(Qt::PlainText)) << name;
      return found->property("visible").toBool() ? found->property("text").toString().toStdString() : std::string();
    };
    shown.direction = text("transferDirection");
    shown.name = text("transferName");
    shown.progress = text("transferProgress");
    shown.line = text("transferLine");
    shown.note = text("transferNote");
    shown.percent = item->property("percent").toInt();
    QObject* cancel = named(item, "transferCancel");
    shown.cancel_shown = cancel && cancel->property("visible").toBool();
    rows.push_back(shown);
  }
  return rows;
}

std::string describe(const std::vector<row>& rows) {
  std::string text;
  for (const row& r : rows) {
    text += "\n[" + r.direction + "|" + r.name + "|" + r.progress + "|" + r.line + "|" + r.note + "|" +
            std::to_string(r.percent) + "]";
  }
  return text.empty() ? "(no rows)" : text;
}

// The answer of a call once it has one, as text.
std::string answer_of(const vexa::fut<quorjson::element>& answer) {
  if (!page_world::wait_for([&] { return answer.status() != vexa::fut_pending; })) return "pending";
  if (const vexa::exception* e = answer.exception()) return "failed: " + e->description();
  return answer.get().to_javascript();
}

// The names in a folder.
std::vector<std::string> names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a packet is a run's acknowledgement, not a command.
bool is_ack(const std::string& bytes) {
  try {
    return ft::messages::read_envelope(netbuf::from_string(bytes)).type == ft::wire::k_ack;
  } catch (const vexa::exception&) {
    return false;
  }
}

// Two sides of a session, a desk and a client, each with the plug-in, our
// transfer pages on its session node and a download folder of its own;
// the resources are the archives the build packs.
class file_transfer_page : public page_folders {
protected:
  void SetUp() override {
    page_world::start();
    page_folders::SetUp();
    unpack_page_archives(QUOR_PAGE_ARCHIVES);
    put(resources.file("qml/transfer_page.qml"), k_page);
    for (const std::string& folder : {source_, desk_folder_, client_folder_}) fs::create_directories(folder);

    desk_ = std::make_unique<ft_sides::side>(false);
    client_ = std::make_unique<ft_sides::side>(true);
    desk_->set_setting("filexfer.destination", ft_sides::text(desk_folder_));
    client_->set_setting("filexfer.destination", ft_sides::text(client_folder_));
    desk_->open();
    client_->open();
    ft_sides::link(*desk_, *client_);
    desk_->start();
    client_->start();
    for (auto* side : {desk_.get(), client_.get()}) {
      pages_.emplace_back(openQMLFile("qml/transfer_page.qml", true, side->program().state_path()));
      ASSERT_TRUE(pages_.back());
      // A page that does not build says why.
      page_world::wait_for([&] { return pages_.back()->status() != QQuickView::Loading; });
      for (const QQmlError& error : pages_.back()->errors()) ADD_FAILURE() << error.toString().toStdString();
      ASSERT_TRUE(page_world::wait_for([&] { return list_of(*side) != nullptr; }));
    }
  }
  void TearDown() override {
    // The pages go first: questions still open are refused, then the
    // connection's end stops what still runs.
    pages_.clear();
    QTest::qWait(0);
    if (desk_) desk_->stop();
    if (client_) client_->stop();
    EXPECT_TRUE(ft_sides::eventually([&] { return ft::counters::transfer_impl == runs_before_; }));
    desk_.reset();
    client_.reset();
    for (QWindow* window : QGuiApplication::topLevelWindows()) window->close();
    QTest::qWait(0);
    page_folders::TearDown();
  }

  QWindow* list_of(ft_sides::side& side) {
    return page_world::shown_window(QString::fromStdString("transfers " + side.program().state_path()));
  }
  // The desk's user presses "Send files": the window the plug-in has our
  // page show.
  QWindow* send_window() {
    press(list_of(*desk_), "sendFiles");
    page_world::wait_for([] { return window_named("sendFilesWindow") != nullptr; });
    return window_named("sendFilesWindow");
  }
  // The rows of side's list once done holds for them (a generous wait);
  // the last rows seen either way.
  std::vector<row> rows_when(ft_sides::side& side, const std::function<bool(const std::vector<row>&)>& done) {
    std::vector<row> rows;
    page_world::wait_for([&] {
      rows = rows_of(list_of(side));
      return done(rows);
    });
    return rows;
  }
  static std::function<bool(const std::vector<row>&)> last_line(const std::string& line) {
    return last_line_in({line});
  }
  static std::function<bool(const std::vector<row>&)> last_line_in(const std::vector<std::string>& lines) {
    return [lines](const std::vector<row>& rows) {
      return !rows.empty() && std::find(lines.begin(), lines.end(), rows.back().line) != lines.end();
    };
  }
  // Both users clear their finished lines; the plug-in lets those runs go.
  void clear_both() {
    for (auto* side : {desk_.get(), client_.get()}) {
      press(list_of(*side), "clearTransfers");
      EXPECT_TRUE(page_world::wait_for([&] { return rows_of(list_of(*side)).empty(); }))
          << describe(rows_of(list_of(*side)));
    }
    EXPECT_TRUE(page_world::wait_for([&] { return ft::counters::transfer_impl == runs_before_; }))
        << ft::counters::transfer_impl.load() - runs_before_ << " runs left";
  }
  std::string file(const std::string& name, const std::string& content) {
    const std::string path = source_ + "/" + name;
    vexa_testing::write_file(path, content);
    return path;
  }

  const int32_t runs_before_ = ft::counters::transfer_impl;
  const vexa_testing::temp_folder folder_;
  const std::string source_ = folder_.file("source");
  const std::string desk_folder_ = folder_.file("desk downloads");
  const std::string client_folder_ = folder_.file("client downloads");
  std::unique_ptr<ft_sides::side> desk_;
  std::unique_ptr<ft_sides::side> client_;
  std::vector<std::unique_ptr<QuorQuickView>> pages_;
};

// The user names the files in the send window, by typing and Return, by
// Alt+S, or by pasting several lines and the button; they arrive with
// their bytes, and both lists end with their names, markup and all, as
// text.
TEST_F(file_transfer_page, files_chosen_in_the_send_window_arrive_whole_and_both_lists_name_them) {
  struct Case {
    const char* how;
    std::vector<std::string> names;
    std::string sent_line;      // the desk's last line
    std::string received_line;  // the client's, a pattern
  };
  const Case cases[] = {
      {"typed, then Return", {R"(<b>plan<b> & "notes" <a href=x>here<a>.bin)"},
       R"(Sent <b>plan<b> & "notes" <a href=x>here<a>.bin)", R"(Received <b>plan<b> & "notes" <a href=x>here<a>\.bin)"},
      {"Alt+S", {"report.txt"}, "Sent report.txt", R"(Received report\.txt)"},
      {"two pasted lines, then the button", {"one.txt", "two.txt"}, "Sent two.txt", "Received (one|two)\\.txt"},
  };
  unsigned seed = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    std::vector<std::string> contents;
    std::string typed;
    for (const std::string& name : c.names) {
      contents.push_back(run_harness::random_bytes(70000, seed++));
      typed += (typed.empty() ? "" : "\n") + file(name, contents.back());
    }
    QWindow* window = send_window();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), QStringLiteral("Quor Lumvar: send files"));
    QObject* field = named(window, "paths");
    ASSERT_TRUE(field);
    const std::string how = c.how;
    if (how == "typed, then Return") {
      window->requestActivate();
      ASSERT_TRUE(QTest::qWaitForWindowActive(window));
      for (const char key : typed) QTest::keyClick(window, key);
      EXPECT_EQ(field->property("text").toString().toStdString(), typed);
      QTest::keyClick(window, Qt::Key_Return);
    } else if (how == "Alt+S") {
      field->setProperty("text", QString::fromStdString(typed));
      window->requestActivate();
      ASSERT_TRUE(QTest::qWaitForWindowActive(window));
      QTest::keyClick(window, Qt::Key_S, Qt::AltModifier);
    } else {
      field->setProperty("text", QString::fromStdString(typed));
      press(window, "accept");
    }
    EXPECT_TRUE(page_world::wait_for([] { return window_named("sendFilesWindow") == nullptr; }));

    std::vector<row> sent = rows_when(*desk_, last_line(c.sent_line));
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().line, c.sent_line) << describe(sent);
    EXPECT_EQ(sent.back().direction, "Sending");
    EXPECT_FALSE(sent.back().cancel_shown);
    std::vector<row> received = rows_when(*client_, [](const std::vector<row>& rows) {
      return !rows.empty() && !rows.back().line.empty();
    });
    ASSERT_FALSE(received.empty());
    EXPECT_THAT(received.back().line, testing::MatchesRegex(c.received_line)) << describe(received);
    EXPECT_EQ(received.back().direction, "Receiving");
    EXPECT_EQ(received.back().percent, 100);
    for (size_t i = 0; i < c.names.size(); ++i) {
      EXPECT_EQ(vexa_testing::read_file(client_folder_ + "/" + c.names[i]), contents[i]) << c.names[i];
    }
    // Only the files: the run's work folder went with its end.
    std::vector<std::string> expected = c.names;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(client_folder_), expected);

    // The finished lines go, and the plug-in lets the runs go.
    clear_both();
    for (const std::string& name : c.names) fs::remove(client_folder_ + "/" + name);
  }
}

// What the sender cannot read stays behind, and the sender's line says how
// much: the rest of the folder arrives, and the receiver's line names it.
TEST_F(file_transfer_page, the_senders_line_counts_what_it_skipped) {
  const std::string folder = source_ + "/with a pipe";
  fs::create_directories(folder);
  vexa_testing::write_file(folder + "/kept.txt", "kept");
  ASSERT_EQ(::mkfifo((folder + "/pipe").c_str(), 0600), 0);
  QWindow* window = send_window();
  ASSERT_TRUE(window);
  named(window, "paths")->setProperty("text", QString::fromStdString(folder));
  press(window, "accept");
  const std::vector<row> sent = rows_when(*desk_, last_line("Sent kept.txt, 1 skipped"));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().line, "Sent kept.txt, 1 skipped") << describe(sent);
  EXPECT_TRUE(page_world::wait_for(
      [&] { return vexa_testing::read_file(client_folder_ + "/with a pipe/kept.txt") == "kept"; }));
  EXPECT_FALSE(fs::exists(client_folder_ + "/with a pipe/pipe"));
  // The receiving list names the folder that came.
  const std::vector<row> received = rows_when(*client_, last_line("Received with a pipe"));
  ASSERT_EQ(received.size(), 1u) << describe(received);
  EXPECT_EQ(received.back().direction, "Receiving");
  EXPECT_EQ(received.back().name, "with a pipe");
  EXPECT_EQ(received.back().percent, 100);
}

// A run held half-way shows how far it got on both sides with its Cancel;
// either side's Cancel stops it on both, and nothing of it stays in the
// download folder.
TEST_F(file_transfer_page, a_transfer_shows_its_progress_on_both_sides_and_either_side_cancels_it) {
  for (const bool from_the_sender : {true, false}) {
    SCOPED_TRACE(from_the_sender ? "cancelled by the sender" : "cancelled by the receiver");
    const std::string path = file("big.bin", run_harness::random_bytes(256 * 1024, 5));
    // The receiver's answers after its first (the run's open) wait: the
    // sender stops once what it may send unanswered is out, and the
    // receiver has had that much.
    client_->transport().hold_after(&is_ack);
    QWindow* window = send_window();
    ASSERT_TRUE(window);
    named(window, "paths")->setProperty("text", QString::fromStdString(path));
    press(window, "accept");

    const auto partway = [](const std::vector<row>& rows) {
      return !rows.empty() && rows.back().percent > 0 && rows.back().progress.find('%') != std::string::npos;
    };
    for (auto* side : {desk_.get(), client_.get()}) {
      const std::vector<row> rows = rows_when(*side, partway);
      ASSERT_TRUE(partway(rows)) << describe(rows);
      EXPECT_EQ(rows.back().name, "big.bin");
      EXPECT_LT(rows.back().percent, 100) << describe(rows);
      EXPECT_THAT(rows.back().progress, testing::StartsWith(std::to_string(rows.back().percent) + " %"));
      EXPECT_TRUE(rows.back().cancel_shown);
      EXPECT_EQ(rows.back().line, "");
    }

    QWindow* canceller = list_of(from_the_sender ? *desk_ : *client_);
    QObject* cancel = nullptr;
    {
      std::vector<QQuickItem*> found;
      const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
        if (item->objectName() == "transferCancel" && item->isVisible()) found.push_back(item);
        for (QQuickItem* child : item->childItems()) collect(child);
      };
      collect(qobject_cast<QQuickWindow*>(canceller)->contentItem());
      ASSERT_EQ(found.size(), 1u) << describe(rows_of(canceller));
      cancel = found[0];
    }
    ASSERT_TRUE(QMetaObject::invokeMethod(cancel, "clicked"));
    client_->transport().release_held();
    for (auto* side : {desk_.get(), client_.get()}) {
      const std::vector<row> rows = rows_when(*side, last_line("Transfer cancelled"));
      EXPECT_EQ(rows.empty() ? "" : rows.back().line, "Transfer cancelled") << describe(rows);
    }
    EXPECT_EQ(names_in(client_folder_), std::vector<std::string>{});
    clear_both();
  }
}

// What could name something other than it shows is refused in the send
// window with its reason; the window stays for the user to mend it, and
// nothing is sent until every line is fine.
TEST_F(file_transfer_page, the_send_window_refuses_paths_that_are_not_what_they_show) {
  struct Case {
    std::string typed;
    std::string refusal;
  };
  const std::string folder = source_;
  const Case cases[] = {
      {"../x", "../x: type the whole path, starting with /"},
      {"notes.txt", "notes.txt: type the whole path, starting with /"},
      {folder + "/../x", folder + R"(/../x: a path with "." or ".." in it is not taken)"},
      {folder + "/./x", folder + R"(/./x: a path with "." or ".." in it is not taken)"},
      {folder + "/bad\x01name", folder + "/bad\xef\xbf\xbdname: the name has characters that are not allowed"},
      {folder + "/photo\xe2\x80\xaegpj.exe",
       folder + "/photo\xef\xbf\xbdgpj.exe: the name has characters that are not allowed"},
      {"/", "/: name a file or folder, not the whole disk"},
      {"  \n", "Type or paste the path of a file or folder, one per line."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    QWindow* window = send_window();
    ASSERT_TRUE(window);
    // A fine line beside the refused one is not sent either.
    const bool blank = c.typed.find_first_not_of(" \n") == std::string::npos;
    named(window, "paths")->setProperty(
        "text", QString::fromStdString(blank ? c.typed : c.typed + "\n" + file("fine.txt", "fine")));
    press(window, "accept");
    EXPECT_EQ(text_of(window, "refusals"), c.refusal);
    EXPECT_EQ(named(window, "refusals")->property("textFormat").toInt(), static_cast<int>(Qt::PlainText));
    EXPECT_EQ(window_named("sendFilesWindow"), window);
    QPointer<QWindow> gone(window);
    press(window, "cancel");
    EXPECT_TRUE(page_world::wait_for([&] { return gone.isNull() || !gone->isVisible(); }));
  }
  // None of them started a run: the first that does is the fine one.
  QWindow* window = send_window();
  ASSERT_TRUE(window);
  named(window, "paths")->setProperty("text", QString::fromStdString("file://" + source_ + "/fine.txt"));
  press(window, "accept");
  const std::vector<row> rows = rows_when(*client_, last_line("Received fine.txt"));
  EXPECT_EQ(rows.size(), 1u) << describe(rows);
  EXPECT_EQ(rows_when(*desk_, last_line("Sent fine.txt")).size(), 1u);
  EXPECT_EQ(vexa_testing::read_file(client_folder_ + "/fine.txt"), "fine");
}

// A peer's file name that leaves the download folder is refused by the
// plug-in, one that does not show as itself by our page, before anything
// reaches the folder; the receiving list says so.
TEST_F(file_transfer_page, the_receiving_side_refuses_a_peers_name_that_is_not_what_it_shows) {
  struct Case {
    std::string name;
    bool crafted;  // a header of the test's own; else the desk's plug-in sends a real file
    // The receiver's line and the sender's, for a real file; either of
    // several where two refusals race.
    std::vector<std::string> lines;
    std::vector<std::string> desk_lines;
  };
  const std::string refused_by_plugin =
      "Transfer failed: a file name from the other side was refused, or the file could not be created";
  const Case cases[] = {
      // Control characters: the plug-in refuses them, and so does the page,
      // whichever sees the name first.
      {"bad\x01name",
       false,
       {refused_by_plugin, "Transfer refused: the file name bad\xef\xbf\xbdname has characters that are not allowed"},
       {"Transfer failed: the other side could not create the file", "Transfer cancelled"}},
      // A direction mark shows the name as another: the page refuses it.
      {"photo\xe2\x80\xaegpj.exe",
       false,
       {"Transfer refused: the file name photo\xef\xbf\xbdgpj.exe has characters that are not allowed"},
       {"Transfer cancelled"}},
      {"../x", true, {refused_by_plugin}, {}},
      {"/etc/x", true, {refused_by_plugin}, {}},
  };
  int id = 900;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.crafted) {
      // Only the test talks to the client now: its answers wait unsent.
      client_->transport().hold();
      const std::string transfer = std::to_string(++id);
      ft::messages::open_message open;
      open.total_size = 5;
      netbuf packet = ft::messages::write_open(open, transfer);
      client_->socket_sink().received(packet.get_ptr());
      ft::wire::file_header header;
      header.name = c.name;
      header.size = 5;
      packet = ft::wire::write_file_header(header, transfer, false, true);
      client_->socket_sink().received(packet.get_ptr());
    } else {
      // Another program of the peer's (its own GUI, its command line) sends
      // through the plug-in directly.
      quorjson::element paths;
      paths.make_array().emplace_back().make_string() = file(c.name, "peer's bytes");
      desk_->node().call("send", paths, false);
      const std::vector<row> sent = rows_when(*desk_, last_line_in(c.desk_lines));
      ASSERT_FALSE(sent.empty());
      EXPECT_THAT(c.desk_lines, testing::Contains(sent.back().line)) << describe(sent);
    }
    const std::vector<row> rows = rows_when(*client_, last_line_in(c.lines));
    ASSERT_FALSE(rows.empty());
    EXPECT_THAT(c.lines, testing::Contains(rows.back().line)) << describe(rows);
    EXPECT_EQ(names_in(client_folder_), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(folder_.file("x")));
    clear_both();
  }
}

// The questions the plug-in asks get their answers in its terms: the
// action names it reads, the folder as text, the chosen paths under keys
// that begin with "_", in order.
TEST_F(file_transfer_page, the_plugins_questions_are_answered_in_its_terms) {
  struct Case {
    const char* name;
    std::string handler;
    std::string question;
    const char* window;
    std::string shown;   // the question's text, or the field's for a folder
    std::string typed;   // put into the field first
    bool tick = false;   // the question's choice
    std::string press;   // empty: the window is closed
    std::string answer;
  };
  const std::string folder = folder_.file("other");
  const Case cases[] = {
      {"access: another folder", "change_destination_access",
       R"({"type":"folder","text":"Could not set the download location.","transfer_id":"run.id_7"})", "transferQuestion",
       "The received files cannot be saved in the download folder: it cannot be written to.", "", false,
       "answer_retry", R"("retry")"},
      {"access: closed", "change_destination_access", R"({"type":"folder","transfer_id":"run.id_7"})",
       "transferQuestion", "The received files cannot be saved in the download folder: it cannot be written to.", "",
       false, "", R"("cancel")"},
      {"space: continue", "change_destination_size", R"({"type":"folder","transfer_id":"run.id_7"})",
       "transferQuestion", "The download folder is running out of free space.", "", false, "answer_continue",
       R"("continue")"},
      {"create: skip", "retry_file_create",
       R"({"text":"x","folder_name":"/d/&lt;b&gt;x&amp;y","error":"No space left","expecting":"retry|skip|cancel"})",
       "transferQuestion", "The file <b>x&y could not be created: No space left", "", false, "answer_skip",
       R"("skip")"},
      {"move: replace all", "filexfer.retry_file_move",
       R"({"file_name":"/d/<i>report<i>.txt","checkbox":"Do this for all conflicts","expecting":"replace|save|cancel"})",
       "transferQuestion", "The folder already has a file named <i>report<i>.txt.", "", true, "answer_replace",
       R"({"action":"replace","checkbox":"true"})"},
      {"move: closed keeps both", "filexfer.retry_file_move", R"({"file_name":"/d/report.txt"})", "transferQuestion",
       "The folder already has a file named report.txt.", "", false, "", R"({"action":"save","checkbox":"false"})"},
      {"folder: typed", "change_destination_folder", R"({"type":"folder","folder":"/d/x","transfer_id":"run.id_7"})",
       "destinationWindow", "/d/x", folder, false, "accept", "\"" + folder + "\""},
      {"folder: cancelled", "change_destination_folder", R"({"type":"folder","folder":"/d/x"})", "destinationWindow",
       "/d/x", "", false, "cancel", R"("")"},
      {"files: two", "select_file_multi", R"({"type":"file_multi","title":"Select files to transfer"})",
       "sendFilesWindow", "", "/d/a\n/d/b", false, "accept", R"({"_000000":"/d/a","_000001":"/d/b"})"},
      {"files: closed", "select_file_multi", R"({"type":"file_multi"})", "sendFilesWindow", "", "", false, "",
       "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::fut<quorjson::element> answer = desk_->root().call(c.handler, json(c.question), false);
    ASSERT_TRUE(page_world::wait_for([&] { return window_named(c.window) != nullptr; }));
    QWindow* window = window_named(c.window);
    const QString shown_in = std::string(c.window) == "transferQuestion" ? "questionText" : "paths";
    EXPECT_EQ(text_of(window, shown_in), c.shown);
    EXPECT_EQ(named(window, shown_in)->property("textFormat").toInt(), static_cast<int>(Qt::PlainText));
    if (!c.typed.empty()) named(window, "paths")->setProperty("text", QString::fromStdString(c.typed));
    if (c.tick) named(window, "questionChoice")->setProperty("checked", true);
    EXPECT_EQ(answer.status(), vexa::fut_pending);
    QPointer<QWindow> gone(window);
    page_items::answer_window(window, c.press);
    EXPECT_EQ(answer_of(answer), c.answer);
    EXPECT_TRUE(page_world::wait_for([&] { return gone.isNull() || !gone->isVisible(); }));
  }
  // The file manager's own messages come escaped, as the session's do,
  // and answer the button pressed.
  const vexa::fut<quorjson::element> message = desk_->root().call(
      "filexfer.message.async", json(R"({"title":"Permissions","text":"No &lt;b&gt;access&lt;/b&gt;."})"), false);
  ASSERT_TRUE(page_world::wait_for([] { return window_named("messageBox") != nullptr; }));
  EXPECT_EQ(text_of(window_named("messageBox"), "messageText"), "No &lt;b&gt;access&lt;/b&gt;.");
  press(window_named("messageBox"), "button_ok");
  EXPECT_EQ(answer_of(message), R"({"action":"ok"})");

  // The end of a run the page does not know, and the plug-in's notices,
  // are answered at once.
  EXPECT_EQ(answer_of(desk_->root().call("filexfer.transfer_done", json(R"({"transfer_id":"run.id_7"})"), false)),
            "{}");
  EXPECT_EQ(answer_of(desk_->root().call("filexfer.transfer_done_saved_", json(R"("run.id_7")"), false)), "{}");
  EXPECT_EQ(answer_of(desk_->root().call("transfer_completed_notify", json(R"({"transfer_id":"recv_7"})"), false)),
            "{}");
}

// A download folder that cannot be written to asks for another, which
// the user types; a file whose name the folder has already is kept beside
// it under a new name, and the list says which.
TEST_F(file_transfer_page, the_receiving_user_picks_another_folder_and_keeps_both_files_of_one_name) {
  const std::string other = folder_.file("picked");
  fs::create_directories(other);
  client_->set_setting("filexfer.destination", ft_sides::text(folder_.file("missing")));
  const std::string path = file("same.txt", "second");
  vexa_testing::write_file(other + "/same.txt", "first");

  QWindow* window = send_window();
  ASSERT_TRUE(window);
  named(window, "paths")->setProperty("text", QString::fromStdString(path));
  press(window, "accept");
  ASSERT_TRUE(page_world::wait_for([] { return window_named("transferQuestion") != nullptr; }));
  press(window_named("transferQuestion"), "answer_retry");
  ASSERT_TRUE(page_world::wait_for([] { return window_named("destinationWindow") != nullptr; }));
  QWindow* folder = window_named("destinationWindow");
  EXPECT_EQ(folder->title(), QStringLiteral("Quor Lumvar: save received files"));
  EXPECT_EQ(text_of(folder, "paths"), folder_.file("missing"));
  named(folder, "paths")->setProperty("text", QString::fromStdString(other));
  press(folder, "accept");

  ASSERT_TRUE(page_world::wait_for([] { return window_named("transferQuestion") != nullptr; }));
  QWindow* conflict = window_named("transferQuestion");
  EXPECT_EQ(text_of(conflict, "questionText"), "The folder already has a file named same.txt.");
  press(conflict, "answer_save");

  const std::vector<row> rows = rows_when(*client_, last_line("Received same(1).txt"));
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back().line, "Received same(1).txt") << describe(rows);
  EXPECT_EQ(rows.back().note, "Saved under a new name, as the folder had a file of that name: same(1).txt");
  EXPECT_EQ(vexa_testing::read_file(other + "/same.txt"), "first");
  EXPECT_EQ(vexa_testing::read_file(other + "/same(1).txt"), "second");
  EXPECT_EQ(rows_when(*desk_, last_line("Sent same.txt")).back().line, "Sent same.txt");
}

}  // namespace
