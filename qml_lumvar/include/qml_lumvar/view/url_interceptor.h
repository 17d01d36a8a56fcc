#pragma once

#include <QQmlAbstractUrlInterceptor>
#include <QUrl>

#include <atomic>

class QQmlEngine;

// Turns the URLs of the pages' own scheme "runtime" into local file URLs:
// the host and the path, decoded and joined with "/", form a page name
// (pageExpand), so "runtime://qml/Main.qml" loads the resource
// "qml//Main.qml". Query and fragment are dropped; a name without a known
// first folder gives an empty URL, which the engine then fails to load.
// Every other URL passes unchanged and unlogged, except that, once the page
// preprocessor is on, page files are read as "quorqml:" URLs while the
// engine given to setPreprocEngine reads those (preproc_network.h).
//
// Each view's engine has one; the engine calls it on whichever thread it
// resolves URLs on. Never throws.
class QuorQuickViewInterceptor : public QQmlAbstractUrlInterceptor {
public:
  ~QuorQuickViewInterceptor() override;
  QUrl intercept(const QUrl& url, QQmlAbstractUrlInterceptor::DataType type) override;

  // The engine this interceptor serves; null (the start) reads page files
  // as plain files.
  void setPreprocEngine(const QQmlEngine* engine) { m_preprocEngine.store(engine); }

private:
  std::atomic<const QQmlEngine*> m_preprocEngine{nullptr};
};
