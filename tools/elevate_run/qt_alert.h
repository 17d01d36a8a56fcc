#pragma once

#include <memory>
#include <string>

#include "launcher.h"

class QApplication;

namespace elevate_run {

// The alert as a Qt widgets message box: note level, the caller's texts
// shown as given (plain text, never markup), one OK button, no time-out.
// The application it needs is made on the first alert, so that a run
// without one never touches the display.
class qt_alert : public alert_presenter {
public:
  // argc and argv are the program's, for that application; both must live
  // as long as this object. log takes the line of an alert that no display
  // could show.
  qt_alert(int& argc, char** argv, system_log log);
  ~qt_alert() override;
  qt_alert(const qt_alert&) = delete;
  qt_alert& operator=(const qt_alert&) = delete;

  void alert(const std::string& header, const std::string& message) override;

private:
  int& argc_;
  char** argv_;
  system_log log_;
  std::unique_ptr<QApplication> application_;
};

}  // namespace elevate_run
