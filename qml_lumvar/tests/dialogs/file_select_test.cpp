/*
 * Drives the program's file selection from both of its callers, a page's action and a plug-in's
 * request, with a dialog_player that types a name, ticks the box or cancels in place of the user.
 * The page gets a future of a JSON object, while the plug-in makes a blocking call that fills a
 * string map through a sink. The dialogs belong to the GUI thread, which is the test's own, so the
 * tests must keep processing events while they wait. The application, executor and plug-in host
 * are made once and shared by all tests, and the last test ends the event loop for good.
 */
#include "qml_lumvar/dialogs/file_select.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QFileDialog>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "../../../QtUtils/tests/support/file_dialog_player.h"
#include "QtUtils/file_select.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/host/api_table.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "testing/config_roots.h"
#include "testing/manual_clock.h"
#include "testing/support.h"

namespace {

using string_map = std::map<std::string, std::string>;

// One application, GUI executor and plug-in host per process, as in the
// program, with the host's file selection pointed at the program's. The
// clock stands still, so the watchdog never ends a check period.
void world() {
  // The initialiser of a static runs once, so the first fixture builds the world and later ones
  // find it ready.
  static const bool made = [] {
    // The clock comes first, so that it already stands still when init_executor runs. Like the
    // other objects here it is never deleted and stays valid until the process ends.
    static vexa_testing::manual_clock* clock = new vexa_testing::manual_clock;
    (void)clock;
    // QApplication keeps a reference to argc and uses argv for as long as it lives, so both are
    // static and not locals.
    static int argc = 1;
    static char name[] = "file_select_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    init_executor();
    static auto* const services = new vexa::init::api_table();
    vexa::init::fill_api(*services);
    plugin::init_base(services);
    // This comes after init_base, so the program's dialog is installed into a host that is already
    // set up.
    lumvar_qml::install_program_file_select();
    return true;
  }();
  (void)made;
}

// Processes events until done says so, within a generous bound.
bool process_until(const std::function<bool()>& done) {
  // The bound uses the real steady clock, since the manual clock does not move and would never
  // reach it.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    // One call works for at most about 50 ms, so done is asked again regularly even when events
    // keep coming.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
  }
  return true;
}

using qt_testing::dialog_player;

// A folder of files to choose from; "@" in a text stands for its path.
class FileSelect : public testing::Test {
protected:
  FileSelect() {
    // The world comes before anything else in the fixture that might need the application. The
    // file "new.txt" is deliberately not among those written: the save case names a file that does
    // not exist yet.
    world();
    for (const char* name : {"one.txt", "two.txt", "three.txt", "\xc3\xa7\xc3\xa9 x.txt"})
      vexa_testing::write_file(folder.file(name), name);
    QDir().mkpath(qt_utils::fromUtf8(folder.file("sub")));
  }

  std::string at(std::string text) const {
    // The search goes on behind the inserted path, so an "@" inside the path itself is not
    // replaced again. With the folder "/tmp/a", "@/sub" becomes "/tmp/a/sub" and the next search
    // starts at 6.
    for (size_t i = text.find('@'); i != std::string::npos; i = text.find('@', i + folder.path().size()))
      text.replace(i, 1, folder.path());
    return text;
  }
  string_map at(const string_map& pairs) const {
    string_map resolved;
    // Only the values are resolved; the keys stay as they are.
    for (const auto& [key, value] : pairs) resolved[key] = at(value);
    return resolved;
  }

  vexa_testing::temp_folder folder;
};

// The members of an answer object that are texts, and whether all are.
string_map texts_of(const quorjson::element& answer, bool& all_texts) {
  string_map members;
  quorjson::element_to_string_map(&answer, members);
  const quorjson::element::object_type* object = answer.c_object();
  // A member that did not get into the map makes the two sizes differ. An answer that is not an
  // object has no object pointer and gives false as well.
  all_texts = object && object->size() == members.size();
  return members;
}

