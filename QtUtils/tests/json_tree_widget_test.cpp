#include "QtUtils/json_tree_widget.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTreeWidgetItem>

#include <string>
#include <vector>

#include "base/json.h"

namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "json_tree_widget_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return *app;
}

quorjson::element parsed(const std::string& text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

// Every row as its depth in blanks, its name, "=" and its value, in order.
void collect(const QTreeWidgetItem& item, int depth, std::vector<std::string>& rows) {
  for (int i = 0; i < item.childCount(); ++i) {
    const QTreeWidgetItem& child = *item.child(i);
    rows.push_back(std::string(depth, ' ') + child.text(0).toStdString() + "=" + child.text(1).toStdString());
    EXPECT_TRUE(child.childCount() == 0 || child.isExpanded()) << rows.back();
    collect(child, depth + 1, rows);
  }
}

std::vector<std::string> rows_of(const qt_utils::TestJsonTreeWidget& tree) {
  std::vector<std::string> rows;
  collect(*tree.invisibleRootItem(), 0, rows);
  return rows;
}

TEST(TestJsonTreeWidget, ShowsEveryMemberAndItemWithItsValueAndReplacesWhatItShowed) {
  application();
  QWidget owner;
  qt_utils::TestJsonTreeWidget tree(&owner);
  EXPECT_TRUE(tree.isWindow());
  struct Case {
    const char* json;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {R"({"b":{"c":"x","n":-5},"a":[1,"two",[],{}],"z":null})",
       {"a=[4]", " [0]=1", " [1]=two", " [2]=[0]", " [3]={0}", "b={2}", " c=x", " n=-5", "z=null"}},
      {R"({"grüße":"schön"})", {"grüße=schön"}},
      {R"("only a text")", {}},
      {"{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    tree.jsonUpdateElement(parsed(c.json));
    EXPECT_EQ(rows_of(tree), c.rows);
  }
}

}  // namespace
