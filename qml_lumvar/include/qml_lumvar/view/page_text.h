#pragma once

#include <QString>

#include <cstdint>
#include <string>
#include <vector>

// Text and value rules that the main view offers pages. Pure functions over
// UTF-8 bytes (or Qt text where the rule is one of characters); none throws.
namespace lumvar_qml {

// input in double quotes, each inner double quote behind a backslash; other
// bytes, backslashes too, as they are.
std::string quote_quor_cmdline_arg(const std::string& input);

// The bytes of original after the first begin marker and before the first
// end marker (both searched from the start, an empty marker found at 0);
// original itself when either is missing or nothing lies between them.
std::string substring_between(const std::string& original, const std::string& begin, const std::string& end);

// The text pieces of markup, joined in document order, entities decoded;
// false when the parser rejects the markup.
bool strip_tags(const std::string& markup, std::string& text);

// "HH:MM:SS" below a day, else "DDD days HH:MM:SS" with the whole days
// elapsed (at least three digits); "NA" for a negative time or one beyond
// the calendar.
std::string format_session_time(int64_t seconds);

// The size with one truncated decimal and the largest binary prefix up to
// "T" that keeps it at 1 or above ("1.5 KB"); "0.0 B" for a negative count.
std::string bytes_text(int64_t bytes);

// Full-width digits become ASCII digits; everything else stays.
QString full_to_half_width(const QString& text);

// Whether the Qt version the program is built against is at least
// major.minor.patch, each packed into its byte as Qt packs its version.
bool qt_version_at_least(int major, int minor, int patch);

// The process-wide list of log texts that the test pages said to expect.
void ignore_warning(const std::string& text);
std::vector<std::string> ignored_warnings();

}  // namespace lumvar_qml
