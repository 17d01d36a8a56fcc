#pragma once

#include <QQuickView>
#include <QString>

#include <cstdint>
#include <string>

#include "qml_lumvar/application.h"
#include "qml_lumvar/url_interceptor.h"

// A page in a top-level Qt Quick view of its own, until the main view with
// its page methods exists: the view resolves the pages' runtime URLs and
// publishes the application object as "QuorApp", the page's state path as
// "rootPath" and every application context variable. It tells the
// application object its state root, page key and activation time as the
// main view will.
class PageView : public QQuickView, public PageWindowInfo {
  Q_OBJECT
public:
  PageView();
  ~PageView() override;
  PageView(const PageView&) = delete;
  PageView& operator=(const PageView&) = delete;

  // Loads the page file at path for the page name and state path; false,
  // with the component's errors logged, when the page does not load.
  bool load(const std::string& page_name, const std::string& path, const std::string& state_path);

  // Shows the window; the program's entry calls it by name, queued.
  Q_INVOKABLE void showWindow();

  std::string pageRootPath() const override { return root_path_; }
  QString pageKey() const override;
  int64_t activatedAt() const override { return activated_at_; }
  void setActivatedAt(int64_t time) override { activated_at_ = time; }

protected:
  // A closed page window goes, as the main view's does.
  bool event(QEvent* event) override;

private:
  QuorQuickViewInterceptor interceptor_;
  std::string page_name_;
  std::string root_path_;
  int64_t activated_at_ = 0;
};

// Opens the page file that the page name expands to in a new view with no
// parent, which deletes itself when its window closes. Returns null, and
// makes no window, when the file does not exist or the page fails to load.
// The caller shows it; since no view shows itself, a background view (one
// that a page may hide without closing) differs in nothing yet. GUI thread
// only.
QQuickView* openQMLFile(const std::string& path, bool background, const std::string& state_path);
