#pragma once

#include <QVariant>

#include "base/json/json.h"

// Values cross between the state tree and QML through these two. They are
// not inverse to each other: a page's booleans and fractional numbers go to
// the tree as texts, which pages read back as texts.
namespace qt_utils {

// Null gives an invalid value, strings texts, arrays lists, objects maps and
// numbers qlonglong; a netbuf string gives the text "nb(<size>)" and raw
// script an invalid value.
QVariant fromJsonElement(const quorjson::element& value);

// Invalid gives null; bools the texts "true" and "false"; integers numbers;
// a double without fraction its integral number, else (a fraction, NaN,
// an infinity or a value beyond signed 64 bits) the text a standard stream
// prints for it; maps objects; lists and string lists arrays; texts
// strings; a URL its local path or its text. Any other type (also one inside
// a map or list) logs its type name and text under "toJsonElement" and throws
// vexa::exception::function("toJsonElement").
quorjson::element toJsonElement(const QVariant& value);

}  // namespace qt_utils
