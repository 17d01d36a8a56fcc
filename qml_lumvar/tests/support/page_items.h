#pragma once

// Finding and pressing the named controls of our pages' windows, as a
// test that plays the user does.

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QMetaObject>
#include <QObject>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

namespace page_items {

// The item or object named name below object, through objects and items.
inline QObject* named(QObject* object, const QString& name) {
  if (!object) return nullptr;
  if (object->objectName() == name) return object;
  for (QObject* child : object->children())
    if (QObject* found = named(child, name)) return found;
  if (auto* item = qobject_cast<QQuickItem*>(object))
    for (QQuickItem* child : item->childItems())
      if (QObject* found = named(child, name)) return found;
  return nullptr;
}
inline QObject* named(QWindow* window, const QString& name) {
  auto* quick = qobject_cast<QQuickWindow*>(window);
  QObject* found = named(static_cast<QObject*>(window), name);
  return found || !quick ? found : named(quick->contentItem(), name);
}

// The visible top-level window of that object name, or null.
inline QWindow* window_named(const QString& name) {
  for (QWindow* window : QGuiApplication::topLevelWindows())
    if (window->isVisible() && window->objectName() == name) return window;
  return nullptr;
}

// Clicks the button of that name below object.
template <class Where>
void press(Where* where, const QString& button) {
  QObject* found = named(where, button);
  ASSERT_TRUE(found) << button.toStdString();
  ASSERT_TRUE(QMetaObject::invokeMethod(found, "clicked"));
}

// The user answers a window: presses the button of that name, or closes
// the window when there is none.
inline void answer_window(QWindow* window, const std::string& button) {
  if (button.empty()) {
    window->close();
  } else {
    press(window, QString::fromStdString(button));
  }
}

// The visible items of that object name in the window, top to bottom, as
// a user reads a list.
inline std::vector<QQuickItem*> items_top_to_bottom(QWindow* window, const QString& name) {
  std::vector<QQuickItem*> items;
  const std::function<void(QQuickItem*)> collect = [&](QQuickItem* item) {
    if (item->objectName() == name && item->isVisible()) items.push_back(item);
    for (QQuickItem* child : item->childItems()) collect(child);
  };
  collect(qobject_cast<QQuickWindow*>(window)->contentItem());
  std::sort(items.begin(), items.end(), [](QQuickItem* a, QQuickItem* b) { return a->y() < b->y(); });
  return items;
}

// The "text" of the control of that name below object; "<none>" without one.
template <class Where>
std::string text_of(Where* where, const QString& name) {
  QObject* found = named(where, name);
  return found ? found->property("text").toString().toStdString() : "<none>";
}

}  // namespace page_items
