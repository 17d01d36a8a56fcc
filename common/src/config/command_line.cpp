// The command line and the command-line files as configuration values.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <utility>

#include "base/files/xfile.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/text/text.h"
#include "base/text/url.h"
#include "common/config/configuration_init.h"
#include "configuration_init_flags.h"

namespace quor_lumvar {

namespace {

namespace flags = configuration_init_flags;

const vexa::errlog& file_log() {
  static const vexa::errlog log("read_cmdline_file");
  return log;
}

const vexa::errlog& options_log() {
  static const vexa::errlog log("append_options");
  return log;
}

const vexa::errlog& check_log() {
  static const vexa::errlog log("configuration");
  return log;
}

const char* const k_events[] = {"load", "join", "connect", "disconnect", "close"};

const char* const k_customization_keys[] = {"disable_signup", "disable_forgot_password", "disable_dashboard",
                                            "disable_computers", "disable_grid_selector"};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool mentions_password(const std::string& text) { return lower(text).find("password") != std::string::npos; }

// One-off options lose their meaning after the first reading; the pairs
// around "--connect" keep "--connect-options" as it was.
std::vector<std::pair<std::string, std::string>> neutralisation_pairs() {
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"--setup", "--s-tup"},
      {"/VERYSILENT", "/V-SILENT"},
      {"--resume-session", "--r-sume-session"},
      {"--connect-options", "--co-nect-options"},
      {"--connect", "--c-nnect"},
      {"--co-nect-options", "--connect-options"},
  };
  if (flags::clean_check_user.enabled()) pairs.emplace_back("--check-user", "--c-eck-user");
  return pairs;
}

// Writes text to a new file of that mode at path, never through an
// existing file or link there; false when it cannot.
bool write_new_file(const std::string& path, const std::string& text, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return false;
  ::fchmod(fd, mode);  // the file's own mode, whatever the umask
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    written += static_cast<size_t>(count);
  }
  const bool closed = ::close(fd) == 0;
  return closed && written == text.size();
}

// Replaces the regular file at path by text through a temporary file in
// its folder; a symbolic link is left alone, so the rewrite cannot reach
// a file elsewhere.
void rewrite_file(const std::string& path, const std::string& text) {
  struct stat status {};
  if (lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    file_log().log_fmt_s("not rewriting %1%: not a regular file", path);
    return;
  }
  // A temporary left over by an interrupted rewrite goes first.
  const std::string temporary = path + ".new";
  ::unlink(temporary.c_str());
  if (!write_new_file(temporary, text, status.st_mode & 07777) || std::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    file_log().log_fmt_s("not rewriting %1%: the new copy could not be written", path);
  }
}

// A page name becomes one path segment below "app_on.<event>".
bool plain_segment(const std::string& name) {
  return !name.empty() && name.find_first_of(".[]") == std::string::npos;
}

}  // namespace

std::vector<std::string> masked_arguments(const std::vector<std::string>& args) {
  std::vector<std::string> shown;
  bool hide_next = false;
  for (const std::string& arg : args) {
    shown.push_back(hide_next || mentions_password(arg) ? "*" : arg);
    const std::string name = lower(arg);
    hide_next = (vexa::starts_with(arg, "-") && mentions_password(arg)) || name == "--web-login" ||
                name == "--username";
  }
  return shown;
}

bool get_arg_value(const std::vector<std::string>& args, const std::string& name, size_t& index, bool takes_value) {
  if (index >= args.size() || args[index] != name) return false;
  if (!takes_value) return true;
  if (index + 1 >= args.size()) return false;
  ++index;
  return true;
}

bool configuration_init::read_cmdline_file(const std::string& path, bool nested, std::vector<std::string>* out) {
  return read_cmdline_file_(path, nested, out, false);
}

void configuration_init::read_instant_cmdline_file(const std::string& conf_folder, std::vector<std::string>* out) {
  if (vexa::instant_app) read_cmdline_file_(conf_folder + "/cmdline.txt", true, out, true);
}

void configuration_init::read_custom_cmdline_files(const std::string& conf_static_folder) {
  const bool custom = read_cmdline_file_(conf_static_folder + "/custom_cmdline.txt", true, nullptr, true);
  if (!custom && vexa::instant_app)
    read_cmdline_file_(conf_static_folder + "/custom_cmdline_desk.txt", true, nullptr, true);
}

bool configuration_init::read_cmdline_file_(const std::string& path, bool nested, std::vector<std::string>* out,
                                            bool clean_one_offs) {
  std::string original;
  try {
    vexa::get_file(original, path);
  } catch (const std::exception&) {
    original.clear();
  }
  if (clean_one_offs && flags::clean_one_off_commands.enabled()) {
    try {
      std::string cleaned = original;
      vexa::replace_all(cleaned, neutralisation_pairs(), 1000);
      if (cleaned != original) {
        file_log().log_fmt_s("cleaning %1%", path);
        rewrite_file(path, cleaned);
      }
    } catch (const std::exception&) {
    }
  }
  if (original.empty()) return false;
  read_cmdline(original, nested, out);
  return true;
}

