// The main view's members through which pages reach outside programs: links
// and the program's own actions, help topics, e-mail, files beside the
// program, file URLs, a second instance for joining, and the end of the
// program.
#include "qml_lumvar/services/view_links.h"

#include <QCoreApplication>
#include <QDir>
#include <QJSValue>
#include <QProcess>
#include <QUrl>

#include <fstream>
#include <map>
#include <vector>

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/system/platform.h"
#include "base/system/process.h"
#include "base/system/process_control.h"
#include "base/system/sysquery.h"
#include "base/tasks/timed_task.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/texts/text_utils.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/dialogs/message_boxes.h"
#include "qml_lumvar/view/quor_quick_view.h"

namespace {

const vexa::errlog& qml_view_log() {
  static const vexa::errlog log("qml_view");
  return log;
}

const vexa::errlog& view_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

std::string& exe_path_for_tests() {
  static std::string path;
  return path;
}

// A path below the program's folder: one that climbs out of it with a ".."
// piece is refused, so that a page reads only what lies beside the program.
bool stays_below(const std::string& path) {
  size_t start = 0;
  while (true) {
    const size_t end = path.find_first_of("/\\", start);
    if (path.compare(start, end == std::string::npos ? std::string::npos : end - start, "..") == 0) return false;
    if (end == std::string::npos) return true;
    start = end + 1;
  }
}

// The text file's lines, each ended by "\n" whatever the file's own line
// ends; empty when it cannot be read.
std::string text_lines(const std::string& path) {
  std::ifstream file(path);
  std::string content;
  for (std::string line; std::getline(file, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    content += line;
    content += '\n';
  }
  return content;
}

// Hands link to the system opener; a failure to start it changes nothing
// for the page.
void open_quietly(const std::string& link) {
  try {
    vexa::generic_open(link);
  } catch (const vexa::exception& e) {
    qml_view_log().log_fmt_s("failed to open URL: %1%", e.description());
  }
}

bool run_program_action(const std::string& text) {
  const vexa::url link(text);
  qml_view_log().log_fmt_s("program url action detected: %1%", link.host);
  for (const auto& param : link.params) qml_view_log().log_args("args: %1%=%2%", param.first.c_str(), param.second);
  if (link.host != "upgrade") {
    qml_view_log().log("program action is not supported");
    return false;
  }
  // The upgrade runs on its own; the page does not wait for it.
  try {
    quorjson::element argument;
    argument.make_number() = 1;
    quor_lumvar::gui_state_node("").call("new.upgrade", argument);
  } catch (const vexa::exception& e) {
    qml_view_log().log_fmt_s("upgrade not started: %1%", e.description());
  }
  return true;
}

}  // namespace

std::string lumvar_qml::view_exe_path() {
  return exe_path_for_tests().empty() ? vexa::get_exe_path() : exe_path_for_tests();
}

void lumvar_qml::set_view_exe_path_for_tests(const std::string& path) { exe_path_for_tests() = path; }

bool lumvar_qml::opener_link_allowed(const std::string& link) {
  if (!QUrl(qt_utils::fromUtf8(link), QUrl::StrictMode).isValid()) return false;
  for (const char* scheme : {"http:", "https:", "mailto:"})
    if (vexa::starts_with_ignores_case(link, scheme)) return true;
  return false;
}

bool QuorQuickView::performURLAction(const QString& url) {
  const std::string text = qt_utils::toUtf8(url);
  if (vexa::starts_with(text, "self://")) return run_program_action(text);
  qml_view_log().log_fmt_s("performing url action: %1%", text);
  if (!lumvar_qml::opener_link_allowed(text)) {
    qml_view_log().log_fmt_s("failed to open URL: %1%", text);
    return false;
  }
  open_quietly(text);
  return true;
}

QString QuorQuickView::getTopicLink(const QString& topic) {
  std::string link = quor_lumvar::help_redirect_address() + "/r301?program=quor-lumvar&platform=" + vexa::platform() +
                     "&os=" + vexa::os_version() + "&version=" + quor_lumvar::lumvar_version() +
                     "&topic=" + vexa::urlencode(qt_utils::toUtf8(topic), vexa::urlencode_strict, true) +
                     "&language=" + qt_utils::TrEngineTranslator::get().currentLanguage();
  try {
    const std::string custom = quor_lumvar::configuration_simple("config.options")->get("customization");
    if (!custom.empty()) link += "&custom=" + vexa::urlencode(custom, vexa::urlencode_strict, true);
  } catch (const vexa::exception& e) {
    qml_view_log().log_fmt_s("no customization: %1%", e.description());
  }
  return qt_utils::fromUtf8(link);
}

void QuorQuickView::showTopic(const QString& topic) {
  const std::string link = qt_utils::toUtf8(getTopicLink(topic));
  vexa::scheduler_pool().execute(vexa::runnable_of([link] { open_quietly(link); }));
}

void QuorQuickView::sendEmail(const QString& subject, const QString& body, const QString& recipient) {
  try {
    vexa::send_email(qt_utils::toUtf8(recipient), qt_utils::toUtf8(subject), qt_utils::toUtf8(body), "", false);
  } catch (const vexa::exception& e) {
    view_log().log(e.description());
  }
}

// There is no log sender on this platform.
void QuorQuickView::sendLog(const QString& /*subject*/, const QString& /*body*/) {}

QString QuorQuickView::getJoinPageURL(const QString& download_link, const QString& host) {
  return qt_utils::fromUtf8(quor_lumvar::get_join_page_url(qt_utils::toUtf8(download_link), qt_utils::toUtf8(host)));
}

void QuorQuickView::getFileContents(const QString& path, const QJSValue& cb) {
  const std::string relative = qt_utils::toUtf8(path);
  std::string content;
  if (stays_below(relative)) {
    content = text_lines(vexa::dirname(lumvar_qml::view_exe_path()) + "/" + relative);
  } else {
    qml_view_log().log_fmt_s("getFileContents: refused path: %1%", relative);
  }
  QJSValue callback = cb;
  if (callback.isCallable()) callback.call({QJSValue(qt_utils::fromUtf8(content))});
}

QString QuorQuickView::toLocalFile(const QUrl& fn) {
  return fn.isLocalFile() ? QDir::toNativeSeparators(fn.toLocalFile()) : QString();
}

QStringList QuorQuickView::toLocalFiles(const QList<QUrl>& fns) {
  QStringList paths;
  for (const QUrl& fn : fns)
    if (fn.isLocalFile()) paths.append(QDir::toNativeSeparators(fn.toLocalFile()));
  return paths;
}

QUrl QuorQuickView::fromLocalFile(const QString& fn) { return QUrl::fromLocalFile(QDir::fromNativeSeparators(fn)); }

void QuorQuickView::runClientInstance() {
  const QString program = qt_utils::fromUtf8(lumvar_qml::view_exe_path());
  QStringList arguments{QStringLiteral("--gui-type"), QStringLiteral("join_session")};
  try {
    const std::map<std::string, std::string> connect =
        quor_lumvar::configuration_simple("config")->get_map("app_on.load.connect");
    if (!connect.empty())
      arguments << QStringLiteral("--conn-options")
                << qt_utils::fromUtf8(vexa::cgi_get_param(connect, vexa::urlencode_strict));
  } catch (const vexa::exception& e) {
    qml_view_log().log_fmt_s("no connect options: %1%", e.description());
  }
  if (QProcess::startDetached(program, arguments)) return;
  raiseMessageBox(QMessageBox::Critical, QCoreApplication::translate("QApplication", "Error", "main"),
                  lumvar_qml::failed_to_start_text(program, arguments), QMessageBox::Close, QMessageBox::NoButton);
}

void QuorQuickView::exitProgram() { vexa::silent_terminate(false); }
