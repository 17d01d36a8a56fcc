/*
 * Shows pages in a Qt Quick window and carries each through opening, loading, replacement and
 * teardown. An open request checks the page file, stores its path, state and source URL, then
 * queues a reload, so the loading itself runs later from the event loop. With the multi_window
 * flag on, the reload builds the page by hand from a component, which may finish in a later
 * callback; otherwise the view loads the source itself. Both routes shut the old page down first
 * and set the context variables before the new root is created. Process-wide counters and flags
 * are shared by the views.
 */
#include "qml_lumvar/view/quor_quick_view.h"

#include <QCoreApplication>
#include <QCursor>
#include <QLibraryInfo>
#include <QMetaMethod>
#include <QMetaType>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPointer>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QScreen>
#include <QTimer>
#include <QVariant>

#include <map>
#include <mutex>

#include "QtUtils/json_convert.h"
#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/services/web_api_clients.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/startup/start_calls.h"
#include "qml_lumvar/video/frame_registry.h"
#include "qml_lumvar/view/page_expand.h"
#include "qml_lumvar/view/preproc_network.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

// Raised at the end of the constructor and lowered in the destructor, so it counts the views that
// are alive.
std::atomic<int32_t> g_qml_view_count{0};
// Counts successful texture size readings. Once it is above zero, views made later skip the
// onBeforeRendering connection.
std::atomic<int32_t> g_qml_view_gl_checks{0};

namespace {

namespace flags = lumvar_qml::view_flags;

const vexa::errlog& view_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

// Written once, when the first view is constructed; false until then and when the configuration
// cannot be read.
bool g_allow_refresh = false;

// A resource folder as the engine's import path: the folder part of the
// path of its "." entry.
QString resource_folder(const std::string& name) {
  return qt_utils::fromUtf8(vexa::dirname(lumvar_qml::get_resource_path(name, ".")));
}

void read_allow_refresh() {
  try {
    // Only the exact text "true" switches it on. An exception leaves the default, false, in place.
    g_allow_refresh = quor_lumvar::configuration_simple("config.qml.debug")->get("allow_refresh") == "true";
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("no debug configuration: %1%", e.description());
  }
}

// Needs an OpenGL context current on the calling thread. Without one the result is 0, which the
// callers take as "not known".
GLint max_texture_size() {
  GLint size = 0;
  if (QOpenGLContext* context = QOpenGLContext::currentContext())
    if (QOpenGLFunctions* gl = context->functions()) gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
  return size;
}

// The Loader's type is private to Qt Quick: found through its registered
// pointer type once Qt Quick has registered it, by name until then.
bool is_loader(const QQuickItem* item) {
  static const QMetaObject* loader = nullptr;
  if (!loader) loader = QMetaType::metaObjectForType(QMetaType::type("QQuickLoader*"));
  return loader ? loader->cast(item) != nullptr : item->inherits("QQuickLoader");
}

// Depth first over the child items; sub-pages go before the page.
void deactivate_loaders(QQuickItem* item) {
  for (QQuickItem* child : item->childItems()) deactivate_loaders(child);
  if (is_loader(item) && item->property("active").toBool()) item->setProperty("active", false);
}

// Setting a context property notifies every binding that reads it, even
// when the value stays: the same object is not set again.
void publish(QQmlContext& context, const QString& name, QObject* object) {
  if (context.contextProperty(name).value<QObject*>() == object) return;
  context.setContextProperty(name, object);
}

}  // namespace

bool lumvar_qml::allow_refresh() { return g_allow_refresh; }

