/*
 * Holds the suite lists and protocol bounds a TLS configuration starts from, and turns an
 * OpenSSL-style cipher string into suite numbers for mbedTLS. mbedtls_openssl_ciphers cuts the
 * string into tokens for an evaluation; tokens select rows of cipher_table by class bits or by
 * name, and the evaluation adds, drops, bars or reorders them before it writes the ids. The order
 * of the table counts twice: selections are added in it, and @STRENGTH sorts by it. Suite lists
 * are int32_t arrays ended by a 0, and a negative protocol bound means no bound.
 */
#include "vexa-rpt/tls/ssl_configuration.h"

#include <mbedtls/ssl_ciphersuites.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>

#include "base/core/exception.h"
#include "flags/item.h"

namespace vexa {
namespace {

flag::item flag_2021_07_12_LIB_1189_use_short_explicit_hex_code_cipher_suites(
    "2021-07-12 LIB-1189 use short explicit hex code cipher suites", false);

// Once the list is handed out as a pointer, the 0 is the only mark of its end. The 0x13xx, 0xCCA8
// and 0xCCA9 entries have no row in cipher_table, so a cipher string cannot select them; they come
// in through id lists only.
constexpr int32_t tls10_list[] = {0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8,
                                  0xC024, 0xC023, 0xC028, 0xC027, 0xC00A, 0xC009, 0xC014, 0xC013, 0x009D,
                                  0x009C, 0x003D, 0x003C, 0x0035, 0x002F, 0x000A, 0};
// This is tls10_list without its seven SHA-1 suites 0xC00A, 0xC009, 0xC014, 0xC013, 0x0035, 0x002F
// and 0x000A; the others keep their order.
constexpr int32_t tls12_list[] = {0x1302, 0x1301, 0x1303, 0xC02C, 0xC02B, 0xCCA9, 0xC030, 0xC02F, 0xCCA8,
                                  0xC024, 0xC023, 0xC028, 0xC027, 0x009D, 0x009C, 0x003D, 0x003C, 0};
constexpr int32_t tls13_list[] = {0x1302, 0x1301, 0x1303, 0};

// The keyword classes in byte order of their names; a row's classes are one
// bit each, in this order.
constexpr std::string_view class_names[] = {"3DES",   "AES",      "AES128",      "AES256",      "AESGCM",
                                            "ALL",    "CAMELLIA", "CAMELLIA128", "CAMELLIA256", "COMPLEMENTOFALL",
                                            "DH",     "DHE",      "ECDH",        "ECDHE",       "ECDSA",
                                            "EDH",    "EECDH",    "FIPS",        "HIGH",        "MD5",
                                            "MEDIUM", "NULL",     "PSK",         "RC4",         "RSA",
                                            "SHA",    "SHA1",     "SHA256",      "SHA384",      "SSLv3",
                                            "TLSv1",  "TLSv1.2",  "aECDH",       "aECDSA",      "aPSK",
                                            "aRSA",   "eNULL",    "kDHE",        "kECDH",       "kECDHE",
                                            "kECDHe", "kECDHr",   "kEDH",        "kEECDH",      "kPSK",
                                            "kRSA"};
constexpr size_t class_count = std::size(class_names);
// A class takes one bit of a uint64_t, so there is room for 64 names at most.
static_assert(class_count == 46);
static_assert(std::is_sorted(std::begin(class_names), std::end(class_names)));

// The match is exact and case-sensitive: "ECDSA" and "aECDSA" are different classes. On -1 classes
// stops the compilation, while word_selects goes on to try the word as a suite name.
constexpr int class_index(std::string_view name) {
  for (size_t i = 0; i < class_count; ++i)
    if (class_names[i] == name) return static_cast<int>(i);
  return -1;
}

// The class bits of a blank-separated list of class names; an unknown name
// stops the compilation.
consteval uint64_t classes(std::string_view list) {
  // For "AES AES256" the indexes are 1 and 3, so the result is binary 1010. A doubled blank gives
  // an empty name, which counts as unknown too.
  uint64_t bits = 0;
  while (!list.empty()) {
    size_t end = list.find(' ');
    std::string_view name = list.substr(0, end);
    int index = class_index(name);
    if (index < 0) throw "unknown cipher class";
    bits |= uint64_t{1} << index;
    list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
  }
  return bits;
}

// One selectable suite; name is also accepted as a word in a cipher string. A new row has to go
// where its strength puts it, because selecting and sorting both use the position.
struct cipher_row {
  int32_t id;
  std::string_view name;
  uint64_t classes;
};

// Strongest first: a row's position is its strength order.
constexpr cipher_row cipher_table[] = {
    {0xC030, "ECDHE-RSA-AES256-GCM-SHA384",
     classes("AES AES256 AESGCM ALL ECDH ECDHE EECDH FIPS HIGH TLSv1.2 aRSA kECDHE kEECDH")},
    {0xC02C, "ECDHE-ECDSA-AES256-GCM-SHA384",
     classes("AES AES256 AESGCM ALL ECDH ECDHE ECDSA EECDH FIPS HIGH TLSv1.2 aECDSA kECDHE kEECDH")},
    {0xC028, "ECDHE-RSA-AES256-SHA384",
     classes("AES AES256 ALL ECDH ECDHE EECDH FIPS HIGH SHA384 TLSv1.2 aRSA kECDHE kEECDH")},
    {0xC024, "ECDHE-ECDSA-AES256-SHA384",
     classes("AES AES256 ALL ECDH ECDHE ECDSA EECDH FIPS HIGH SHA384 TLSv1.2 aECDSA kECDHE kEECDH")},
    {0xC014, "ECDHE-RSA-AES256-SHA",
     classes("AES AES256 ALL ECDH ECDHE EECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aRSA kECDHE kEECDH")},
    {0xC00A, "ECDHE-ECDSA-AES256-SHA",
     classes("AES AES256 ALL ECDH ECDHE ECDSA EECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aECDSA kECDHE kEECDH")},
    {0x009F, "DHE-RSA-AES256-GCM-SHA384", classes("AES AES256 AESGCM ALL DH DHE EDH FIPS HIGH TLSv1.2 aRSA kDHE kEDH")},
    {0x006B, "DHE-RSA-AES256-SHA256", classes("AES AES256 ALL DH DHE EDH FIPS HIGH SHA256 TLSv1.2 aRSA kDHE kEDH")},
    {0x0039, "DHE-RSA-AES256-SHA", classes("AES AES256 ALL DH DHE EDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aRSA kDHE kEDH")},
    {0x0088, "DHE-RSA-CAMELLIA256-SHA",
     classes("ALL CAMELLIA CAMELLIA256 DH DHE EDH HIGH SHA SHA1 SSLv3 TLSv1 aRSA kDHE kEDH")},
    {0xC032, "ECDH-RSA-AES256-GCM-SHA384", classes("AES AES256 AESGCM ALL ECDH FIPS HIGH TLSv1.2 aECDH kECDH kECDHr")},
    {0xC02E, "ECDH-ECDSA-AES256-GCM-SHA384",
     classes("AES AES256 AESGCM ALL ECDH FIPS HIGH TLSv1.2 aECDH kECDH kECDHe")},
    {0xC02A, "ECDH-RSA-AES256-SHA384", classes("AES AES256 ALL ECDH FIPS HIGH SHA384 TLSv1.2 aECDH kECDH kECDHr")},
    {0xC026, "ECDH-ECDSA-AES256-SHA384", classes("AES AES256 ALL ECDH FIPS HIGH SHA384 TLSv1.2 aECDH kECDH kECDHe")},
    {0xC00F, "ECDH-RSA-AES256-SHA", classes("AES AES256 ALL ECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHr")},
    {0xC005, "ECDH-ECDSA-AES256-SHA", classes("AES AES256 ALL ECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHe")},
    {0x009D, "AES256-GCM-SHA384", classes("AES AES256 AESGCM ALL FIPS HIGH RSA TLSv1.2 aRSA kRSA")},
    {0x003D, "AES256-SHA256", classes("AES AES256 ALL FIPS HIGH RSA SHA256 TLSv1.2 aRSA kRSA")},
    {0x0035, "AES256-SHA", classes("AES AES256 ALL FIPS HIGH RSA SHA SHA1 SSLv3 TLSv1 aRSA kRSA")},
    {0x0084, "CAMELLIA256-SHA", classes("ALL CAMELLIA CAMELLIA256 HIGH RSA SHA SHA1 SSLv3 TLSv1 aRSA kRSA")},
    {0x008D, "PSK-AES256-CBC-SHA", classes("AES AES256 ALL FIPS HIGH PSK SHA SHA1 SSLv3 TLSv1 aPSK kPSK")},
    {0xC02F, "ECDHE-RSA-AES128-GCM-SHA256",
     classes("AES AES128 AESGCM ALL ECDH ECDHE EECDH FIPS HIGH TLSv1.2 aRSA kECDHE kEECDH")},
    {0xC02B, "ECDHE-ECDSA-AES128-GCM-SHA256",
     classes("AES AES128 AESGCM ALL ECDH ECDHE ECDSA EECDH FIPS HIGH TLSv1.2 aECDSA kECDHE kEECDH")},
    {0xC027, "ECDHE-RSA-AES128-SHA256",
     classes("AES AES128 ALL ECDH ECDHE EECDH FIPS HIGH SHA256 TLSv1.2 aRSA kECDHE kEECDH")},
    {0xC023, "ECDHE-ECDSA-AES128-SHA256",
     classes("AES AES128 ALL ECDH ECDHE ECDSA EECDH FIPS HIGH SHA256 TLSv1.2 aECDSA kECDHE kEECDH")},
    {0xC013, "ECDHE-RSA-AES128-SHA",
     classes("AES AES128 ALL ECDH ECDHE EECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aRSA kECDHE kEECDH")},
    {0xC009, "ECDHE-ECDSA-AES128-SHA",
     classes("AES AES128 ALL ECDH ECDHE ECDSA EECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aECDSA kECDHE kEECDH")},
    {0x009E, "DHE-RSA-AES128-GCM-SHA256", classes("AES AES128 AESGCM ALL DH DHE EDH FIPS HIGH TLSv1.2 aRSA kDHE kEDH")},
    {0x0067, "DHE-RSA-AES128-SHA256", classes("AES AES128 ALL DH DHE EDH FIPS HIGH SHA256 TLSv1.2 aRSA kDHE kEDH")},
    {0x0033, "DHE-RSA-AES128-SHA", classes("AES AES128 ALL DH DHE EDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aRSA kDHE kEDH")},
    {0x0045, "DHE-RSA-CAMELLIA128-SHA",
     classes("ALL CAMELLIA CAMELLIA128 DH DHE EDH HIGH SHA SHA1 SSLv3 TLSv1 aRSA kDHE kEDH")},
    {0xC031, "ECDH-RSA-AES128-GCM-SHA256", classes("AES AES128 AESGCM ALL ECDH FIPS HIGH TLSv1.2 aECDH kECDH kECDHr")},
    {0xC02D, "ECDH-ECDSA-AES128-GCM-SHA256",
     classes("AES AES128 AESGCM ALL ECDH FIPS HIGH TLSv1.2 aECDH kECDH kECDHe")},
    {0xC029, "ECDH-RSA-AES128-SHA256", classes("AES AES128 ALL ECDH FIPS HIGH SHA256 TLSv1.2 aECDH kECDH kECDHr")},
    {0xC025, "ECDH-ECDSA-AES128-SHA256", classes("AES AES128 ALL ECDH FIPS HIGH SHA256 TLSv1.2 aECDH kECDH kECDHe")},
    {0xC00E, "ECDH-RSA-AES128-SHA", classes("AES AES128 ALL ECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHr")},
    {0xC004, "ECDH-ECDSA-AES128-SHA", classes("AES AES128 ALL ECDH FIPS HIGH SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHe")},
    {0x009C, "AES128-GCM-SHA256", classes("AES AES128 AESGCM ALL FIPS HIGH RSA TLSv1.2 aRSA kRSA")},
    {0x003C, "AES128-SHA256", classes("AES AES128 ALL FIPS HIGH RSA SHA256 TLSv1.2 aRSA kRSA")},
    {0x002F, "AES128-SHA", classes("AES AES128 ALL FIPS HIGH RSA SHA SHA1 SSLv3 TLSv1 aRSA kRSA")},
    {0x0041, "CAMELLIA128-SHA", classes("ALL CAMELLIA CAMELLIA128 HIGH RSA SHA SHA1 SSLv3 TLSv1 aRSA kRSA")},
    {0x008C, "PSK-AES128-CBC-SHA", classes("AES AES128 ALL FIPS HIGH PSK SHA SHA1 SSLv3 TLSv1 aPSK kPSK")},
    {0xC011, "ECDHE-RSA-RC4-SHA", classes("ALL ECDH ECDHE EECDH MEDIUM RC4 SHA SHA1 SSLv3 TLSv1 aRSA kECDHE kEECDH")},
    {0xC007, "ECDHE-ECDSA-RC4-SHA",
     classes("ALL ECDH ECDHE ECDSA EECDH MEDIUM RC4 SHA SHA1 SSLv3 TLSv1 aECDSA kECDHE kEECDH")},
    {0xC00C, "ECDH-RSA-RC4-SHA", classes("ALL ECDH MEDIUM RC4 SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHr")},
    {0xC002, "ECDH-ECDSA-RC4-SHA", classes("ALL ECDH MEDIUM RC4 SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHe")},
    {0x0005, "RC4-SHA", classes("ALL MEDIUM RC4 RSA SHA SHA1 SSLv3 TLSv1 aRSA kRSA")},
    {0x0004, "RC4-MD5", classes("ALL MD5 MEDIUM RC4 RSA SSLv3 TLSv1 aRSA kRSA")},
    {0x008A, "PSK-RC4-SHA", classes("ALL MEDIUM PSK RC4 SHA SHA1 SSLv3 TLSv1 aPSK kPSK")},
    {0xC012, "ECDHE-RSA-DES-CBC3-SHA",
     classes("3DES ALL ECDH ECDHE EECDH FIPS MEDIUM SHA SHA1 SSLv3 TLSv1 aRSA kECDHE kEECDH")},
    {0xC008, "ECDHE-ECDSA-DES-CBC3-SHA",
     classes("3DES ALL ECDH ECDHE ECDSA EECDH FIPS MEDIUM SHA SHA1 SSLv3 TLSv1 aECDSA kECDHE kEECDH")},
    {0x0016, "EDH-RSA-DES-CBC3-SHA", classes("3DES ALL DH DHE EDH FIPS MEDIUM SHA SHA1 SSLv3 TLSv1 aRSA kDHE kEDH")},
    {0xC00D, "ECDH-RSA-DES-CBC3-SHA", classes("3DES ALL ECDH FIPS MEDIUM SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHr")},
    {0xC003, "ECDH-ECDSA-DES-CBC3-SHA", classes("3DES ALL ECDH FIPS MEDIUM SHA SHA1 SSLv3 TLSv1 aECDH kECDH kECDHe")},
    {0x000A, "DES-CBC3-SHA", classes("3DES ALL FIPS MEDIUM RSA SHA SHA1 SSLv3 TLSv1 aRSA kRSA")},
    {0x008B, "PSK-3DES-EDE-CBC-SHA", classes("3DES ALL FIPS MEDIUM PSK SHA SHA1 SSLv3 TLSv1 aPSK kPSK")},
    {0xC010, "ECDHE-RSA-NULL-SHA",
     classes("COMPLEMENTOFALL ECDH ECDHE EECDH NULL SHA SHA1 SSLv3 TLSv1 aRSA eNULL kECDHE kEECDH")},
    {0xC006, "ECDHE-ECDSA-NULL-SHA",
     classes("COMPLEMENTOFALL ECDH ECDHE ECDSA EECDH NULL SHA SHA1 SSLv3 TLSv1 aECDSA eNULL kECDHE kEECDH")},
    {0xC00B, "ECDH-RSA-NULL-SHA", classes("COMPLEMENTOFALL ECDH NULL SHA SHA1 SSLv3 TLSv1 aECDH eNULL kECDH kECDHr")},
    {0xC001, "ECDH-ECDSA-NULL-SHA", classes("COMPLEMENTOFALL ECDH NULL SHA SHA1 SSLv3 TLSv1 aECDH eNULL kECDH kECDHe")},
    {0x003B, "NULL-SHA256", classes("COMPLEMENTOFALL NULL RSA SHA256 TLSv1.2 aRSA eNULL kRSA")},
    {0x0002, "NULL-SHA", classes("COMPLEMENTOFALL NULL RSA SHA SHA1 SSLv3 TLSv1 aRSA eNULL kRSA")},
    {0x0001, "NULL-MD5", classes("COMPLEMENTOFALL MD5 NULL RSA SSLv3 TLSv1 aRSA eNULL kRSA")},
};
// row_list and the marks are sized by this constant. A row_index is one byte wide, so the table
// must also stay within 256 rows.
static_assert(std::size(cipher_table) == ssl_cipher_table_rows);

using row_index = uint8_t;

// An ordered set of table rows; all work stays in fixed arrays.
class row_list {
public:
  size_t size() const { return size_; }
  row_index operator[](size_t i) const { return rows_[i]; }
  // There is no bounds check: the array has one place per table row, and a list gets a row at most
  // once, since select walks the table once and append skips rows already marked.
  void push(row_index row) { rows_[size_++] = row; }
  row_index* begin() { return rows_.data(); }
  row_index* end() { return rows_.data() + size_; }
  void truncate(size_t size) { size_ = size; }

private:
  std::array<row_index, ssl_cipher_table_rows> rows_{};
  size_t size_ = 0;
};

// Whether row is in the class selection of word: the class of that name, or
// else the first row whose name is the word.
bool word_selects(std::string_view word, row_index row) {
  // An empty word, as in "AES+" or after a lone "!", selects nothing.
  if (word.empty()) return false;
  int index = class_index(word);
  if (index >= 0) return (cipher_table[row].classes >> index) & 1;
  for (size_t r = 0; r < ssl_cipher_table_rows; ++r)
    if (cipher_table[r].name == word) return r == row;
  return false;
}

// The selection of a text in table order; "A+B+C" keeps the rows of A that
// B and C select as well.
row_list select(std::string_view text) {
  // "AES128+RSA" gives 0x009C, 0x003C and 0x002F. The ECDHE-RSA and DHE-RSA suites carry the class
  // aRSA but not RSA, so they fail on the second word.
  row_list selection;
  for (size_t r = 0; r < ssl_cipher_table_rows; ++r) {
    auto row = static_cast<row_index>(r);
    bool selected = true;
    std::string_view rest = text;
    while (selected) {
      size_t plus = rest.find('+');
      selected = word_selects(rest.substr(0, plus), row);
      if (plus == std::string_view::npos) break;
      rest = rest.substr(plus + 1);
    }
    if (selected) selection.push(row);
  }
  return selection;
}

// An absent row may be added, a present one is in the result, and an excluded one can never be
// added again.
enum mark : int8_t { absent = 0, present = 1, excluded = -1 };

// Applies the tokens of one cipher string from left to right. A row is in result_ exactly when its
// mark is present: append and remove change both together, and the reordering steps leave the
// marks alone.
class evaluation {
public:
  void token(std::string_view token) {
    if (token.empty()) return;
    if (token == "@STRENGTH") {
      // Row indexes are table positions, so sorting them puts the strongest first. Only rows added
      // so far take part; later tokens append behind them.
      std::sort(result_.begin(), result_.end());
      return;
    }
    switch (token.front()) {
      case '!':
        // "!RC4" also marks rows that are not in the result, so a later "ALL" cannot bring them
        // in. After "-RC4" a later token may add them again.
        remove(select(token.substr(1)), excluded);
        break;
      case '-':
        remove(select(token.substr(1)), absent);
        break;
      case '+':
        move_to_end(select(token.substr(1)));
        break;
      default:
        // A word that names neither a class nor a suite gives an empty selection and changes
        // nothing; no error is raised.
        append(select(token));
        break;
    }
  }

