#include "appweblogin/info.h"

#include <vector>

#include "base/core/exception.h"
#include "base/system/platform.h"
#include "base/system/sysinfo.h"
#include "base/system/sysquery.h"
#include "base/text/text.h"

namespace appweblogin {

std::string i_info::get(const std::string& key) const {
  if (key == "appweblogin_info_user") return user_name();
  if (key == "appweblogin_info_device") {
    // A source that fails only leaves its word out of the description.
    std::vector<std::string> words;
    auto add = [&words](auto&& source) {
      try {
        std::string word = source();
        if (!word.empty()) words.push_back(std::move(word));
      } catch (const std::exception&) {
      }
    };
    add(host_name);
    add(device_name);
    add([this] { return os_name(true); });
    if (words.empty()) throw vexa::exception::function("get");
    return vexa::join_tokens(" ", words);
  }
  throw vexa::exception("unknown info key: " + key);
}

const i_info web_login_info{
    [] { return vexa::user_account(); },
    [] { return xstd::get_hostname(); },
    [] { return vexa::devicename(); },
    [](bool details) { return vexa::osname(details); },
};

}  // namespace appweblogin
