#pragma once

#include <QTreeWidget>

#include "base/json.h"

namespace qt_utils {

// A window that shows a json value as a tree: one row per member or array
// item with its name ("[i]" for items) and, for texts and numbers, its
// value; objects and arrays show their size. GUI thread.
class TestJsonTreeWidget : public QTreeWidget {
  Q_OBJECT

public:
  // A window of its own even with a parent.
  explicit TestJsonTreeWidget(QWidget* parent);

  // Shows value in place of what was shown, expanded.
  void jsonUpdateElement(const quorjson::element& value);

public slots:
  // Refreshes the view from wherever the subclass takes its value; callable
  // by name through the meta-object. The base has no source.
  virtual void jsonUpdate();
};

}  // namespace qt_utils
