/*
 * Opens a page in a new, parentless view and returns it to the caller, or null when no file stands
 * behind the path.
 */
#include "qml_lumvar/view/open_qml_file.h"

#include "QtUtils/utf8.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "qml_lumvar/view/page_expand.h"

QuorQuickView* openQMLFile(const std::string& path, bool background, const std::string& state_path) {
  static const vexa::errlog log("QuorQuickView");
  log.log_fmt_s("opening: %1%", path);
  const std::string file = pageExpand(path);
  // pageExpand answers with an empty name for a path outside its known prefixes.
  if (file.empty() || !vexa::file_exists(file)) return nullptr;
  auto* view = new QuorQuickView(nullptr, background);
  const QString page = qt_utils::fromUtf8(path), state = qt_utils::fromUtf8(state_path);
  if (background)
    view->pageHelper(page, state);
  else
    view->pageOpen(page, state, false);
  return view;
}
