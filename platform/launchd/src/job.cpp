#include "launchd/job.h"

#include <map>
#include <memory>
#include <optional>

#include "base/core/exception.h"
#include "base/text/xml_sax.h"

namespace launchd {

namespace {

// Deep enough for any job file; it bounds the tree, whose teardown recurses.
constexpr size_t k_max_depth = 64;

struct value {
  enum class kind { dict, array, string, boolean, number, date, data };
  kind type = kind::string;
  std::string key;        // an entry of a dict: its key
  std::string text;       // string, number, date and data content
  bool truth = false;     // boolean
  std::vector<value> items;  // array, and dict entries in the file's order
};

const std::map<std::string, value::kind>& leaf_kinds() {
  static const std::map<std::string, value::kind> kinds = {
      {"string", value::kind::string}, {"integer", value::kind::number}, {"real", value::kind::number},
      {"date", value::kind::date},     {"data", value::kind::data},      {"true", value::kind::boolean},
      {"false", value::kind::boolean},
  };
  return kinds;
}

bool blank(const std::string& text) { return text.find_first_not_of(" \t\r\n") == std::string::npos; }

[[noreturn]] void refuse(const std::string& reason) { throw vexa::exception(reason); }

// Builds the value tree from the reader's events. The reader itself checks
// neither nesting nor end-tag names, so both are checked here.
class plist_builder : public vexa::xml_sax_events {
public:
  void xml_sax_element_begin(const std::string& name) override {
    if (open_.empty()) {
      if (name != "plist" || done_) refuse("the document is no property list: <" + name + "> at its top");
    } else {
      node& parent = open_.back();
      if (parent.tag == "plist") {
        if (parent.root) refuse("the property list holds more than one value");
      } else if (parent.tag == "dict") {
        if ((name == "key") == parent.key.has_value())
          refuse(parent.key ? "the key \"" + *parent.key + "\" has no value" : "a dictionary value has no key");
      } else if (parent.tag != "array") {
        refuse("<" + name + "> inside <" + parent.tag + ">");
      }
      if (name != "key" && name != "dict" && name != "array" && !leaf_kinds().count(name))
        refuse("unknown element <" + name + ">");
    }
    if (open_.size() >= k_max_depth) refuse("the property list nests too deeply");
    open_.emplace_back();
    open_.back().tag = name;
  }

  void xml_sax_element_attribute(const std::string&, const std::string&) override {}
  void xml_sax_element_children() override {}

  void xml_sax_element_end(const std::string& name) override {
    if (open_.empty() || open_.back().tag != name) refuse("</" + name + "> closes nothing open");
    close();
  }

  void xml_sax_element_end_empty() override {
    if (open_.empty()) refuse("an element ends that was never opened");
    close();
  }

  void xml_sax_text(const std::string& text) override {
    if (!open_.empty() && takes_text(open_.back().tag))
      open_.back().text += text;
    else if (!blank(text))
      refuse("text outside a value: \"" + text.substr(0, 40) + "\"");
  }

  void xml_sax_comment(const std::string&) override {}

  // The document's one value, once the whole text was read.
  value result() {
    if (!open_.empty() || !done_) refuse("the property list ends early");
    return std::move(root_);
  }

private:
  struct node {
    std::string tag;
    std::string text;
    value container;
    std::optional<std::string> key;     // dict: the key whose value comes next
    std::unique_ptr<value> root;        // plist: its value
  };

  static bool takes_text(const std::string& tag) {
    return tag == "key" || leaf_kinds().count(tag);
  }

  void close() {
    node finished = std::move(open_.back());
    open_.pop_back();
    if (finished.tag == "plist") {
      if (!finished.root) refuse("the property list is empty");
      root_ = std::move(*finished.root);
      done_ = true;
      return;
    }
    node& parent = open_.back();  // a non-plist element always has a parent
    if (finished.tag == "key") {
      for (const value& entry : parent.container.items)
        if (entry.key == finished.text) refuse("the key \"" + entry.key + "\" is given twice");
      parent.key = std::move(finished.text);
      return;
    }
    value made;
    if (finished.tag == "dict") {
      if (finished.key) refuse("the key \"" + *finished.key + "\" has no value");
      made = std::move(finished.container);
      made.type = value::kind::dict;
    } else if (finished.tag == "array") {
      made = std::move(finished.container);
      made.type = value::kind::array;
    } else {
      made.type = leaf_kinds().at(finished.tag);
      if (made.type == value::kind::boolean) {
        if (!blank(finished.text)) refuse("<" + finished.tag + "> holds text");
        made.truth = finished.tag == "true";
      }
      made.text = std::move(finished.text);
    }
    if (parent.tag == "plist") {
      parent.root = std::make_unique<value>(std::move(made));
    } else if (parent.tag == "dict") {
      made.key = std::move(*parent.key);
      parent.key.reset();
      parent.container.items.push_back(std::move(made));
    } else {
      parent.container.items.push_back(std::move(made));
    }
  }

