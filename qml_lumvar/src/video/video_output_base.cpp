/*
 * Passes key, pointer and text input to the input object that frame_registry holds for path_utf8_,
 * builds the cursor shown over an item, and keeps a flag for a running region selection. Each
 * input method looks the owner up again through owner(), naming the lowest interface version its
 * call needs, and sends nothing when there is no such owner. Input is not queued for an owner that
 * appears later. updateCursor works from cursor_ and the zoom fields instead, and keeps the
 * cursors it has built in cursor_cache_.
 */
#include "qml_lumvar/video/video_output_base.h"

#include <QImage>
#include <QKeyEvent>
#include <QPixmap>
#include <QQuickItem>
#include <QVector>

#include <cmath>
#include <cstring>
#include <iterator>

#include "base/json/json.h"
#include "base/log/errlog.h"
#include "qml_lumvar/app/application.h"
#include "qml_lumvar/video/frame_registry.h"

namespace {

// Returns 0 for empty text. Going through UCS-4 joins surrogate pairs: U+1F600 is two QChars but
// comes back as 0x1F600, where the first QChar alone would be 0xD83D.
uint32_t first_code_point(const QString& text) {
  const QVector<uint> points = text.toUcs4();
  return points.isEmpty() ? 0 : points.front();
}

}  // namespace

// The result is empty when the path is empty, there is no registry, the path has no owner or the
// owner is too old, so callers must test it. An owner at version 3 is returned for a minimum of 0
// or 3, but not for 4.
vexa_abi::refc_obj<vexa_abi::input_event_ifc> QQuorVideoOutputBase::owner(int32_t min_version) const {
  frame_registry* frames = frame_registry::instance();
  if (path_utf8_.empty() || !frames) return {};
  vexa_abi::refc_obj<vexa_abi::input_event_ifc> found = frames->owner(path_utf8_);
  if (found && found->version() >= min_version) return found;
  return {};
}

// The event must be a QKeyEvent, as the cast is unchecked; every type other than KeyPress is sent
// as a release. On false the event has not been touched, so the caller can still handle it another
// way.
bool QQuorVideoOutputBase::forward_key_event(QEvent* event) {
  auto target = owner(3);
  if (!target) return false;
  auto* key = static_cast<QKeyEvent*>(event);
  // The viewer types through its own copy of the local layout, which is
  // indexed by the X key code: that is Qt's scan code here (its virtual
  // key is the keysym, already resolved, so dead keys would not compose).
  target->qt_key_event(event->type() == QEvent::KeyPress ? KeyDown : KeyUp, key->key(),
                       static_cast<int32_t>(key->modifiers()), first_code_point(key->text()),
                       static_cast<int32_t>(key->nativeScanCode()), static_cast<int32_t>(key->nativeModifiers()));
  event->accept();
  return true;
}

void QQuorVideoOutputBase::keyEventSeq(QVariant data) {
  quorjson::element steps;
  try {
    steps = QMLApplication::toJsonElement(data);
  } catch (const vexa::exception&) {
    return;  // the conversion logged what it could not take
  }
  const quorjson::element::array_type* list = steps.c_array();
  auto target = owner(0);
  if (!list || !target) return;
  // An owner below 4 has no key command operation to call.
  if (target->version() >= 4) target->key_command(IoctlKeySeqClear);
  // The clear command goes out before the first step, so that it cannot wipe steps sent by this
  // call.
  for (const quorjson::element& step : *list) {
    if (!step.c_object()) continue;
    // Declared inside the loop so that no value carries over from the step before. A step whose
    // key is still 0 after the read is skipped.
    long long key = 0, down = 0, method = 0;
    quorjson::simplify(step.c_get("key"), key);
    if (key == 0) continue;
    quorjson::simplify(step.c_get("down"), down);
    quorjson::simplify(step.c_get("method"), method);
    // A non-zero method wins over down: method 1 with down 1 gives 2. With method 0, down 1 gives
    // 1 (press) and any other value gives 0 (release).
    const int32_t mode = method != 0 ? 2 : (down == 1 ? 1 : 0);
    target->key_event(static_cast<int32_t>(key), mode);
  }
}

void QQuorVideoOutputBase::keyEventIoctl(KeyEventType type) {
  if (auto target = owner(4)) target->key_command(type);
}

void QQuorVideoOutputBase::qt_keyEvent(KeyEventType type, uint key, uint mods, QString txt) {
  // There is no native event here to take a scan code or native modifiers from, so both go out as
  // -1.
  if (auto target = owner(3))
    target->qt_key_event(type, static_cast<int32_t>(key), static_cast<int32_t>(mods), first_code_point(txt), -1, -1);
}

void QQuorVideoOutputBase::qt_mouseEvent(MouseEventType type, int x, int y, int buttons_delta) {
  // Focus is taken before the owner lookup, so a press focuses the item even when nobody is there
  // to receive it. Qt Quick delivers keys to the item with active focus, so typing after a click
  // depends on this.
  if (type == Pressed && !hasActiveFocus()) {
    static const vexa::errlog log("video");
    log.log("forcing active focus");
    forceActiveFocus(Qt::MouseFocusReason);
  }
  auto target = owner(3);
  if (!target) return;
  // Only the types listed are passed on; a new MouseEventType value is dropped until it gets a
  // case here.
  switch (type) {
    case Pressed:
    case Released:
    case DoubleClicked:
    case PositionChanged:
    case IoctlWhiteBoardClearFlags:
    case IoctlWhiteBoardDrawFreeHand:
    case IoctlWhiteBoardErase:
    case IoctlWhiteBoardStamp:
    case Wheel: {
      const vexa_abi::Point position{x, y};
      target->qt_mouse_event(type, &position, buttons_delta);
      break;
    }
    default:
      break;
  }
}