// The order matters near the end: the interceptor is set on the engine before the preprocessor is
// attached to it, and both are in place before any page is loaded.
QuorQuickView::QuorQuickView(QWindow* parent, bool background)
    : QQuickView(parent), m_background(background), m_connections(flags::connect_lambda.enabled()) {
  // The view is handed to QML as "Quor". Explicit C++ ownership keeps the JavaScript garbage
  // collector from ever deleting it.
  QQmlEngine::setObjectOwnership(this, QQmlEngine::CppOwnership);
  const QString address = QString::number(reinterpret_cast<quintptr>(this));
  setObjectName(QStringLiteral("QuorQuickView:") + address);
  engine()->setObjectName(QStringLiteral("QuorQuickViewEngine:") + address);
  static std::once_flag debug_read;
  std::call_once(debug_read, read_allow_refresh);
  m_grid = xstd::get_config_string_ex(xstd::storage_user, "Quor Lumvar\\default_grid", nullptr);
  // Qt's own modules (QtQml, the controls, the layouts) are installed with
  // the system here rather than in the program's folders: their folder
  // comes last.
  engine()->setImportPathList({resource_folder("qml_lib"), QStringLiteral("qrc:/qt-project.org/imports"),
                               resource_folder("qml/dialogs"),
                               QLibraryInfo::location(QLibraryInfo::Qml2ImportsPath)});
  publish_objects();

  m_connections.add(connect(this, &QQuickView::statusChanged, this, &QuorQuickView::handleStatusChanged));
  connect(this, &QWindow::visibleChanged, this, &QuorQuickView::visiblityChanged);
  if (flags::multi_window.enabled()) {
    m_connections.add(connect(this, &QWindow::visibilityChanged, this, [this] {
      // The application hears of a hidden page only when no window of that page is left on screen.
      // With two windows, minimizing one ends the loop at the other, and the signal goes out once
      // that one is hidden or minimized too.
      for (QuorQuickView* view : pageWindows(pageKey())) {
        const Visibility shown = view->visibility();
        if (shown != QWindow::Hidden && shown != QWindow::Minimized) return;
      }
      if (auto* app = qobject_cast<QMLApplication*>(QCoreApplication::instance()))
        app->visibilityHidden(qt_utils::toUtf8(m_rootPath));
    }));
  }
  if (!flags::opengl_context.enabled()) {
    connect(this, &QQuickWindow::beforeRendering, this, &QuorQuickView::deprecated_onBeforeRendering);
  } else if (!m_background && g_qml_view_gl_checks.load() == 0) {
    // The direct connection runs the slot on the thread that emits the signal, the one where the
    // OpenGL context is current. A queued call would find no context there.
    connect(this, &QQuickWindow::beforeRendering, this, &QuorQuickView::onBeforeRendering, Qt::DirectConnection);
  }
  if (QScreen* shown_on = screen())
    connect(shown_on, &QScreen::virtualGeometryChanged, this, &QuorQuickView::screenGeometryChanged);
  ++g_qml_view_count;
  engine()->setUrlInterceptor(&m_interceptor);
  lumvar_qml::attach_page_preprocessor(*engine(), m_interceptor);
  if (!m_background) lumvar_qml::warm_up_grid(m_grid);
}

QuorQuickView::~QuorQuickView() {
  // The window's own teardown still emits (it hides the window): nothing of
  // it may reach this class's slots, which are gone by then.
  disconnect(this, nullptr, this, nullptr);
  // The disconnect above covers only signals the view itself sends; the screen is a separate
  // sender.
  if (QScreen* shown_on = screen()) disconnect(shown_on, nullptr, this, nullptr);
  if (flags::multi_window.enabled() && m_component) {
    if (flags::connect_lambda.enabled())
      disconnect(m_component, &QQmlComponent::statusChanged, this, &QuorQuickView::continue_reload_);
    // Detached first, because a child would be deleted at once with the view. This way the
    // component goes later, from the event loop.
    m_component->setParent(nullptr);
    m_component->deleteLater();
  }
  --g_qml_view_count;
  // Runs while the page and state paths are still set, as it does in pageOpen_intern.
  updatePages(false);
  saveChangedFlags();
  // The engine may still resolve URLs while the view's members go.
  engine()->setUrlInterceptor(nullptr);
}

