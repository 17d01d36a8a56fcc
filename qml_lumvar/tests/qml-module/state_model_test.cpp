/*
 * Checks the list model that shows the children of a state node as rows, and the proxy that
 * filters and sorts it. A test writes JSON to a path of its own, builds a page with the model in
 * it, and reads the rows through column() or get(). A value written beforehand is there as soon as
 * the page is made; later writes reach the model when the event loop turns or when something makes
 * it read at once. Pages share the fixture's engine and must be gone by TearDown, which checks for
 * live elements.
 */
#include "qml_lumvar/qml-module/state_model.h"

#include <gtest/gtest.h>

#include <QAbstractItemModelTester>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QSignalSpy>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../support/module_pages.h"
#include "../support/quor_state_pages.h"
#include "qml_lumvar/qml-module/sort_filter_proxy_model.h"

namespace {

using module_pages::page;
using state_pages::json;
using state_pages::root;

// The children c0 ... c(count - 1), each {"n": "cI"}, with extra in front.
std::string children(int count, const std::vector<std::string>& front = {}) {
  // children(1, {"x"}) gives [{"n":"x"},{"n":"c0"}]. Names go in unescaped, so they must not
  // contain a quote or a backslash.
  std::string text = "[";
  for (const std::string& name : front) text += R"({"n":")" + name + R"("},)";
  for (int i = 0; i < count; ++i) text += R"({"n":"c)" + std::to_string(i) + R"("},)";
  // Drops the separator after the last child. With nothing to list the text is still "[", so
  // nothing is dropped and the result is an empty array.
  if (text.back() == ',') text.pop_back();
  return text + "]";
}

// The model's signals in the order they came, as short texts.
class signal_log {
public:
  // The lambdas hold this and have no context object to end the connections, so the log has to
  // stay in place while the model can signal.
  explicit signal_log(StateModel* model) {
    QObject::connect(model, &QAbstractItemModel::rowsInserted, [this](const QModelIndex&, int first, int last) {
      lines.push_back("insert " + std::to_string(first) + " " + std::to_string(last));
    });
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, [this](const QModelIndex&, int first, int last) {
      lines.push_back("remove " + std::to_string(first) + " " + std::to_string(last));
    });
    QObject::connect(model, &QAbstractItemModel::dataChanged, [this](const QModelIndex& from, const QModelIndex& to) {
      // A signal for one cell names its row. The tables below expect no "change range", so the
      // model must report changed rows one at a time.
      lines.push_back(from == to ? "change " + std::to_string(from.row()) : "change range");
    });
    QObject::connect(model, &QAbstractItemModel::modelReset, [this] { lines.push_back("reset"); });
    QObject::connect(model, &StateModel::countChanged, [this] { lines.push_back("count"); });
    QObject::connect(model, &StateModel::contentChanged, [this] { lines.push_back("content"); });
  }
  std::vector<std::string> lines;
};

class StateModelElement : public ::testing::Test {
protected:
  // Runs after the locals of the test body are destroyed, so pages belong in locals; one kept
  // longer would still count as live here.
  void TearDown() override { module_pages::expect_no_live_elements(); }

  // A page whose root is a model over path with the given roles.
  std::unique_ptr<page> model_page(const std::string& path, const std::string& roles,
                                   const std::string& extra = "delay: 10") {
    // extra takes the place of "delay: 10" when a test passes it. The path sits between single
    // quotes in the QML text and must not contain one.
    return std::make_unique<page>(engine_, "QuorStateModel { query: '" + path + "'; " + extra + "\n" + roles + "}\n");
  }
  static StateModel* model(const page& p) { return qobject_cast<StateModel*>(p.get()); }

  // The values of one role, row by row.
  static std::vector<std::string> column(const QAbstractItemModel& m, const char* role) {
    std::vector<std::string> values;
    // Roles are found by name, so this works for the model and the proxy alike. A value that is
    // null or undefined comes out as an empty text.
    const int key = m.roleNames().key(role, -1);
    for (int row = 0; row < m.rowCount(); ++row) values.push_back(m.index(row, 0).data(key).toString().toStdString());
    return values;
  }

  const bool started_ = (module_pages::start(), true);
  QQmlEngine engine_;
};

