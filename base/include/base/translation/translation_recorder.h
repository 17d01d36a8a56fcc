#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

// Collects translation sources while someone walks through the user
// interface: each marked-up text seen, with its derived forms, control
// fields and the picture and rectangle where it was shown. finish writes
// them as the "translationSources" XML document that the translators'
// tools read. Bad input never throws: every problem becomes one line of
// the messages ("error: ..." when the text was not recorded, "warning:
// ..." or "info: ..."). Plain object without locks: one owner uses it from
// one thread.

namespace vexa {

class translation_recorder {
public:
  struct header {
    std::string module_name;
    std::string program_name;
    std::string plugin_name;
    std::string version;
    std::string platform;
    std::string translation_version;
    bool temporary = false;
  };
  struct ctx_data {
    std::string importance;  // such as "low" or "hidden"
  };
  // A rectangle in pixels of the picture in file; no picture when file is
  // empty.
  struct imagepos {
    std::string file;
    int32_t x = 0;
    int32_t y = 0;
    int32_t w = 0;
    int32_t h = 0;
  };
  struct source {
    std::string context;
    std::string cstring;
    std::string alias;
    std::string null_translation;
    std::string for_translator;
    std::string simplified;
    std::string output;
    std::string comment;
    std::string importance;
    imagepos image;
    std::map<std::string, std::string> translations;  // language code -> text
  };
  struct resource {
    std::string context;
    std::string name;
    std::string file_name;
  };

  // Checks each recorded cString wrapped in a small XML document; texts it
  // refuses are not recorded. Empty by default. Set before recording
  // starts.
  static std::function<bool(const std::string& document)> verify_xml;

  // Filled by the owner before recording.
  header head;
  std::map<std::string, ctx_data> contexts;
  // Written out after the sources, in key order.
  std::map<std::string, resource> resources;

  explicit translation_recorder(bool warn_without_image) : warn_without_image_(warn_without_image) {}

  bool empty() const { return sources_.empty() && resources.empty(); }

  // Records a raw text with the defaults for its context, comment and
  // output kind (null: none) and, when known, where it was shown and its
  // translations. A text with the same output kind, context and cString
  // but other fields than the first one recorded is refused (a clash); the
  // same text at the same place again is dropped silently.
  void record(const std::string& raw, const imagepos* image = nullptr, const char* context = nullptr,
              const char* comment = nullptr, const char* output = nullptr,
              const std::map<std::string, std::string>* translations = nullptr);

  // Where a key has sources with a picture, drops those without one.
  void cleanup();

  // Appends the whole document.
  void dump_records(netbuf& out) const;
  static void dump_record(std::string& out, const source& s, bool with_image, bool with_translations);
  static void dump_record(std::string& out, const resource& r);

  // cleanup, then the document appended to out; messages (when given) gets
  // the messages instead of its content, sources (when given) every source
  // appended in key order.
  void finish(netbuf& out, std::vector<std::string>* messages = nullptr, std::vector<source>* sources = nullptr);

private:
  void add(const std::string& key, source s);

  bool warn_without_image_;
  // output kind + " /// " + context + " /// " + cString -> its sources
  std::map<std::string, std::vector<source>> sources_;
  std::vector<std::string> messages_;
};

}  // namespace vexa