void QuorQuickView::publish_objects() {
  publish(*rootContext(), QStringLiteral("Quor"), this);
  publish(*rootContext(), QStringLiteral("QuorApp"), QCoreApplication::instance());
}

bool QuorQuickView::pageOpen(const QString& pagePath, const QString& statePath, bool /*queued*/) {
  // One-time window setup, left until a page is really opened. A language change then reloads the
  // page through the event loop, so its texts are built again.
  if (m_firstOpen) {
    m_firstOpen = false;
    setFlags(Qt::Window | Qt::WindowFullscreenButtonHint);
    connect(&qt_utils::TrEngineTranslator::get(), &qt_utils::TrEngineTranslator::retranslateUi, this,
            &QuorQuickView::requestReload, Qt::QueuedConnection);
  }
  return pageOpen_intern(pagePath, statePath);
}

bool QuorQuickView::pageHelper(const QString& pagePath, const QString& statePath) {
  // Pages opened this way do not react to the window being shown or hidden through
  // visiblityChanged, and they skip the first-open setup of pageOpen.
  disconnect(this, &QWindow::visibleChanged, this, &QuorQuickView::visiblityChanged);
  return pageOpen_intern(pagePath, statePath);
}

// True means that the load was queued, not that the page works: load errors come later through
// pageError. False leaves the current page and its paths untouched.
bool QuorQuickView::pageOpen_intern(const QString& pagePath, const QString& statePath) {
  if (flags::multi_window.enabled() && pagePath == m_pagePath && statePath == m_rootPath) {
    view_log().log("ignore reload ...");
    return false;
  }
  if (m_closed || m_closeAtEnd) return false;
  if (m_openDepth > 1) view_log().log_fmt_i("pageOpen_intern recursion: %1%", m_openDepth);
  const std::string file = pageExpand(qt_utils::toUtf8(pagePath));
  if (file.empty() || !vexa::file_exists(file)) return false;
  ++m_openDepth;
  QString root = statePath;
  // The stored state path ends in a dot unless it is empty: "main" becomes "main.", while "main."
  // and "" stay as they are.
  if (!root.isEmpty() && !root.endsWith(QLatin1Char('.'))) root += QLatin1Char('.');
  view_log().log("opening page: " + file + " state: " + qt_utils::toUtf8(root));
  // Called with false before the paths change and with true after, so that each call sees the
  // paths it concerns.
  updatePages(false);
  // Reset first, so that without a state tree the page does not keep the state of the one before.
  m_pageState = plugin_abi::state_ref();
  if (plugin_abi::state_ifc* tree = quor_lumvar::gui_root_state())
    m_pageState = plugin_abi::state_ref(plugin_abi::state_ref(tree).child(qt_utils::toUtf8(root)));
  m_settingsPending = true;
  m_source = QUrl::fromLocalFile(qt_utils::fromUtf8(file));
  m_pagePath = pagePath;
  m_rootPath = root;
  updatePages(true);
  reload();
  --m_openDepth;
  return true;
}

void QuorQuickView::reload(bool /*queued*/) {
  // Queued, so a page whose own handler asks for a reload is not destroyed while that handler
  // still runs. The source is read when the call runs: two opens in a row both load the second
  // page.
  QMetaObject::invokeMethod(this, [this] { reload_(false); }, Qt::QueuedConnection);
}

void QuorQuickView::requestReload() { reload(false); }

bool QuorQuickView::dropped_when_closed(const char* slot) const {
  // With the check_close flag off nothing is dropped, even on a closed view.
  if (!flags::check_close.enabled() || !m_closed) return false;
  static const vexa::errlog log("check_closed");
  log.log_fmt_s("possible bug - ignore %1%", slot);
  return true;
}

void QuorQuickView::set_context_variables() {
  QQmlContext* context = rootContext();
  context->setContextProperty(QStringLiteral("rootPath"), m_rootPath);
  context->setContextProperty(QStringLiteral("gridConf"), qt_utils::fromUtf8(m_grid));
  const QVariantMap variables = QMLApplication::contextVariables();
  // Set last, so an application variable named "rootPath" or "gridConf" replaces the value set
  // above.
  for (auto it = variables.begin(); it != variables.end(); ++it) context->setContextProperty(it.key(), it.value());
}

