#include "QtUtils/tr_recorder.h"

#include <gtest/gtest.h>

#include <QClipboard>
#include <QDialog>
#include <QGroupBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QSettings>
#include <QTimer>
#include <QTableWidget>
#include <QTextEdit>
#include <QVBoxLayout>
#include <memory>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "QtUtils/tr_status.h"
#include "support/recorder_support.h"

namespace {

using namespace recorder_testing;
using qt_utils::TranslationStatus;
using vexa_testing::temp_folder;

[[maybe_unused]] testing::Environment* const g_application =
    testing::AddGlobalTestEnvironment(new application_environment);

std::string text_of(const QString& text) { return qt_utils::toUtf8(text); }

QString tr_(const char* context, const char* text) { return QCoreApplication::translate(context, text); }

void press(QObject* receiver, Qt::Key key, Qt::KeyboardModifiers modifiers, bool* consumed = nullptr) {
  QKeyEvent event(QEvent::KeyPress, key, modifiers);
  const bool delivered = QCoreApplication::sendEvent(receiver, &event);
  if (consumed) *consumed = delivered && event.isAccepted();
}

void enter(QObject* receiver) {
  QEvent event(QEvent::Enter);
  QCoreApplication::sendEvent(receiver, &event);
}

TEST(TranslationRecorder, DisplayTextsAreNumberedWithVisiblePlaceholders) {
  qt_utils::TranslationRecorder recorder(test_header(), test_contexts());
  struct Case {
    const char* context;
    const char* source;
    const char* disambiguation;
    const char* display;
  };
  const Case cases[] = {
      {"files", "Copy %1 of %2", nullptr, "Copy _1_ of _2_ (1) (_1_=%1) (_2_=%2)"},
      {"files", "&Save", "menu entry", "Save (2)"},
      {"files", "Ctrl+S", nullptr, "Ctrl+S"},
      {"files", "Shift", nullptr, "Shift"},
      {"files", "QT_LAYOUT_DIRECTION", nullptr, "LTR"},
      {"qml", "Locale cannot be instantiated. Use Qt.locale()", nullptr,
       "Locale cannot be instantiated. Use Qt.locale()"},
      {"main", "[]Cancel in <_arg _T=\"seconds\">%1</_arg>s", nullptr, "Cancel in _1_s (3) (_1_=%1)"},
      {"main", "[output=html]Downloading <b>%1</b>%", nullptr, "Downloading <b>_1_</b>% (4) (_1_=%1)"},
      {"files", "&Save", "menu entry", "Save (5)"},  // again: a new number
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(text_of(recorder.translate(c.context, c.source, c.disambiguation, -1)), c.display);
  }
  const auto recorded = recorder.recorded();
  // The shortcut texts are remembered too, but they hold no "(" and so
  // never match a source.
  EXPECT_EQ(recorded.size(), 7);
  ASSERT_TRUE(recorded.contains("Save (2)"));
  EXPECT_EQ(recorded["Save (2)"].context, "files");
  EXPECT_EQ(recorded["Save (2)"].source, "&Save");
  EXPECT_EQ(recorded["Save (2)"].disambiguation, "menu entry");
  EXPECT_TRUE(recorded.contains("Save (5)"));
  EXPECT_EQ(recorded["Ctrl+S"].source, "Ctrl+S");

  // Qt puts the values into the note.
  QCoreApplication::installTranslator(&recorder);
  EXPECT_EQ(text_of(tr_("files", "Copy %1 of %2").arg("a.txt").arg("b.txt")),
            "Copy _1_ of _2_ (6) (_1_=a.txt) (_2_=b.txt)");
  QCoreApplication::removeTranslator(&recorder);
}

// Qt asks for texts on whatever thread needs one.
TEST(TranslationRecorder, TextsFromSeveralThreadsGetNumbersOfTheirOwn) {
  qt_utils::TranslationRecorder recorder(test_header(), test_contexts());
  constexpr int k_threads = 4;
  constexpr int k_texts = 200;
  std::vector<std::vector<QString>> shown(k_threads);
  std::vector<std::thread> threads;
  for (int t = 0; t < k_threads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < k_texts; ++i) shown[t].push_back(recorder.translate("main", "Retry", nullptr, -1));
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<QString> all;
  for (const auto& texts : shown) all.insert(texts.begin(), texts.end());
  EXPECT_EQ(all.size(), std::size_t{k_threads * k_texts});
  EXPECT_EQ(recorder.recorded().size(), k_threads * k_texts);
  for (int n : {1, k_threads * k_texts}) EXPECT_TRUE(all.count("Retry (" + QString::number(n) + ")")) << n;
}

TEST(TranslationRecorder, EnableInstallsTheFirstRecorderForTheWholeApplication) {
  EXPECT_EQ(qt_utils::TranslationRecorder::g_tr_recorder, nullptr);
  qt_utils::enableTranslationRecorder(test_header(), test_contexts(), nullptr);
  qt_utils::TranslationRecorder* recorder = qt_utils::TranslationRecorder::g_tr_recorder;
  ASSERT_NE(recorder, nullptr);
  EXPECT_EQ(text_of(tr_("main", "&Quit")), "Quit (1)");
  QWidget window;
  window.show();
  bool consumed = false;
  press(&window, Qt::Key_A, Qt::ShiftModifier | Qt::ControlModifier, &consumed);
  EXPECT_TRUE(consumed);
  TranslationStatus* status = wait_for_status_window();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->windowTitle().left(std::string("Translation status").size()), "Translation status");
  delete status;
  QCoreApplication::removeTranslator(recorder);
}

