#include "QtUtils/json_convert.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QDate>
#include <QJSValue>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>
#include <limits>

#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

quorjson::element parse(const std::string& text) {
  quorjson::element out;
  quorjson::element::parse_json(out, text.data(), static_cast<int32_t>(text.size()));
  return out;
}

// A Qt value as text with the type of every part, so that a qlonglong and
// an int, or a text "2" and a number 2, never pass for each other.
std::string described(const QVariant& value) {
  switch (static_cast<int>(value.type())) {
    case QMetaType::UnknownType:
      return "invalid";
    case QMetaType::LongLong:
      return "ll:" + std::to_string(value.toLongLong());
    case QMetaType::QString:
      return "s:" + qt_utils::toUtf8(value.toString());
    case QMetaType::QVariantList: {
      std::string out = "[";
      for (const QVariant& item : value.toList()) out += (out.size() > 1 ? "," : "") + described(item);
      return out + "]";
    }
    case QMetaType::QVariantMap: {
      std::string out = "{";
      const QVariantMap map = value.toMap();
      for (auto it = map.constBegin(); it != map.constEnd(); ++it)
        out += (out.size() > 1 ? "," : "") + qt_utils::toUtf8(it.key()) + ":" + described(it.value());
      return out + "}";
    }
    default:
      return std::string(value.typeName()) + ":" + qt_utils::toUtf8(value.toString());
  }
}

TEST(ToJsonElement, EachQtTypeGivesItsElementAndComesBackAsItsQtForm) {
  struct Case {
    const char* name;
    QVariant value;
    std::string json;
    std::string back;
  };
  QVariantMap nested;
  nested.insert("b", QVariantList{1, QString("x"), true});
  nested.insert("a", QVariant());
  const double infinity = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"invalid", QVariant(), "null", "invalid"},
      {"true is a text", QVariant(true), "\"true\"", "s:true"},
      {"false is a text", QVariant(false), "\"false\"", "s:false"},
      {"int", QVariant(-7), "-7", "ll:-7"},
      {"uint", QVariant(7u), "7", "ll:7"},
      {"beyond 2^53 stays exact", QVariant(qlonglong(9007199254740993LL)), "9007199254740993", "ll:9007199254740993"},
      {"ulonglong", QVariant(qulonglong(42)), "42", "ll:42"},
      // Qt's own toLongLong decides for unsigned values above the signed maximum.
      {"ulonglong above the signed maximum", QVariant(std::numeric_limits<qulonglong>::max()), "-1", "ll:-1"},
      {"integral double", QVariant(2.0), "2", "ll:2"},
      {"negative zero", QVariant(-0.0), "0", "ll:0"},
      {"lowest 64-bit double", QVariant(-9223372036854775808.0), "-9223372036854775808",
       "ll:-9223372036854775808"},
      {"2^63 does not fit", QVariant(9223372036854775808.0), "\"9.22337e+18\"", "s:9.22337e+18"},
      {"infinity", QVariant(infinity), "\"inf\"", "s:inf"},
      {"minus infinity", QVariant(-infinity), "\"-inf\"", "s:-inf"},
      {"fraction", QVariant(2.5), "\"2.5\"", "s:2.5"},
      {"six digits", QVariant(3.14159265), "\"3.14159\"", "s:3.14159"},
      {"exponent form", QVariant(1234567.5), "\"1.23457e+06\"", "s:1.23457e+06"},
      {"nan", QVariant(std::nan("")), "\"nan\"", "s:nan"},
      {"beyond 64 bits", QVariant(1e30), "\"1e+30\"", "s:1e+30"},
      {"text", QVariant(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f")), "\"Gr\\u00fc\\u00df\"", "s:Gr\xc3\xbc\xc3\x9f"},
      {"text with a zero byte", QVariant(QString::fromUtf8("a\0b", 3)), "\"a\\u0000b\"", std::string("s:a\0b", 5)},
      {"string list", QVariant(QStringList{"p", "q"}), "[\"p\",\"q\"]", "[s:p,s:q]"},
      {"nested map", QVariant(nested), "{\"a\":null,\"b\":[1,\"x\",\"true\"]}", "{a:invalid,b:[ll:1,s:x,s:true]}"},
      {"infinity inside a list", QVariant(QVariantList{QVariantList{infinity}}), "[[\"inf\"]]", "[[s:inf]]"},
      {"empty list", QVariant(QVariantList{}), "[]", "[]"},
      {"empty map", QVariant(QVariantMap{}), "{}", "{}"},
      {"file url with a blank", QVariant(QUrl::fromLocalFile("/tmp/a b.txt")), "\"/tmp/a b.txt\"", "s:/tmp/a b.txt"},
      {"other url keeps its query", QVariant(QUrl("https://host/p?x=1&y=2")), "\"https://host/p?x=1\\u0026y=2\"",
       "s:https://host/p?x=1&y=2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const quorjson::element element = qt_utils::toJsonElement(c.value);
    EXPECT_EQ(element.to_javascript(), c.json);
    EXPECT_EQ(described(qt_utils::fromJsonElement(element)), c.back);
  }
}

