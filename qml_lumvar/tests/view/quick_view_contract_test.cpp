// What pages may call on the main view: every signal, slot, invokable
// method, the property and the enumeration of QuorQuickView's meta-object,
// with the argument types and order pages pass and the shorter argument
// lists that defaults give. The pages lie outside the program, so this list
// is the contract, and nothing may be offered beside it.

#include "qml_lumvar/view/quor_quick_view.h"

#include <gtest/gtest.h>

#include <QFont>
#include <QJSValue>
#include <QMetaEnum>
#include <QMetaMethod>
#include <QMetaProperty>
#include <QPoint>
#include <QQmlContext>
#include <QQmlExpression>
#include <QQuickItem>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "qml_lumvar/app/application.h"
#include "view_world.h"

namespace {

enum class kind { signal, slot, method };

// One member as pages see it. Argument and result types are written as Qt
// names, "int64"/"uint64" for a 64-bit integer in either of Qt's spellings
// and "void" for no result. defaults counts the trailing arguments that a
// page may leave out.
struct row {
  const char* name;
  kind of;
  std::vector<const char*> arguments;
  int defaults;
  const char* result;
};

const row k_contract[] = {
    // Signals.
    {"pageComplete", kind::signal, {}, 0, "void"},
    {"pageError", kind::signal, {}, 0, "void"},
    {"msgDone", kind::signal, {"QVariant"}, 0, "void"},
    {"startedModal", kind::signal, {}, 0, "void"},
    {"startClose", kind::signal, {}, 0, "void"},
    {"screenGeometryChanged", kind::signal, {}, 0, "void"},
    {"openPageCountChanged", kind::signal, {}, 0, "void"},
    // Slots: reached by name and by the program's own timers, never public.
    {"deprecated_peekMessageBox", kind::slot, {"int"}, 0, "void"},
    {"showWindow_", kind::slot, {}, 0, "void"},
    {"putInFront_", kind::slot, {}, 0, "void"},
    {"reload_", kind::slot, {"bool"}, 1, "void"},
    {"visiblityChanged", kind::slot, {"bool"}, 0, "void"},
    {"onBeforeRendering", kind::slot, {}, 0, "void"},
    {"deprecated_onBeforeRendering", kind::slot, {}, 0, "void"},
    {"modalFinished", kind::slot, {"QObject*"}, 0, "void"},
    {"modalCheck", kind::slot, {}, 0, "void"},
    {"doDeleteLater", kind::slot, {}, 0, "void"},
    {"callDestruct", kind::slot, {}, 0, "void"},
    // Invokable methods.
    {"qml_SetQObjectParent", kind::method, {"QObject*", "QObject*"}, 0, "void"},
    {"pageKey", kind::method, {}, 0, "QString"},
    {"thisPagePath", kind::method, {}, 0, "QString"},
    {"runClientInstance", kind::method, {}, 0, "void"},
    {"exitProgram", kind::method, {}, 0, "void"},
    {"keepTabFocusInside", kind::method, {"QObject*"}, 0, "void"},
    {"getOpenPage", kind::method, {"QString", "QString"}, 0, "QVariant"},
    {"reload", kind::method, {"bool"}, 1, "void"},
    {"getOpenPageCount", kind::method, {}, 0, "int64"},
    {"closePageWindows", kind::method, {"QJSValue"}, 1, "void"},
    {"state", kind::method, {"QString"}, 0, "QVariant"},
    {"stateFromRoot", kind::method, {"QString"}, 0, "QVariant"},
    {"stateSize", kind::method, {"QString"}, 0, "int64"},
    {"stateSet", kind::method, {"QString", "QVariant"}, 0, "void"},
    {"stateDel", kind::method, {"QString"}, 0, "void"},
    {"getSvgUrl", kind::method, {"QUrl"}, 0, "QString"},
    {"qml_assert", kind::method, {"bool", "QString"}, 2, "void"},
    {"unittest_ignore_warning", kind::method, {"QString"}, 0, "void"},
    // The converter's text: a page sees a text whether it comes as such or
    // in a variant.
    {"xmlDialog2Qml", kind::method, {"QString"}, 0, "QString"},
    {"osPlatform", kind::method, {}, 0, "QString"},
    {"getFullUser", kind::method, {}, 0, "QString"},
    {"escapeHTML", kind::method, {"QString"}, 0, "QString"},
    {"stripTags", kind::method, {"QString"}, 0, "QString"},
    {"hasQuorEvrionAccess", kind::method, {"QString", "bool"}, 2, "bool"},
    {"getQuorEvrionAccess", kind::method, {}, 0, "QStringList"},
    {"storageSetSecure", kind::method, {"QString", "QString"}, 0, "void"},
    {"storageGetSecure", kind::method, {"QString"}, 0, "QVariant"},
    {"storageSet", kind::method, {"QString", "QString"}, 0, "void"},
    {"storageGet", kind::method, {"QString"}, 0, "QVariant"},
    {"flag", kind::method, {"QString"}, 0, "bool"},
    {"flagsGet", kind::method, {"QString", "SettingsOrigin", "bool"}, 2, "QVariant"},
    {"flagsSet", kind::method, {"QString", "QVariant", "SettingsOrigin"}, 1, "void"},
    {"flagsSchema", kind::method, {}, 0, "QVariant"},
    {"flagsOpen", kind::method, {}, 0, "void"},
    {"settingsGetBool", kind::method, {"QString"}, 0, "bool"},
    {"settingsGetNumber", kind::method, {"QString"}, 0, "int64"},
    {"settingsGet", kind::method, {"QString", "SettingsOrigin", "bool"}, 2, "QVariant"},
    {"settingsSet", kind::method, {"QString", "QVariant", "SettingsOrigin"}, 1, "void"},
    {"settingsErase", kind::method, {"QString", "SettingsOrigin"}, 1, "void"},
    {"settingsType", kind::method, {"SettingsOrigin"}, 1, "QString"},
    {"runtimeCheckQtVersionIfGreaterOrEqual", kind::method, {"int", "int", "int"}, 0, "bool"},
    {"shouldReparent", kind::method, {}, 0, "bool"},
    {"urlencode", kind::method, {"QString"}, 0, "QString"},
    {"gridSelect", kind::method, {"QString"}, 0, "bool"},
    {"gridGet", kind::method, {"bool"}, 1, "QString"},
    {"getLengthOfString", kind::method, {"QFont", "QString"}, 0, "int"},
    {"performURLAction", kind::method, {"QString"}, 0, "bool"},
    {"rootPathGet", kind::method, {}, 0, "QString"},
    {"openFile", kind::method, {"QString"}, 0, "void"},
    {"formatSessionTime", kind::method, {"int64"}, 0, "QString"},
    {"convertBytesToString", kind::method, {"int64"}, 0, "QString"},
    {"getFileContents", kind::method, {"QString", "QJSValue"}, 0, "void"},
    {"currentWindowState", kind::method, {}, 0, "QVariant"},
    {"platform", kind::method, {}, 0, "QString"},
    {"saveToClipboard", kind::method, {"QString"}, 0, "void"},
    {"getKwelConnectAuthResponse", kind::method, {"QString", "QString", "bool"}, 1, "QString"},
    {"screenGeometryFromPoint_deprecated", kind::method, {"QPoint"}, 0, "QVariant"},
    {"availableScreenGeometry", kind::method, {}, 0, "QVariant"},
    {"adjustWindowSize", kind::method, {"bool"}, 0, "bool"},
    {"fitWindowToRemoteDesktopSize", kind::method, {"int", "int"}, 0, "bool"},
    {"setWindowGeometry", kind::method, {"int", "int", "int", "int"}, 0, "void"},
    {"setWindowGeometryIncludingFrame", kind::method, {"int", "int", "int", "int"}, 0, "void"},
    {"screenToClipboard", kind::method, {"QString"}, 0, "void"},
    {"toggleFullScreenMode", kind::method, {}, 0, "bool"},
    {"forceHostFocus", kind::method, {}, 0, "bool"},
    {"sendEmail", kind::method, {"QString", "QString", "QString"}, 0, "void"},
    {"sendLog", kind::method, {"QString", "QString"}, 0, "void"},
    {"getTopicLink", kind::method, {"QString"}, 0, "QString"},
    {"showTopic", kind::method, {"QString"}, 0, "void"},
    {"postNotification", kind::method, {"QVariant"}, 0, "void"},
    {"getSessionRelativeTime", kind::method, {"uint64"}, 0, "uint64"},
    {"onLog", kind::method, {}, 0, "void"},
    {"markSessionsDirty", kind::method, {}, 0, "void"},
    {"stateSyncQuorLumvarSessions", kind::method, {"QString"}, 1, "void"},
    {"sessionShutdownProcedure", kind::method, {}, 0, "void"},
    {"activeSessionsCount", kind::method, {}, 0, "QVariant"},
    {"portForwardList", kind::method, {"QString", "QString"}, 2, "QVariant"},
    {"showMessageBox", kind::method, {"QVariant", "QVariant"}, 1, "QVariant"},
    {"baseFileName", kind::method, {"QString"}, 0, "QString"},
    {"isValidFilename", kind::method, {"QString"}, 0, "bool"},
    {"fromLocalFile", kind::method, {"QString"}, 0, "QUrl"},
    {"toLocalFile", kind::method, {"QUrl"}, 0, "QString"},
    {"toLocalFiles", kind::method, {"QList<QUrl>"}, 0, "QStringList"},
    {"stack", kind::method, {"QString"}, 1, "void"},
    {"updateCursor", kind::method, {"Qt::CursorShape"}, 0, "void"},
    {"sharingSelector", kind::method, {}, 0, "QVariant"},
    {"callJSFunction", kind::method, {"QString", "QVariant"}, 1, "void"},
    {"getJoinPageURL", kind::method, {"QString", "QString"}, 0, "QString"},
    {"parseSubstringText", kind::method, {"QString", "QString", "QString"}, 0, "QString"},
    {"quoteQuorCmdlineArg", kind::method, {"QString"}, 0, "QString"},
    {"showWindow", kind::method, {}, 0, "void"},
    {"putInFront", kind::method, {}, 0, "void"},
    {"closeAllDialogs", kind::method, {"QString"}, 1, "void"},
    {"closeAtEnd", kind::method, {}, 0, "void"},
    {"issueMsgDone", kind::method, {"QVariant"}, 0, "void"},
    {"qsSubstitute", kind::method, {"QString"}, 0, "QString"},
    {"fullToHalfWidth", kind::method, {"QString"}, 0, "QString"},
    {"isEqual", kind::method, {"QVariant"}, 0, "bool"},
    {"setTimeout", kind::method, {"QQuickItem*", "QJSValue", "int"}, 0, "void"},
    {"setThisIsMainWindow", kind::method, {}, 0, "void"},
    {"DebugSleep", kind::method, {"int"}, 0, "void"},
    {"pageWindowOpen", kind::method, {"QString", "QString", "bool", "bool", "QVariant"}, 3, "QVariant"},
    {"pageOpen", kind::method, {"QString", "QString", "bool"}, 2, "bool"},
    {"wasClosePageTriggered", kind::method, {}, 0, "bool"},
    {"closePage", kind::method, {"bool"}, 1, "void"},
};

// The one property and the one enumeration.
constexpr const char* k_property = "openPageCount";
constexpr const char* k_enumeration = "SettingsOrigin";

const QMetaObject& view_meta() { return QuorQuickView::staticMetaObject; }

// The view's own methods (none of its bases') of a name, clones included.
std::vector<QMetaMethod> methods_named(const std::string& name) {
  std::vector<QMetaMethod> found;
  const QMetaObject& meta = view_meta();
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
    if (meta.method(i).name().toStdString() == name) found.push_back(meta.method(i));
  return found;
}

// The type ids a page's value converts through for a type of the table.
std::set<int> type_ids(const std::string& type) {
  static const std::map<std::string, std::set<int>> ids = {
      {"void", {QMetaType::Void}},
      {"bool", {QMetaType::Bool}},
      {"int", {QMetaType::Int}},
      {"int64", {QMetaType::LongLong, QMetaType::Long}},
      {"uint64", {QMetaType::ULongLong, QMetaType::ULong}},
      {"QString", {QMetaType::QString}},
      {"QStringList", {QMetaType::QStringList}},
      {"QVariant", {QMetaType::QVariant}},
      {"QUrl", {QMetaType::QUrl}},
      {"QFont", {QMetaType::QFont}},
      {"QPoint", {QMetaType::QPoint}},
      {"QObject*", {QMetaType::QObjectStar}},
      {"QJSValue", {qMetaTypeId<QJSValue>()}},
      {"QList<QUrl>", {qMetaTypeId<QList<QUrl>>()}},
      {"QQuickItem*", {qMetaTypeId<QQuickItem*>()}},
      {"Qt::CursorShape", {qMetaTypeId<Qt::CursorShape>()}},
  };
  const auto found = ids.find(type);
  return found == ids.end() ? std::set<int>{} : found->second;
}

// Empty when the argument (or, at -1, the result) has the table's type,
// else what it has.
std::string type_mismatch(const QMetaMethod& method, int argument, const std::string& expected) {
  const QByteArray spelled = argument < 0 ? QByteArray(method.typeName()) : method.parameterTypes().value(argument);
  if (expected == k_enumeration) {
    // The view's own enumeration, by either spelling moc keeps.
    if (spelled == "SettingsOrigin" || spelled == "QuorQuickView::SettingsOrigin") return {};
    return spelled.toStdString();
  }
  const int id = argument < 0 ? method.returnType() : method.parameterType(argument);
  if (type_ids(expected).count(id) > 0) return {};
  return spelled.toStdString() + " (type " + std::to_string(id) + ")";
}

QMetaMethod::MethodType method_type(kind of) {
  switch (of) {
    case kind::signal: return QMetaMethod::Signal;
    case kind::slot: return QMetaMethod::Slot;
    case kind::method: break;
  }
  return QMetaMethod::Method;
}

QMetaMethod::Access access_of(kind of) { return of == kind::slot ? QMetaMethod::Protected : QMetaMethod::Public; }

// Every failure of one present row, in words.
std::vector<std::string> row_faults(const row& r) {
  std::vector<std::string> faults;
  const std::vector<QMetaMethod> found = methods_named(r.name);
  const int full = static_cast<int>(r.arguments.size());
  if (found.size() != static_cast<size_t>(r.defaults + 1))
    faults.push_back("offered " + std::to_string(found.size()) + " times, the contract has " +
                     std::to_string(r.defaults + 1) + " argument lists");
  for (int count = full; count >= full - r.defaults; --count) {
    const auto method = std::find_if(found.begin(), found.end(),
                                     [&](const QMetaMethod& m) { return m.parameterCount() == count; });
    const std::string list = " (" + std::to_string(count) + " arguments)";
    if (method == found.end()) {
      faults.push_back("no argument list" + list);
      continue;
    }
    // The shorter lists are Qt's clones of the full one.
    const bool cloned = (method->attributes() & QMetaMethod::Cloned) != 0;
    if (cloned != (count < full)) faults.push_back(std::string(cloned ? "a clone" : "not a clone") + list);
    if (method->methodType() != method_type(r.of)) faults.push_back("of another kind" + list);
    if (method->access() != access_of(r.of)) faults.push_back("of another access" + list);
    for (int i = 0; i < count; ++i)
      if (const std::string other = type_mismatch(*method, i, r.arguments[i]); !other.empty())
        faults.push_back("argument " + std::to_string(i + 1) + " is " + other + ", not " + r.arguments[i] + list);
    if (const std::string other = type_mismatch(*method, -1, r.result); !other.empty())
      faults.push_back("result is " + other + ", not " + r.result + list);
  }
  return faults;
}

TEST(view_contract, every_member_the_pages_call_is_offered_as_they_call_it) {
  for (const row& r : k_contract) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(row_faults(r), std::vector<std::string>{});
  }
}

