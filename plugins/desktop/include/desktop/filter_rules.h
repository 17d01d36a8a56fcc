#pragma once

#include <string>
#include <vector>

#include "base/json/json.h"
#include "vskr/protocol/vocabulary.h"

// The administrator's limits on remote control: which foreground
// applications the peer may control (a rule tree) and which key
// combinations of the peer never reach this computer. Both are compiled
// into the encoder's settings record when a stream runner is made.

namespace desktop {

// Reads the named setting ("filter_apps" or "filter_keys") into out; true
// only when it holds a JSON array. This platform has no source for the
// texts, so the setting always reads as missing.
bool read_filter_setting(const std::string& name, quorjson::element& out);

// The reading behind read_filter_setting over a given rule text: pairs of
// backslashes survive as one escaped backslash, text that is no JSON reads
// as null.
bool read_filter_text(const std::string& name, const std::string& text, quorjson::element& out);

// Compiles element into node in place (children are appended); false when
// the element is no rule. Rules inside that fail are logged and dropped.
bool parse_filter_rule(const quorjson::element& element, vskr::app_filter_rule& node, int depth);

// Appends a key filter for every element of filters with a non-zero key.
void parse_key_filters(const quorjson::element& filters, std::vector<vskr::key_filter>& out);

// Reads and compiles both settings into the record.
void load_filter_settings(vskr::encoder_settings& settings);

}  // namespace desktop