// A dialog whose texts come through the recorder, as a program's would.
class settings_dialog {
public:
  settings_dialog() {
    dialog.setWindowTitle(tr_("settings", "Connection settings"));
    name = new QLabel(tr_("settings", "Server &name:"));
    host = new QLineEdit;
    host->setPlaceholderText(tr_("settings", "host or address"));
    connect = new QPushButton(tr_("settings", "&Connect"));
    connect->setToolTip(tr_("settings", "Connects to %1").arg("grid"));
    version = new QLabel("v1.0");
    auto* layout = new QVBoxLayout(&dialog);
    for (QWidget* widget : std::vector<QWidget*>{name, host, connect, version}) layout->addWidget(widget);
    dialog.resize(300, 200);
    dialog.show();
  }

  // Where a widget is in the snapshot: below the title band.
  static QRect in_picture(QWidget* widget) {
    return QRect(widget->mapTo(widget->window(), QPoint(0, 0)) + QPoint(0, TranslationStatus::k_title_band),
                 widget->size());
  }

  QDialog dialog;
  QLabel* name;
  QLineEdit* host;
  QPushButton* connect;
  QLabel* version;
};

TEST(TranslationRecorder, ShiftCtrlWListsTheDialogsTextsWithTheirRectangles) {
  installed_recorder installed;
  settings_dialog form;
  enter(&form.dialog);
  bool consumed = false;
  press(&form.dialog, Qt::Key_W, Qt::ShiftModifier | Qt::ControlModifier, &consumed);
  EXPECT_TRUE(consumed);
  // The snapshot waits until the key press is handled.
  EXPECT_TRUE(status_windows().empty());
  TranslationStatus* status = wait_for_status_window();
  ASSERT_NE(status, nullptr);

  EXPECT_EQ(status->picture().size(), form.dialog.size() + QSize(0, TranslationStatus::k_title_band));
  // The band is drawn in its colour left of the title.
  EXPECT_EQ(status->picture().toImage().pixelColor(2, 2), QColor(51, 102, 153));

  const std::string green = "background: rgb(0,255,0,64);";
  struct Case {
    const char* cstring;
    QRect rect;
  };
  const Case cases[] = {
      {"Connection settings", QRect(0, 0, form.dialog.width(), TranslationStatus::k_title_band)},
      {"Server <s/>name:", settings_dialog::in_picture(form.name)},
      {"host or address", settings_dialog::in_picture(form.host)},
      {"<s/>Connect", settings_dialog::in_picture(form.connect)},
      {"Connects to %1", settings_dialog::in_picture(form.connect)},
  };
  const auto rows = rows_of(*status);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cstring);
    const auto row = rows.find(c.cstring);
    ASSERT_NE(row, rows.end());
    EXPECT_EQ(row->second.status, "Ok");
    EXPECT_EQ(row->second.output, "gui");
    EXPECT_EQ(row->second.context, "settings");
    EXPECT_EQ(row->second.rect, c.rect);
    EXPECT_EQ(row->second.style, green);
  }
  ASSERT_TRUE(rows.count("v1.0"));
  EXPECT_EQ(rows.at("v1.0").status, "Not translatable");

  // The document names every source with its place in the picture.
  const std::string document = status->document().to_string();
  const QRect name = settings_dialog::in_picture(form.name);
  const std::string image = "<image file=\"translation_sources_image.png\" x=\"" + std::to_string(name.x()) +
                            "\" y=\"" + std::to_string(name.y()) + "\" w=\"" + std::to_string(name.width()) +
                            "\" h=\"" + std::to_string(name.height()) + "\"/>";
  EXPECT_NE(document.find(image), std::string::npos) << document;
  temp_folder folder;
  vexa_testing::write_file(folder.file("sources.xml"), document);
  EXPECT_EQ(std::system(("xmllint --noout '" + folder.file("sources.xml") + "'").c_str()), 0);

  // Selecting a row lays the translucent box over its text.
  auto* list = status->findChild<QTableWidget*>("trList");
  auto* image_label = status->findChild<QLabel*>("image");
  ASSERT_TRUE(list && image_label);
  for (int row = 0; row < list->rowCount(); ++row) {
    if (list->item(row, 0)->text() != "Server <s/>name:") continue;
    list->selectionModel()->select(list->model()->index(row, 0),
                                   QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
  }
  QWidget* overlay = nullptr;
  for (QWidget* child : image_label->findChildren<QWidget*>()) {
    if (child->isVisibleTo(image_label)) overlay = child;
  }
  ASSERT_NE(overlay, nullptr);
  EXPECT_EQ(overlay->geometry(), name);
  EXPECT_EQ(text_of(overlay->styleSheet()), green);
}