TEST(ToJsonElement, AnUnsupportedTypeAtAnyDepthThrowsAndNamesIt) {
  QVariantMap depth3;
  depth3.insert("bytes", QByteArray("raw"));
  QVariantMap depth1;
  depth1.insert("ok", 1);
  depth1.insert("list", QVariantList{QString("fine"), QVariant(depth3)});
  QVariantMap two_bad;
  two_bad.insert("a", QByteArray("first"));
  two_bad.insert("b", QChar('q'));
  QVariantHash hash;
  hash.insert("k", 1);
  struct Case {
    const char* name;
    QVariant value;
    std::string type;
    std::string data;
  };
  const Case cases[] = {
      {"bytes", QByteArray("raw"), "QByteArray", "raw"},
      {"bytes at depth 3", QVariant(depth1), "QByteArray", "raw"},
      {"the first of two in key order", QVariant(two_bad), "QByteArray", "first"},
      {"a character", QChar('q'), "QChar", "q"},
      {"a hash", QVariant(hash), "QVariantHash", ""},
      {"a date", QDate(2026, 12, 28), "QDate", "2026-12-28"},
      {"an unwrapped script value", QVariant::fromValue(QJSValue(5)), "QJSValue", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::log_catcher log({"toJsonElement"});
    EXPECT_EQ(vexa_testing::thrown_text([&] { qt_utils::toJsonElement(c.value); }),
              vexa::exception::function("toJsonElement").description());
    ASSERT_EQ(log.lines.size(), 2u);
    EXPECT_NE(log.lines[0].find("got: " + c.type), std::string::npos) << log.lines[0];
    EXPECT_EQ(log.lines[1].substr(log.lines[1].find("data: ")), "data: " + c.data);
  }
}

TEST(FromJsonElement, EachElementGivesItsQtValue) {
  const QVariant number = qt_utils::fromJsonElement(parse("9007199254740993"));
  EXPECT_EQ(number.type(), QVariant::LongLong);
  EXPECT_EQ(number.toLongLong(), 9007199254740993LL);

  EXPECT_FALSE(qt_utils::fromJsonElement(parse("null")).isValid());
  EXPECT_EQ(qt_utils::fromJsonElement(parse("\"\xe2\x82\xac\"")), QVariant(QString::fromUtf8("\xe2\x82\xac")));

  const QVariant object = qt_utils::fromJsonElement(parse("{\"k\":[1,\"t\",{}],\"n\":null}"));
  ASSERT_EQ(object.type(), QVariant::Map);
  const QVariantMap map = object.toMap();
  ASSERT_EQ(map.size(), 2);
  const QVariantList list = map.value("k").toList();
  ASSERT_EQ(list.size(), 3);
  EXPECT_EQ(list[0].toLongLong(), 1);
  EXPECT_EQ(list[1].toString(), "t");
  EXPECT_EQ(list[2].type(), QVariant::Map);
  EXPECT_TRUE(map.contains("n"));
  EXPECT_FALSE(map.value("n").isValid());

  // A page's true went to the tree as a text and comes back as one.
  const QVariant back = qt_utils::fromJsonElement(qt_utils::toJsonElement(QVariant(true)));
  EXPECT_EQ(back.type(), QVariant::String);
  EXPECT_EQ(back.toString(), "true");
}

TEST(FromJsonElement, ByteStringsGiveTheirSizeAndRawScriptNothing) {
  quorjson::element bytes;
  bytes.make_netbuf().append(std::string(1024, 'x').data(), 1024);
  EXPECT_EQ(qt_utils::fromJsonElement(bytes).toString(), "nb(1024)");

  quorjson::element object;
  object["raw"].make_raw_javascript() = "function(){}";
  object["list"].make_array().emplace_back().make_raw_javascript_nb().append("1", 1);
  const QVariantMap map = qt_utils::fromJsonElement(object).toMap();
  ASSERT_TRUE(map.contains("raw"));
  EXPECT_FALSE(map.value("raw").isValid());
  const QVariantList list = map.value("list").toList();
  ASSERT_EQ(list.size(), 1);
  EXPECT_FALSE(list[0].isValid());
}

}  // namespace
