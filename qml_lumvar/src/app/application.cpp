#include "qml_lumvar/app/application.h"

#include <QCloseEvent>
#include <QFileOpenEvent>
#include <QFont>
#include <QProcess>
#include <QSessionManager>
#include <QTimer>
#include <QWindow>
#include <QQmlEngine>
#include <sstream>
#include <utility>

#include "QtUtils/json_convert.h"
#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/system/platform.h"
#include "base/system/process.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/threads/time.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "flags/item.h"
#include "qml_lumvar/startup/start_calls.h"

using qt_utils::fromUtf8;
using qt_utils::toUtf8;

namespace {

const flag::item g_schema_handling("2018-07-25 QUORLUMVAR-5085 fix schema handling on OSX", false);
const flag::item g_root_by_timer("2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows",
                                 false);
const flag::item g_utility_windows("2020-03-20 QUORLUMVAR-5476 fix utility windows behaviour", false);
const flag::item g_connect_lambda("2020-05-16 QUORLUMVAR-5521 fix connect lambda", false);
const flag::item g_dpi_scaling("2021-06-02 QUORLUMVAR-5785 fix dpi scaling in qt515", false);
const flag::item g_no_96dpi("2021-09-22 QUORLUMVAR-5861 do not set use96dpi attribute", false);

constexpr int k_root_settle_ms = 300;

const vexa::errlog& view_log() {
  static const vexa::errlog log("qml_view");
  return log;
}

// Touched on the GUI thread only.
QVariantMap& context_table() {
  static QVariantMap table;
  return table;
}
double g_pps_factor = 1.0;
bool g_pps_factor_read = false;

PageWindowInfo* page_info(QWindow* window) { return dynamic_cast<PageWindowInfo*>(window); }

// Among the visible, neither hidden nor minimized page windows of a key, the
// one that had the focus last; null when none.
QWindow* latest_visible_window(const QString& key) {
  QWindow* best = nullptr;
  int64_t best_time = 0;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    PageWindowInfo* info = page_info(window);
    if (info == nullptr || info->pageKey() != key || !window->isVisible()) continue;
    const QWindow::Visibility visibility = window->visibility();
    if (visibility == QWindow::Hidden || visibility == QWindow::Minimized) continue;
    if (best == nullptr || info->activatedAt() > best_time) {
      best = window;
      best_time = info->activatedAt();
    }
  }
  return best;
}

// Starts the program stored under key (machine-wide) with the URL as its
// one argument; false when no such program file exists.
bool start_handler(const std::string& key, const QUrl& url, const char* failed_text, bool with_path) {
  const std::string handler = xstd::get_config_string_ex(xstd::storage_machine, key, nullptr);
  if (handler.empty() || !vexa::file_exists(handler)) return false;
  if (!QProcess::startDetached(fromUtf8(handler), {QString::fromLatin1(url.toEncoded())})) {
    if (with_path)
      view_log().log_fmt_s(failed_text, handler);
    else
      view_log().log(failed_text);
  }
  return true;
}

}  // namespace

ConnectionList::~ConnectionList() {
  for (const QMetaObject::Connection& connection : connections_) QObject::disconnect(connection);
}

void ConnectionList::add(const QMetaObject::Connection& connection) {
  if (active_) connections_.push_back(connection);
}

QMLApplication::env::env(int count, char** vector) : argc(count), argv(vector) {
  QCoreApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
  QCoreApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
  if (g_dpi_scaling.enabled()) {
    qputenv("QT_SCALE_FACTOR_ROUNDING_POLICY", "PassThrough");
    if (!g_no_96dpi.enabled()) QCoreApplication::setAttribute(Qt::AA_Use96Dpi);
  }
  qputenv("QML_DISABLE_DISK_CACHE", "1");
  // The entry points it at the instance folder once it has one.
  qputenv("QML_DISK_CACHE_PATH", QByteArray::fromStdString(vexa::get_current_dir()));
}

