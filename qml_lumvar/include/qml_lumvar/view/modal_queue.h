#pragma once

#include <QObject>
#include <QPointer>
#include <QString>

#include <utility>
#include <vector>

class QMessageBox;

// A marker in a view's modal queue: when its turn comes the view closes,
// once every modal queued before it is done. It is never shown.
class MyCloseModal : public QObject {
  Q_OBJECT
public:
  using QObject::QObject;
};

// The tags of a view's modals, held by weak references: an object that went
// loses its tag, and a new object at its address never inherits one.
template <class T>
class modal_tags {
public:
  // A non-empty tag replaces the object's old one; an empty tag stores nothing.
  void set(T* object, const QString& tag) {
    remove(object);
    if (object && !tag.isEmpty()) entries_.emplace_back(object, tag);
  }
  // The object's tag, empty when it has none.
  QString tag(const T* object) const {
    for (const auto& [held, tag] : entries_)
      if (object && held == object) return tag;
    return {};
  }
  // Drops the object's tag, and those of objects that went.
  void remove(const T* object) {
    std::erase_if(entries_, [object](const auto& entry) { return entry.first.isNull() || entry.first == object; });
  }
  // The live objects that carry tag, in the order they were tagged.
  std::vector<T*> tagged(const QString& tag) const {
    std::vector<T*> found;
    for (const auto& [held, held_tag] : entries_)
      if (held && held_tag == tag) found.push_back(held.data());
    return found;
  }

private:
  std::vector<std::pair<QPointer<T>, QString>> entries_;
};

// One entry of the older queue, which serves message boxes only: a box, or
// the marker that closes the view when the queue reaches it. A box that
// went is skipped, never taken for the marker.
struct queued_box {
  QPointer<QMessageBox> box;
  bool close_marker = false;
};
