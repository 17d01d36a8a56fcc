/*
 * Feeds JSON values to the tree widget and compares what it shows with expected lists of text
 * rows. rows_of flattens the whole tree through collect, while top_row and row_at pick out single
 * items whose pointers can be compared across updates. Values go in through jsonUpdateElement, and
 * the tree is read straight afterwards without turning the event loop.
 */
#include "QtUtils/json_tree_widget.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGridLayout>
#include <QHeaderView>
#include <QTranslator>
#include <QTreeWidget>
#include <QTreeWidgetItem>

#include <string>
#include <vector>

#include "base/json/json.h"
#include "support/qt_application.h"

namespace {

// Runs before main, while SetUp waits until the test run starts, so no QWidget may be built at
// namespace scope here.
[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

quorjson::element parsed(const std::string& text) {
  quorjson::element value;
  quorjson::element::parse_json(value, text.data(), static_cast<int32_t>(text.size()));
  return value;
}

// Every row below the top as its depth in blanks and its three columns
// joined by "|", in order.
void collect(const QTreeWidgetItem& item, int depth, std::vector<std::string>& rows) {
  for (int i = 0; i < item.childCount(); ++i) {
    const QTreeWidgetItem& child = *item.child(i);
    rows.push_back(std::string(depth, ' ') + child.text(0).toStdString() + "|" + child.text(1).toStdString() + "|" +
                   child.text(2).toStdString());
    collect(child, depth + 1, rows);
  }
}

// Null when the tree has no top-level row or several, so an item returned is known to be the only
// one.
QTreeWidgetItem* top_row(const qt_utils::TestJsonTreeWidget& view) {
  QTreeWidgetItem* root = view.tree()->invisibleRootItem();
  return root->childCount() == 1 ? root->child(0) : nullptr;
}

std::vector<std::string> rows_of(const qt_utils::TestJsonTreeWidget& view) {
  std::vector<std::string> rows;
  collect(*view.tree()->invisibleRootItem(), 0, rows);
  return rows;
}

// The row at a path of names below the top row, or none.
QTreeWidgetItem* row_at(const qt_utils::TestJsonTreeWidget& view, const std::vector<const char*>& path) {
  QTreeWidgetItem* item = top_row(view);
  for (const char* name : path) {
    QTreeWidgetItem* next = nullptr;
    // The first child of that name wins. Once a name isn't found, item is null, the loop is
    // skipped for the rest of the path and the result is null.
    for (int i = 0; item && i < item->childCount() && !next; ++i)
      if (item->child(i)->text(0) == name) next = item->child(i);
    item = next;
  }
  return item;
}

// Marks each text of the widget's own context with "de:", so "Path" becomes "de:Path". For other
// contexts the null QString makes Qt go on to its next translator and finally to the source text.
// isEmpty is overridden because a QTranslator that loaded no file reports itself empty, and
// installTranslator then returns false.
class german_titles final : public QTranslator {
public:
  bool isEmpty() const override { return false; }
  QString translate(const char* context, const char* source, const char*, int) const override {
    if (QLatin1String(context) != QLatin1String("TestJsonTreeWidget")) return QString();
    return QString("de:%1").arg(QLatin1String(source));
  }
};

TEST(TestJsonTreeWidget, BuildsItsFormWithTranslatedTexts) {
  german_titles translator;
  QCoreApplication::installTranslator(&translator);
  qt_utils::TestJsonTreeWidget view(nullptr);
  // Only the constructor ran with the translator installed, so the "de:" texts below show that it
  // fetched them itself.
  QCoreApplication::removeTranslator(&translator);
  EXPECT_EQ(view.objectName(), "TestJsonTreeWidget");
  EXPECT_EQ(view.size(), QSize(400, 300));
  EXPECT_EQ(view.windowTitle(), "de:JSON View");
  ASSERT_NE(view.findChild<QGridLayout*>("gridLayout"), nullptr);
  EXPECT_EQ(view.findChild<QTreeWidget*>("jsonTreeWidget"), view.tree());
  const QTreeWidgetItem* header = view.tree()->headerItem();
  EXPECT_EQ(header->text(0), "de:Path");
  EXPECT_EQ(header->text(1), "de:Type");
  EXPECT_EQ(header->text(2), "de:Value");
  EXPECT_FALSE(view.tree()->header()->stretchLastSection());
  EXPECT_EQ(view.tree()->columnWidth(1), 75);

  // Declared before child: locals are destroyed in reverse, so child leaves its parent first. The
  // other way round, owner would delete a widget that lives on the stack.
  QWidget owner;
  owner.setObjectName("owner");
  qt_utils::TestJsonTreeWidget child(&owner);
  EXPECT_EQ(child.objectName(), "TestJsonTreeWidget");
  EXPECT_EQ(child.parentWidget(), &owner);
}

TEST(TestJsonTreeWidget, UpdatesShowEachValueAndKeepTheRowsThatStay) {
  struct Case {
    const char* name;
    const char* json;  // "" for a netbuf of 16 bytes under "nb"
    std::vector<std::string> rows;
  };
  // The order matters, as each update starts from the rows the case before left. The second case
  // keeps "a", drops "b" and appends "c"; the null case still shows "c" as an object with all its
  // rows, because they date from the case before.
  const Case cases[] = {
      {"members in key order", R"({"b":1,"a":"x"})", {"|object|", " a|string|x", " b|number|1"}},
      {"a gone key goes, a new one is appended", R"({"a":"x","c":2})", {"|object|", " a|string|x", " c|number|2"}},
      {"nesting, negative numbers, UTF-8", R"({"a":"grüße","c":{"n":-5,"l":[1,"two"]}})",
       {"|object|", " a|string|grüße", " c|object|", "  l|array|", "   0|number|1", "   1|string|two",
        "  n|number|-5"}},
      {"a null leaves its row and children", R"({"a":"y","c":null})",
       {"|object|", " a|string|y", " c|object|", "  l|array|", "   0|number|1", "   1|string|two",
        "  n|number|-5"}},
      {"a scalar drops the children", R"({"a":"y","c":3})", {"|object|", " a|string|y", " c|number|3"}},
      {"an array of five", R"({"a":[0,1,2,3,4]})",
       {"|object|", " a|array|", "  0|number|0", "  1|number|1", "  2|number|2", "  3|number|3", "  4|number|4"}},
      {"shrinks to two", R"({"a":[0,"one"]})", {"|object|", " a|array|", "  0|number|0", "  1|string|one"}},
      {"an object's keys that are not indexes go",
       R"({"a":{"0":"k","01":"l","7":"m","x":"n"}})",
       {"|object|", " a|object|", "  0|string|k", "  01|string|l", "  7|string|m", "  x|string|n"}},
      {"... when it becomes an array of three", R"({"a":[5,6,7]})",
       {"|object|", " a|array|", "  0|number|5", "  1|number|6", "  2|number|7"}},
      {"a netbuf", "", {"|object|", " nb|netbuf|nb(16)"}},
      {"a text at the top", R"("top")", {"|string|top"}},
      {"an empty object at the top", "{}", {"|object|"}},
  };
  qt_utils::TestJsonTreeWidget view(nullptr);
  // When the object turns into an array of three, the rows "01", "7" and "x" must go: 7 lies
  // outside 0 to 2, and "01" is not how index 1 is written.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    quorjson::element value;
    if (*c.json == '\0')
      value.make_object()["nb"].make_netbuf().append(std::string("0123456789abcdef"));
    else
      value = parsed(c.json);
    view.jsonUpdateElement(value);
    EXPECT_EQ(rows_of(view), c.rows);
  }
}

TEST(TestJsonTreeWidget, RowsThatStayKeepTheirItemsAndExpansion) {
  qt_utils::TestJsonTreeWidget view(nullptr);
  view.jsonUpdateElement(parsed(R"({"a":{"x":1},"b":[1,2,3],"c":"t"})"));
  // Pointers are kept because equal texts would not tell a kept item from a new one put in its
  // place. Expansion belongs to the item and would be lost with it.
  QTreeWidgetItem* a = row_at(view, {"a"});
  QTreeWidgetItem* b0 = row_at(view, {"b", "0"});
  QTreeWidgetItem* b1 = row_at(view, {"b", "1"});
  ASSERT_TRUE(a && b0 && b1);
  top_row(view)->setExpanded(true);
  a->setExpanded(true);

  view.jsonUpdateElement(parsed(R"({"a":{"x":2,"y":3},"b":[9,8],"d":"u"})"));
  EXPECT_EQ(row_at(view, {"a"}), a);
  EXPECT_TRUE(a->isExpanded());
  EXPECT_TRUE(top_row(view)->isExpanded());
  EXPECT_EQ(row_at(view, {"b", "0"}), b0);
  EXPECT_EQ(row_at(view, {"b", "1"}), b1);
  EXPECT_EQ(row_at(view, {"c"}), nullptr);
  EXPECT_EQ(rows_of(view), (std::vector<std::string>{"|object|", " a|object|", "  x|number|2", "  y|number|3",
                                                     " b|array|", "  0|number|9", "  1|number|8", " d|string|u"}));
}

TEST(TestJsonTreeWidget, GetItemFindsTheFirstRowOfTheNameOrAppendsOne) {
  qt_utils::TestJsonTreeWidget view(nullptr);
  QTreeWidgetItem* root = view.tree()->invisibleRootItem();
  QTreeWidgetItem* first = view.getItem(root, "n");
  QTreeWidgetItem* other = view.getItem(root, "m");
  // The constructor appends the item to root, giving n, m, n. getItem must still return the one at
  // index 0, and since "N" differs in case it goes in as a fourth row at index 3.
  auto* twin = new QTreeWidgetItem(root, QStringList{"n"});
  EXPECT_NE(first, other);
  EXPECT_EQ(view.getItem(root, "n"), first);
  EXPECT_NE(view.getItem(root, "n"), twin);
  QTreeWidgetItem* appended = view.getItem(root, "N");
  EXPECT_EQ(appended, root->child(3));
  EXPECT_EQ(root->childCount(), 4);
}

TEST(TestJsonTreeWidget, JsonUpdateAsksTheDerivedViewByName) {
  struct fixed_source final : qt_utils::TestJsonTreeWidget {
    fixed_source() : TestJsonTreeWidget(nullptr) {}
    int asked = 0;

  protected:
    void refreshJson() override {
      ++asked;
      jsonUpdateElement(parsed(R"({"k":"v"})"));
    }
  };
  fixed_source view;
  // Found by name through the meta-object, so jsonUpdate has to stay a slot or invokable. Object
  // and caller share a thread, so the call is direct and asked is already 1 on the next line.
  ASSERT_TRUE(QMetaObject::invokeMethod(&view, "jsonUpdate"));
  EXPECT_EQ(view.asked, 1);
  EXPECT_EQ(rows_of(view), (std::vector<std::string>{"|object|", " k|string|v"}));

  qt_utils::TestJsonTreeWidget plain(nullptr);
  plain.jsonUpdate();
  EXPECT_TRUE(rows_of(plain).empty());
}

}  // namespace
