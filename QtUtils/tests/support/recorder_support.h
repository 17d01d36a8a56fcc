#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QTableWidget>
#include <QWidget>
#include <map>
#include <string>
#include <vector>

#include "QtUtils/tr_recorder.h"
#include "QtUtils/tr_status.h"
#include "QtUtils/utf8.h"
#include "qt_application.h"
#include "testing/support.h"

// What the recording tests share: a recorder
// installed for one test, and reading back the status window it opens.
namespace recorder_testing {

using qt_testing::application_environment;

inline qt_utils::TranslationRecorder::contexts_t test_contexts() {
  return {{"standard dialogs", {"low"}}, {"QtUtilsTrStatus", {"hidden"}}};
}

inline vexa::translation_recorder::header test_header() {
  vexa::translation_recorder::header head;
  head.module_name = "Quor Lumvar";
  head.program_name = "quorlumvar";
  head.version = "1.2.3";
  head.platform = "linux";
  head.translation_version = "7";
  return head;
}

// A recorder as the application's translator and event filter for the
// life of the object.
class installed_recorder {
public:
  installed_recorder() : recorder(test_header(), test_contexts()) {
    QCoreApplication::instance()->installEventFilter(&recorder);
    QCoreApplication::installTranslator(&recorder);
  }
  ~installed_recorder() {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (qobject_cast<qt_utils::TranslationStatus*>(widget)) delete widget;
    }
    QCoreApplication::removeTranslator(&recorder);
  }
  installed_recorder(const installed_recorder&) = delete;
  installed_recorder& operator=(const installed_recorder&) = delete;

  qt_utils::TranslationRecorder recorder;
};

// The status windows open now.
inline std::vector<qt_utils::TranslationStatus*> status_windows() {
  std::vector<qt_utils::TranslationStatus*> found;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* status = qobject_cast<qt_utils::TranslationStatus*>(widget)) found.push_back(status);
  }
  return found;
}

// Runs the event loop until a status window is open, within a generous
// bound of rounds; null when none came.
inline qt_utils::TranslationStatus* wait_for_status_window(std::size_t already = 0) {
  for (int round = 0; round < 500; ++round) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    const auto windows = status_windows();
    if (windows.size() > already) return windows.back();
  }
  return nullptr;
}

// One row of "trList".
struct listed {
  std::string status;
  std::string output;
  std::string context;
  QRect rect;
  std::string style;
};

// The rows by their first cell.
inline std::map<std::string, listed> rows_of(qt_utils::TranslationStatus& status) {
  auto* list = status.findChild<QTableWidget*>("trList");
  std::map<std::string, listed> rows;
  if (!list) return rows;
  for (int row = 0; row < list->rowCount(); ++row) {
    auto text = [&](int column) {
      const QTableWidgetItem* item = list->item(row, column);
      return item ? qt_utils::toUtf8(item->text()) : std::string();
    };
    const QTableWidgetItem* first = list->item(row, 0);
    rows[text(0)] = {text(1), text(2), text(3), first->data(Qt::UserRole).toRect(),
                     qt_utils::toUtf8(first->data(Qt::UserRole + 1).toString())};
  }
  return rows;
}

// A text the status window must list, with its status and place.
struct listed_text {
  const char* cstring;
  const char* status;
  QRect rect;
};

inline void expect_listed(qt_utils::TranslationStatus& status, const std::vector<listed_text>& texts) {
  const auto rows = rows_of(status);
  for (const listed_text& text : texts) {
    SCOPED_TRACE(text.cstring);
    const auto row = rows.find(text.cstring);
    if (row == rows.end()) {
      ADD_FAILURE() << "not listed";
      continue;
    }
    EXPECT_EQ(row->second.status, text.status);
    EXPECT_EQ(row->second.rect, text.rect);
  }
}

}  // namespace recorder_testing
