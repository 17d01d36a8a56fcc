/*
 * Marks each translated text with a running number, so that a text found later in a window can be
 * traced back to the call that made it. As a translator it fills recorded_; as an event filter it
 * remembers the windows last entered or focused and turns key combinations into snapshots. A
 * snapshot opens a TranslationStatus, which copies the records and walks the target. Clipboard
 * lines go through the same translate() and end in the same window.
 */
#include "QtUtils/tr_recorder.h"

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDockWidget>
#include <QFont>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMainWindow>
#include <QMenu>
#include <QMessageBox>
#include <QMetaObject>
#include <QPainter>
#include <QQuickWindow>
#include <QSplashScreen>
#include <utility>

#include "QtUtils/tr_status.h"
#include "QtUtils/utf8.h"
#include "base/text/text.h"
#include "base/translation/tr_markup.h"

namespace qt_utils {

// Points to the first recorder made while none was set; the destructor clears it only for that
// one, so further recorders leave it alone.
TranslationRecorder* TranslationRecorder::g_tr_recorder = nullptr;

namespace {

bool is_window_target(QObject* object) {
  return qobject_cast<QMainWindow*>(object) || qobject_cast<QDialog*>(object);
}

bool is_popup_kind(QObject* object) {
  return qobject_cast<QDockWidget*>(object) || qobject_cast<QMenu*>(object) || qobject_cast<QSplashScreen*>(object);
}

// The snapshot key of Shift+Ctrl+key, or -1.
int snapshot_mode(const QKeyEvent& key) {
  // The modifiers must match exactly, so the same key with Alt added is no snapshot key.
  if (key.modifiers() != (Qt::ShiftModifier | Qt::ControlModifier)) return -1;
  switch (key.key()) {
    // W takes the main window or dialog, T the popup-like widget, A all recorded texts, and E the
    // same as A after walking the last focused Quick window.
    case Qt::Key_W:
      return 0;
    case Qt::Key_T:
      return 1;
    case Qt::Key_A:
      return 2;
    case Qt::Key_E:
      return 3;
    default:
      return -1;
  }
}

// A main window or dialog gets a band with its title above its picture.
QPixmap with_title_band(const QPixmap& shot, const QString& title) {
  // The picture moves down by k_title_band, so the same height must go to set_picture(), or the
  // boxes drawn later would sit too high.
  QPixmap framed(shot.width(), shot.height() + TranslationStatus::k_title_band);
  framed.fill(Qt::white);
  QPainter painter(&framed);
  painter.fillRect(0, 0, shot.width(), TranslationStatus::k_title_band, QColor(51, 102, 153));
  QFont font = painter.font();
  font.setBold(true);
  font.setPointSize(18);
  painter.setFont(font);
  painter.setPen(Qt::white);
  painter.drawText(10, 20, title);
  painter.drawPixmap(0, TranslationStatus::k_title_band, shot);
  return framed;
}

}  // namespace

TranslationRecorder::TranslationRecorder(vexa::translation_recorder::header header, contexts_t contexts)
    : header_(std::move(header)), contexts_(std::move(contexts)) {
  if (!g_tr_recorder) g_tr_recorder = this;
}

TranslationRecorder::~TranslationRecorder() {
  if (g_tr_recorder == this) g_tr_recorder = nullptr;
}

QString TranslationRecorder::translate(const char* context, const char* source, const char* disambiguation,
                                       int) const {
  if (!source || !*source) return QString();
  const std::string raw = source;
  // Keeps the layout left to right while texts are recorded, and adds no number, which Qt could
  // not read as a direction.
  if (raw == "QT_LAYOUT_DIRECTION") return QStringLiteral("LTR");
  // This message goes back unnumbered and is not recorded.
  if (raw == "Locale cannot be instantiated. Use Qt.locale()") return fromUtf8(raw);
  const translation_call call = translation_call::make(context, source, disambiguation);

  // The placeholders stay visible as _n_, and the note shows what Qt puts
  // in for them.
  std::string text = raw;
  // With the counter reaching 7 and no markup, "Open %1" is recorded as "Open _1_ (7)" and
  // returned as "Open _1_ (7) (_1_=%1)". Qt then fills in the %1 of the note, and the recorded
  // part stays intact for the search in TranslationStatus.
  std::string note;
  for (char digit = '0'; digit <= '9'; ++digit) {
    const std::string placeholder = std::string("%") + digit;
    const std::string shown = std::string("_") + digit + "_";
    if (vexa::replace_all(text, placeholder, shown)) note += " (" + shown + "=" + placeholder + ")";
  }
  // A shortcut gets no number and no note, because Qt must still be able to parse it as a key
  // sequence.
  const bool shortcut = call.is_shortcut();
  if (!shortcut) {
    std::lock_guard<std::mutex> hold(lock_);
    // The number sets equal texts from different calls apart. A text translated again gets a new
    // number and a record of its own.
    text += " (" + std::to_string(++counter_) + ")";
  }
  vexa::null_translation(text, g_translations_default_output, true);
  const QString display = fromUtf8(text);
  {
    std::lock_guard<std::mutex> hold(lock_);
    // The first call keeps the entry; this matters for shortcuts, which have no number and so can
    // repeat.
    if (!recorded_.contains(display)) recorded_.insert(display, call);
  }
  return shortcut ? display : display + fromUtf8(note);
}

// Returns a copy, so the caller can walk it while other threads go on translating.
TranslationRecorder::recorded_t TranslationRecorder::recorded() const {
  std::lock_guard<std::mutex> hold(lock_);
  return recorded_;
}

bool TranslationRecorder::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::KeyPress: {
      const int mode = snapshot_mode(*static_cast<QKeyEvent*>(event));
      if (mode < 0) break;
      // After the key press is handled, on the application's thread.
      QPointer<TranslationRecorder> self(this);
      // The guarded pointer is tested when the queued call runs, since the recorder may be gone by
      // then.
      QMetaObject::invokeMethod(
          QCoreApplication::instance(), [self, mode] {
            if (self) snapshot_(self, mode, 0);
          },
          Qt::QueuedConnection);
      // Stops the key press here, so the watched window doesn't act on it too.
      return true;
    }
    case QEvent::FocusIn:
      if (auto* quick = qobject_cast<QQuickWindow*>(watched)) quick_target_ = quick;
      break;
    case QEvent::Enter:
      if (auto* widget = qobject_cast<QWidget*>(watched)) {
        // Entering a child widget that is no target itself leaves the last target in place, so
        // moving about inside a dialog keeps the dialog.
        if (is_window_target(widget)) window_target_ = widget;
        // Any widget with the window flag counts here, so a dialog can be the target of both W and
        // T.
        if (is_popup_kind(widget) || (widget->windowFlags() & Qt::Window)) popup_target_ = widget;
      }
      break;
    default:
      break;
  }
  return QTranslator::eventFilter(watched, event);
}

