#include "qml_lumvar/url_interceptor.h"

#include "QtUtils/utf8.h"
#include "base/errlog.h"
#include "base/fmt.h"
#include "qml_lumvar/page_expand.h"

QuorQuickViewInterceptor::~QuorQuickViewInterceptor() = default;

QUrl QuorQuickViewInterceptor::intercept(const QUrl& url, QQmlAbstractUrlInterceptor::DataType type) {
  static const vexa::errlog log("url");
  if (url.scheme() != QLatin1String("runtime")) return url;
  vexa::fmt line("load: %1% type: %2% scheme: %3%");
  line.add(qt_utils::toUtf8(url.toString()));
  vexa::fmt_add_int(line, static_cast<int>(type));
  line.add(qt_utils::toUtf8(url.scheme()));
  log.log(line.str());
  const std::string name =
      qt_utils::toUtf8(url.host(QUrl::FullyDecoded) + QLatin1Char('/') + url.path(QUrl::FullyDecoded));
  const std::string path = pageExpand(name);
  if (path.empty()) return {};
  return QUrl::fromLocalFile(qt_utils::fromUtf8(path));
}
