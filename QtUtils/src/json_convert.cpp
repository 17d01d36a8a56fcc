/*
 * Converts between quorjson elements and QVariant, in both directions and recursively through
 * arrays and objects. The two directions do not mirror each other: a boolean or a fraction goes
 * out as a string, and a byte string comes in as a text that gives its size. A type that
 * toJsonElement() does not handle is logged and ends in an exception.
 */
#include "QtUtils/json_convert.h"

#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <sstream>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"

namespace qt_utils {

QVariant fromJsonElement(const quorjson::element& value) {
  switch (value.type()) {
    case quorjson::element::k_string:
      return fromUtf8(*value.c_string());
    case quorjson::element::k_array: {
      QVariantList list;
      for (const quorjson::element& item : *value.c_array()) list.append(fromJsonElement(item));
      return list;
    }
    case quorjson::element::k_object: {
      QVariantMap map;
      for (const auto& [key, item] : *value.c_object()) map.insert(fromUtf8(key), fromJsonElement(item));
      return map;
    }
    case quorjson::element::k_number:
      return QVariant(static_cast<qlonglong>(*value.c_number()));
    case quorjson::element::k_netbuf:
      // Byte strings can be large and are not text: pages only learn the size.
      return QStringLiteral("nb(%1)").arg(value.c_netbuf()->size());
    // Any other type becomes an invalid QVariant, which toJsonElement() turns back into a
    // default-constructed element.
    default:
      return {};
  }
}

namespace {

quorjson::element number_element(long long number) {
  quorjson::element out;
  out.make_number() = number;
  return out;
}

quorjson::element string_element(std::string text) {
  quorjson::element out;
  out.make_string() = std::move(text);
  return out;
}

// Whole numbers that fit a signed 64-bit integer become numbers: 3.0 gives 3, while 2.5 gives the
// string "2.5". The upper bound is exclusive because 2^63 is a valid double but one more than the
// largest long long, so casting it would be undefined; -2^63 still fits.
quorjson::element double_element(double number) {
  double integral = 0;
  const double fraction = std::modf(number, &integral);
  if (fraction == 0 && std::isfinite(number) && integral >= -9223372036854775808.0 &&
      integral < 9223372036854775808.0)
    return number_element(static_cast<long long>(integral));
  // NaN, infinities and numbers beyond 64 bits keep their text, as fractions do.
  std::ostringstream text;
  text << number;
  return string_element(text.str());
}

}  // namespace

quorjson::element toJsonElement(const QVariant& value) {
  switch (static_cast<int>(value.type())) {
    case QMetaType::UnknownType:
      return {};
    case QMetaType::Bool:
      return string_element(value.toBool() ? "true" : "false");
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
      return number_element(value.toLongLong());
    case QMetaType::Double:
      return double_element(value.toDouble());
    case QMetaType::QVariantMap: {
      quorjson::element out;
      // make_object() runs before the loop, so an empty map still becomes an object; make_array()
      // below does the same for an empty list.
      auto& members = out.make_object();
      const QVariantMap map = value.toMap();
      for (auto it = map.constBegin(); it != map.constEnd(); ++it) members[toUtf8(it.key())] = toJsonElement(it.value());
      return out;
    }
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
      quorjson::element out;
      auto& items = out.make_array();
      for (const QVariant& item : value.toList()) items.push_back(toJsonElement(item));
      return out;
    }
    case QMetaType::QString:
      return string_element(toUtf8(value.toString()));
    case QMetaType::QUrl: {
      const QUrl url = value.toUrl();
      // A local file is stored as its plain path, without the scheme.
      return string_element(toUtf8(url.isLocalFile() ? url.toLocalFile() : url.toString()));
    }
    default: {
      static const vexa::errlog log("toJsonElement");
      log.log_fmt_s("got: %1%", value.typeName() != nullptr ? value.typeName() : "");
      log.log_fmt_s("data: %1%", toUtf8(value.toString()));
      throw vexa::exception::function("toJsonElement");
    }
  }
}

}  // namespace qt_utils
