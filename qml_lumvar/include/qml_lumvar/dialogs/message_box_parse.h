#pragma once

#include <set>
#include <string>

#include "base/json/json.h"
#include "common/texts/tr_callback.h"

namespace quor_lumvar {

// What a message box needs from its json description: the translated
// texts (written back into `description`), the buttons, the check box's
// start state and the time-out; after the answer, the action of the
// pressed button. Every key is optional and a value of the wrong json
// kind reads as empty (a non-object description as an empty object), so
// any description gives a box. The caller reads the fields directly.
class message_box_parse {
public:
  // Takes the description over (the caller's element is left null) and
  // reads it. translator is not owned and is used during construction
  // only; context_default is the translation context when the description
  // names none.
  message_box_parse(vexa::tr_callback* translator, quorjson::element& description,
                    const std::string& context_default);

  // The translation of key K of object: the source is K + "_tr1" (with
  // the object's "%name%" placeholders filled into the translation) or
  // else K + "_tr"; a non-empty translation becomes object[K].
  void tr_text(quorjson::element::object_type& object, const std::string& key);

  // The action for the pressed button: its entry in "actionsForButtons"
  // (empty when that is not a text), else the button's name.
  std::string result(const std::string& button) const;

  quorjson::element description;
  std::set<std::string> buttons;
  bool checkbox_value = false;
  bool checkbox_enabled = true;
  long long timeout = 0;
  vexa::tr_callback* translator;
  std::string context;
};

}  // namespace quor_lumvar
