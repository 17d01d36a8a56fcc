#include "update_qt/error_report_dialog.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cassert>

#include "QtUtils/tr_engine_translator.h"
#include "base/config/config_store.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"

namespace {

std::atomic<QErrorReportDialog*> g_instance{nullptr};

QString tr_dialog(const char* text) {
  return qt_utils::TrEngineTranslator::get().translate("ErrorReportDialog", text, nullptr);
}

QLabel* wrapped_label(const char* name, const QString& text, QWidget* parent) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setWordWrap(true);
  return label;
}

QPushButton* button(const char* name, const QString& text, QWidget* parent) {
  auto* made = new QPushButton(text, parent);
  made->setObjectName(name);
  return made;
}

}  // namespace

QErrorReportDialog::QErrorReportDialog(QWidget* parent) : QDialog(parent) {
  assert(g_instance.load() == nullptr && "instance == 0");
  g_instance = this;
  setObjectName("ErrorReportDialog");
  resize(338, 217);
  setWindowTitle(tr_dialog("Quor Lumvar Crash Reporter"));

  label_title_ = wrapped_label("label_title", tr_dialog("Quor Lumvar quit unexpectedly"), this);
  QFont bold = label_title_->font();
  bold.setBold(true);
  label_title_->setFont(bold);

  stacked_ = new QStackedWidget(this);
  stacked_->setObjectName("stackedWidget");
  report_page_ = new QWidget(stacked_);
  report_page_->setObjectName("report_page");
  upload_page_ = new QWidget(stacked_);
  upload_page_->setObjectName("upload_page");
  stacked_->addWidget(report_page_);
  stacked_->addWidget(upload_page_);
  stacked_->setCurrentWidget(report_page_);

  auto* description = wrapped_label("report_description",
                                    tr_dialog("In order to help improve Quor Lumvar, please consider sending a crash "
                                              "report to the developers. The crash report consists of application "
                                              "log and minidump files."),
                                    report_page_);
  auto* question = wrapped_label("report_question", tr_dialog("Would you like to send the crash report?"), report_page_);
  report_yes_ = button("report_yes", tr_dialog("Send Report"), report_page_);
  report_no_ = button("report_no", tr_dialog("Don't Send"), report_page_);
  report_check_ = new QCheckBox(tr_dialog("Never send crash reports"), report_page_);
  report_check_->setObjectName("report_check");
  report_autocancel_ = wrapped_label("report_autocancel", tr_dialog("Will automatically cancel in 10s"), report_page_);
  report_autocancel_->hide();

  auto* answers = new QHBoxLayout;
  answers->addWidget(report_check_);
  answers->addStretch();
  answers->addWidget(report_no_);
  answers->addWidget(report_yes_);
  auto* report_layout = new QVBoxLayout(report_page_);
  report_layout->addWidget(description);
  report_layout->addWidget(question);
  report_layout->addWidget(report_autocancel_);
  report_layout->addStretch();
  report_layout->addLayout(answers);

  auto* upload_label = wrapped_label("upload_label", tr_dialog("Uploading crash report"), upload_page_);
  upload_progress_ = new QProgressBar(upload_page_);
  upload_progress_->setObjectName("upload_progress");
  upload_progress_->setRange(0, 1000);
  upload_progress_->setValue(0);
  upload_cancel_ = button("upload_cancel", tr_dialog("Cancel"), upload_page_);
  auto* upload_layout = new QVBoxLayout(upload_page_);
  upload_layout->addWidget(upload_label);
  upload_layout->addWidget(upload_progress_);
  upload_layout->addStretch();
  upload_layout->addWidget(upload_cancel_, 0, Qt::AlignRight);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label_title_);
  layout->addWidget(stacked_);

  connect(report_yes_, &QPushButton::clicked, this, &QErrorReportDialog::onClickedRequestYes);
  connect(report_no_, &QPushButton::clicked, this, &QErrorReportDialog::onClickedRequestNo);
  connect(upload_cancel_, &QPushButton::clicked, this, &QErrorReportDialog::onClickedRequestNo);
  connect(report_check_, &QCheckBox::stateChanged, this, &QErrorReportDialog::onClickedReportNever);
}

QErrorReportDialog::~QErrorReportDialog() {
  vexa::cancel_task(timer_);
  g_instance = nullptr;
}

QErrorReportDialog* QErrorReportDialog::instance() { return g_instance; }

void QErrorReportDialog::showOnce() {
  if (!isVisible()) show();
}