QMLApplication::QMLApplication(env* e) : QApplication(e->argc, e->argv), m_connections(g_connect_lambda.enabled()) {
  m_connections.add(connect(this, &QGuiApplication::commitDataRequest, this, &QMLApplication::commitData));
  const bool by_timer = g_root_by_timer.enabled();
  if (!by_timer) {
    connect(this, SIGNAL(applicationStateChanged(Qt::ApplicationState)), this,
            SLOT(deprecatedOnApplicationStateChanged(Qt::ApplicationState)));
    m_rootThrottle.connectOutput(this, SLOT(deprecatedEmitNewRoot()));
  }
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  install_qml_source_file_hook();
  if (by_timer) {
    m_rootTimer = new QTimer(this);
    m_rootTimer->setSingleShot(true);
    m_connections.add(connect(this, &QGuiApplication::applicationStateChanged, this,
                              [this](Qt::ApplicationState) { m_rootTimer->start(k_root_settle_ms); }));
    m_connections.add(connect(this, &QGuiApplication::focusWindowChanged, this, &QMLApplication::focusChanged));
    m_connections.add(connect(m_rootTimer, &QTimer::timeout, this, &QMLApplication::settleRoot));
  }
  register_singleton_root();
}

QMLApplication::~QMLApplication() = default;

void QMLApplication::commitData(QSessionManager&) {
  view_log().log("got commitData");
  setContextVariable("shutdown", true);
  lumvar::shutdown(false);
}

bool QMLApplication::event(QEvent* e) {
  if (e->type() == QEvent::Close) {
    static const vexa::errlog log("osx");
    log.log("got app close");
    lumvar::shutdown_logoff();
    bool asked = false;
    for (QWindow* window : topLevelWindows()) {
      if (!window->isVisible()) continue;
      QMetaObject::invokeMethod(window, "close", Qt::QueuedConnection);
      asked = true;
    }
    if (!asked) return QApplication::event(e);
    // The windows close themselves; the application stays until they have.
    e->ignore();
    return false;
  }
  if (e->type() == QEvent::FileOpen) {
    view_log().log("url handler");
    openUrl(static_cast<QFileOpenEvent*>(e)->url());
    e->accept();
    return true;
  }
  return QApplication::event(e);
}

void QMLApplication::openUrl(const QUrl& url) {
  if (url.isEmpty()) return;
  const std::string text = url.toEncoded().toStdString();
  view_log().log_fmt_s("url scheme received: %1%", text);
  if (g_schema_handling.enabled()) {
    // Each scheme goes to the program installed for it, which may not be
    // this one; a launch that only brought such URLs has nothing to do.
    const std::string scheme = toUtf8(url.scheme());
    if (scheme.empty()) return;
    ++m_urlEvents;
    if (!start_handler(scheme + "::Gui", url, "failed to start handler: %1%", true))
      view_log().log("no installed handler for this scheme");
    return;
  }
  if (!m_started) {
    m_pendingUrl = QString::fromLatin1(url.toEncoded());
    return;
  }
  if (!start_handler(lumvar_qml::get_quorlumvar_schema("::Gui"), url, "failed to load quor lumvar instance", false))
    view_log().log("no installed version of quor lumvar found on system");
}

void QMLApplication::focusChanged(QWindow* window) {
  m_rootTimer->start(k_root_settle_ms);
  QWindow* top = window;
  while (top != nullptr && top->parent() != nullptr) top = top->parent();
  if (PageWindowInfo* info = top != nullptr ? page_info(top) : nullptr) {
    info->setActivatedAt(static_cast<int64_t>(vexa::relative_time()));
    m_focusRoot = info->pageRootPath();
    if (g_utility_windows.enabled()) m_focusKey = toUtf8(info->pageKey());
  }
  std::ostringstream address;
  address << static_cast<const void*>(top);
  view_log().log(vexa::fmt("focus: %1% key: %2%").add(address.str()).add(m_focusRoot).str());
}

void QMLApplication::settleRoot() {
  view_log().log("timeout");
  m_rootTimer->stop();
  const bool active = applicationState() == Qt::ApplicationActive;
  const std::string new_root = active ? m_focusRoot : std::string();
  const std::string old_root = m_currentRoot;
  if (g_utility_windows.enabled()) {
    if (!new_root.empty()) m_currentRoot = new_root;
    if (!active) return;
    if (old_root != new_root) emit stateRootHide(fromUtf8(old_root));
    // Only a root's main page brings the root to the front; a utility
    // window of the root does not.
    const QStringList pages = m_mainPages[new_root];
    if (pages.contains(fromUtf8(m_focusKey))) emit stateRootShow(fromUtf8(new_root));
    return;
  }
  const bool was_active = std::exchange(m_wasActive, active);
  m_currentRoot = new_root;
  if (!active) return;
  if (was_active && old_root == new_root) return;
  if (old_root != new_root) emit stateRootHide(fromUtf8(old_root));
  emit stateRootShow(fromUtf8(new_root));
}

