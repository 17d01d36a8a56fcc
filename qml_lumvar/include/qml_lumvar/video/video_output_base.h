#pragma once

#include <QCursor>
#include <QEvent>
#include <QPoint>
#include <QQuickItem>
#include <QString>
#include <QVariant>
#include <Qt>

#include <cstdint>
#include <map>
#include <string>

#include "base/core/refc.h"
#include "common/plugin-host/input_event_abi.h"
#include "qml_lumvar/video/image_ref.h"

// What the "QuorVideoOutput" items of both frame implementations share:
// their enumerations, the hand-over of the user's pointer and keys to the
// input owner of the frame they show (found by the frame's name on the
// process's registry), the frame's cursor image and the region selection.
// Each hand-over needs the owner version that has the operation and does
// nothing without one. GUI thread.
class QQuorVideoOutputBase : public QQuickItem {
  Q_OBJECT
  Q_PROPERTY(bool cropSelectionRunning READ cropSelectionRunning NOTIFY cropSelectionRunningChanged)

public:
  enum FillMode {
    FillModeNone = 0,           // the frame's pixels one to one, never scaled
    FillModeFit = 1,            // the whole frame, aspect kept
    FillModeFitVertical = 2,    // the frame's height fills the item; scrolls sideways
    FillModeFitHorizontal = 3,  // the frame's width fills the item; scrolls up and down
    FillModeStretch = 4,        // both sides fill the item, aspect lost
    FillModeOneOnOne = 5,       // one frame pixel per screen pixel; scrolls
    FillModeOneOnTwo = 6,       // two screen pixels per frame pixel; scrolls
  };
  Q_ENUM(FillMode)

  enum MouseEventType {
    Pressed = 2,
    Released = 3,
    DoubleClicked = 4,
    PositionChanged = 5,
    Wheel = 31,
    IoctlReleaseMouseButtonEQZero = 1200,  // the owner lets go of every button
    IoctlWhiteBoardClearFlags = 1201,
    IoctlWhiteBoardDrawFreeHand = 1202,
    IoctlWhiteBoardErase = 1203,
    IoctlWhiteBoardStamp = 1204,
  };
  Q_ENUM(MouseEventType)

  enum KeyEventType {
    KeyDown = 6,
    KeyUp = 7,
    IoctlKeySeqCAD = 1300,
    IoctlKeySeqWinLock = 1301,
    IoctlKeySeqWinR = 1302,
    IoctlKeySeqRecordStart = 1305,
    IoctlKeySeqRecordStop = 1306,
    IoctlKeySeqClear = 1307,  // the owner releases every key it holds
  };
  Q_ENUM(KeyEventType)

  explicit QQuorVideoOutputBase(QQuickItem* parent = nullptr) : QQuickItem(parent) {}

  bool cropSelectionRunning() const { return region_select_running_; }

  Q_INVOKABLE void startRegionSelect();
  Q_INVOKABLE void stopRegionSelect();
  Q_INVOKABLE void emitRegionSelected(QPoint tl, QPoint br) { emit regionSelected(tl, br); }
  // An array of {"key", "down", "method"} objects, after the owner released
  // every key it holds (version 4); anything else is ignored.
  Q_INVOKABLE void keyEventSeq(QVariant data);
  Q_INVOKABLE void keyEventIoctl(KeyEventType type);
  Q_INVOKABLE void qt_keyEvent(KeyEventType type, uint key, uint mods, QString txt);
  // A pointer event in frame pixels. A press first gives the item the
  // active focus it lacks ("forcing active focus"); press, release, double
  // click, move, the white-board commands and the wheel then reach the
  // owner (version 3).
  Q_INVOKABLE void qt_mouseEvent(MouseEventType type, int x, int y, int buttons_delta);
  Q_INVOKABLE void mouseEvent(int mouseX, int mouseY, int flags);
  // Each code point of s as a typed key.
  Q_INVOKABLE void textEvent(QString s);
  Q_INVOKABLE void keyEvent(uint key, bool down);
  // The modifier keys held down around the first character of text.
  Q_INVOKABLE void keyEvent(QString text, Qt::KeyboardModifiers modifiers);
  // Gives itm the frame's cursor image, scaled down by the zoom (taken as 1
  // while it is 0), as its cursor, or the arrow without one.
  Q_INVOKABLE void updateCursor(QQuickItem* itm);

signals:
  void cursorMouseChanged();
  void regionSelected(QPoint pt1, QPoint pt2);
  void cropSelectionRunningChanged();

protected:
  // The owner registered under the path, when it answers at least
  // min_version.
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> owner(int32_t min_version) const;
  // A key press or release delivered to the item goes to the owner
  // (version 3) as a Qt key; false, the event untouched, without one.
  bool forward_key_event(QEvent* event);

  std::string path_utf8_;
  vexa::refc_obj<mouse_ref> cursor_;
  // Frame pixels per item pixel.
  double zoom_x_ = 0;
  double zoom_y_ = 0;

private:
  // Cursors already made, by a CRC-32 of the image, hot spot and zoom.
  std::map<uint32_t, QCursor> cursor_cache_;
  bool region_select_running_ = false;
};
