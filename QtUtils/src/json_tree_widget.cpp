#include "QtUtils/json_tree_widget.h"

#include <QStringList>
#include <QTreeWidgetItem>

#include <string>

#include "QtUtils/utf8.h"

namespace qt_utils {

namespace {

// The value column: the text of a scalar, the size of a container.
QString shown_value(const quorjson::element& value) {
  if (const auto* members = value.c_object()) return QString("{%1}").arg(members->size());
  if (const auto* items = value.c_array()) return QString("[%1]").arg(items->size());
  if (const long long* number = value.c_number()) return QString::number(*number);
  if (value.is_null()) return "null";
  if (const std::string* raw = value.c_raw_javascript()) return fromUtf8(*raw);
  if (const netbuf* raw = value.c_raw_javascript_nb()) return fromUtf8(raw->to_string());
  return fromUtf8(value.to_stdstring());
}

void add_children(QTreeWidgetItem& parent, const quorjson::element& value) {
  const auto add = [&parent](const QString& name, const quorjson::element& child) {
    auto* item = new QTreeWidgetItem(&parent, QStringList{name, shown_value(child)});
    add_children(*item, child);
  };
  if (const auto* members = value.c_object()) {
    for (const auto& [name, member] : *members) add(fromUtf8(name), member);
  } else if (const auto* items = value.c_array()) {
    for (size_t i = 0; i < items->size(); ++i) add(QString("[%1]").arg(i), (*items)[i]);
  }
}

}  // namespace

TestJsonTreeWidget::TestJsonTreeWidget(QWidget* parent) : QTreeWidget(parent) {
  setWindowFlags(Qt::Window);
  setColumnCount(2);
  setHeaderLabels({"name", "value"});
}

void TestJsonTreeWidget::jsonUpdateElement(const quorjson::element& value) {
  clear();
  add_children(*invisibleRootItem(), value);
  expandAll();
}

void TestJsonTreeWidget::jsonUpdate() {}

}  // namespace qt_utils
