#pragma once

#include <set>
#include <string>
#include <vector>

// What the supervisor takes from a job file: an XML property list whose
// top-level dictionary names the job and its program. Keys it does not use
// are skipped; a used key of the wrong kind refuses the whole file.
namespace launchd {

struct job_description {
  std::string label;
  std::vector<std::string> program_arguments;  // never empty; the first is an absolute path
  bool keep_alive = false;  // "KeepAlive" true or "OnDemand" false: started again after every exit
  bool run_at_load = false;
  std::vector<std::string> watch_paths;  // absolute, in the file's order
  // "LimitLoadToSessionType"; {"Aqua"} when the file names none, which
  // only matters to per-session jobs.
  std::set<std::string> session_types;

  bool operator==(const job_description&) const = default;
};

// Reads a job file's text. Throws vexa::exception, with a reason a person
// can act on, when the text is no property list of the supported kinds
// (dict, array, string, true, false, integer, real, date, data), when it
// nests deeper than 64 levels, or when a used key is missing, of the wrong
// kind, or empty or relative where a path or program is needed.
job_description parse_job(const std::string& text);

}  // namespace launchd