TEST_F(StateModelElement, ARereadEditsTheRowsInPlace) {
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> after;  // written one after the other in one turn
    // "count" appears where the number of rows ends up different, and "content" closes the list
    // once, however many rows changed.
    std::vector<std::string> heard;  // the model's signals
  };
  // Positions refer to the rows as they stand at that step. With c6 brought to the front of seven
  // rows, the insertion at 0 makes eight, so the old c6 is removed at 7. With c0 sent to the end,
  // its removal leaves rows 0 to 5, and it is inserted at 6. With x, y and z in front, rows 0 to 2
  // are inserted together and rows 1 and 2 then get a change each.
  const std::vector<Case> cases = {
      {"one child inserted at the front", children(10), {children(10, {"new"})}, {"insert 0 0", "count", "content"}},
      {"the third child removed",
       children(10),
       {R"([{"n":"c0"},{"n":"c1"},{"n":"c3"},{"n":"c4"},{"n":"c5"},{"n":"c6"},{"n":"c7"},{"n":"c8"},{"n":"c9"}])"},
       {"remove 2 2", "count", "content"}},
      {"three children inserted at the front: the copies are corrected",
       children(10),
       {children(10, {"x", "y", "z"})},
       {"insert 0 2", "change 1", "change 2", "count", "content"}},
      {"three changes of one child in one turn: one change",
       children(5),
       {R"([{"n":"c0"},{"n":"c1"},{"n":"a"},{"n":"c3"},{"n":"c4"}])",
        R"([{"n":"c0"},{"n":"c1"},{"n":"b"},{"n":"c3"},{"n":"c4"}])",
        R"([{"n":"c0"},{"n":"c1"},{"n":"c"},{"n":"c3"},{"n":"c4"}])"},
       {"change 2", "content"}},
      {"children appended at the end", children(3), {children(5)}, {"insert 3 4", "count", "content"}},
      {"children cut from the end", children(5), {children(2)}, {"remove 2 4", "count", "content"}},
      {"the last child moved to the front: an insertion and a removal",
       children(7),
       {R"([{"n":"c6"},{"n":"c0"},{"n":"c1"},{"n":"c2"},{"n":"c3"},{"n":"c4"},{"n":"c5"}])"},
       {"insert 0 0", "remove 7 7", "content"}},
      {"every child replaced: changes only",
       children(3),
       {R"([{"n":"x0"},{"n":"x1"},{"n":"x2"}])"},
       {"change 0", "change 1", "change 2", "content"}},
      {"the first child moved to the end: a removal and an insertion",
       children(7),
       {R"([{"n":"c1"},{"n":"c2"},{"n":"c3"},{"n":"c4"},{"n":"c5"},{"n":"c6"},{"n":"c0"}])"},
       {"remove 0 0", "insert 6 6", "content"}},
      {"the node becomes a text: no rows", children(3), {R"("text")"}, {"remove 0 2", "count", "content"}},
      {"the node goes: no rows", children(3), {"null"}, {"remove 0 2", "count", "content"}},
      {"an empty node gets children", "", {children(2)}, {"insert 0 1", "count", "content"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "m1.list" + std::to_string(n++);
    // An empty before leaves the node unwritten, so the model starts on a path without a value.
    if (!c.before.empty()) plugin::state_set(root(), path, json(c.before));
    const auto p = model_page(path, "QuorStateRole { name: 'name'; query: 'n' }");
    StateModel* m = model(*p);
    ASSERT_TRUE(m);
    // The tester follows the model's signals and ends the program on a sequence that breaks the
    // item model contract, so it has to watch before the writes.
    QAbstractItemModelTester tester(m, QAbstractItemModelTester::FailureReportingMode::Fatal);
    signal_log log(m);
    QSignalSpy content(m, &StateModel::contentChanged);
    // No loop turn runs between these writes, so the model must fold them into one reread of the
    // last value: three changes of one child give a single "change 2".
    for (const std::string& after : c.after) plugin::state_set(root(), path, json(after));
    ASSERT_TRUE(state_pages::turn_until([&] { return content.count() > 0; }));
    // contentChanged closes a reread, so its first arrival ends the wait. The extra settling gives
    // a needless second reread the chance to show up in the log.
    state_pages::settle();
    EXPECT_EQ(log.lines, c.heard);
    // The rows are now those of a fresh read.
    const auto fresh = model_page(path, "QuorStateRole { name: 'name'; query: 'n' }");
    EXPECT_EQ(column(*m, "name"), column(*model(*fresh), "name"));
  }
}

TEST_F(StateModelElement, KeyRolesOrderTheRows) {
  struct Case {
    const char* name;
    std::string value;
    std::string roles;  // besides the role "name" at "n"
    bool descending;
    std::vector<std::string> names;
  };
  const std::string number_key = "QuorStateRole { name: 'k'; query: 'k'; isKey: true; type: QuorStateRole.ValueTypeNumber }";
  // A missing number and the text "7" tie ahead of 1 and keep their order in the node. Of the
  // booleans, 1 and "true" count as true, 0 and 2 as false, which gives no, two, yes, text yes.
  // Descending is the exact reverse of ascending, ties included: c, b, a turns into a, b, c. With
  // two keys, g puts a9 ahead of both b rows, and k decides between b1 and b2.
  const std::vector<Case> cases = {
      {"no key roles: the array's order", R"([{"n":"b"},{"n":"a"},{"n":"c"}])", "", false, {"b", "a", "c"}},
      {"no key roles: an object's member names", R"({"z":{"n":"first"},"a":{"n":"second"}})", "", false,
       {"second", "first"}},
      {"no key roles, descending: reversed", R"([{"n":"b"},{"n":"a"},{"n":"c"}])", "", true, {"c", "a", "b"}},
      {"numbers: 9 before 10", R"([{"n":"ten","k":10},{"n":"nine","k":9},{"n":"hundred","k":100}])", number_key,
       false, {"nine", "ten", "hundred"}},
      {"negative numbers", R"([{"n":"three","k":3},{"n":"minus five","k":-5},{"n":"minus twenty","k":-20}])",
       number_key, false, {"minus twenty", "minus five", "three"}},
      {"a missing number sorts first", R"([{"n":"one","k":1},{"n":"none"},{"n":"text","k":"7"}])", number_key,
       false, {"none", "text", "one"}},
      {"booleans: false before true",
       R"([{"n":"yes","b":1},{"n":"no","b":0},{"n":"text yes","b":"true"},{"n":"two","b":2}])",
       "QuorStateRole { name: 'b'; query: 'b'; isKey: true; type: QuorStateRole.ValueTypeBool }", false,
       {"no", "two", "yes", "text yes"}},
      {"descending numbers", R"([{"n":"ten","k":10},{"n":"nine","k":9},{"n":"hundred","k":100}])", number_key, true,
       {"hundred", "ten", "nine"}},
      {"equal keys keep the node's order", R"([{"n":"b","k":1},{"n":"a","k":1},{"n":"c","k":0}])", number_key, false,
       {"c", "b", "a"}},
      {"equal keys descending are reversed", R"([{"n":"b","k":1},{"n":"a","k":1},{"n":"c","k":0}])", number_key,
       true, {"a", "b", "c"}},
      {"two keys: the first decides first",
       R"([{"n":"b2","g":"b","k":2},{"n":"a9","g":"a","k":9},{"n":"b1","g":"b","k":1}])",
       "QuorStateRole { name: 'g'; query: 'g'; isKey: true }\n" + number_key, false, {"a9", "b1", "b2"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "m2.list" + std::to_string(n++);
    plugin::state_set(root(), path, json(c.value));
    const auto p = model_page(path, "QuorStateRole { name: 'name'; query: 'n' }\n" + c.roles,
                              c.descending ? "sortOrder: QuorStateModel.SortDescending" : "delay: 10");
    ASSERT_TRUE(model(*p));
    EXPECT_EQ(column(*model(*p), "name"), c.names);
  }
}

TEST_F(StateModelElement, RoleValuesFallBackToTheirDefaults) {
  plugin::state_set(root(), "m3.list",
                    json(R"([{"s":"text","b":"true","k":-7,"e":{"x":1}},{"s":5,"b":2,"k":"8"},{"s":[1]}])"));
  // The role whole has no query and so covers the child itself; the others look at one member
  // each.
  const auto p = model_page("m3.list",
                            "QuorStateRole { name: 's'; query: 's' }\n"
                            "QuorStateRole { name: 'b'; query: 'b'; type: QuorStateRole.ValueTypeBool }\n"
                            "QuorStateRole { name: 'k'; query: 'k'; type: QuorStateRole.ValueTypeNumber }\n"
                            "QuorStateRole { name: 'e'; query: 'e'; type: QuorStateRole.ValueTypeExists }\n"
                            "QuorStateRole { name: 'whole'; type: QuorStateRole.ValueTypeExists }\n");
  StateModel* m = model(*p);
  ASSERT_TRUE(m);
  ASSERT_EQ(m->count(), 3);
  const QVariantMap first = m->get(0);
  EXPECT_EQ(first.value("s"), QString("text"));
  EXPECT_EQ(first.value("b"), true);
  EXPECT_EQ(first.value("k"), -7LL);
  EXPECT_FALSE(first.value("e").toString().isEmpty());
  const QVariantMap second = m->get(1);
  // A text role does not render the number 5 but gives a null string, and a number role does not
  // parse the text "8" but gives 0. A bool role takes "true" as true, yet 2 as false.
  EXPECT_TRUE(second.value("s").toString().isNull());
  EXPECT_EQ(second.value("b"), false);
  EXPECT_EQ(second.value("k"), 0);
  EXPECT_TRUE(second.value("e").toString().isNull());
  // The digest changes with the value.
  EXPECT_NE(first.value("whole"), second.value("whole"));
  EXPECT_TRUE(m->get(2).value("s").toString().isNull());
  // Outside the rows every role is undefined.
  const QVariantMap outside = m->get(3);
  EXPECT_EQ(outside.size(), 5);
  EXPECT_FALSE(outside.value("s").isValid());
  // The five roles are numbered from Qt::UserRole to Qt::UserRole + 4, so + 5 is the first number
  // without a role.
  EXPECT_FALSE(m->data(m->index(0), Qt::UserRole + 5).isValid());
  EXPECT_TRUE(m->data(m->index(0), Qt::UserRole + 4).isValid());
  EXPECT_FALSE(m->data(m->index(0), Qt::DisplayRole).isValid());
  EXPECT_FALSE(m->index(3).isValid());
  EXPECT_EQ(m->rowCount(m->index(0)), 0);
}

TEST_F(StateModelElement, PropertiesTakeEffectAsTheirWritesSay) {
  plugin::state_set(root(), "m4.list", json(R"([{"n":"b","k":2},{"n":"a","k":1}])"));
  QQmlComponent component(&engine_);
  component.setData("import QuorLumvar 1.0\nQuorStateModel { delay: 5\n"
                    "  QuorStateRole { name: 'name'; query: 'n' }\n"
                    "  QuorStateRole { objectName: 'key'; name: 'k'; query: 'k'; type: QuorStateRole.ValueTypeNumber } }\n",
                    QUrl("qrc:/model.qml"));
  // beginCreate() and completeCreate() are called apart so that properties can be written while
  // the element is not yet complete.
  std::unique_ptr<QObject> object(component.beginCreate(engine_.rootContext()));
  auto* m = qobject_cast<StateModel*>(object.get());
  ASSERT_TRUE(m) << component.errorString().toStdString();
  QSignalSpy query(m, &StateModel::queryChanged);
  // Before completion the query is only stored.
  m->setQuery("m4.list");
  m->setQuery("m4.list");
  EXPECT_EQ(query.count(), 1);
  EXPECT_EQ(m->count(), 0);
  component.completeCreate();
  EXPECT_EQ(m->count(), 2);
  // The delay is held between 10 and 10000: the 5 from the page reads back as 10, and 50000 as
  // 10000.
  EXPECT_EQ(m->delay(), 10);
  m->setDelay(50000);
  EXPECT_EQ(m->delay(), 10000);
  EXPECT_EQ(column(*m, "name"), (std::vector<std::string>{"b", "a"}));
  // A new sort order waits for the next read; a role turning into a key
  // reads at once.
  QSignalSpy order(m, &StateModel::sortOrderChanged);
  m->setSortOrder(StateModel::SortDescending);
  EXPECT_EQ(order.count(), 1);
  EXPECT_EQ(column(*m, "name"), (std::vector<std::string>{"b", "a"}));
  m->reload();
  EXPECT_EQ(column(*m, "name"), (std::vector<std::string>{"a", "b"}));
  // The order tells whether a read took place. Without a key, descending reverses the node to a,
  // b; with k as the key, descending puts b with 2 ahead of a with 1.
  m->findChild<StateRole*>("key")->setIsKey(true);
  EXPECT_EQ(column(*m, "name"), (std::vector<std::string>{"b", "a"}));
  m->setQuery("m4.other");
  EXPECT_EQ(m->count(), 0);
  EXPECT_EQ(query.count(), 2);
  object.reset();
}

TEST_F(StateModelElement, TheProxyFiltersAndSortsByRoleNames) {
  plugin::state_set(root(), "m5.list",
                    json(R"([{"n":"cab","t":"x","k":3},{"n":"dd","t":"xab","k":1},{"n":"ee","t":"y","k":2}])"));
  page p(engine_,
         "Item { property alias proxy: proxy\n"
         "  QuorStateModel { id: model; query: 'm5.list'\n"
         "    QuorStateRole { name: 'name'; query: 'n' }\n"
         "    QuorStateRole { name: 'tag'; query: 't' }\n"
         "    QuorStateRole { name: 'k'; query: 'k'; type: QuorStateRole.ValueTypeNumber } }\n"
         "  SortFilterProxyModel { id: proxy; source: model } }\n");
  ASSERT_TRUE(p.get());
  auto* proxy = qobject_cast<SortFilterProxyModel*>(p.get()->property("proxy").value<QObject*>());
  ASSERT_TRUE(proxy);
  QAbstractItemModelTester tester(proxy, QAbstractItemModelTester::FailureReportingMode::Fatal);
  struct Case {
    const char* name;
    QByteArray filter_role;
    QString filter;
    SortFilterProxyModel::FilterSyntax syntax;
    QByteArray sort_role;
    Qt::SortOrder order;
    std::vector<std::string> names;
  };
  // Without a filter role "ab" matches cab by its name and dd by its tag xab; limited to name,
  // just cab stays. The wildcard ?e takes one character and then e, hence ee. Sorted by k, the
  // values 1, 2, 3 belong to dd, ee, cab.
  const Case cases[] = {
      {"an empty filter shows every row", "", "", SortFilterProxyModel::FixedString, "", Qt::AscendingOrder,
       {"cab", "dd", "ee"}},
      {"without a filter role any role may match", "", "ab", SortFilterProxyModel::FixedString, "",
       Qt::AscendingOrder, {"cab", "dd"}},
      {"a filter role limits the match to it", "name", "ab", SortFilterProxyModel::FixedString, "",
       Qt::AscendingOrder, {"cab"}},
      {"a regular expression", "tag", "^x", SortFilterProxyModel::RegExp, "", Qt::AscendingOrder, {"cab", "dd"}},
      {"a wildcard", "name", "?e", SortFilterProxyModel::Wildcard, "", Qt::AscendingOrder, {"ee"}},
      {"sorted by a role", "", "", SortFilterProxyModel::FixedString, "k", Qt::AscendingOrder, {"dd", "ee", "cab"}},
      {"sorted by a role, descending", "", "", SortFilterProxyModel::FixedString, "k", Qt::DescendingOrder,
       {"cab", "ee", "dd"}},
  };
  QSignalSpy count(proxy, &SortFilterProxyModel::countChanged);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // One proxy serves the whole table, so a case sets the filter and sort properties anew, or it
    // would inherit those of the case before.
    proxy->setProperty("filterRole", c.filter_role);
    proxy->setProperty("filterSyntax", c.syntax);
    proxy->setProperty("filterString", c.filter);
    proxy->setProperty("sortRole", c.sort_role);
    proxy->setProperty("sortOrder", c.order);
    EXPECT_EQ(proxy->property("filterRole").toByteArray(), c.filter_role);
    EXPECT_EQ(proxy->property("filterString").toString(), c.filter);
    EXPECT_EQ(proxy->property("sortRole").toByteArray(), c.sort_role);
    // Sorting by column -1 is how a Qt proxy returns to the order of its source.
    if (c.sort_role.isEmpty()) proxy->sort(-1);
    EXPECT_EQ(column(*proxy, "name"), c.names);
    EXPECT_EQ(proxy->property("count").toInt(), static_cast<int>(c.names.size()));
  }
  EXPECT_GT(count.count(), 0);
  // Without a source the proxy has no rows and no roles.
  proxy->setProperty("source", QVariant::fromValue<QObject*>(nullptr));
  EXPECT_EQ(proxy->rowCount(), 0);
  EXPECT_TRUE(proxy->roleNames().isEmpty());
}

TEST_F(StateModelElement, NoticesFromAnotherThreadEndInOneCurrentRead) {
  plugin::state_set(root(), "m6.list", json(children(3)));
  const auto p = model_page("m6.list", "QuorStateRole { name: 'name'; query: 'n' }");
  StateModel* m = model(*p);
  ASSERT_TRUE(m);
  QAbstractItemModelTester tester(m, QAbstractItemModelTester::FailureReportingMode::Fatal);
  std::thread writer([] {
    // The lists hold between 3 and 9 children, since i % 7 runs from 0 to 6, so the node both
    // grows and shrinks before its final value of three.
    for (int i = 1; i <= 50; ++i) plugin::state_set(root(), "m6.list", json(children(3 + i % 7)));
    plugin::state_set(root(), "m6.list", json(children(2, {"last"})));
  });
  writer.join();
  ASSERT_TRUE(state_pages::turn_until(
      [&] { return column(*m, "name") == std::vector<std::string>{"last", "c0", "c1"}; }));
  // A model that goes while a notice is on its way lets it fall.
  plugin::state_set(root(), "m6.list", json(children(1)));
}

}  // namespace
