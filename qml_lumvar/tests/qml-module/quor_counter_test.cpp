#include "qml_lumvar/qml-module/quor_counter.h"

#include <gtest/gtest.h>

#include <QQmlComponent>
#include <QQmlEngine>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../support/module_pages.h"
#include "../support/quor_state_pages.h"

namespace {

using module_pages::page;

std::string value_at(const std::string& path) { return state_pages::root().get(path).to_javascript(); }

class QuorCounterElement : public ::testing::Test {
protected:
  void TearDown() override { module_pages::expect_no_live_elements(); }

  const bool started_ = (module_pages::start(), true);
  QQmlEngine engine_;
};

TEST_F(QuorCounterElement, APathIsInUseWhileAnyElementNamesIt) {
  struct Case {
    const char* name;
    std::string body;
    std::function<void(page&)> act;
    std::vector<std::pair<std::string, std::string>> values;  // path, value (JSON) after act
  };
  const auto drop = [](const char* name) {
    return [name](page& p) { delete p.child<QuorCounter>(name); };
  };
  const std::vector<Case> cases = {
      {"the first of two users marks the path",
       "Item { QuorStateCounter { objectName: 'a'; path: 'c1.used' }\n"
       "  QuorStateCounter { objectName: 'b'; path: 'c1.used' } }",
       [](page&) {},
       {{"c1.used", "1"}}},
      {"one of two users gone: still in use",
       "Item { QuorStateCounter { objectName: 'a'; path: 'c2.used' }\n"
       "  QuorStateCounter { objectName: 'b'; path: 'c2.used' } }",
       drop("a"),
       {{"c2.used", "1"}}},
      {"both users gone: no longer in use",
       "Item { QuorStateCounter { objectName: 'a'; path: 'c3.used' }\n"
       "  QuorStateCounter { objectName: 'b'; path: 'c3.used' } }",
       [](page& p) {
         delete p.child<QuorCounter>("a");
         delete p.child<QuorCounter>("b");
       },
       {{"c3.used", "0"}}},
      {"the only user moving from one path to another",
       "Item { QuorStateCounter { objectName: 'a'; path: 'c4.one' } }",
       [](page& p) { p.child<QuorCounter>("a")->setPath("c4.two"); },
       {{"c4.one", "0"}, {"c4.two", "1"}}},
      {"one of two users moving away leaves the path in use",
       "Item { QuorStateCounter { objectName: 'a'; path: 'c5.one' }\n"
       "  QuorStateCounter { objectName: 'b'; path: 'c5.one' } }",
       [](page& p) { p.child<QuorCounter>("a")->setPath("c5.two"); },
       {{"c5.one", "1"}, {"c5.two", "1"}}},
      {"an empty path publishes nothing, and emptying a path lets it go",
       "Item { QuorStateCounter { objectName: 'a'; path: '' }\n"
       "  QuorStateCounter { objectName: 'b'; path: 'c6.used' } }",
       [](page& p) { p.child<QuorCounter>("b")->setPath(""); },
       {{"c6.used", "0"}}},
      {"a page's end lets every path go",
       "Item { QuorStateCounter { path: 'c7.used' } }",
       [](page& p) { p.destroy(); },
       {{"c7.used", "0"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page p(engine_, c.body);
    ASSERT_TRUE(p.get());
    c.act(p);
    for (const auto& [path, value] : c.values) EXPECT_EQ(value_at(path), value) << path;
  }
}

TEST_F(QuorCounterElement, APathCountsOnlyFromTheElementsCompletion) {
  QQmlComponent component(&engine_);
  component.setData("import QuorLumvar 1.0\nQuorStateCounter { path: 'c8.early' }\n", QUrl("qrc:/counter.qml"));
  std::unique_ptr<QObject> counter(component.beginCreate(engine_.rootContext()));
  ASSERT_TRUE(counter) << component.errorString().toStdString();
  EXPECT_EQ(value_at("c8.early"), "null");
  qobject_cast<QuorCounter*>(counter.get())->setPath("c8.later");
  EXPECT_EQ(value_at("c8.later"), "null");
  component.completeCreate();
  EXPECT_EQ(value_at("c8.early"), "null");
  EXPECT_EQ(value_at("c8.later"), "1");
  counter.reset();
  EXPECT_EQ(value_at("c8.later"), "0");
}

}  // namespace
