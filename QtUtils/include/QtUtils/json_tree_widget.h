#pragma once

#include <QWidget>

#include <string>

#include "base/json/json.h"

class QTreeWidget;
class QTreeWidgetItem;

namespace qt_utils {

// A debug window that shows a json value as a tree, one row per node with
// its name in its parent (a key, an item's index, the empty text for the
// top), its type and its value. Updates reuse the rows of what stayed, so
// expanded branches survive them. GUI thread.
class TestJsonTreeWidget : public QWidget {
  Q_OBJECT

public:
  explicit TestJsonTreeWidget(QWidget* parent);

  // Refreshes the view from the derived view's source (refreshJson);
  // callable by name through the meta-object.
  Q_INVOKABLE void jsonUpdate();

  // Shows value under the top row.
  void jsonUpdateElement(const quorjson::element& value);
  // The first child of parent named name, else a new last child so named.
  QTreeWidgetItem* getItem(QTreeWidgetItem* parent, const std::string& name);
  // Updates row and its children to show value; null and raw values leave
  // the row as it is.
  void buildSubtree(QTreeWidgetItem* row, const quorjson::element& value);

  QTreeWidget* tree() const { return tree_; }

protected:
  // Fetches the derived view's value and shows it with jsonUpdateElement;
  // the base has no source.
  virtual void refreshJson();

private:
  QTreeWidget* tree_;
};

}  // namespace qt_utils
