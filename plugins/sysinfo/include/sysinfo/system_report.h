#pragma once

#include <cstdint>
#include <string>

#include "base/core/refc.h"
#include "base/net-buffers/netbuf.h"

// The detailed report of this computer that a peer asks for, made by the
// report program quor_system_report.

namespace quor_system_report {

// The kind of report an asker gets: only an asker on "mac" reads the XML
// form; everyone else gets text with CR LF line ends.
enum system_report_type : int32_t {
  k_report_xml = 1,   // an asker on "mac"
  k_report_win = 2,   // an asker on "win...": made as k_report_text
  k_report_text = 3,  // every other asker
};

class sys_report_i : public vexa::refc_obj_class {
public:
  // Has no effect here: the report runs to its end.
  virtual void cancel() = 0;
  // Runs the report program (at most 60 s without output) and answers its
  // output; empty, with a log line, when it cannot be run or fails.
  virtual netbuf report() = 0;
};

vexa::refc_obj<sys_report_i> get_system_report(int32_t kind);
// The kind for the asker's platform word.
vexa::refc_obj<sys_report_i> get_system_report(const std::string& platform);

// The report program: beside the running executable, else the first on
// PATH; empty when there is none.
std::string report_program();

}  // namespace quor_system_report
