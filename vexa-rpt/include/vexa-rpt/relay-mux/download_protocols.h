#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"

// The request and reply codecs of the relay's download channels. Each
// protocol runs on a mux channel named after it (proto()). Requests are
// whole channel payloads; decoders take one received payload, consume it
// from the end and call their receiver once for a known command. Unknown
// commands are ignored. The codecs keep no state: ids, progress and retries
// belong to the caller.
//
// Decoders throw vexa::exception "error parsing packet" for a payload that
// is too short or malformed, and also for a map or list count that the
// payload cannot hold or that exceeds k_max_map_entries / k_max_map_list;
// exceptions of the receiver pass through unchanged.

namespace vexa {

using download_map = std::map<std::string, std::string>;
using download_maps = std::vector<download_map>;

// Caps on counts read from a reply, checked before anything is decoded.
constexpr uint64_t k_max_map_entries = 65536;
constexpr uint64_t k_max_map_list = 65536;

// "PLUGINS_LIST": the list of plug-in packages.
class plugins_list {
public:
  virtual ~plugins_list() = default;
  // The maps in the order they were read: the last one the relay wrote
  // comes first.
  virtual void list_reply(const download_maps& plugins) = 0;

  static const char* proto();
  // The update client passes a = its module, b = its plug-in interface,
  // c = the user-interface language, d = an empty text.
  static netbuf list(const std::string& a, const std::string& b, const std::string& c, const std::string& d);
  static void received(netbuf& buffer, plugins_list& sink);
};

// "PLUGINS2": the download of one plug-in package.
class plugins {
public:
  virtual void complete(uint64_t id) = 0;
  virtual void pkt(uint64_t id, const netbuf& data) = 0;
  virtual void error(uint64_t id, const std::string& message) = 0;
  virtual ~plugins() = default;

  static const char* proto();
  static netbuf download(uint64_t id, const std::string& package, uint64_t offset);
  static void received(netbuf& buffer, plugins& sink);
};

class programsSink {
public:
  virtual ~programsSink() = default;
  virtual void error(const std::string& id, const std::string& message) = 0;
  virtual void done(const std::string& id) = 0;
  // text2 and number2 are empty and 0 when the relay did not send them.
  virtual void start(const std::string& id, const std::string& text, uint64_t total_size, const std::string& text2,
                     uint64_t number2) = 0;
  virtual void data(const std::string& id, const netbuf& data) = 0;
  virtual void cancelled(const std::string& id) = 0;
};

// "PROGRAMS": the stream of a program that "PROGRAMS_LIST" asked for.
class programs {
public:
  programs() = delete;

  static const char* proto();
  static void received(netbuf& buffer, programsSink& sink);
};

class programsListSink {
public:
  virtual ~programsListSink() = default;
  virtual void list(const download_maps& programs) = 0;
  virtual void boot_none() = 0;
  virtual void translations(const netbuf& data) = 0;
};

// "PROGRAMS_LIST": program lists, boot requests and translation queries.
class programsList {
public:
  programsList() = delete;

  static const char* proto();
  // The agent, the scope_web flag and an empty map lead the packet only
  // while the fix "2020-10-15 LIB-1138 send scope_web flag on MUX tarvello
  // channel" is on. name and number are sent only when both are given.
  // reply_channel is the id of the "PROGRAMS" channel the relay streams to.
  static netbuf start_boot(const std::string& agent, const std::string& target, const download_map& boot_query,
                           int64_t reply_channel, const std::string* name, const uint64_t* number, bool scope_web);
  // Adds the web language and country to a boot query, each when not empty.
  static void start_boot_query(download_map& boot_query, const std::string& web_language,
                               const std::string& web_country);
  static netbuf get_translations(const std::string& module, const std::string& program, const std::string& plugin,
                                 const std::string& tver, const std::string& seq);
  static void received(netbuf& buffer, programsListSink& sink);
};

// "TRANSLATIONS": the download of one translation package.
class translations {
public:
  virtual void start(uint64_t id, uint64_t total_size) = 0;
  virtual void data(uint64_t id, const netbuf& data) = 0;
  virtual void done(uint64_t id) = 0;
  virtual void error(uint64_t id, const std::string& message) = 0;

  static const char* proto();
  static netbuf download(uint64_t id, const std::string& module, const std::string& program,
                         const std::string& plugin, const std::string& tver, const std::string& seq);
  static void received(netbuf& buffer, translations& sink);

protected:
  // Receivers are never deleted through this interface.
  ~translations() = default;
};

}  // namespace vexa