  // out needs room for the result and its closing 0, at most the table's row count plus one.
  void write(int32_t* out) const {
    for (size_t i = 0; i < result_.size(); ++i) out[i] = cipher_table[result_[i]].id;
    out[result_.size()] = 0;
  }

private:
  void append(const row_list& selection) {
    for (size_t i = 0; i < selection.size(); ++i) {
      row_index row = selection[i];
      // A present row keeps its earlier place, and an excluded one stays out.
      if (marks_[row] != absent) continue;
      marks_[row] = present;
      result_.push(row);
    }
  }

  void remove(const row_list& selection, mark new_mark) {
    for (size_t i = 0; i < selection.size(); ++i) {
      row_index row = selection[i];
      // A "-" token must not lift an earlier "!": only present rows go back to absent, while
      // excluded overwrites any mark.
      if (new_mark == excluded || marks_[row] == present) marks_[row] = new_mark;
    }
    auto kept = std::remove_if(result_.begin(), result_.end(), [&](row_index row) { return marks_[row] != present; });
    result_.truncate(static_cast<size_t>(kept - result_.begin()));
  }

  void move_to_end(const row_list& selection) {
    std::array<bool, ssl_cipher_table_rows> moved{};
    for (size_t i = 0; i < selection.size(); ++i) moved[selection[i]] = true;
    // Only the result is partitioned, so selected rows that are not in it are ignored. Both parts
    // keep their order: from 0xC030, 0x0005, 0x009C the token "+RC4" makes 0xC030, 0x009C, 0x0005.
    std::stable_partition(result_.begin(), result_.end(), [&](row_index row) { return !moved[row]; });
  }

