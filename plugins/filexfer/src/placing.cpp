#include "filexfer/placing.h"

#include <sys/stat.h>

#include <string>

#include "base/crypto_random.h"
#include "base/errlog.h"
#include "base/exception.h"
#include "base/fmt.h"
#include "base/fs.h"
#include "filexfer/paths.h"

namespace {

const vexa::errlog& misc_log() {
  static const vexa::errlog instance("ft_misc");
  return instance;
}

// A link that leads nowhere takes its name too: the move would refuse it.
bool name_taken(const std::string& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace

namespace ft_misc {

bool unique_file_name(const std::string& source, const std::string& folder, unsigned start, std::string& name) {
  const std::string base = ft::file_name_of(source);
  const size_t dot = base.rfind('.');
  const size_t at = dot == std::string::npos ? base.size() : dot;
  for (unsigned long long i = start;; ++i) {
    std::string candidate = base;
    if (i != 0) candidate.insert(at, "(" + std::to_string(i) + ")");
    if (!name_taken(folder + "/" + candidate)) {
      name = candidate;
      return true;
    }
  }
}

std::string random_name(int count) {
  static const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::string bytes;
  xstd::crypto_random_bytes(bytes, count, false);
  std::string name;
  for (const unsigned char c : bytes) name += alphabet[c % 36];
  return name;
}

}  // namespace ft_misc

namespace ft {

bool MoveFileChanged(const std::string& source, const std::string& folder, unsigned start, std::string& name) {
  ft_misc::unique_file_name(source, folder, start, name);
  const std::string target = folder + "/" + name;
  try {
    vexa::move_file(source, target);
  } catch (const vexa::exception& e) {
    misc_log().log(vexa::fmt("Error MoveFileChanged: %1% - %2% (%3%)").add(source).add(target).add(e.what()).str());
    return false;
  }
  return true;
}

}  // namespace ft