void configuration_init::read_cmdline(const std::string& text, bool nested, std::vector<std::string>* out) {
  std::string line = text;
  vexa::trim(&line);
  std::vector<std::string> args;
  if (!line.empty() && vexa::parse_cmdline(line, args, true) == 0) {
    file_log().log("command line not read: the quote around its first word is not closed");
    return;
  }
  read_cmdline(args, nested);
  if (out) *out = args;
}

void configuration_init::read_cmdline(const std::vector<std::string>& args, bool nested) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--cmd") {
      config().set("app_args[]", args[i]);
      continue;
    }
    if (i + 1 >= args.size()) break;
    const std::string& path = args[++i];
    if (!nested && !read_cmdline_file(path, true, nullptr))
      file_log().log_fmt_s("no command line read from %1%", path);
  }

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (i + 1 >= args.size()) break;
    if (vexa::starts_with(arg, "--on-")) {
      const std::string event = arg.substr(5);
      const std::string& text = args[++i];
      if (std::find(std::begin(k_events), std::end(k_events), event) != std::end(k_events))
        append_options(event, text);
    } else if (arg == "--open-at-end") {
      append_options("disconnect", "main?open_url=" + vexa::urlencode(args[++i], vexa::urlencode_strict, true));
    }
  }
}

void configuration_init::append_options(const std::string& event, const std::string& text) {
  try {
    std::string page = "main";
    std::string query = text;
    if (const size_t mark = text.find('?'); mark != std::string::npos) {
      page = vexa::urldecode(text.substr(0, mark), true);
      query = text.substr(mark + 1);
    }
    std::map<std::string, std::string> params = vexa::cgi_parse_param(query);
    if (event == "load" && page == "main") {
      std::map<std::string, std::string> customization;
      for (const char* key : k_customization_keys)
        if (const auto found = params.find(key); found != params.end()) {
          customization.insert(*found);
          params.erase(found);
        }
      if (!customization.empty()) append_options(event, "customization", std::move(customization));
    }
    if (params.empty()) return;
    if (page == "main") {
      if (const auto language = params.find("language"); language != params.end()) {
        if (!flags::command_line_language.enabled()) {
          params.erase(language);
        } else if (!languages_.empty() && !languages_.count(language->second)) {
          language->second = "en";
        }
      }
    }
    append_options(event, page, std::move(params));
  } catch (const std::exception&) {
  }
}

void configuration_init::append_options(const std::string& event, const std::string& page,
                                        std::map<std::string, std::string> params) {
  if (!plain_segment(page)) {
    options_log().log_fmt_s("page name refused: %1%", page);
    return;
  }
  std::map<std::string, std::string> shown = params;
  for (auto& [key, value] : shown)
    if (mentions_password(key)) value = "*";
  vexa::fmt line("%1%.%2%: %3%");
  line.add(event).add(page).add(vexa::cgi_get_param(shown, vexa::urlencode_strict));
  options_log().log(line.str());
  config().append("app_on." + event + "." + page, params);
  config().set("app_run." + page, "true");
}

void configuration_init::check_cmdline(std::vector<std::string>* out) {
  const std::vector<std::string> items = config().get_vector("app_args");

  vexa::fmt line("checking %1% cmdline arguments: \"%2%\"");
  line.add(std::to_string(items.size())).add(vexa::join_tokens(" ", masked_arguments(items)));
  check_log().log(line.str());

  struct option {
    const char* name;
    const char* key;  // null: handled below
    bool takes_value;
  };
  static const option k_options[] = {
      {"--output-file", "options.code-output-file", true},
      {"--auto-close", "options.auto_close", false},
      {"--session-message", "options.session-message", true},
      {"--proxy-notification", "options.proxy-notification", true},
      {"--proxy-address", nullptr, true},
      {"--proxy-address-hint", "app_on.load.connect.hint", true},
      {"--httpt-port", "app_on.load.connect.httpt_port", true},
      {"--conn-options", nullptr, true},
      {"--force-transport", "app_on.load.connect.force", true},
      {"--username", "auth.username", true},
      {"--password", "auth.password", true},
      {"--web-login", "auth.weblogin", true},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    for (const option& each : k_options) {
      if (!get_arg_value(items, each.name, i, each.takes_value)) continue;
      const std::string value = each.takes_value ? items[i] : "true";
      const std::string name = each.name;
      if (name == "--proxy-address") {
        config().set("app_on.load.connect.connect", value);
        config().set("app_on.load.connect.original", value);
      } else if (name == "--conn-options") {
        config().append("app_on.load.connect", vexa::cgi_parse_param(value));
      } else {
        config().set(each.key, value);
      }
      break;
    }
  }
  if (out) *out = items;
}

}  // namespace quor_lumvar
