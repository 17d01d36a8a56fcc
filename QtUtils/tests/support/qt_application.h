#pragma once

#include <gtest/gtest.h>

#include <QApplication>

namespace qt_testing {

// The application of a Qt test program, made before its first case; never
// deleted, as in a program (the platform plug-ins keep their screens past
// its end). Qt's translators and event filters live in it.
class application_environment : public testing::Environment {
public:
  void SetUp() override { new QApplication(argc_, argv_); }

private:
  int argc_ = 1;
  char name_[16] = "qtutils_test";
  char* argv_[2] = {name_, nullptr};
};

}  // namespace qt_testing
