#include "qml_lumvar/open_qml_file.h"

#include <QCoreApplication>
#include <QEvent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQmlError>
#include <QQuickItem>
#include <QVariant>

#include <memory>

#include "QtUtils/utf8.h"
#include "base/errlog.h"
#include "base/fs.h"
#include "qml_lumvar/page_expand.h"

namespace {

const vexa::errlog& view_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

}  // namespace

PageView::PageView() {
  engine()->setUrlInterceptor(&interceptor_);
  setResizeMode(QQuickView::SizeRootObjectToView);
}

PageView::~PageView() {
  // The engine may still resolve URLs while the view's members go.
  engine()->setUrlInterceptor(nullptr);
}

bool PageView::load(const std::string& page_name, const std::string& path, const std::string& state_path) {
  page_name_ = page_name;
  root_path_ = state_path;
  if (!root_path_.empty() && !root_path_.ends_with('.')) root_path_ += '.';
  QQmlContext* context = rootContext();
  context->setContextProperty(QStringLiteral("QuorApp"), QCoreApplication::instance());
  context->setContextProperty(QStringLiteral("rootPath"), qt_utils::fromUtf8(root_path_));
  const QVariantMap variables = QMLApplication::contextVariables();
  for (auto it = variables.begin(); it != variables.end(); ++it) context->setContextProperty(it.key(), it.value());
  setSource(QUrl::fromLocalFile(qt_utils::fromUtf8(path)));
  if (status() != QQuickView::Ready) {
    for (const QQmlError& error : errors()) view_log().log_fmt_s("page error: %1%", qt_utils::toUtf8(error.toString()));
    return false;
  }
  // A page names its window through its "title".
  const QVariant title = rootObject()->property("title");
  if (title.isValid()) setTitle(title.toString());
  return true;
}

void PageView::showWindow() { show(); }

QString PageView::pageKey() const { return qt_utils::fromUtf8(page_name_ + "#" + root_path_); }

bool PageView::event(QEvent* event) {
  if (event->type() == QEvent::Close) deleteLater();
  return QQuickView::event(event);
}

QQuickView* openQMLFile(const std::string& path, bool /*background*/, const std::string& state_path) {
  view_log().log_fmt_s("opening: %1%", path);
  const std::string file = pageExpand(path);
  if (file.empty() || !vexa::file_exists(file)) return nullptr;
  auto view = std::make_unique<PageView>();
  if (!view->load(path, file, state_path)) return nullptr;
  return view.release();
}