TEST(TranslationRecorder, ShiftCtrlTListsAPopupMenusEntriesAtTheirPlaces) {
  installed_recorder installed;
  QMenu menu;
  QAction* copy = menu.addAction(tr_("edit", "&Copy"));
  copy->setShortcut(QKeySequence(QStringLiteral("Ctrl+C")));
  QAction* paste = menu.addAction(tr_("edit", "&Paste"));
  menu.popup(QPoint(10, 10));
  enter(&menu);
  press(&menu, Qt::Key_T, Qt::ShiftModifier | Qt::ControlModifier);
  TranslationStatus* status = wait_for_status_window();
  ASSERT_NE(status, nullptr);
  // A popup has no title band.
  EXPECT_EQ(status->picture().size(), menu.size());
  const auto rows = rows_of(*status);
  ASSERT_TRUE(rows.count("<s/>Copy") && rows.count("<s/>Paste"));
  EXPECT_EQ(rows.at("<s/>Copy").rect, menu.actionGeometry(copy));
  EXPECT_EQ(rows.at("<s/>Paste").rect, menu.actionGeometry(paste));
  EXPECT_EQ(rows.at("<s/>Paste").context, "edit");
  // The shortcut holds no number and matches no source.
  ASSERT_TRUE(rows.count("Ctrl+C"));
  EXPECT_EQ(rows.at("Ctrl+C").status, "Not translatable");
}

// A widget that draws its own texts and tells the recorder about them.
class painted_texts : public QWidget {
  Q_OBJECT

public:
  explicit painted_texts(QWidget* parent)
      : QWidget(parent), drawn_(tr_("painted", "Drawn by hand")), marked_(tr_("painted", "At the marker")) {}
  QWidget* marker = nullptr;

  Q_INVOKABLE void customTranslate(QStringList* texts) { *texts << drawn_; }
  Q_INVOKABLE void customTranslateWidgetImage(void* widgets) {
    (*static_cast<QMap<QString, QWidget*>*>(widgets))[marked_] = marker;
  }

private:
  QString drawn_;
  QString marked_;
};