  row_list result_;
  std::array<mark, ssl_cipher_table_rows> marks_{};
};

// Other characters stay in the token: "AES;RC4" is one word that matches nothing.
bool is_separator(char c) { return c == ' ' || c == ',' || c == ':'; }

}  // namespace

const int32_t* const ssl_ciphers_tls10 = tls10_list;
const int32_t* const ssl_ciphers_tls12 = tls12_list;
const int32_t* const ssl_ciphers_tls13 = tls13_list;

// Starts with a minimum of 0x0301 and no maximum. The id list and the string are alternatives, so
// the string branch clears the pointer.
ssl_configuration_common::ssl_configuration_common() : minimum_protocol(0x0301), maximum_protocol(-1) {
  if (flag_2021_07_12_LIB_1189_use_short_explicit_hex_code_cipher_suites.enabled()) {
    cipher_ids = ssl_ciphers_tls10;
  } else {
    cipher_ids = nullptr;
    cipher_string = ssl_default_cipher_string;
  }
}

void check_ssl_protocol_version(bool check, const char* name, int32_t value) {
  // Clearing the two low bits leaves 0x0300 only for 0x0300 to 0x0303. 0x0304 is refused, and so
  // is a negative value.
  if (!check || (value & ~3) == 0x0300) return;
  char hex[16];
  std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(value));
  throw exception(std::string("invalid SSL ") + name + ": 0x" + hex);
}