void QQuorVideoOutputBase::mouseEvent(int mouseX, int mouseY, int flags) {
  if (auto target = owner(0)) {
    const vexa_abi::Point position{mouseX, mouseY};
    target->pointer_event(&position, flags);
  }
}

void QQuorVideoOutputBase::textEvent(QString s) {
  auto target = owner(0);
  if (!target) return;
  // One call per code point, so a character stored as a surrogate pair is sent once, not as two
  // halves. Mode 3 has no matching release call.
  for (uint point : s.toUcs4()) target->key_event(static_cast<int32_t>(point), 3);
}

void QQuorVideoOutputBase::keyEvent(uint key, bool down) {
  if (auto target = owner(0)) target->key_event(static_cast<int32_t>(key), down ? 1 : 0);
}

// Plays a whole chord in one call. Control and Shift with "a" give Control down, Shift down, a
// down, a up, Shift up, Control up. With empty text only the modifiers go down and up.
void QQuorVideoOutputBase::keyEvent(QString text, Qt::KeyboardModifiers modifiers) {
  auto target = owner(0);
  if (!target) return;
  struct modifier_key {
    Qt::KeyboardModifier modifier;
    int32_t keysym;
  };
  static constexpr modifier_key keys[] = {{Qt::MetaModifier, 0xffec},
                                          {Qt::ControlModifier, 0xffe4},
                                          {Qt::ShiftModifier, 0xffe2},
                                          {Qt::AltModifier, 0xffea}};
  for (const modifier_key& m : keys)
    if (modifiers & m.modifier) target->key_event(m.keysym, 1);
  if (!text.isEmpty()) {
    const ushort first = text.at(0).unicode();
    const int32_t key = first < 0x100 ? first : 0;
    target->key_event(key, 1);
    target->key_event(key, 0);
  }
  // Walks the same table backwards with the same test, so exactly the modifiers pressed above are
  // released, the last one first.
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it)
    if (modifiers & it->modifier) target->key_event(it->keysym, 0);
}

void QQuorVideoOutputBase::updateCursor(QQuickItem* target) {
  if (!target) return;
  if (!cursor_) {
    target->setCursor(Qt::ArrowCursor);
    return;
  }
  const image_strip& strip = cursor_->strips().front();
  const int32_t w = cursor_->width();
  const int32_t h = cursor_->height();
  // Before the first geometry update the zoom is 0; the cursor is then
  // taken as it comes.
  const double zx = zoom_x_ > 0 ? zoom_x_ : 1.0;
  const double zy = zoom_y_ > 0 ? zoom_y_ : 1.0;
  // The checksum is the cache key, so it has to cover everything the finished cursor depends on:
  // pixels, strip rectangle, hot spot and both zooms. An input left out would let a stale cursor
  // be reused after that input changed.
  uint32_t crc = 0;
  vexa::update_crc_32(&crc, strip.pixels, static_cast<size_t>(w) * h * 4);
  const int32_t rect[4] = {strip.rect.x, strip.rect.y, strip.rect.width, strip.rect.height};
  vexa::update_crc_32(&crc, rect, sizeof rect);
  const int32_t hot[2] = {cursor_->hot_spot().x, cursor_->hot_spot().y};
  vexa::update_crc_32(&crc, hot, sizeof hot);
  vexa::update_crc_32(&crc, &zoom_x_, sizeof zoom_x_);
  vexa::update_crc_32(&crc, &zoom_y_, sizeof zoom_y_);
  auto cached = cursor_cache_.find(crc);
  if (cached == cursor_cache_.end()) {
    // Copied row by row because the source stride may differ from the QImage's own; only w * 4
    // bytes of each row are picture.
    QImage picture(w, h, QImage::Format_ARGB32_Premultiplied);
    for (int32_t row = 0; row < h; ++row)
      std::memcpy(picture.scanLine(row), strip.pixels + static_cast<size_t>(row) * strip.stride,
                  static_cast<size_t>(w) * 4);
    // Rounding up keeps a tiny cursor from shrinking to nothing: width 1 at zoom 2 stays 1. Width
    // 32 at zoom 1.5 gives 22, and a hot spot at 5 gives 4.
    const QImage scaled = picture.scaled(static_cast<int>(std::ceil(w / zx)), static_cast<int>(std::ceil(h / zy)),
                                         Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    const QCursor made(QPixmap::fromImage(scaled), static_cast<int>(std::ceil(cursor_->hot_spot().x / zx)),
                       static_cast<int>(std::ceil(cursor_->hot_spot().y / zy)));
    cached = cursor_cache_.emplace(crc, made).first;
  }
  target->setCursor(cached->second);
}

void QQuorVideoOutputBase::startRegionSelect() {
  // The signal is sent only on a real change, and after the flag is set, so a handler that reads
  // the flag sees the new state. stopRegionSelect mirrors this.
  if (region_select_running_) return;
  region_select_running_ = true;
  emit cropSelectionRunningChanged();
}

void QQuorVideoOutputBase::stopRegionSelect() {
  if (!region_select_running_) return;
  region_select_running_ = false;
  emit cropSelectionRunningChanged();
}
