#include "qml_lumvar/view/preproc_network.h"

#include <QFile>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QQmlEngine>
#include <QQmlNetworkAccessManagerFactory>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "common/config/locations.h"
#include "qml_lumvar/startup/resources.h"
#include "qml_lumvar/startup/start_calls.h"
#include "qml_lumvar/view/qml_preproc.h"
#include "qml_lumvar/view/url_interceptor.h"

namespace lumvar_qml {
namespace {

std::atomic<bool> g_enabled{false};

bool under(const QString& path, const std::string& folder) {
  const QString prefix = qt_utils::fromUtf8(folder) + QLatin1Char('/');
  return !folder.empty() && path.startsWith(prefix);
}

// Only a file that the preprocessor can change goes through it: the others
// load as plain files, at once, as they always did. A file that cannot be
// read stays a plain file too, and fails as one.
bool holds_directives(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) && file.readAll().contains("[#");
}

bool in_page_folders(const QString& path) {
  if (under(path, get_resource_path("", "qml")) || under(path, get_resource_path("", "qml_lib"))) return true;
  try {
    return under(path, quor_lumvar::get_loc_instance() + "/qml_runtime");
  } catch (const vexa::exception&) {
    // No instance folder for this user: it holds no pages.
    return false;
  }
}

// One "quorqml:" file, read and preprocessed when the request is made, and
// handed over from the thread's event loop as QNetworkReply wants it.
class page_file_reply : public QNetworkReply {
public:
  page_file_reply(QNetworkAccessManager::Operation operation, const QNetworkRequest& request, QObject* parent)
      : QNetworkReply(parent) {
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    if (operation == QNetworkAccessManager::GetOperation)
      read(local_path_of(request.url()));
    else
      fail(QNetworkReply::ProtocolInvalidOperationError, QStringLiteral("page files are only read"));
    QMetaObject::invokeMethod(this, &page_file_reply::deliver, Qt::QueuedConnection);
  }

  void abort() override {
    if (isFinished()) return;
    fail(QNetworkReply::OperationCanceledError, QStringLiteral("aborted"));
    content_.clear();
    deliver();
  }
  bool isSequential() const override { return true; }
  qint64 bytesAvailable() const override { return content_.size() - offset_ + QNetworkReply::bytesAvailable(); }

protected:
  qint64 readData(char* data, qint64 most) override {
    const qint64 count = std::min<qint64>(most, content_.size() - offset_);
    if (count <= 0) return isFinished() ? -1 : 0;
    std::memcpy(data, content_.constData() + offset_, static_cast<size_t>(count));
    offset_ += count;
    return count;
  }

private:
  void read(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
      fail(file.exists() ? QNetworkReply::ContentAccessDenied : QNetworkReply::ContentNotFoundError,
           file.errorString());
      return;
    }
    content_ = file.readAll();
    if (file.error() != QFileDevice::NoError) {
      content_.clear();
      fail(QNetworkReply::ContentAccessDenied, file.errorString());
      return;
    }
    qquick_preproc_file_impl(path, content_);
    setHeader(QNetworkRequest::ContentLengthHeader, QVariant::fromValue<qint64>(content_.size()));
    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
  }

  void fail(QNetworkReply::NetworkError code, const QString& text) {
    failed_ = true;
    setError(code, QStringLiteral("%1: %2").arg(url().toString(), text));
  }

  void deliver() {
    if (isFinished()) return;
    if (failed_) {
      emit errorOccurred(error());
    } else {
      emit metaDataChanged();
      emit downloadProgress(content_.size(), content_.size());
      emit readyRead();
    }
    setFinished(true);
    emit finished();
  }

  QByteArray content_;
  qint64 offset_ = 0;
  bool failed_ = false;
};

class preproc_access : public QNetworkAccessManager {
public:
  using QNetworkAccessManager::QNetworkAccessManager;

protected:
  QNetworkReply* createRequest(Operation operation, const QNetworkRequest& request, QIODevice* data) override {
    if (request.url().scheme() == QLatin1String(k_preproc_scheme))
      return new page_file_reply(operation, request, this);
    return QNetworkAccessManager::createRequest(operation, request, data);
  }
};

// Engines make their network access on their loader thread as well as on
// their own; the factory keeps nothing, so one serves every engine.
class preproc_access_factory : public QQmlNetworkAccessManagerFactory {
public:
  QNetworkAccessManager* create(QObject* parent) override { return new preproc_access(parent); }
};

preproc_access_factory& page_factory() {
  static preproc_access_factory factory;
  return factory;
}

}  // namespace

QString local_path_of(const QUrl& url) {
  if (url.scheme() == QLatin1String("file")) return url.toLocalFile();
  if (url.scheme() != QLatin1String(k_preproc_scheme)) return {};
  QUrl as_file = url;
  as_file.setScheme(QStringLiteral("file"));
  return as_file.toLocalFile();
}

void enable_page_preprocessor() { g_enabled.store(true); }
bool page_preprocessor_enabled() { return g_enabled.load(); }

QUrl preproc_url_for(const QUrl& url, bool page_source) {
  if (!page_preprocessor_enabled()) return url;
  const QString scheme = url.scheme();
  QUrl renamed = url;
  // Cheapest test first: the interceptor asks for every URL a page loads.
  const QString path = page_source && scheme == QLatin1String("file") ? url.toLocalFile() : QString();
  if (!path.isEmpty() && preproc_takes_path(path) && in_page_folders(path) && holds_directives(path)) {
    renamed.setScheme(QLatin1String(k_preproc_scheme));
    // "quorqml:///path", as the file's URL has it: without an authority Qt
    // takes the URL for a relative one in places.
    if (renamed.host().isNull()) renamed.setHost(QStringLiteral(""));
  } else if (!page_source && scheme == QLatin1String(k_preproc_scheme)) {
    renamed.setScheme(QStringLiteral("file"));
  }
  return renamed;
}

void attach_page_preprocessor(QQmlEngine& engine, QuorQuickViewInterceptor& interceptor) {
  engine.setNetworkAccessManagerFactory(&page_factory());
  interceptor.setPreprocEngine(&engine);
}

bool reads_preprocessed(const QQmlEngine* engine) {
  return engine && engine->networkAccessManagerFactory() == &page_factory();
}

}  // namespace lumvar_qml

void install_qml_source_file_hook() { lumvar_qml::enable_page_preprocessor(); }
