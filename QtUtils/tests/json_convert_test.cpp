#include "QtUtils/json_convert.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QStringList>
#include <QUrl>
#include <QVariantList>
#include <QVariantMap>
#include <cmath>

#include "base/exception.h"
#include "testing/log_catcher.h"
#include "testing/support.h"

namespace {

quorjson::element parse(const std::string& text) {
  quorjson::element out;
  quorjson::element::parse_json(out, text.data(), static_cast<int32_t>(text.size()));
  return out;
}

TEST(ToJsonElement, EachQtTypeGivesItsElement) {
  struct Case {
    const char* name;
    QVariant value;
    std::string json;
  };
  QVariantMap nested;
  nested.insert("b", QVariantList{1, QString("x"), true});
  nested.insert("a", QVariant());
  const Case cases[] = {
      {"invalid", QVariant(), "null"},
      {"true is a text", QVariant(true), "\"true\""},
      {"false is a text", QVariant(false), "\"false\""},
      {"int", QVariant(-7), "-7"},
      {"uint", QVariant(7u), "7"},
      {"beyond 2^53 stays exact", QVariant(qlonglong(9007199254740993LL)), "9007199254740993"},
      {"ulonglong", QVariant(qulonglong(42)), "42"},
      {"integral double", QVariant(2.0), "2"},
      {"negative zero", QVariant(-0.0), "0"},
      {"fraction", QVariant(2.5), "\"2.5\""},
      {"six digits", QVariant(3.14159265), "\"3.14159\""},
      {"exponent form", QVariant(1234567.5), "\"1.23457e+06\""},
      {"nan", QVariant(std::nan("")), "\"nan\""},
      {"beyond 64 bits", QVariant(1e30), "\"1e+30\""},
      {"text", QVariant(QString::fromUtf8("Gr\xc3\xbc\xc3\x9f")), "\"Gr\\u00fc\\u00df\""},
      {"string list", QVariant(QStringList{"p", "q"}), "[\"p\",\"q\"]"},
      {"nested map", QVariant(nested), "{\"a\":null,\"b\":[1,\"x\",\"true\"]}"},
      {"empty list", QVariant(QVariantList{}), "[]"},
      {"empty map", QVariant(QVariantMap{}), "{}"},
      {"file url with a blank", QVariant(QUrl::fromLocalFile("/tmp/a b.txt")), "\"/tmp/a b.txt\""},
      {"other url keeps its query", QVariant(QUrl("https://host/p?x=1&y=2")), "\"https://host/p?x=1\\u0026y=2\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qt_utils::toJsonElement(c.value).to_javascript(), c.json);
  }
}

TEST(ToJsonElement, AnUnsupportedTypeAtAnyDepthThrowsAndNamesIt) {
  QVariantMap inner;
  inner.insert("bytes", QByteArray("raw"));
  QVariantMap outer;
  outer.insert("ok", 1);
  outer.insert("list", QVariantList{QVariant(inner)});
  vexa_testing::log_catcher log({"toJsonElement"});
  EXPECT_EQ(vexa_testing::thrown_text([&] { qt_utils::toJsonElement(outer); }),
            vexa::exception::function("toJsonElement").description());
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_NE(log.lines[0].find("got: QByteArray"), std::string::npos) << log.lines[0];
  EXPECT_NE(log.lines[1].find("data: raw"), std::string::npos) << log.lines[1];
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
