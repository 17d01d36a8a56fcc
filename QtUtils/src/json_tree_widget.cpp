/*
 * Shows a JSON element as a tree with path, type and value columns and updates it in place.
 * jsonUpdateElement() keeps a single top-level row with an empty path and passes it to
 * buildSubtree(), which sets the row by the element's type and calls itself for items and members.
 * Rows are matched by name through getItem(), so a row whose name remains is reused and keeps, for
 * instance, its expanded state.
 */
#include "QtUtils/json_tree_widget.h"

#include <QCoreApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include "QtUtils/utf8.h"

namespace qt_utils {

namespace {

enum column { k_path = 0, k_type = 1, k_value = 2 };

QString form_text(const char* text) { return QCoreApplication::translate("TestJsonTreeWidget", text); }

// takeChild() only detaches the row; the delete frees it along with its own children.
void remove_child(QTreeWidgetItem* row, int index) { delete row->takeChild(index); }

void remove_children(QTreeWidgetItem* row) {
  while (row->childCount() > 0) remove_child(row, row->childCount() - 1);
}

void show_scalar(QTreeWidgetItem* row, const char* type, const QString& value) {
  row->setText(k_type, type);
  row->setText(k_value, value);
  // A row that showed a container before must lose the old children.
  remove_children(row);
}

// A container shows no value of its own: what the row showed as a scalar
// before would read as the container's.
void show_container(QTreeWidgetItem* row, const char* type) {
  row->setText(k_type, type);
  row->setText(k_value, QString());
}

}  // namespace

TestJsonTreeWidget::TestJsonTreeWidget(QWidget* parent) : QWidget(parent), tree_(new QTreeWidget(this)) {
  if (objectName().isEmpty()) setObjectName("TestJsonTreeWidget");
  resize(400, 300);
  setWindowTitle(form_text("JSON View"));
  auto* grid = new QGridLayout(this);
  grid->setObjectName("gridLayout");
  tree_->setObjectName("jsonTreeWidget");
  tree_->setColumnCount(3);
  tree_->setHeaderLabels({form_text("Path"), form_text("Type"), form_text("Value")});
  tree_->header()->setStretchLastSection(false);
  grid->addWidget(tree_, 0, 0, 1, 1);
  for (int column = k_path; column <= k_value; ++column) tree_->resizeColumnToContents(column);
  tree_->setColumnWidth(k_type, 75);
}

void TestJsonTreeWidget::jsonUpdate() { refreshJson(); }

void TestJsonTreeWidget::refreshJson() {}

void TestJsonTreeWidget::jsonUpdateElement(const quorjson::element& value) {
  buildSubtree(getItem(tree_->invisibleRootItem(), std::string()), value);
}

// Searches the direct children by path text; a missing name gets a new row at the end of parent.
QTreeWidgetItem* TestJsonTreeWidget::getItem(QTreeWidgetItem* parent, const std::string& name) {
  const QString text = fromUtf8(name);
  for (int i = 0; i < parent->childCount(); ++i)
    if (parent->child(i)->text(k_path) == text) return parent->child(i);
  auto* item = new QTreeWidgetItem(parent);
  item->setText(k_path, text);
  return item;
}

void TestJsonTreeWidget::buildSubtree(QTreeWidgetItem* row, const quorjson::element& value) {
  if (const std::string* text = value.c_string()) {
    show_scalar(row, "string", fromUtf8(*text));
  } else if (const long long* number = value.c_number()) {
    show_scalar(row, "number", QString::number(*number));
  } else if (const netbuf* bytes = value.c_netbuf()) {
    show_scalar(row, "netbuf", QString("nb(%1)").arg(bytes->size()));
  } else if (const auto* items = value.c_array()) {
    show_container(row, "array");
    const int count = static_cast<int>(items->size());
    while (row->childCount() > count) remove_child(row, row->childCount() - 1);
    // Only a row named exactly as its index is that item's: a key such as
    // "01" left from an object would otherwise stand beside the row "1".
    for (int i = 0; i < row->childCount();) {
      // i advances only past a row that fits, since a removal moves the next row to i: rows "0",
      // "x", "1" lose "x", and "1" is then checked as index 1.
      if (row->child(i)->text(k_path) == QString::number(i))
        ++i;
      else
        remove_child(row, i);
    }
    // The rows left by now are numbered from 0 without a gap, so the ones getItem() adds continue
    // the order of the array.
    for (int i = 0; i < count; ++i) buildSubtree(getItem(row, std::to_string(i)), (*items)[i]);
  } else if (const auto* members = value.c_object()) {
    show_container(row, "object");
    // Rows of vanished keys go first. New keys are appended after the rows that stayed, so the
    // order shown can differ from that of members.
    for (int i = 0; i < row->childCount();) {
      if (members->count(toUtf8(row->child(i)->text(k_path))) != 0)
        ++i;
      else
        remove_child(row, i);
    }
    for (const auto& [key, member] : *members) buildSubtree(getItem(row, key), member);
  }
}

}  // namespace qt_utils
