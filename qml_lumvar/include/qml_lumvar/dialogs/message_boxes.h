#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QTimer>
#include <QVariant>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "qml_lumvar/app/application.h"
#include "qml_lumvar/dialogs/message_box_parse.h"

class QuorQuickView;

// The message box that pages get: a QMessageBox whose text can count down
// the seconds of a time-out ("%_timer_%" in the text), which then ends the
// box with a result of its own. GUI thread only.
class MyQMessageBox : public QMessageBox {
  Q_OBJECT
public:
  MyQMessageBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons = NoButton,
                QWidget* parent = nullptr, Qt::WindowFlags flags = Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  ~MyQMessageBox() override;
  MyQMessageBox(const MyQMessageBox&) = delete;
  MyQMessageBox& operator=(const MyQMessageBox&) = delete;

  // Counts timeout milliseconds down from now, one tick a second, and ends
  // the box with code at the tick that reaches 0. The first tick runs at
  // once. A negative timeout, or a count-down already running, changes
  // nothing.
  void startTimeout(int64_t timeout, int code);

  // Empty: nothing gives a box a tag of its own.
  Q_INVOKABLE QString tag() const { return {}; }

  // How often the count-down's timer fires (a second); each tick counts one
  // second whatever the period. Tests set a period longer than they run and
  // tick by hand.
  static void setTickPeriod(int milliseconds);

signals:
  void startedModal();
  void startedFinish();

private slots:
  void updateTimeout();

private:
  QTimer* m_timer = nullptr;
  int m_timeoutCode = 0;
  int64_t m_remaining = 0;
  QString m_textTemplate;
  ConnectionList m_connections;
};

// What a page's options ask of a box, whichever generation of options
// read them; MessageBoxHelperToJS builds the box from it.
struct message_box_request {
  QMessageBox::StandardButtons buttons = QMessageBox::Ok;
  QString title;
  QString text;
  // Milliseconds; a count-down only for 1 .. INT32_MAX.
  int64_t timeout = 0;
  int timeout_code = 0;
  // Captions by button value, in the options' order.
  std::vector<std::pair<QMessageBox::StandardButton, QString>> captions;
  // A caption for a button that the box lacks is logged, else only skipped.
  bool log_missing_caption = false;
  bool checkbox = false;
  QString checkbox_caption;
  bool checkbox_checked = false;
  bool checkbox_enabled = true;
  QString tag;
};

// The object a page gets for a message box: "msgDone" delivers once the
// map of the pressed button ("action", and "checkbox" for a box with one),
// "startedModal" tells that the box is on screen and "startClose" follows
// "msgDone". It holds the box weakly; destroying it leaves the box alone.
// It has no parent: the page's engine owns it once the box is done or gone,
// so that a page need not keep it to get its answer. GUI thread only.
class MessageBoxHelperToJS : public QObject {
  Q_OBJECT
public:
  ~MessageBoxHelperToJS() override;
  MessageBoxHelperToJS(const MessageBoxHelperToJS&) = delete;
  MessageBoxHelperToJS& operator=(const MessageBoxHelperToJS&) = delete;

  // The twelve names that pages give buttons, by standard button value;
  // 0 for any other name, "" for any other value.
  static int buttonValue(const std::string& name);
  static std::string buttonName(int value);

  // What the options ask for.
  virtual message_box_request request() const = 0;
  // Builds the box of request, to be shown for parent, and connects it to
  // this object; the caller queues it. The box deletes itself on close.
  QMessageBox* createBox(const message_box_request& request, QuorQuickView* parent);

signals:
  void msgDone(QVariant);
  void startedModal();
  void startClose();

public slots:
  // Rejects the box while it still exists (the page then gets "msgDone"
  // without an action); nothing for a box of the older queue.
  void close();
  void finished(int result);

protected:
  MessageBoxHelperToJS() = default;
  // The action a page gets for a known button's name.
  virtual std::string action(const std::string& button) const = 0;

private:
  // The box of the modal queue, weakly; or the older queue's box.
  QPointer<QMessageBox> m_box;
  QMessageBox* m_rawBox = nullptr;
};

// Options read by the message-box description parser, translated with the
// plug-ins' translator.
class MessageBoxHelperToJS_v2 : public MessageBoxHelperToJS {
  Q_OBJECT
public:
  // options is a json object; it is taken over.
  explicit MessageBoxHelperToJS_v2(quorjson::element& options);
  message_box_request request() const override;

private:
  std::string action(const std::string& button) const override;

  quor_lumvar::message_box_parse m_parse;
};

// The older options: a variant map read as it is, translated with the
// session translator.
class MessageBoxHelperToJS_deprecated : public MessageBoxHelperToJS {
  Q_OBJECT
public:
  explicit MessageBoxHelperToJS_deprecated(const QVariantMap& options) : m_options(options) {}
  message_box_request request() const override;

private:
  std::string action(const std::string& button) const override;

  QVariantMap m_options;
};

namespace lumvar_qml {
// The translated text of the view's box that tells that program could not
// be started with arguments.
QString failed_to_start_text(const QString& program, const QStringList& arguments);
}  // namespace lumvar_qml
