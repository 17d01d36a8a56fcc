#pragma once

#include <string>

#include "base/json.h"
#include "common/tr_callback.h"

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

}  // namespace ft
