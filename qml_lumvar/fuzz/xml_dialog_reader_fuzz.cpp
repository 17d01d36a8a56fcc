// A dialog description, which a server can send as the end-of-session
// dialog: the first byte picks the legacy or the strict reader, the rest is
// the text. Each input gives a tree or the system's exception; the text of
// a tree also converts to QML or fails with the system's exception.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/core/exception.h"
#include "flags/resolver.h"
#include "fuzz_support/fuzz_support.h"
#include "qml_lumvar/dialogs/xml_dialog_qml.h"
#include "qml_lumvar/dialogs/xml_dialog_reader.h"

namespace {

flag::item_api* strict_reader() {
  static flag::item_api* const record =
      vexa_flag_init_system()->find("2022-01-11 QUORLUMVAR-5936 fix quor lumvar dialogs parser");
  return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  strict_reader()->set(false, (data[0] & 1) != 0);
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  try {
    quor_lumvar::xml_dialog_read(text);
  } catch (const vexa::exception&) {
    return 0;
  }
  std::map<std::string, std::string> texts = {{"@CHAT_TRANSCRIPT@", "<b>'\"</b>"}};
  try {
    lumvar::xml_dialog_2_qml(text, texts);
  } catch (const vexa::exception&) {
  }
  return 0;
}