TEST(TranslationRecorder, SnapshotWalksItemViewsGroupBoxesAndCustomTexts) {
  installed_recorder installed;
  QDialog dialog;
  auto* box = new QGroupBox(tr_("view", "Sessions"));
  auto* table = new QTableWidget(1, 1);
  table->setHorizontalHeaderLabels({tr_("view", "Partner")});
  table->setItem(0, 0, new QTableWidgetItem(tr_("view", "Waiting")));
  auto* custom = new painted_texts(box);
  custom->marker = new QLabel("marker");
  auto* box_layout = new QVBoxLayout(box);
  box_layout->addWidget(table);
  box_layout->addWidget(custom);
  box_layout->addWidget(custom->marker);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(box);
  dialog.resize(320, 300);
  dialog.show();
  enter(&dialog);
  press(&dialog, Qt::Key_W, Qt::ShiftModifier | Qt::ControlModifier);
  TranslationStatus* status = wait_for_status_window();
  ASSERT_NE(status, nullptr);

  auto in_picture = [](QWidget* widget) { return settings_dialog::in_picture(widget); };
  const QRect box_rect = in_picture(box);
  const QRect cell = table->visualItemRect(table->item(0, 0)).translated(in_picture(table->viewport()).topLeft());
  const std::vector<listed_text> cases = {
      {"Sessions", "Ok", QRect(box_rect.x(), box_rect.y(), box_rect.width(), 20)},
      {"Waiting", "Ok", cell},
      {"At the marker", "Ok", in_picture(custom->marker)},
      // Without a place it stays without a picture.
      {"Drawn by hand", "No image", status->picture().rect()},
  };
  expect_listed(*status, cases);
  // Each header view shows the header texts of both orientations.
  const QRect header = in_picture(table->horizontalHeader());
  const std::string document = status->document().to_string();
  EXPECT_NE(document.find("<cString>Partner</cString>\n<alias></alias>\n<nullTranslation>Partner</nullTranslation>"),
            std::string::npos);
  EXPECT_NE(document.find("x=\"" + std::to_string(header.x()) + "\" y=\"" + std::to_string(header.y()) + "\" w=\"" +
                          std::to_string(header.width()) + "\" h=\"" + std::to_string(header.height()) + "\""),
            std::string::npos)
      << document;
}

TEST(TranslationRecorder, ShiftCtrlAListsEveryTextWithoutPicture) {
  installed_recorder installed;
  settings_dialog form;
  press(&form.dialog, Qt::Key_A, Qt::ShiftModifier | Qt::ControlModifier);
  TranslationStatus* status = wait_for_status_window();
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(status->picture().isNull());
  const auto rows = rows_of(*status);
  for (const char* cstring : {"Connection settings", "Server <s/>name:", "host or address", "<s/>Connect"}) {
    SCOPED_TRACE(cstring);
    ASSERT_TRUE(rows.count(cstring));
    EXPECT_EQ(rows.at(cstring).status, "No image");
    EXPECT_EQ(rows.at(cstring).style, "background: rgb(255,0,0,64);");
  }
  EXPECT_FALSE(rows.count("v1.0"));
  const std::string document = status->document().to_string();
  EXPECT_NE(document.find("temporary=\"1\""), std::string::npos);
  EXPECT_NE(document.find("moduleName=\"Quor Lumvar\""), std::string::npos);
  auto* messages = status->findChild<QTextEdit*>("status");
  ASSERT_NE(messages, nullptr);
  EXPECT_TRUE(messages->toPlainText().contains("warning: no image for [gui /// settings /// <s/>Connect]"))
      << text_of(messages->toPlainText());
}

TEST(TranslationRecorder, OtherKeysPassAndANoTargetSnapshotOnlyExplains) {
  installed_recorder installed;
  tr_("settings", "Connection settings");
  QWidget plain;
  plain.show();
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    bool consumed;
  };
  const Case cases[] = {
      {Qt::Key_W, Qt::ControlModifier, false},
      {Qt::Key_X, Qt::ShiftModifier | Qt::ControlModifier, false},
      {Qt::Key_W, Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier, false},
      {Qt::Key_W, Qt::ShiftModifier | Qt::ControlModifier, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    bool consumed = false;
    press(&plain, c.key, c.modifiers, &consumed);
    // A widget that does not take the key leaves it unaccepted.
    EXPECT_EQ(consumed, c.consumed);
  }
  // No window or dialog had the pointer: the box says so, and no status
  // window comes.
  QString title;
  QString text;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      title = box->windowTitle();
      text = box->text();
      box->done(QMessageBox::Ok);
    }
  });
  closer.start(5);
  for (int round = 0; round < 500 && title.isEmpty(); ++round) QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  EXPECT_EQ(text_of(title), "Translation recorder");
  EXPECT_EQ(text_of(text), "Cannot take snapshot, mouse pointer is probably not over any translatable windows...?");
  QCoreApplication::processEvents();
  EXPECT_TRUE(status_windows().empty());
}

