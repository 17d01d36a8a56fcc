#pragma once

#include <QDialog>

#include <atomic>
#include <cstdint>

#include "update/crash/error_report_upload.h"

class QCheckBox;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;

// The user's side of an error report upload: hidden while the upload
// connects and waits, shown with the question (and a count-down that
// declines after 30 seconds) when the server wants the report, then the
// upload's progress. One at a time; it lives in the GUI thread.
class QErrorReportDialog : public QDialog {
  Q_OBJECT

public:
  enum State { Connecting, RequestingRemote, RequestingLocal, CheckingLocal, Running, Done, Failed, Cleanup };
  Q_ENUM(State)

  explicit QErrorReportDialog(QWidget* parent = nullptr);
  ~QErrorReportDialog() override;

  // The dialog that exists now, or null.
  static QErrorReportDialog* instance();

  // Read by the upload's adapter from its own thread.
  bool cancelled() const { return cancelled_; }
  bool answered() const { return answered_; }

public slots:
  // The first call shows the question with its count-down; true once the
  // user has answered.
  bool requestingLocal();
  void setProgress(int prog);
  void setState(QErrorReportDialog::State st);
  void onClickedRequestNo();
  void onClickedRequestYes();
  // Stores or removes the user's choice never to send reports.
  void onClickedReportNever();
  void setStateInt(int st);

private:
  void showOnce();
  void tick();
  void updateCountDown();
  void stopCountDown();

  QLabel* label_title_;
  QStackedWidget* stacked_;
  QWidget* report_page_;
  QWidget* upload_page_;
  QPushButton* report_yes_;
  QPushButton* report_no_;
  QCheckBox* report_check_;
  QLabel* report_autocancel_;
  QProgressBar* upload_progress_;
  QPushButton* upload_cancel_;

  std::atomic<bool> cancelled_{false};
  std::atomic<bool> answered_{false};
  // The count-down's task on the scheduler, which the relative clock
  // drives; -1 when none runs.
  int64_t timer_ = -1;
  int seconds_left_ = 0;
};

// The upload's record that turns its calls into calls on the dialog in the
// GUI thread; it deletes itself when told cleanup.
struct qt_error_reporting_dialog : vexa::error_reporting_cb {
  qt_error_reporting_dialog();

  bool set_state(int state);
  void set_progress(int per_mille);

  static bool _set_state(vexa::error_reporting_cb* record, int state);
  static void _set_progress(vexa::error_reporting_cb* record, int per_mille);
};

// A new adapter record for one upload.
vexa::error_reporting_cb* get_error_reporting_dialog();
// The dialog's state for an upload's reporting state.
QErrorReportDialog::State dialog_state_of(int reporting_state);
