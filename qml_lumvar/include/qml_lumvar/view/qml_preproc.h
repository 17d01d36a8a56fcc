#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>

#include "base/core/string_ref.h"

// The page preprocessor. Page files carry variants chosen at load time by
// directives between "[#" and "#]":
//
//   [#if .Flag "<flag description>"#] ... [#else if .QtVersion ">=5.15"#] ...
//   [#else#] ... [#end#]
//
// Text in a branch not taken becomes as many empty lines as it had, and so
// does every directive's own text, so line numbers stay those of the file.
namespace lumvar_qml {

// Receiver of the tokenizer. Each call carries the number of newline bytes
// in what it delivers; the pointers are into the parsed text and valid only
// during the call. A receiver reports a fault by throwing a text (const
// char*), which go_parse turns into a vexa::exception with the position.
class go_callback {
public:
  virtual ~go_callback() = default;
  // The body of one directive, without its "[#" and "#]".
  virtual void on_block(uint32_t newlines, const char* data, size_t length) = 0;
  // One run of plain text.
  virtual void on_text(uint32_t newlines, const char* data, size_t length) = 0;
  // The input is exhausted.
  virtual void on_end() = 0;
};

// Receiver of the nesting layer: on_block gets only the directives that are
// none of if, else if, else and end, and only in a region being copied;
// on_text gets only text that goes to the output; on_end comes once, at a
// balanced end.
class go_logic : public go_callback {
public:
  // The condition of an if or else-if: the body after its "if" or "else if".
  virtual bool on_condition(uint32_t newlines, const char* data, size_t length) = 0;
  // Emit that many newline bytes (text and directives left out).
  virtual void on_blank_lines(uint32_t count) = 0;
};

// Splits text into text runs and directive bodies. A directive opens at a
// "[#" that is not the second half of "[[" and closes at the first "#]"; at
// the end, what is left (a trailing "[", the body of a directive that never
// closed, without its "[#") goes out as text. Throws vexa::exception when a
// receiver fails: its text followed by " at: <line>(<column>) block start:
// <line of the last "[#">", or "error parsing at: ..." for a failure that is
// no text; a vexa::exception passes unchanged.
void go_parse(vexa::string_ref text, go_callback& callback);
// The same with the if / else if / else / end nesting on top. Nesting faults
// are "unexpected else", "unexpected else if", "unexpected end" and "if not
// closed".
void go_parse(vexa::string_ref text, go_logic& logic);

}  // namespace lumvar_qml

// Whether qquick_preproc_file_impl looks at the file at path at all: a
// ".qml" or ".js" file with "/qml/" in its path.
bool preproc_takes_path(const QString& path);

// Preprocesses the bytes of the page file at path (absolute) in place: only
// ".qml" and ".js" files with "/qml/" in their path are looked at, and their
// bytes change only when a condition was evaluated. A malformed file keeps
// its bytes as read and gets one "error in: %1% description: %2%" line in the
// log "preproc". Never throws; safe on any thread.
void qquick_preproc_file_impl(const QString& path, QByteArray& bytes);