TEST(TranslationRecorder, DeletedTargetIsNoTarget) {
  installed_recorder installed;
  auto form = std::make_unique<settings_dialog>();
  enter(&form->dialog);
  form.reset();
  bool explained = false;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      explained = true;
      box->done(QMessageBox::Ok);
    }
  });
  closer.start(5);
  installed.recorder.qt_snapshot(0);
  EXPECT_TRUE(explained);
  EXPECT_TRUE(status_windows().empty());
}

// The ZIP's entries as unzip reports them.
struct zip_listing {
  std::vector<std::string> names;
  std::vector<std::string> methods;
  bool no_comments = true;
  bool no_extra_fields = true;
};

zip_listing list_zip(const std::string& path) {
  const std::string report = vexa_testing::run_tool("unzip -Z -v '" + path + "'", "");
  zip_listing listing;
  std::size_t at = 0;
  while ((at = report.find("Central directory entry #", at)) != std::string::npos) {
    const std::size_t name_start = report.find("\n\n  ", at) + 4;
    listing.names.push_back(report.substr(name_start, report.find('\n', name_start) - name_start));
    const std::size_t method = report.find("compression method:", at);
    const std::size_t value = report.find_first_not_of(' ', method + 19);
    listing.methods.push_back(report.substr(value, report.find('\n', value) - value));
    const std::size_t extra = report.find("length of extra field:", at);
    if (report.compare(report.find_first_not_of(' ', extra + 22), 7, "0 bytes") != 0) listing.no_extra_fields = false;
    at = method;
  }
  if (report.find("There is no zipfile comment.") == std::string::npos) listing.no_comments = false;
  return listing;
}

TEST(TranslationRecorder, SavedZipHoldsTheDocumentAndThePicture) {
  installed_recorder installed;
  settings_dialog form;
  enter(&form.dialog);
  press(&form.dialog, Qt::Key_W, Qt::ShiftModifier | Qt::ControlModifier);
  QPointer<TranslationStatus> status = wait_for_status_window();
  ASSERT_TRUE(status);
  const std::string document = status->document().to_string();

  temp_folder folder;
  const std::string zip = folder.file("sources.zip");
  vexa_testing::write_file(zip, "an older file is replaced");
  ASSERT_TRUE(status->saveData(qt_utils::fromUtf8(zip)));
  // Saving closes the window, which goes with it.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(status);

  const zip_listing listing = list_zip(zip);
  EXPECT_EQ(listing.names, (std::vector<std::string>{"translation_sources.xml", "translation_sources_image.png"}));
  EXPECT_EQ(listing.methods, (std::vector<std::string>{"deflated", "none (stored)"}));
  EXPECT_TRUE(listing.no_comments);
  EXPECT_TRUE(listing.no_extra_fields);
  EXPECT_EQ(vexa_testing::run_tool("unzip -p '" + zip + "' translation_sources.xml", ""), document);
  vexa_testing::run_tool("unzip -p '" + zip + "' translation_sources_image.png > '" + folder.file("image.png") + "'",
                         "");
  const std::string check = vexa_testing::run_tool("pngcheck '" + folder.file("image.png") + "'", "");
  EXPECT_EQ(check.rfind("OK: ", 0), 0u) << check;
  const QSize picture = form.dialog.size() + QSize(0, TranslationStatus::k_title_band);
  EXPECT_NE(check.find("(" + std::to_string(picture.width()) + "x" + std::to_string(picture.height())),
            std::string::npos)
      << check;
}

