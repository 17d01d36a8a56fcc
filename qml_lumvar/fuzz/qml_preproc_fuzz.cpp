// A page file as the engine reads it from disk. The tokenizer must deliver
// every byte's newline exactly once, and the file preprocessor must keep the
// file's line count and never grow it.

#include <QByteArray>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "base/core/exception.h"
#include "fuzz_support/fuzz_support.h"
#include "qml_lumvar/view/qml_preproc.h"

namespace {

class newline_counter : public lumvar_qml::go_callback {
public:
  void on_block(uint32_t newlines, const char*, size_t) override { total += newlines; }
  void on_text(uint32_t newlines, const char*, size_t) override { total += newlines; }
  void on_end() override { ended = true; }

  uint64_t total = 0;
  bool ended = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  const auto newlines = static_cast<uint64_t>(std::count(text, text + size, '\n'));
  newline_counter counter;
  lumvar_qml::go_parse(vexa::string_ref(text, size), counter);
  if (!counter.ended || counter.total != newlines) std::abort();

  QByteArray bytes(text, static_cast<int>(size));
  qquick_preproc_file_impl(QStringLiteral("/fuzz/qml/Page.qml"), bytes);
  if (static_cast<size_t>(bytes.size()) > size) std::abort();
  if (static_cast<uint64_t>(bytes.count('\n')) != newlines) std::abort();
  return 0;
}