TEST(view_contract, nothing_beside_the_contract_is_offered) {
  std::set<std::string> names;
  for (const row& r : k_contract) names.insert(r.name);
  const QMetaObject& meta = view_meta();
  for (int i = meta.methodOffset(); i < meta.methodCount(); ++i)
    EXPECT_EQ(names.count(meta.method(i).name().toStdString()), 1u)
        << "not in the contract: " << meta.method(i).methodSignature().toStdString();
  for (int i = meta.propertyOffset(); i < meta.propertyCount(); ++i)
    EXPECT_STREQ(meta.property(i).name(), k_property);
  for (int i = meta.enumeratorOffset(); i < meta.enumeratorCount(); ++i)
    EXPECT_STREQ(meta.enumerator(i).name(), k_enumeration);
}

TEST(view_contract, the_origin_enumeration_is_the_applications) {
  const int index = view_meta().indexOfEnumerator(k_enumeration);
  ASSERT_GE(index, 0);
  const QMetaEnum view_origins = view_meta().enumerator(index);
  const QMetaEnum origins = QMetaEnum::fromType<SettingsOriginObj::SettingsOrigin>();
  EXPECT_FALSE(view_origins.isFlag());
  ASSERT_EQ(view_origins.keyCount(), origins.keyCount());
  for (int i = 0; i < origins.keyCount(); ++i) {
    SCOPED_TRACE(origins.key(i));
    bool found = false;
    EXPECT_EQ(view_origins.keyToValue(origins.key(i), &found), origins.value(i));
    EXPECT_TRUE(found);
  }
}

