// The main view's members for sessions, the port-forward rules, the root
// handler's notifications, page timers and calls into another page.

#include <gtest/gtest.h>

#include <QQuickItem>
#include <QTest>
#include <QVariant>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "view_world.h"

namespace {

constexpr const char* k_multi_window =
    "2019-10-04 QUORLUMVAR-5380 add support to show single session in multiple windows";

size_t count_of(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
}

class view_sessions : public view_world::view_test {
protected:
  vexa_testing::flag_switch multi_window_{k_multi_window, true};
};

TEST_F(view_sessions, a_script_call_runs_later_with_plain_data_and_a_missing_function_is_one_line) {
  const std::string path = page("calls.qml",
                                "  property var got: []\n"
                                "  function received(x) { got = got.concat([x === undefined ? 'undefined' : JSON.stringify(x)]) }\n"
                                "  function callWithObject() { Quor.callJSFunction('received', {a: 1, b: ['x']}) }\n"
                                "  function callWithNothing() { Quor.callJSFunction('received') }\n"
                                "  function callMissing() { Quor.callJSFunction('absent', 1) }\n");
  std::unique_ptr<QuorQuickView> view = loaded(path);
  ASSERT_TRUE(view);
  QQuickItem* root = view->rootObject();
  const auto got = [&] { return root->property("got").toStringList(); };

  QMetaObject::invokeMethod(root, "callWithObject");
  // Queued: nothing has run when the call returns.
  EXPECT_TRUE(got().isEmpty());
  ASSERT_TRUE(QTest::qWaitFor([&] { return got().size() == 1; }, 30000));
  EXPECT_EQ(got()[0], QStringLiteral("{\"a\":1,\"b\":[\"x\"]}"));

  QMetaObject::invokeMethod(root, "callWithNothing");
  ASSERT_TRUE(QTest::qWaitFor([&] { return got().size() == 2; }, 30000));
  EXPECT_EQ(got()[1], QStringLiteral("undefined"));

  vexa_testing::log_catcher log({"qml_view: "});
  QMetaObject::invokeMethod(root, "callMissing");
  EXPECT_EQ(log.snapshot(), std::vector<std::string>{"qml_view: bug missing function: absent ?"});
  // A view without a page has no function at all.
  QuorQuickView empty(nullptr, false);
  empty.callJSFunction(QStringLiteral("received"), 1);
  EXPECT_EQ(count_of(log.snapshot(), "qml_view: bug missing function: received ?"), 1u);
  // The missing call queued nothing: the next call is the only one to arrive.
  QMetaObject::invokeMethod(root, "callWithNothing");
  ASSERT_TRUE(QTest::qWaitFor([&] { return got().size() == 3; }, 30000));
  QTest::qWait(0);
  EXPECT_EQ(got().size(), 3);
}

}  // namespace
