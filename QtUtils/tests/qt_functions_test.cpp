/*
 * Checks the small Qt helpers: join against a table of lists, applicationName against the
 * application object, and a modal dialog through showing, closing and deletion.
 */
#include "QtUtils/qt_functions.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialog>
#include <QPointer>

#include "support/qt_application.h"

namespace {

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new qt_testing::application_environment);

TEST(QtFunctions, JoinSeparatesOnlyNonEmptyItems) {
  struct Case {
    QStringList items;
    QString separator;
    QString joined;
  };
  const Case cases[] = {
      {{"a", "", "b"}, ",", "a,b"},
      {{"", ""}, ",", ""},
      {{}, ",", ""},
      {{"", "a"}, ", ", "a"},
      {{"a", "b", "c", ""}, " ", "a b c"},
      {{"a", "b"}, "", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items.join("|").toStdString());
    EXPECT_EQ(qt_utils::join(c.items, c.separator), c.joined);
  }
}

TEST(QtFunctions, ApplicationNameIsTheApplicationObjects) {
  // The application object is shared by the whole program, so its name is put back at the end.
  const QString before = QCoreApplication::applicationName();
  QCoreApplication::setApplicationName("Quor Lumvar");
  EXPECT_EQ(qt_utils::applicationName(), "Quor Lumvar");
  QCoreApplication::setApplicationName(before);
}

TEST(QtFunctions, AModalDialogShownReturnsAtOnceAndGoesWhenClosed) {
  // QPointer turns null when the dialog is deleted, which the last check relies on.
  QPointer<QDialog> dialog = new QDialog;
  qt_utils::showModalDeleteOnClose(dialog);
  ASSERT_TRUE(dialog);
  EXPECT_TRUE(dialog->isVisible());
  EXPECT_TRUE(dialog->isModal());
  dialog->close();
  // close only schedules the deletion; no event loop runs here, so the deferred delete is
  // delivered by hand.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(dialog);
}

}  // namespace