// A negative bound leaves that side of conf as it is. A refused maximum throws after the minimum
// has been set, so conf may be half changed after an exception.
void apply_ssl_protocol_bounds(mbedtls_ssl_config& conf, int32_t minimum, int32_t maximum, bool check) {
  if (minimum >= 0) {
    check_ssl_protocol_version(check, "minimum_protocol", minimum);
    // mbedTLS takes the major and minor numbers apart: 0x0303 becomes 3 and 3.
    mbedtls_ssl_conf_min_version(&conf, minimum >> 8, minimum & 0xFF);
  }
  if (maximum >= 0) {
    check_ssl_protocol_version(check, "maximum_protocol", maximum);
    mbedtls_ssl_conf_max_version(&conf, maximum >> 8, maximum & 0xFF);
  }
}

// ids must not be null and must end with a 0. Suites this mbedTLS build does not know are dropped
// and the order is kept; if none is left, the result is the 0 alone, not an empty vector.
std::vector<int32_t> known_ssl_ciphersuites(const int32_t* ids) {
  std::vector<int32_t> known;
  for (const int32_t* id = ids; *id != 0; ++id)
    if (mbedtls_ssl_ciphersuite_from_id(*id)) known.push_back(*id);
  known.push_back(0);
  return known;
}

std::vector<int32_t> ssl_ciphersuites_from_string(const char* text) {
  // The callee is not told the size, so ssl_cipher_list_room has to cover the longest result with
  // its 0. The list ends at the first 0, not at size().
  std::vector<int32_t> suites(ssl_cipher_list_room, 0);
  mbedtls_openssl_ciphers(suites.data(), text);
  return suites;
}

}  // namespace vexa

// text must not be null. "AES128+RSA:!SHA1:RC4-MD5" writes 0x009C, 0x003C, 0x0004, 0: the first
// token adds three suites, the second drops 0x002F and the third adds one.
extern "C" void mbedtls_openssl_ciphers(int32_t* out, const char* text) {
  vexa::evaluation evaluation;
  const char* token = text;
  for (const char* p = text;; ++p) {
    // The closing NUL ends a token too, so the last one is evaluated before the loop is left.
    // Neighbouring separators give empty tokens, which token ignores.
    if (*p == '\0' || vexa::is_separator(*p)) {
      evaluation.token(std::string_view(token, static_cast<size_t>(p - token)));
      if (*p == '\0') break;
      token = p + 1;
    }
  }
  evaluation.write(out);
}
