#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/json/json.h"
#include "common/texts/tr_callback.h"

namespace ft {

// The argument object of a message box or question that the plug-in hands
// to the GUI: every text in it is translated for the user, and its source
// text stays beside it so that the GUI can translate it again. A
// translation may name members of the object as placeholders ("%1%",
// "%filename%"); they are filled in from the object's values.
class dialog_text {
public:
  // translator is not owned and must outlive this object.
  dialog_text(vexa::tr_callback& translator, std::string context);

  // Translates text, fills in the placeholders and stores the result under
  // key and the source under key + "_tr1" when a placeholder was filled in,
  // else under key + "_tr". Keys are paths into the object.
  std::string tr(const std::string& key, const std::string& text);
  // A button's caption under "titles." + name and "titlesForButtons." +
  // name.
  void title(const std::string& name, const std::string& text);

  quorjson::element args;

private:
  vexa::tr_callback& translator_;
  const std::string context_;
};

// How a run asks its person a question and waits for the answer: the GUI
// (or the peer's, for transfers the peer started) answers through state
// handlers of the session's state or of the plug-in's node. The run
// implements it on its own thread; a wait ends, refused, when the run is
// cancelled or its session goes away, so no question outlives its run.
class questions {
public:
  enum node : int32_t {
    k_session = 0,  // the session's state
    k_plugin = 1,   // the plug-in's node "filexfer" of it
  };
  virtual ~questions() = default;
  // Calls handler with argument and waits for the answer. Throws
  // vexa::exception when nobody takes the call, the handler fails or the
  // wait is refused.
  virtual quorjson::element ask(node where, const std::string& handler, const quorjson::element& argument) = 0;
};

// A JSON object of the texts.
quorjson::element string_object(const std::map<std::string, std::string>& texts);

}  // namespace ft
