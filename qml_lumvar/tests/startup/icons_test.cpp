#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QResource>
#include <QString>
#include <QStringList>

namespace {

// The program's icons are compiled in before main runs: each one is in the
// resource tree, stored as it is, and a PNG of its size.
TEST(Icons, TheSixIconsAreCompiledInUncompressedAtTheirSizes) {
  const int sizes[] = {96, 64, 48, 32, 24, 16};
  QStringList expected;
  for (int size : sizes) {
    const QString name = QString("Quor_Lumvar_%1x%1.png").arg(size);
    SCOPED_TRACE(name.toStdString());
    expected << name;
    const QResource resource(":/icons/" + name);
    ASSERT_TRUE(resource.isValid());
    EXPECT_EQ(resource.compressionAlgorithm(), QResource::NoCompression);
    QImage image;
    ASSERT_TRUE(image.loadFromData(resource.data(), static_cast<int>(resource.size()), "PNG"));
    EXPECT_EQ(image.width(), size);
    EXPECT_EQ(image.height(), size);
  }
  expected.sort();
  EXPECT_EQ(QDir(":/icons").entryList(QDir::Files, QDir::Name), expected);
}

}  // namespace
