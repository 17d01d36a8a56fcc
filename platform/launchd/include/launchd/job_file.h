#pragma once

#include <string>

#include "base/core/exception.h"
#include "launchd/job.h"

namespace launchd {

// Why a job file was not loaded.
enum class file_refusal {
  missing,    // no such file, or it cannot be opened
  untrusted,  // not a regular file, not owned by root, writable by group or others, or a symbolic link
  malformed,  // no job description of the supported kind, or its label is not the file's name
};

// A job file that is not loaded; the description says why, naming the file.
class refused_file : public vexa::exception {
public:
  refused_file(file_refusal kind, std::string reason) : vexa::exception(std::move(reason)), kind_(kind) {}
  file_refusal kind() const { return kind_; }

private:
  file_refusal kind_;
};

// Reads the job file at path, which must be absolute and named
// "<label>.plist" after the label it holds. Only root may have written it:
// it is opened without following a final symbolic link and checked on the
// opened descriptor, so a file swapped in between is not read. Throws
// refused_file.
job_description read_job_file(const std::string& path);

}  // namespace launchd