// Views with pages of the test's own, called as a page calls.
class view_calls : public view_world::view_test {};

TEST_F(view_calls, the_open_page_count_property_reads_what_the_method_answers) {
  QuorQuickView view(nullptr, false);
  const int index = view_meta().indexOfProperty(k_property);
  ASSERT_GE(index, 0);
  const QMetaProperty count = view_meta().property(index);
  EXPECT_EQ(count.userType(), QMetaType::Int);
  EXPECT_TRUE(count.isReadable());
  EXPECT_FALSE(count.isWritable());
  ASSERT_TRUE(count.hasNotifySignal());
  EXPECT_EQ(count.notifySignal().name(), "openPageCountChanged");

  const std::string path = page("counted.qml", "");
  std::unique_ptr<QuorQuickView> first = loaded(path, "ss.1_d");
  std::unique_ptr<QuorQuickView> second = loaded(path, "ss.1_d");
  ASSERT_TRUE(first && second);
  for (QuorQuickView* shown : {first.get(), second.get(), &view}) {
    EXPECT_EQ(call(*shown, "Quor.openPageCount"), call(*shown, "Quor.getOpenPageCount()"));
    EXPECT_EQ(shown->property(k_property).toLongLong(), shown == &view ? 0 : 2);
  }
}

TEST_F(view_calls, a_page_that_leaves_arguments_out_gets_the_defaults) {
  const std::string path = page("calls.qml", "");
  std::unique_ptr<QuorQuickView> view = loaded(path, "ss.1_d");
  ASSERT_TRUE(view);
  struct Case {
    const char* member;
    std::string shorter;
    std::string spelled_out;  // the same call with the defaults written
    std::string other;        // a call the defaults must not give, when one differs for sure
  };
  // A page reads flags once it took the schema.
  const auto flag_read = [](const std::string& arguments) {
    return "(Quor.flagsSchema(), Quor.flagsGet('2021-10-14 QUORLUMVAR-5880 disconnect signals in destructor'" +
           arguments + "))";
  };
  const Case cases[] = {
      {"settingsGet", "Quor.settingsGet('main.language')", "Quor.settingsGet('main.language', -1, false)",
       "Quor.settingsGet('main.language', -1, true)"},
      {"settingsType", "Quor.settingsType()", "Quor.settingsType(-1)", "Quor.settingsType(0)"},
      {"flagsGet", flag_read(""), flag_read(", -1, false"), flag_read(", -1, true")},
      {"hasQuorEvrionAccess", "Quor.hasQuorEvrionAccess()", "Quor.hasQuorEvrionAccess('', true)", ""},
      {"gridGet", "Quor.gridGet()", "Quor.gridGet(false)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.member);
    const std::string shorter = call(*view, c.shorter);
    EXPECT_NE(shorter, "error");
    EXPECT_EQ(shorter, call(*view, c.spelled_out));
    if (!c.other.empty()) {
      EXPECT_NE(shorter, call(*view, c.other));
    }
  }

  // One argument opens with an empty state path.
  QSignalSpy complete(view.get(), &QuorQuickView::pageComplete);
  const std::string other = page("other.qml", "");
  EXPECT_EQ(call(*view, "Quor.pageOpen('" + other + "')"), "true");
  ASSERT_TRUE(QTest::qWaitFor([&] { return complete.count() == 1; }, 30000));
  EXPECT_EQ(view->thisPagePath().toStdString(), other);
  EXPECT_EQ(view->pageRootPath(), "");
}

}  // namespace
