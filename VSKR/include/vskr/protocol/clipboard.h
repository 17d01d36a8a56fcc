#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/core/refc.h"

namespace vskr {

// Which cut-text message a clipboard record travels in.
enum class cut_text_kind : uint8_t {
  server,  // ServerCutText, from the sharing side
  client,  // ClientCutText, from the viewer
};

// Bit 0 of the cut-text flags byte: the text is zlib-compressed.
inline constexpr uint8_t cut_text_compressed = 0x01;

// The most a received compressed clipboard text may inflate to. Senders
// never put more than 1,047,552 bytes of text on the wire; a Latin-1 text
// of that size is at most twice as long once it is UTF-8.
inline constexpr size_t clipboard_inflate_limit = 2095104;

// One clipboard text as the cut-text messages carry it.
struct clipboard_record {
  std::string text;
  uint8_t flags = 0;
  cut_text_kind kind = cut_text_kind::server;

  friend bool operator==(const clipboard_record&, const clipboard_record&) = default;
};

// Turns the record's UTF-8 text into its wire form: Latin-1 unless the peer
// takes Unicode (invalid UTF-8 bytes are skipped), then one zlib stream when
// compressed. The caller sets the flags byte itself.
void clipboard_encode(clipboard_record& record, bool unicode, bool compressed);

// Turns a received text back into UTF-8: inflated when compressed, then
// converted from Latin-1 unless the peer sends Unicode. Throws
// vexa::exception on corrupt compressed data ("push") and on a text that
// inflates beyond clipboard_inflate_limit ("clipboard text too large").
void clipboard_decode(clipboard_record& record, bool unicode, bool compressed);

// The last clipboard text a platform driver saw, so that only real changes
// are sent.
class clipboard_tracker {
public:
  void set(const std::string& text);
  bool same_as(const std::string& text) const;
  // Forgets the text; the next one counts as a change.
  void reset();

private:
  std::string text_;
  bool reset_ = false;
};

// The platform's clipboard, as the engine uses it.
class clipboard_driver_ifc : public vexa::refc_obj_class {
public:
  // Puts a UTF-8 text on the local clipboard.
  virtual void set_text(const std::string& text) = 0;
  // Writes the local clipboard's text into `text` and answers true when it
  // changed since the last text seen or set; false leaves `text` alone.
  virtual bool get_text(std::string& text) = 0;
};

struct clipboard_driver {
  using create_fn = vexa::refc_obj<clipboard_driver_ifc> (*)();
  // Makes the platform's clipboard driver, or none. The platform layer sets
  // it; until then it answers none.
  static create_fn create;
};

// Empties the local clipboard; does nothing without a clipboard driver.
void clear_local_clipboard();

}  // namespace vskr