quorjson::element parsed(const std::string& text) {
  quorjson::element value;
  // The outcome of the parse is not checked, so the texts passed in have to be valid JSON.
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

TEST_F(FileSelect, ThePagesActionAnswersTheChosenPathsAsTexts) {
  struct Case {
    const char* name;
    const char* argument;
    QString typed;  // empty: the user cancels
    bool tick;
    bool shown;
    QString title;
    QFileDialog::FileMode mode;
    QFileDialog::AcceptMode accept;
    string_map result;
  };
  // The paths are numbered from "_0" in the order chosen, and "single" is there only when there is
  // exactly one. A cancelled dialog still reports its check box, while an argument that is refused
  // answers with "valid" alone and shows nothing. A title that is not a text falls back to the
  // default of its type.
  const Case cases[] = {
      {"one folder", R"({"type":"folder","path":"@"})", "sub", false, true, "Select Folder", QFileDialog::Directory,
       QFileDialog::AcceptOpen, {{"valid", "true"}, {"checkbox", "false"}, {"_0", "@/sub"}, {"single", "@/sub"}}},
      {"three files under a title of the page's", R"({"type":"file_multi","path":"@","title":"Pick them"})",
       R"("one.txt" "two.txt" "three.txt")", false, true, "Pick them", QFileDialog::ExistingFiles,
       QFileDialog::AcceptOpen,
       {{"valid", "true"}, {"checkbox", "false"}, {"_0", "@/one.txt"}, {"_1", "@/two.txt"}, {"_2", "@/three.txt"}}},
      {"a cancelled dialog", R"({"type":"file_single","path":"@"})", "", false, true, "Select File",
       QFileDialog::ExistingFile, QFileDialog::AcceptOpen, {{"valid", "false"}, {"checkbox", "false"}}},
      {"a ticked check box and a name beyond ASCII", R"({"type":"file_single","path":"@","checkbox_text":"Keep"})",
       "\xc3\xa7\xc3\xa9 x.txt", true, true, "Select File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen,
       {{"valid", "true"},
        {"checkbox", "true"},
        {"_0", "@/\xc3\xa7\xc3\xa9 x.txt"},
        {"single", "@/\xc3\xa7\xc3\xa9 x.txt"}}},
      {"a title that is a number is dropped", R"({"type":"file_single","path":"@","title":5})", "", false, true,
       "Select File", QFileDialog::ExistingFile, QFileDialog::AcceptOpen, {{"valid", "false"}, {"checkbox", "false"}}},
      {"a file to save", R"({"type":"file_save","path":"@"})", "new.txt", false, true, "Save File",
       QFileDialog::AnyFile, QFileDialog::AcceptSave,
       {{"valid", "true"}, {"checkbox", "false"}, {"_0", "@/new.txt"}, {"single", "@/new.txt"}}},
      {"no such type", R"({"type":"file","path":"@"})", "one.txt", false, false, "", QFileDialog::AnyFile,
       QFileDialog::AcceptOpen, {{"valid", "false"}}},
      {"a type that is not a text", R"({"type":2,"path":"@"})", "one.txt", false, false, "", QFileDialog::AnyFile,
       QFileDialog::AcceptOpen, {{"valid", "false"}}},
      {"an argument that is not an object", "7", "one.txt", false, false, "", QFileDialog::AnyFile,
       QFileDialog::AcceptOpen, {{"valid", "false"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The player must exist before the action starts, so that it is there when the dialog opens.
    dialog_player player(c.tick, c.typed);
    // The value stays -1 when no dialog is seen, which no real job count would be.
    int jobs_while_shown = -1;
    player.on_seen = [&](QFileDialog*) { jobs_while_shown = lumvar_qml::counters::qml_transport_checker.load(); };
    const vexa::fut<quorjson::element> result = lumvar_qml::file_select_action(parsed(at(c.argument)));
    // The dialog needs this thread's event loop, so waiting on the future without processing
    // events would never end.
    ASSERT_TRUE(process_until([&] { return result.status() != vexa::fut_pending; }));
    // The streamed description is evaluated only when the assertion fails, and then the exception
    // is not null.
    ASSERT_EQ(result.exception(), nullptr) << result.exception()->description();
    bool all_texts = false;
    EXPECT_EQ(texts_of(result.get(), all_texts), at(c.result));
    EXPECT_TRUE(all_texts) << result.get().to_javascript();

    // The size check is fatal because the next lines read the first element.
    ASSERT_EQ(player.seen.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      const qt_testing::seen_dialog& seen = player.seen[0];
      EXPECT_EQ(seen.title, c.title);
      EXPECT_EQ(seen.mode, c.mode);
      EXPECT_EQ(seen.accept, c.accept);
      EXPECT_EQ(jobs_while_shown, 1) << "the open dialog's job is counted";
    }
    // The job may end a little after its future is answered. The next row expects exactly 1 while
    // its dialog is open, so the count must be back at 0 first.
    EXPECT_TRUE(process_until([] { return lumvar_qml::counters::qml_transport_checker.load() == 0; }));
  }
}

// A plug-in on a thread of its own asks the real host, as a bundle does.
int32_t plugin_asks(const string_map& request, plugin_abi::string_map_sink* sink) {
  auto* files = static_cast<plugin::file_select_ifc*>(plugin_abi::g_init_ifc->query_api(plugin::k_file_select_api));
  // The -1 differs from the codes 0 and 2 the tests expect, so a host without this interface is
  // not mistaken for an answer.
  if (!files) return -1;
  // code is a plain int: the thread writes it before it sets done, and it is read only after the
  // join.
  std::atomic<bool> done{false};
  int32_t code = -1;
  std::thread plugin([&] {
    code = files->file_select(xapi_in<string_map>::local(), &request, sink);
    done = true;
  });
  // The plug-in's call blocks until the GUI thread has dealt with it. Joining at once would leave
  // the two threads waiting for each other, so events are processed first.
  const bool answered = process_until([&] { return done.load(); });
  // The join is needed even after a timeout, because destroying a std::thread that is still
  // joinable ends the program.
  plugin.join();
  EXPECT_TRUE(answered);
  return code;
}

TEST_F(FileSelect, APluginsRequestGetsAnAnswerOnlyFromAConfirmedDialog) {
  struct Case {
    const char* name;
    string_map request;
    bool with_sink;
    QString typed;  // empty: the user cancels
    bool tick;
    bool shown;
    QString title;
    QFileDialog::FileMode mode;
    string_map answer;  // what the plug-in holds afterwards
  };
  // Every answer starts with this entry. A request that is refused or cancelled must leave it
  // there, while a confirmed dialog replaces the whole map, so the entry is missing from those
  // rows.
  const string_map earlier{{"earlier", "kept"}};
  // Unlike the page's answer, this one has no "valid" member: an untouched map is the only sign
  // that nothing was chosen. The type must match exactly, so "Folder" is refused, and without a
  // sink no dialog is shown at all.
  const Case cases[] = {
      {"no type", {{"path", "@"}}, true, "one.txt", false, false, "", QFileDialog::AnyFile, earlier},
      {"a type written Folder", {{"type", "Folder"}, {"path", "@"}}, true, "sub", false, false, "",
       QFileDialog::AnyFile, earlier},
      {"plug-ins have no save dialog", {{"type", "file_save"}, {"path", "@"}}, true, "new.txt", false, false, "",
       QFileDialog::AnyFile, earlier},
      {"one file under the plug-in's title", {{"type", "file_single"}, {"path", "@"}, {"title", "Pick"}}, true,
       "two.txt", false, true, "Pick", QFileDialog::ExistingFile,
       {{"checkbox", "false"}, {"_0", "@/two.txt"}, {"single", "@/two.txt"}}},
      {"three files", {{"type", "file_multi"}, {"path", "@"}}, true, R"("one.txt" "two.txt" "three.txt")", false,
       true, "Select File(s)", QFileDialog::ExistingFiles,
       {{"checkbox", "false"}, {"_0", "@/one.txt"}, {"_1", "@/two.txt"}, {"_2", "@/three.txt"}}},
      {"a folder with a ticked check box", {{"type", "folder"}, {"path", "@"}, {"checkbox_text", "Keep"}}, true, "sub",
       true, true, "Select Folder", QFileDialog::Directory,
       {{"checkbox", "true"}, {"_0", "@/sub"}, {"single", "@/sub"}}},
      {"a cancelled dialog", {{"type", "file_multi"}, {"path", "@"}}, true, "", false, true, "Select File(s)",
       QFileDialog::ExistingFiles, earlier},
      {"no place for the answer", {{"type", "file_single"}, {"path", "@"}}, false, "one.txt", false, false, "",
       QFileDialog::AnyFile, earlier},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dialog_player player(c.tick, c.typed);
    string_map answer = earlier;
    plugin_abi::string_map_sink sink{xapi_out<string_map>::local(), &answer};
    // The code is 0 in every row, so it does not tell a confirmed dialog from a refused request.
    EXPECT_EQ(plugin_asks(at(c.request), c.with_sink ? &sink : nullptr), 0);
    EXPECT_EQ(answer, at(c.answer));
    ASSERT_EQ(player.seen.size(), c.shown ? 1u : 0u);
    if (c.shown) {
      EXPECT_EQ(player.seen[0].title, c.title);
      EXPECT_EQ(player.seen[0].mode, c.mode);
    }
  }
}

TEST_F(FileSelect, ARequestOnTheGuiThreadShowsTheDialogThere) {
  dialog_player player(false, "one.txt");
  const string_map request = at(string_map{{"type", "file_single"}, {"path", "@"}});
  string_map answer;
  plugin_abi::string_map_sink sink{xapi_out<string_map>::local(), &answer};
  // The call is made on the GUI thread itself and no events are processed around it. The dialog
  // must therefore run inside the call, and the answer is complete when it returns.
  EXPECT_EQ(program_file_select(xapi_in<string_map>::local(), &request, &sink), 0);
  EXPECT_EQ(answer, at(string_map{{"checkbox", "false"}, {"_0", "@/one.txt"}, {"single", "@/one.txt"}}));
  EXPECT_EQ(player.seen.size(), 1u);
}

TEST_F(FileSelect, AFailingDialogFailsThePagesActionAndLeavesThePluginsAnswer) {
  lumvar_qml::file_dialog_runner& runner = lumvar_qml::file_dialog();
  // runner is a reference to the shared dialog function and built is a copy of it, so assigning to
  // runner changes what every later request uses until the copy is put back.
  const lumvar_qml::file_dialog_runner built = runner;
  runner = [](qt_utils::file_select_opts&) -> bool { throw vexa::exception("no dialog here"); };

  const vexa::fut<quorjson::element> result = lumvar_qml::file_select_action(parsed(R"({"type":"folder"})"));
  ASSERT_TRUE(process_until([&] { return result.status() != vexa::fut_pending; }));
  // This check is fatal because the next line uses the exception.
  ASSERT_NE(result.exception(), nullptr);
  // The comparison is with the description of a fresh exception, so it does not depend on how a
  // description is worded around the text.
  EXPECT_EQ(result.exception()->description(), vexa::exception("no dialog here").description());
  EXPECT_TRUE(process_until([] { return lumvar_qml::counters::qml_transport_checker.load() == 0; }));

  string_map answer{{"earlier", "kept"}};
  plugin_abi::string_map_sink sink{xapi_out<string_map>::local(), &answer};
  // The plug-in still gets 0. An exception that escaped into its thread function would end the
  // whole process.
  EXPECT_EQ(plugin_asks({{"type", "folder"}}, &sink), 0);
  EXPECT_EQ(answer, (string_map{{"earlier", "kept"}}));
  runner = built;
}

TEST_F(FileSelect, APluginAskingBeforeAnyPageReachesTheProgramsDialogOnceTheViewClassHasStarted) {
  vexa_testing::temp_folder user_root;
  vexa_testing::temp_folder machine_root;
  // The roots are declared after the two folders they point to and are therefore destroyed before
  // them.
  vexa_testing::config_roots roots(user_root.path(), machine_root.path());
  // With this pointer null the host has no dialog function to pass requests to, and the call gives
  // 2. QuorQuickView::init has to install one again for the second request to succeed.
  g_plugin_abi_impl_file_select = nullptr;
  const string_map request = at(string_map{{"type", "file_single"}, {"path", "@"}});
  string_map answer;
  plugin_abi::string_map_sink sink{xapi_out<string_map>::local(), &answer};
  EXPECT_EQ(plugin_asks(request, &sink), 2) << "no dialog before the class start";

  QuorQuickView::init();
  dialog_player player(false, "two.txt");
  EXPECT_EQ(plugin_asks(request, &sink), 0);
  EXPECT_EQ(player.seen.size(), 1u);
  EXPECT_EQ(answer, at(string_map{{"checkbox", "false"}, {"_0", "@/two.txt"}, {"single", "@/two.txt"}}));
}

// Last: the event loop of the process ends here.
TEST_F(FileSelect, AfterTheEventLoopAPluginGetsNoDialogAndItsAnswerStays) {
  // quit has no effect before the loop runs, so it is queued: exec starts, handles the queued call
  // and returns.
  QMetaObject::invokeMethod(QCoreApplication::instance(), "quit", Qt::QueuedConnection);
  QCoreApplication::exec();

  dialog_player player(false, "one.txt");
  string_map answer{{"earlier", "kept"}};
  plugin_abi::string_map_sink sink{xapi_out<string_map>::local(), &answer};
  const string_map request = at(string_map{{"type", "file_single"}, {"path", "@"}});
  // The request returns with 0 and does not hang, although the loop that would have shown its
  // dialog has ended.
  EXPECT_EQ(plugin_asks(request, &sink), 0);
  EXPECT_EQ(answer, (string_map{{"earlier", "kept"}}));
  EXPECT_EQ(program_file_select(xapi_in<string_map>::local(), &request, &sink), 0) << "on the GUI thread";
  EXPECT_EQ(answer, (string_map{{"earlier", "kept"}}));
  // The events the loop left are still processed: nothing shows a dialog.
  QCoreApplication::processEvents();
  // This is checked after the remaining events have run, so a dialog that was only postponed would
  // be noticed too.
  EXPECT_TRUE(player.seen.empty());
}

}  // namespace