TEST(TranslationRecorder, ZipWithoutPictureHasTheDocumentAlone) {
  installed_recorder installed;
  tr_("settings", "Connection settings");
  auto* status = new TranslationStatus(&installed.recorder);
  status->add_all_recorded();
  status->refresh();
  temp_folder folder;
  ASSERT_TRUE(status->saveData(qt_utils::fromUtf8(folder.file("alone.zip"))));
  const zip_listing listing = list_zip(folder.file("alone.zip"));
  EXPECT_EQ(listing.names, (std::vector<std::string>{"translation_sources.xml"}));
  EXPECT_EQ(listing.methods, (std::vector<std::string>{"deflated"}));
}

TEST(TranslationRecorder, UnwritableZipIsReportedAndTheWindowStays) {
  installed_recorder installed;
  tr_("settings", "Connection settings");
  auto* status = new TranslationStatus(&installed.recorder);
  status->add_all_recorded();
  status->refresh();
  QString reported;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      reported = box->windowTitle() + " / " + box->text();
      box->done(QMessageBox::Ok);
    }
  });
  closer.start(5);
  EXPECT_FALSE(status->saveData("/nonexistent-folder/sources.zip"));
  EXPECT_EQ(text_of(reported), "Save translation sources error / Error saving ZIP file");
  EXPECT_EQ(status_windows().size(), 1u);
}

TEST(TranslationRecorder, SaveOfAnEmptyWindowClosesItWithoutAsking) {
  installed_recorder installed;
  tr_("settings", "Connection settings");
  QPointer<TranslationStatus> status = new TranslationStatus(&installed.recorder);
  status->refresh();
  status->on_saveDump_clicked();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(status);
  EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
}

TEST(TranslationRecorder, SaveAllWritesEveryWindowOfTheRecorderBesideTheStoredPath) {
  temp_folder folder;
  QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, qt_utils::fromUtf8(folder.file("settings")));
  QSettings("Quor Online", "Quor Translations").setValue("translations", qt_utils::fromUtf8(folder.file("last.zip")));
  installed_recorder installed;
  tr_("settings", "Connection settings");
  std::vector<QPointer<TranslationStatus>> windows;
  for (int i = 0; i < 2; ++i) {
    auto* status = new TranslationStatus(&installed.recorder);
    status->add_all_recorded();
    status->refresh();
    windows.emplace_back(status);
  }
  QPointer<TranslationStatus> empty = new TranslationStatus(&installed.recorder);
  empty->refresh();
  windows.front()->on_saveAll_clicked();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_FALSE(empty);
  int saved = 0;
  const std::string listing = vexa_testing::run_tool("ls '" + folder.path() + "'", "");
  for (std::size_t at = listing.find("translation_src_"); at != std::string::npos;
       at = listing.find("translation_src_", at + 1)) {
    const std::string zip = folder.path() + "/" + listing.substr(at, listing.find('\n', at) - at);
    EXPECT_EQ(list_zip(zip).names, (std::vector<std::string>{"translation_sources.xml"}));
    ++saved;
  }
  EXPECT_EQ(saved, 2) << listing;
  for (const auto& window : windows) EXPECT_FALSE(window);
}

TEST(TranslationRecorder, ClipboardLinesBecomeTextsOnTheirPicture) {
  installed_recorder installed;
  temp_folder folder;
  QPixmap picture(40, 30);
  picture.fill(Qt::gray);
  ASSERT_TRUE(picture.save(qt_utils::fromUtf8(folder.file("shot.png")), "PNG"));
  QGuiApplication::clipboard()->setText(qt_utils::fromUtf8(folder.file("shot.png")) + "\nOpen &file\n\nClose all");
  installed.recorder.createFromClipboard();
  TranslationStatus* status = wait_for_status_window();
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->picture().size(), QSize(40, 30));
  const auto rows = rows_of(*status);
  for (const char* cstring : {"Open <s/>file", "Close all"}) {
    SCOPED_TRACE(cstring);
    ASSERT_TRUE(rows.count(cstring));
    EXPECT_EQ(rows.at(cstring).status, "Ok");
    EXPECT_EQ(rows.at(cstring).rect, QRect(1, 1, 38, 28));
  }
}

}  // namespace

#include "tr_recorder_test.moc"