void QuorQuickView::clear_content() {
  // The old page goes now, so that none of its bindings runs against the
  // next one (the view deletes a root it replaces).
  QPointer<QQuickItem> old = rootObject();
  setContent(QUrl(), nullptr, nullptr);
  // The guarded pointer is null if setContent already deleted the root, and deleting null does
  // nothing.
  delete old.data();
}

// The old page is shut down first, while its root object still exists. Clearing the cache makes
// the engine read and compile the files again instead of reusing its components.
void QuorQuickView::reload_(bool clear_cache) {
  if (dropped_when_closed("reload_")) return;
  callDestruct();
  if (clear_cache) engine()->clearComponentCache();
  if (!flags::multi_window.enabled()) {
    // Must come before setSource, which creates the page and evaluates bindings that read these
    // variables.
    set_context_variables();
    setCursor(Qt::ArrowCursor);
    setSource(m_source);
    setResizeMode(QQuickView::SizeRootObjectToView);
    if (QQuickItem* page = rootObject()) take_title(page);
    return;
  }
  if (m_component) view_log().log("cleanup start ...");
  // The page goes before the component that created it.
  clear_content();
  if (m_component) {
    delete m_component;
    m_component = nullptr;
    view_log().log("cleanup done");
  }
  m_component = new QQmlComponent(engine(), m_source, this);
  // A component that is already loaded or has failed sends no further change to wait for, so it is
  // continued directly.
  if (m_component->isLoading()) {
    view_log().log("waiting component load ...");
    connect(m_component, &QQmlComponent::statusChanged, this, &QuorQuickView::continue_reload_);
  } else {
    // The status is only nominal here: a component that failed at once is caught by
    // is_component_error, which asks the component itself.
    continue_reload_(QQmlComponent::Ready);
  }
}

void QuorQuickView::continue_reload_(QQmlComponent::Status status) {
  if (flags::component_on_close.enabled() && (status == QQmlComponent::Null || status == QQmlComponent::Loading)) {
    view_log().log_fmt_i("component state ignored: %1%", static_cast<int>(status));
    return;
  }
  if (!m_component) return;
  // One load must create one root, so later status changes are no longer listened to.
  disconnect(m_component, &QQmlComponent::statusChanged, this, &QuorQuickView::continue_reload_);
  if (is_component_error()) return;
  // The view may have been closed while the component was loading.
  if (dropped_when_closed("continue_reload_")) return;
  set_context_variables();
  setCursor(Qt::ArrowCursor);
  view_log().log("creating root ...");
  // The pointer owns the half-built page, so an early return below deletes it. Ownership passes to
  // the view only with release().
  std::unique_ptr<QObject> root(m_component->beginCreate(rootContext()));
  if (is_component_error()) return;
  // Set between beginCreate and completeCreate, so the page has these values before its completion
  // handlers run.
  if (const auto* properties = m_initialProperties.c_object()) {
    for (const auto& [name, value] : *properties)
      root->setProperty(name.c_str(), qt_utils::fromJsonElement(value));
  }
  m_component->completeCreate();
  // Completing the page can add errors of its own, so the component is asked again.
  if (is_component_error()) return;
  take_title(root.get());
  // The view takes an item as its page and deletes anything else.
  setContent(m_source, m_component, root.release());
  setResizeMode(QQuickView::SizeRootObjectToView);
  emit pageComplete();
}

void QuorQuickView::take_title(const QObject* page) {
  const QVariant title = page->property("title");
  // A page without a title property leaves the window title as it was.
  if (title.isValid()) setTitle(title.toString());
}