bool QErrorReportDialog::requestingLocal() {
  showOnce();
  if (timer_ < 0 && !answered_) {
    report_autocancel_->show();
    seconds_left_ = 30;
    // Ticks on the relative clock, handed to this thread; a tick that
    // arrives after the dialog has gone finds nothing.
    QPointer<QErrorReportDialog> self(this);
    vexa::schedule_task(&timer_, 1000, vexa::stt_every, false, vexa::runnable_of([self] {
                          QMetaObject::invokeMethod(
                              QCoreApplication::instance(),
                              [self] {
                                if (self) self->tick();
                              },
                              Qt::QueuedConnection);
                        }));
    updateCountDown();
  }
  return answered_;
}

void QErrorReportDialog::tick() {
  if (timer_ < 0) return;
  --seconds_left_;
  updateCountDown();
}

void QErrorReportDialog::updateCountDown() {
  report_autocancel_->setText(tr_dialog("[]Cancel in <_arg _T=\"seconds\">%1</_arg>s").arg(seconds_left_));
  if (seconds_left_ > 0 && !answered_) return;
  stopCountDown();
  if (!answered_) {
    // No answer in time counts as "Don't Send".
    cancelled_ = true;
    answered_ = true;
  }
}

void QErrorReportDialog::stopCountDown() {
  report_autocancel_->hide();
  vexa::cancel_task(timer_);
  timer_ = -1;
}

void QErrorReportDialog::setProgress(int prog) {
  showOnce();
  if (stacked_->currentWidget() != upload_page_) stacked_->setCurrentWidget(upload_page_);
  upload_progress_->setValue(prog);
}

void QErrorReportDialog::setState(QErrorReportDialog::State st) { setStateInt(st); }

void QErrorReportDialog::onClickedRequestNo() {
  cancelled_ = true;
  onClickedRequestYes();
}

void QErrorReportDialog::onClickedRequestYes() {
  answered_ = true;
  report_yes_->setEnabled(false);
  report_no_->setEnabled(false);
  updateCountDown();
}

void QErrorReportDialog::onClickedReportNever() {
  const bool never = report_check_->isChecked();
  report_yes_->setEnabled(!never);
  // The upload of a later crash reads this before anything else; an empty
  // value removes it.
  xstd::set_config_string_ex(xstd::storage_user, "report_errors", never ? "false" : "", xstd::storage_file);
}

void QErrorReportDialog::setStateInt(int st) {
  showOnce();
  if (st == Running) stacked_->setCurrentWidget(upload_page_);
}

QErrorReportDialog::State dialog_state_of(int reporting_state) {
  switch (reporting_state) {
    case 0:
      return QErrorReportDialog::Connecting;
    case 1:
      return QErrorReportDialog::RequestingRemote;
    case 3:
      return QErrorReportDialog::RequestingLocal;
    case 4:
      return QErrorReportDialog::CheckingLocal;
    case 5:
      return QErrorReportDialog::Running;
    case 6:
      return QErrorReportDialog::Done;
    case 8:
      return QErrorReportDialog::Cleanup;
    default:
      return QErrorReportDialog::Failed;
  }
}

qt_error_reporting_dialog::qt_error_reporting_dialog() {
  running = true;
  error_reporting_cb::set_state = &_set_state;
  error_reporting_cb::set_progress = &_set_progress;
}

bool qt_error_reporting_dialog::set_state(int state) {
  QErrorReportDialog* dialog = QErrorReportDialog::instance();
  if (state == requesting_local) {
    if (!dialog) return false;
    // Waits for the question to be shown; the answer is then read from
    // the flag the GUI thread writes.
    QMetaObject::invokeMethod(dialog, "requestingLocal", Qt::BlockingQueuedConnection);
    return dialog->answered();
  }
  if (state == checking_local) return dialog && !dialog->cancelled();
  if (state == running_upload || state == done || state == 7 || state == cleanup) {
    if (dialog) QMetaObject::invokeMethod(dialog, "setStateInt", Qt::QueuedConnection, Q_ARG(int, dialog_state_of(state)));
    if (state == cleanup) delete this;
  }
  return true;
}

void qt_error_reporting_dialog::set_progress(int per_mille) {
  QErrorReportDialog* dialog = QErrorReportDialog::instance();
  if (dialog && !dialog->cancelled())
    QMetaObject::invokeMethod(dialog, "setProgress", Qt::QueuedConnection, Q_ARG(int, per_mille));
  else
    running = false;
}

bool qt_error_reporting_dialog::_set_state(vexa::error_reporting_cb* record, int state) {
  return static_cast<qt_error_reporting_dialog*>(record)->set_state(state);
}

void qt_error_reporting_dialog::_set_progress(vexa::error_reporting_cb* record, int per_mille) {
  static_cast<qt_error_reporting_dialog*>(record)->set_progress(per_mille);
}

vexa::error_reporting_cb* get_error_reporting_dialog() { return new qt_error_reporting_dialog; }
