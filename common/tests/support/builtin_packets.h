#pragma once

#include "base/json/json.h"
#include "base/net-buffers/netbuf.h"
#include "common/config/build_info.h"
#include "common/settings/settings.h"

// The program's own information packets as the settings schema gets them,
// for tests and tools that start the store without the plug-in host.

// A packet as one element popped from its bytes.
inline quorjson::element popped(const char* (*info_packet)(int&)) {
  int length = 0;
  const char* bytes = info_packet(length);
  netbuf in;
  in.append(bytes, length);
  quorjson::element packet;
  packet.pop(in, true);
  return packet;
}

// Declares the four in the order the host's start and then the
// application's start do.
inline void declare_builtin_packets() {
  quor_lumvar::settings::schema_add("main", popped(plugin_main::info_packet));
  quor_lumvar::settings::schema_add("customization", popped(plugin_customization::info_packet));
  quor_lumvar::settings::schema_add("previews", popped(plugin_previews::info_packet));
  quor_lumvar::settings::schema_add("connect", popped(plugin_connect::info_packet));
}
