#include "caller_texts.h"

#include <sys/stat.h>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "common/config/build_info.h"
#include "common/config/configuration.h"
#include "common/session/session.h"
#include "flags/item.h"

namespace lumvar {
namespace {

const flag::item g_no_relative_paths("2018-04-06 QUORLUMVAR-4987 dont use relative paths", false);

std::string with_number(const char* context, const char* source, const std::string& number) {
  std::string text = quor_lumvar::get_translator().translate(context, source);
  const size_t at = text.find("%1");
  if (at != std::string::npos) text.replace(at, 2, number);
  return text;
}

const char* context_of(caller_kind kind) { return kind == caller_kind::own_update ? "upgrade" : "external"; }

}  // namespace

std::string status_text(caller_kind kind, int code, const std::string& argument) {
  const bool own = kind == caller_kind::own_update;
  const char* source = nullptr;
  switch (code) {
    case 0:
    case 1:
      source = own ? "[output=html]Checking for update..." : "[output=html]Checking for program...";
      break;
    case 2:
      source = own ? "[output=html]Downloading updates..." : "[output=html]Downloading program...";
      break;
    case 3:
      source = own ? "[output=html]Verifying update..." : "[output=html]Verifying program...";
      break;
    case 4:
      source = own ? "[output=html]Verifying update data..." : "[output=html]Verifying program data...";
      break;
    case 5:
      source = "[output=html]Verifying translations...";
      break;
    case 6:
      if (argument.empty())
        source = "[output=html]Verifying plugins...";
      else
        source = own ? "[output=html]Verifying <_arg _T=\"number\">%1</_arg> plugins..."
                     : "[output=html]Verifying %1 plugins...";
      break;
    case 7:
      source = "[output=html]Extracting translations...";
      break;
    case 8:
      source = "[output=html]Finished";
      break;
    default:
      return "";
  }
  return with_number(context_of(kind), source, argument);
}

std::string progress_text(caller_kind kind, int group, int percent) {
  const bool own = kind == caller_kind::own_update;
  const char* source;
  if (group == 1)
    source = own ? "[output=html]Downloading translations: <_arg _T=\"progress\">%1</_arg>%"
                 : "[output=html]Downloading translations: <_arg _T=\"progress\">%1</>%";
  else if (group == 2)
    source = own ? "[output=html]Downloading plugins: <_arg _T=\"progress\">%1</_arg>%"
                 : "[output=html]Downloading plugins: <_arg _T=\"progress\">%1</>%";
  else
    source = own ? "[output=html]Downloading update: <_arg _T=\"progress\">%1</_arg>%"
                 : "[output=html]Downloading update: <_arg _T=\"progress\">%1</>%";
  return with_number(context_of(kind), source, std::to_string(percent));
}

std::string cache_folder_of(const std::string& instance) {
  if (g_no_relative_paths.enabled()) return vexa::dirname(instance) + "/cache";
  return instance + "/../cache";
}

std::map<std::string, std::string> program_request(const std::string& name) {
  std::map<std::string, std::string> query;
  const std::string custom = quor_lumvar::configuration_simple("config.options")->get("customization");
  if (!custom.empty()) query["custom"] = custom;
  query["name"] = name;
  query["my_md5"] = "";
  query["raw_executable"] = "1";
  return query;
}

std::string caller_language() { return quor_lumvar::get_translator().language(); }

std::string caller_agent() { return quor_lumvar::lumvar_agent(); }

void make_private_folder(const std::string& path) {
  try {
    vexa::create_directory(path);
    ::chmod(path.c_str(), 0700);
  } catch (const vexa::exception&) {
    // The run goes on; whatever it cannot store there it leaves out.
  }
}

bool store_file(const vexa::errlog& log, const std::string& path, const std::string& content, unsigned mode) {
  try {
    vexa::replace_file_whole(path + ".XXXXXX", path, content, mode);
    return true;
  } catch (const vexa::exception& e) {
    log.log_fmt_s("could not store: %1%", path + ": " + e.description());
    return false;
  }
}

}  // namespace lumvar
