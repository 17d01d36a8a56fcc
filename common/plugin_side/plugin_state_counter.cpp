#include "common/plugin-host/plugin_state_counter.h"

#include <utility>

#include "base/json/json.h"

namespace plugin {

namespace {

void publish(const plugin_abi::state_ref& node, bool in_use) {
  quorjson::element value;
  value.make_number() = in_use ? 1 : 0;
  state_set(node, "", value);
}

}  // namespace

bool state_counter::start(const plugin_abi::state_ref& node, const std::string& path) {
  if (path.empty() || started()) return false;
  node_.reset(node.child(path));
  if (!node_) return false;
  path_ = path;
  if (shared_->fetch_add(1) + 1 == 1) publish(node_, true);
  return true;
}

void state_counter::stop() {
  if (!started()) return;
  path_.clear();
  const plugin_abi::state_ref node = std::move(node_);
  // Stopping runs in destructors: the count drops whatever the tree says.
  if (shared_->fetch_sub(1) - 1 == 0) {
    try {
      publish(node, false);
    } catch (...) {
    }
  }
}

}  // namespace plugin
