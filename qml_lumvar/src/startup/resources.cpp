#include "qml_lumvar/startup/resources.h"

#include <map>
#include <mutex>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/files/kv_file.h"
#include "base/files/xfile.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/text/url.h"
#include "flags/item.h"
#include "qml_lumvar/startup/start_calls.h"

namespace lumvar_qml {

namespace {

const flag::item g_load_svg("2022-05-03 QUORLUMVAR-5868 load svg instead of png", false);

const vexa::errlog& customization_log() {
  static const vexa::errlog log("customization");
  return log;
}

std::mutex& folder_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& resource_folder_override() {
  static std::string folder;
  return folder;
}

std::string resource_folder() {
  {
    std::lock_guard<std::mutex> guard(folder_mutex());
    if (!resource_folder_override().empty()) return resource_folder_override();
  }
  try {
    return vexa::dirname(vexa::get_exe_path());
  } catch (const vexa::exception&) {
    // Without /proc the executable cannot be found: relative to the current folder.
    return {};
  }
}

// The whole file, or empty text when it is missing or cannot be read.
std::string read_whole(const std::string& path) {
  std::string text;
  try {
    vexa::get_file(text, path);
  } catch (const vexa::exception&) {
    text.clear();
  }
  return text;
}

struct image_key {
  const char* key;
  const char* default_name;
};

// In the order of the keys as sorted text.
const image_key k_image_keys[] = {
    {"app_icon", "logo"},
    {"company_logo", "logo_brand"},
    {"keyvisual", "keyvisual"},
};

bool published(quor_lumvar::configuration_i& config, const std::string& path) {
  quorjson::element entry;
  if (!config.get_value(path, entry)) return false;
  const quorjson::element::object_type* members = entry.c_object();
  return members && !members->empty();
}

void image_pass(quor_lumvar::configuration_i& config, const std::string& extension) {
  const std::string customer_folder = "conf_static/images";
  for (const image_key& image : k_image_keys) {
    const std::string key = image.key;
    const std::string entry_path = "customization.images." + key;
    std::string path;
    bool custom = true;
    const std::string desktop = get_resource_path(customer_folder, key + "_desktop" + extension);
    const std::string plain = get_resource_path(customer_folder, key + extension);
    if (vexa::file_exists(desktop)) {
      path = desktop;
    } else if (vexa::file_exists(plain)) {
      path = plain;
    } else if (g_load_svg.enabled() && published(config, entry_path)) {
      continue;
    } else {
      const std::string bitmap = get_resource_path("conf_static", "logo.bmp");
      const std::string standard = get_resource_path("qml/branding", image.default_name + extension);
      if (key == "company_logo" && vexa::file_exists(bitmap)) {
        path = bitmap;
      } else if (vexa::file_exists(standard)) {
        path = standard;
        custom = false;
      } else {
        customization_log().log_fmt_s("could not locate image file: %1%", key + extension);
        continue;
      }
    }
    quorjson::element value;
    quorjson::element::object_type& members = value.make_object();
    members["path"].make_string() = vexa::url::from_local_path(path).as_string(vexa::urlencode_unreserved);
    members["custom"].make_string() = custom ? "true" : "false";
    config.set_value(entry_path, value);
  }
}

std::string encoded(const std::map<std::string, std::string>& pairs) {
  return vexa::cgi_get_param(pairs, vexa::urlencode_unreserved);
}

}  // namespace

std::string get_resource_path(const std::string& folder, const std::string& file) {
  const std::string relative = folder.empty() ? file : folder + "/" + file;
  const std::string root = resource_folder();
  return root.empty() ? relative : root + "/" + relative;
}

void set_resource_folder(const std::string& folder) {
  std::lock_guard<std::mutex> guard(folder_mutex());
  resource_folder_override() = folder;
}

void read_customization_conf(const vexa::refc_obj<quor_lumvar::configuration_i>& config) {
  std::string path;
  for (const auto& [folder, name] : {std::pair{"conf_static", "customization.ini"}, {"qml/branding", "branding.ini"}}) {
    const std::string candidate = get_resource_path(folder, name);
    if (vexa::file_exists(candidate)) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) {
    customization_log().log("could not locate customizations ini file, default values will be used");
    return;
  }
  config->set("customization.conf_ini", path);
  customization_log().log_fmt_s("reading %1%", path);
  vexa::kvs_map sections;
  try {
    vexa::kvs_load_file(path, sections);
  } catch (const vexa::exception&) {
    // A file that cannot be read counts as one without sections.
    sections.clear();
  }
  config->set_map("customization.colors", sections["Colors"]);
  const auto templates = sections.find("Templates");
  if (templates != sections.end()) config->set_map("customization.templates", templates->second);
}

void init_customization_images(const vexa::refc_obj<quor_lumvar::configuration_i>& config) {
  image_pass(*config, ".png");
  if (g_load_svg.enabled()) image_pass(*config, ".svg");
}

std::string installer_branding_argument(const std::string& installer_text, const std::string& scheme) {
  std::map<std::string, std::string> pairs = vexa::cgi_parse_param(installer_text);
  customization_log().log_fmt_s("in: %1%", encoded(pairs));
  const auto value_of = [&pairs](const char* key) {
    const auto found = pairs.find(key);
    return found == pairs.end() ? std::string() : found->second;
  };
  const std::string app_name = value_of("AppName");
  const std::string folder = value_of("DefaultDirName");
  const bool standard = app_name.empty() || app_name == "Quor Lumvar" || folder.empty() ||
                        folder.starts_with(lumvar::recomended_install_path()) || scheme == "quorlumvar";
  if (standard) pairs.clear();
  customization_log().log_fmt_s("out: %1%", encoded(pairs));
  if (standard) return {};
  pairs["Schema"] = scheme;
  return "/Branding=" + encoded(pairs);
}

void get_quorlumvar_installer(std::vector<std::string>& args) {
  const std::string argument = installer_branding_argument(
      read_whole(get_resource_path("conf_static", "installer.txt")), get_quorlumvar_schema(""));
  if (!argument.empty()) args.push_back(argument);
}

std::string read_quorlumvar_schema() {
  std::string text = read_whole(get_resource_path("conf_static", "schema.txt"));
  if (text.empty()) text = "quorlumvar";
  customization_log().log_fmt_s("schema: %1%", text);
  std::string name;
  for (const char c : text) {
    if (c >= 'A' && c <= 'Z') {
      name += static_cast<char>(c - 'A' + 'a');
    } else if (c >= 'a' && c <= 'z') {
      name += c;
    }
  }
  if (name.size() < 5 || name.size() > 16) {
    customization_log().log("invalid schema");
    return "quorlumvar";
  }
  return name;
}

std::string get_quorlumvar_schema(const std::string& suffix) {
  static const std::string name = read_quorlumvar_schema();
  return name + suffix;
}

}  // namespace lumvar_qml
