#pragma once

#include <string>

#include "base/core/refc.h"
#include "base/json/json.h"
#include "common/plugin-host/plugin_state_callback_proxy.h"
#include "desktop/stream_runner.h"

// The local side's way into a sharing stream: state callbacks on the
// stream's node ("stop", "control", "select_monitor", "local_whiteboard",
// "clipboard"), run on the calling thread.

namespace desktop {

class stream_runner::options_state_callback final : public plugin::state_callback_proxy {
public:
  explicit options_state_callback(const vexa::refc_obj<stream_runner>& runner);
  quorjson::element handle_callback(const std::string& name, const quorjson::element& argument) override;

private:
  vexa::refc_obj<stream_runner> runner_;
};

}  // namespace desktop
