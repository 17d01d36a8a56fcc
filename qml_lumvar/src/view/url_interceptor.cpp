#include "qml_lumvar/view/url_interceptor.h"

#include "QtUtils/utf8.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "qml_lumvar/view/page_expand.h"
#include "qml_lumvar/view/preproc_network.h"

QuorQuickViewInterceptor::~QuorQuickViewInterceptor() = default;

QUrl QuorQuickViewInterceptor::intercept(const QUrl& url, QQmlAbstractUrlInterceptor::DataType type) {
  static const vexa::errlog log("url");
  const bool page_source =
      (type == QQmlAbstractUrlInterceptor::QmlFile || type == QQmlAbstractUrlInterceptor::JavaScriptFile) &&
      lumvar_qml::reads_preprocessed(m_preprocEngine.load());
  if (url.scheme() != QLatin1String("runtime")) return lumvar_qml::preproc_url_for(url, page_source);
  vexa::fmt line("load: %1% type: %2% scheme: %3%");
  line.add(qt_utils::toUtf8(url.toString()));
  vexa::fmt_add_int(line, static_cast<int>(type));
  line.add(qt_utils::toUtf8(url.scheme()));
  log.log(line.str());
  const std::string name =
      qt_utils::toUtf8(url.host(QUrl::FullyDecoded) + QLatin1Char('/') + url.path(QUrl::FullyDecoded));
  const std::string path = pageExpand(name);
  if (path.empty()) return {};
  return lumvar_qml::preproc_url_for(QUrl::fromLocalFile(qt_utils::fromUtf8(path)), page_source);
}