  std::vector<node> open_;
  value root_;
  bool done_ = false;
};

value parse_plist(const std::string& text) {
  plist_builder builder;
  vexa::xml_sax_parser parser(1);
  if (!parser.push(builder, text.data(), text.size())) refuse("the job file is not well-formed XML");
  parser.finish(builder);
  return builder.result();
}

const value* find(const value& dict, const std::string& key) {
  for (const value& entry : dict.items)
    if (entry.key == key) return &entry;
  return nullptr;
}

std::string checked_string(const value& entry, const std::string& what) {
  if (entry.type != value::kind::string) refuse(what + " is no string");
  if (entry.text.find('\0') != std::string::npos) refuse(what + " holds a NUL character");
  return entry.text;
}

std::vector<std::string> string_list(const value& entry, const std::string& key) {
  if (entry.type != value::kind::array) refuse("\"" + key + "\" is no array");
  std::vector<std::string> list;
  for (const value& item : entry.items) list.push_back(checked_string(item, "an entry of \"" + key + "\""));
  return list;
}

std::optional<bool> boolean(const value& dict, const std::string& key) {
  const value* entry = find(dict, key);
  if (!entry) return std::nullopt;
  if (entry->type != value::kind::boolean) refuse("\"" + key + "\" is neither true nor false");
  return entry->truth;
}

}  // namespace

job_description parse_job(const std::string& text) {
  const value top = parse_plist(text);
  if (top.type != value::kind::dict) refuse("the property list holds no dictionary");
  job_description job;

  const value* label = find(top, "Label");
  if (!label) refuse("the job has no \"Label\"");
  job.label = checked_string(*label, "\"Label\"");
  if (job.label.empty()) refuse("the job's \"Label\" is empty");

  // The program is always named in the arguments: a separate "Program"
  // would run something other than what the arguments show.
  if (find(top, "Program")) refuse("\"Program\" is not supported; name the program first in \"ProgramArguments\"");
  const value* arguments = find(top, "ProgramArguments");
  if (!arguments) refuse("the job has no \"ProgramArguments\"");
  job.program_arguments = string_list(*arguments, "ProgramArguments");
  if (job.program_arguments.empty()) refuse("\"ProgramArguments\" is empty");
  if (job.program_arguments.front().empty() || job.program_arguments.front()[0] != '/')
    refuse("the program \"" + job.program_arguments.front() + "\" is no absolute path");

  if (const value* keep_alive = find(top, "KeepAlive"); keep_alive && keep_alive->type == value::kind::dict)
    refuse("\"KeepAlive\" conditions are not supported, only true or false");
  job.keep_alive = boolean(top, "KeepAlive").value_or(false) || !boolean(top, "OnDemand").value_or(true);
  job.run_at_load = boolean(top, "RunAtLoad").value_or(false);

  if (const value* watch = find(top, "WatchPaths")) {
    job.watch_paths = string_list(*watch, "WatchPaths");
    for (const std::string& path : job.watch_paths)
      if (path.empty() || path[0] != '/') refuse("the watched path \"" + path + "\" is no absolute path");
  }

  if (const value* types = find(top, "LimitLoadToSessionType")) {
    if (types->type == value::kind::string) {
      job.session_types.insert(checked_string(*types, "\"LimitLoadToSessionType\""));
    } else {
      for (std::string& type : string_list(*types, "LimitLoadToSessionType")) job.session_types.insert(std::move(type));
    }
  } else {
    job.session_types.insert("Aqua");
  }
  return job;
}

}  // namespace launchd