void TranslationRecorder::snapshot_(TranslationRecorder* recorder, int mode, int) { recorder->qt_snapshot(mode); }

void TranslationRecorder::qt_snapshot(int mode) {
  // Modes 2 and 3 have no widget target; they take the last branch below.
  QWidget* target = mode == 0 ? window_target_.data() : mode == 1 ? popup_target_.data() : nullptr;
  if ((mode == 0 || mode == 1) && !target) {
    QMessageBox::information(nullptr, QStringLiteral("Translation recorder"),
                             QStringLiteral("Cannot take snapshot, mouse pointer is probably not over any "
                                            "translatable windows...?"),
                             QMessageBox::Ok);
    return;
  }
  // Without records no text could be matched, so no window is opened.
  if (recorded().isEmpty()) return;
  // Not kept anywhere: the window deletes itself when closed.
  auto* status = new TranslationStatus(this);
  if (target) {
    const bool band = is_window_target(target);
    // grab() draws the widget without its window frame, which is why the title needs a band of its
    // own.
    const QPixmap shot = target->grab();
    // Must come before the walk, which measures places against the captured window and checks them
    // against the picture.
    status->set_picture(band ? with_title_band(shot, target->windowTitle()) : shot, target,
                        band ? TranslationStatus::k_title_band : 0);
    status->qt_snapshot(target, nullptr, std::nullopt);
  } else {
    // Mode 3 without a focused Quick window does the same as mode 2.
    if (mode == 3 && quick_target_) {
      status->set_picture(QPixmap::fromImage(quick_target_->grabWindow()), quick_target_, 0);
      status->qt_snapshot(quick_target_, nullptr, std::nullopt);
    }
    status->set_temporary();
    status->add_all_recorded();
  }
  status->refresh();
}

// Sets the target by hand and then takes the same path as the keys. Objects that are neither kind
// are ignored.
void TranslationRecorder::takeSnapshot(QObject* object) {
  auto* widget = qobject_cast<QWidget*>(object);
  if (!widget) return;
  if (is_window_target(widget)) {
    window_target_ = widget;
    qt_snapshot(0);
  } else if (is_popup_kind(widget)) {
    popup_target_ = widget;
    qt_snapshot(1);
  }
}

// The clipboard holds one text per line; the first of several lines may instead name a PNG file to
// use as the picture.
void TranslationRecorder::createFromClipboard() {
  QStringList lines = QGuiApplication::clipboard()->text().split(QLatin1Char('\n'));
  QPixmap picture;
  // A first line that can't be loaded as a picture stays in the list as a text.
  if (lines.size() > 1 && !lines.first().isEmpty() && picture.load(lines.first(), "PNG")) lines.removeFirst();
  QStringList texts;
  for (const QString& line : lines) {
    if (line.isEmpty()) continue;
    // Translating each line records it. This has to happen before the TranslationStatus is made,
    // which copies the records in its constructor.
    const QString shown = translate("", line.toUtf8().constData(), nullptr, -1);
    if (!shown.isEmpty()) texts << shown;
  }
  if (recorded().isEmpty()) return;
  auto* status = new TranslationStatus(this);
  status->set_picture(picture, nullptr, 0);
  std::optional<QRect> where;
  // One pixel in from each edge: a 100 by 50 picture gives a box at 1,1 of size 98 by 48, which
  // passes the containment test in add_text().
  if (!picture.isNull()) where = QRect(1, 1, picture.width() - 2, picture.height() - 2);
  for (const QString& text : texts) status->add_text(text, where);
  status->refresh();
}

void enableTranslationRecorder(const vexa::translation_recorder::header& header,
                               const TranslationRecorder::contexts_t& contexts, void*) {
  auto* recorder = new TranslationRecorder(header, contexts);  // lives until the program ends
  // A filter on the application object sees the events of all objects in its thread, so no window
  // has to register.
  QCoreApplication::instance()->installEventFilter(recorder);
  // Qt asks the translator installed last first, so the recorder answers ahead of those installed
  // before it.
  QCoreApplication::installTranslator(recorder);
}

}  // namespace qt_utils
