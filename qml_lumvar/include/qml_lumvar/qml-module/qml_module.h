#pragma once

#include <QObject>

#include <string>

#include "common/plugin-host/plugin_abi.h"
#include "common/plugin-host/plugin_state_ref.h"

namespace quor_lumvar {
// The root node of the state tree that the GUI works on; null before the
// plug-in host has started.
plugin_abi::state_ifc* gui_root_state();
// The node at path below that root (the empty path is the root itself);
// throws vexa::exception before the host has started.
plugin_abi::state_ref gui_state_node(const std::string& path);
}  // namespace quor_lumvar

// The program's QML module "QuorLumvar" 1.0.
struct QuorState {
  // Registers the module's elements, the list-navigation enumerations, the
  // data types its queued calls carry and the elements' counters. Once, on
  // the GUI thread, after the host has started and before the first page;
  // throws vexa::exception before the host.
  static void init();
};

// What a page asks of a list it navigates, and what the list answers; QML
// reads the values and cannot create the holders.
class ListNavigationAction {
  Q_GADGET
public:
  enum Status { Highlight_Below = 0, Highlight_Above = 1, Highlight_First = 2, Highlight_Off = 3, Select = 4 };
  Q_ENUM(Status)
};
class ListNavigationStatus {
  Q_GADGET
public:
  enum Status { Ok = 0, Top_Overflow = 1, Bottom_Overflow = 2, List_Empty = 3, Action_Unknown = 4 };
  Q_ENUM(Status)
};
