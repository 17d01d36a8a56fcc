#pragma once

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTranslator>
#include <map>
#include <mutex>
#include <string>

#include "QtUtils/tr_engine_translator.h"
#include "base/translation/translation_recorder.h"

class QQuickWindow;
class QWidget;

// Recording mode: instead of translations the user interface shows every
// text numbered, so that a person can walk through the windows, take
// snapshots and save translation sources that tell translators where and
// how each text is shown.

namespace qt_utils {

// Answers every Qt text request with a unique display text and remembers
// the request behind it; as the application's event filter it follows the
// window under the mouse pointer and takes a snapshot on Shift+Ctrl+W (the
// main window or dialog), T (the popup), A (every text so far, no picture)
// or E (the focused Qt Quick window).
class TranslationRecorder : public QTranslator {
  Q_OBJECT

public:
  using contexts_t = std::map<std::string, vexa::translation_recorder::ctx_data>;
  using recorded_t = QMap<QString, translation_call>;

  // The first recorder made; null before.
  static TranslationRecorder* g_tr_recorder;

  TranslationRecorder(vexa::translation_recorder::header header, contexts_t contexts);
  ~TranslationRecorder() override;

  // "_1_" for "%1" (with "(_1_=%1)" in a note after the text, where Qt puts
  // the value in), " (n)" after every text but key names, rendered as
  // plain widget text without shortcut. Any thread.
  QString translate(const char* context, const char* source, const char* disambiguation, int n) const override;

  // Mode 0 the window target, 1 the popup target, 2 no picture, 3 the Qt
  // Quick window target; nothing while no text was recorded. GUI thread.
  void qt_snapshot(int mode);
  static void snapshot_(TranslationRecorder* recorder, int mode, int unused);

  // A copy of the display texts and their requests.
  recorded_t recorded() const;
  const vexa::translation_recorder::header& header() const { return header_; }
  const contexts_t& contexts() const { return contexts_; }

signals:
  void do_win(void* window);
  // Every status window of this recorder saves into the folder.
  void save(const QString& folder);

public slots:
  void handle_do_win(void*) {}
  // The clipboard's lines as texts; a first line naming a PNG file gives
  // the picture.
  void createFromClipboard();
  // A main window or dialog is snapshot as the window target, a dock
  // widget, menu or splash screen as the popup target; others are ignored.
  void takeSnapshot(QObject* object);

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  vexa::translation_recorder::header header_;
  contexts_t contexts_;
  QPointer<QWidget> popup_target_;
  QPointer<QWidget> window_target_;
  QPointer<QQuickWindow> quick_target_;

  mutable std::mutex lock_;  // guards recorded_ and counter_
  mutable recorded_t recorded_;
  mutable unsigned counter_ = 0;
};

// Makes a recorder and installs it as the application's event filter and
// translator. The pointer is not used.
void enableTranslationRecorder(const vexa::translation_recorder::header& header,
                               const TranslationRecorder::contexts_t& contexts, void* unused);

}  // namespace qt_utils