void QMLApplication::addToMainPages(const std::string& root, const QString& key) { m_mainPages[root].append(key); }

void QMLApplication::visibilityHidden(const std::string& root) {
  if (g_utility_windows.enabled()) {
    for (const QString& key : m_mainPages[root])
      if (latest_visible_window(key) != nullptr) return;
    m_currentRoot = "#" + m_focusRoot;
  }
  emit stateRootHide(fromUtf8(root));
}

void QMLApplication::deprecatedOnApplicationStateChanged(Qt::ApplicationState state) {
  view_log().log_fmt_i("app state: %1%", static_cast<int>(state));
  if (state != Qt::ApplicationActive) m_wasInactive = true;
}

void QMLApplication::deprecatedEmitNewRoot() {
  const bool was_inactive = std::exchange(m_wasInactive, false);
  if (m_pendingRoot == m_announcedRoot) {
    if (was_inactive) emit applicationReactivated();
    return;
  }
  m_announcedRoot = m_pendingRoot;
  emit applicationRootChanged(m_pendingRoot);
}

quorjson::element QMLApplication::toJsonElement(const QJSValue& value) {
  return qt_utils::toJsonElement(value.toVariant());
}

quorjson::element QMLApplication::toJsonElement(const QVariant& value) {
  if (value.userType() == qMetaTypeId<QJSValue>()) return toJsonElement(value.value<QJSValue>());
  return qt_utils::toJsonElement(value);
}

QVariantMap QMLApplication::contextVariables() { return context_table(); }

QString QMLApplication::resourcePath(QString dir, QString file) {
  if (dir.contains("..") || file.contains("..")) return {};
  std::string path = lumvar_qml::get_resource_path(toUtf8(dir), toUtf8(file));
  vexa::fix_separators(path);
  return fromUtf8(path);
}

void QMLApplication::dirOpen(QString filePath) {
  std::string folder = vexa::dirname(toUtf8(filePath));
  vexa::scheduler_pool().execute(vexa::runnable_of([folder = std::move(folder)] {
    try {
      vexa::generic_open(folder);
    } catch (const vexa::exception& e) {
      view_log().log_fmt_s("dirOpen: %1%", e.description());
    }
  }));
}

bool QMLApplication::dirExists(QString filePath) { return vexa::file_exists(vexa::dirname(toUtf8(filePath))); }

void QMLApplication::applyFont(QString f) { setFont(QFont(f)); }

void QMLApplication::setFontSizeMultiply(double pointSize) {
  qputenv("QT_QUICK_FONT_DPI_MULTIPLY", QByteArray::number(static_cast<long long>(pointSize * 100)));
}

void QMLApplication::setContextVariable(QString name, QVariant var) {
  if (var.userType() == qMetaTypeId<QJSValue>()) var = var.value<QJSValue>().toVariant();
  context_table().insert(name, var);
}

int QMLApplication::pps(double i) {
  QVariantMap& table = context_table();
  if (!g_pps_factor_read && table.contains("pps")) {
    g_pps_factor = table.value("pps").toDouble();
    g_pps_factor_read = true;
  }
  return static_cast<int>(i * g_pps_factor + 0.5);
}

QString QMLApplication::getQuorEvrionHWID() {
  return fromUtf8(xstd::get_config_string_ex(xstd::storage_machine, "Quor Evrion\\uid", nullptr));
}

QString QMLApplication::base_platform() { return fromUtf8(vexa::platform()); }

bool QMLApplication::isTalkPluginEnabled() { return true; }

bool QMLApplication::platform_phone() { return false; }

bool QMLApplication::instant_app() { return vexa::instant_app; }

QVariant QMLApplication::stateFromRoot(QString path) {
  try {
    if (plugin_abi::state_ifc* root = plugin::get_root_state()) {
      const quorjson::element value = plugin_abi::state_ref(root).get(toUtf8(path));
      if (!value.is_null()) return qt_utils::fromJsonElement(value);
    }
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("stateFromRoot: %1%", e.description());
  }
  return QString();
}
