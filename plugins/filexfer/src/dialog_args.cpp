#include "filexfer/dialog_args.h"

#include <utility>

#include "base/text/text.h"

namespace ft {

namespace {

// A member whose key is "%" + at least one character + "%".
bool is_placeholder(const std::string& key) { return key.size() >= 3 && key.front() == '%' && key.back() == '%'; }

std::string as_text(const quorjson::element& value) {
  bool found = false;
  std::string text = value.to_stdstring(&found);
  return found ? text : value.to_javascript();
}

}  // namespace

dialog_text::dialog_text(vexa::tr_callback& translator, std::string context)
    : translator_(translator), context_(std::move(context)) {
  args.make_object()["ctx"].make_string() = context_;
}

std::string dialog_text::tr(const std::string& key, const std::string& text) {
  std::string out = translator_.translate(context_.c_str(), text.c_str());
  bool filled = false;
  if (out.find('%') != std::string::npos) {
    if (const quorjson::element::object_type* members = args.c_object()) {
      for (const auto& [name, value] : *members) {
        if (is_placeholder(name) && vexa::replace_all(out, name, as_text(value))) filled = true;
      }
    }
  }
  args[key + (filled ? "_tr1" : "_tr")].make_string() = text;
  args[key].make_string() = out;
  return out;
}

void dialog_text::title(const std::string& name, const std::string& text) {
  args["titlesForButtons." + name].make_string() = tr("titles." + name, text);
}

quorjson::element string_object(const std::map<std::string, std::string>& texts) {
  quorjson::element object;
  auto& members = object.make_object();
  for (const auto& [key, value] : texts) members[key].make_string() = value;
  return object;
}

}  // namespace ft