void QuorQuickView::handleStatusChanged(QQuickView::Status status) {
  // Null (the content cleared for the next page) and Loading (a page still
  // coming) are no failure.
  if (status != QQuickView::Error) return;
  // Covers errors the view reports itself, as after setSource; those of a component built by hand
  // go through is_component_error.
  for (const QQmlError& error : errors()) log_error(error);
  emit pageError();
}

// On an error this deletes the component and clears the pointer, so a caller that gets true must
// return without using it. A second call then gives false, and the failure is reported once.
bool QuorQuickView::is_component_error() {
  if (!m_component || !m_component->isError()) return false;
  for (const QQmlError& error : m_component->errors()) log_error(error);
  delete m_component;
  m_component = nullptr;
  emit pageError();
  return true;
}

void QuorQuickView::log_error(const QQmlError& error) const {
  const QUrl url = error.url();
  vexa::fmt line("error in %1%(%2%:%3%): %4%");
  // Pages read through the preprocessor report their "quorqml:" URL.
  const QString path = lumvar_qml::local_path_of(url);
  // The path is empty for URLs that are neither local files nor preprocessed pages; those are
  // logged as full URLs.
  line.add(qt_utils::toUtf8(path.isEmpty() ? url.toString() : path));
  line.add(std::to_string(error.line()));
  line.add(std::to_string(error.column()));
  line.add(qt_utils::toUtf8(error.description()));
  view_log().log(line.str());
}

// Quiets the outgoing page before it is replaced. With destruct_signals off it is left entirely to
// the deletion of its objects.
void QuorQuickView::callDestruct() {
  if (!flags::destruct_signals.enabled()) return;
  QQuickItem* root = rootObject();
  if (root) {
    QQmlContext* context = QQmlEngine::contextForObject(root);
    if (context && context->isValid())
      view_log().log("calling qml destructor: " + qt_utils::toUtf8(m_source.toString()));
  }
  publish_objects();
  if (root) deactivate_loaders(root);
  static const QMetaMethod closing = QMetaMethod::fromSignal(&QQuickWindow::closing);
  // Removes every receiver of the closing signal, whoever connected it, so handlers of the old
  // page do not answer for the next one.
  if (isSignalConnected(closing)) disconnect(this, &QQuickWindow::closing, nullptr, nullptr);
}

void QuorQuickView::onBeforeRendering() {
  const GLint size = max_texture_size();
  // No size could be read in this frame. The connection stays, and the next frame tries again.
  if (size == 0) return;
  view_log().log_fmt_i("openGl created, maxSize: %1%", size);
  g_image_ref_max_texture.store(size);
  ++g_qml_view_gl_checks;
  disconnect(this, &QQuickWindow::beforeRendering, this, &QuorQuickView::onBeforeRendering);
}

void QuorQuickView::deprecated_onBeforeRendering() {
  static std::once_flag checked;
  // The reading is made once per process, while each view drops its own connection after its first
  // call.
  std::call_once(checked, &QuorQuickView::checkOpenGLMax_dep);
  disconnect(this, &QQuickWindow::beforeRendering, this, &QuorQuickView::deprecated_onBeforeRendering);
}

void QuorQuickView::checkOpenGLMax_dep() {
  const GLint size = max_texture_size();
  view_log().log_fmt_i("openGl created, maxSize: %1%", size);
  // A size of 0 is logged but not stored, so the earlier value stays.
  if (size != 0) g_image_ref_max_texture_dep.store(size);
}

QString QuorQuickView::xmlDialog2Qml(QString xml) {
  std::map<std::string, std::string> texts;
  // No exception may cross back into the engine: a malformed description
  // gives the empty text.
  try {
    return qt_utils::fromUtf8(lumvar::xml_dialog_2_qml(qt_utils::toUtf8(xml), texts));
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("xmlDialog2Qml: %1%", e.description());
    return {};
  }
}

// In the form pageOpen_intern stores it, with the closing dot when it is not empty.
std::string QuorQuickView::pageRootPath() const { return qt_utils::toUtf8(m_rootPath); }
