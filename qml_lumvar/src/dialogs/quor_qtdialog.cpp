#include "qml_lumvar/dialogs/quor_qtdialog.h"

#include <QAbstractButton>
#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <QMetaObject>
#include <QObject>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

bool g_in_app = false;

struct button_name {
  const char* name;
  int value;
};

// Searched in this order, for names and for the printed answer.
constexpr button_name k_buttons[] = {
    {"Ok", 0x400},         {"Open", 0x2000},      {"Save", 0x800},      {"Cancel", 0x400000},
    {"Close", 0x200000},   {"Discard", 0x800000}, {"Apply", 0x2000000}, {"Reset", 0x4000000},
    {"RestoreDefaults", 0x8000000}, {"Help", 0x1000000}, {"SaveAll", 0x1000}, {"Yes", 0x4000},
    {"YesToAll", 0x8000},  {"No", 0x10000},       {"NoToAll", 0x20000}, {"Abort", 0x40000},
    {"Retry", 0x80000},    {"Ignore", 0x100000},  {"NoButton", 0},
};

int button_value(const QString& name) {
  for (const button_name& b : k_buttons)
    if (name == QLatin1String(b.name)) return b.value;
  return 0;
}

const char* button_text(int value) {
  for (const button_name& b : k_buttons)
    if (b.value == value) return b.name;
  return "NoButton";
}

QString translated(const QString& text) {
  if (!g_in_app) return text;
  return QCoreApplication::translate("qtdialog", text.toUtf8().constData());
}

}  // namespace

// The box's settings as the arguments leave them; run shows it.
class RunDialog : public QObject {
  Q_OBJECT
public:
  QString title;
  QString text;
  QString text_html;
  int icon = QMessageBox::Information;
  int buttons = QMessageBox::Ok;
  int default_button = 0;
  std::map<int, QString> button_texts;

  void apply(const QString& argument) {
    // A value may hold line feeds: "." matches them too.
    static const QRegularExpression::PatternOptions options = QRegularExpression::DotMatchesEverythingOption;
    static const QRegularExpression patterns[] = {
        QRegularExpression(QRegularExpression::anchoredPattern("text=(.*)"), options),
        QRegularExpression(QRegularExpression::anchoredPattern("textHtml=(.*)"), options),
        QRegularExpression(QRegularExpression::anchoredPattern("title=(.*)"), options),
        QRegularExpression(QRegularExpression::anchoredPattern("windowIcon=(.*)"), options),
        QRegularExpression(QRegularExpression::anchoredPattern("type=(.*)"), options),
        QRegularExpression(QRegularExpression::anchoredPattern("buttons=(.*)"), options),
        QRegularExpression(QRegularExpression::anchoredPattern("defaultButton=(.*)"), options),
        QRegularExpression(QRegularExpression::anchoredPattern("buttonText=([^:]+):(.*)"), options),
    };
    int which = 0;
    QRegularExpressionMatch match;
    for (; which < 8; ++which) {
      match = patterns[which].match(argument);
      if (match.hasMatch()) break;
    }
    const QString value = match.captured(1);
    switch (which) {
      case 0: text = translated(value); break;
      case 1: text_html = translated(value); break;
      case 2: title = translated(value); break;
      case 3: QApplication::setWindowIcon(QIcon(value)); break;
      case 4:
        if (value == "information") icon = QMessageBox::Information;
        if (value == "critical") icon = QMessageBox::Critical;
        if (value == "question") icon = QMessageBox::Question;
        if (value == "warning") icon = QMessageBox::Warning;
        break;
      case 5:
        buttons = 0;
        for (const QString& part : value.split(QLatin1Char(','))) buttons |= button_value(part);
        break;
      case 6: default_button = button_value(value); break;
      case 7: button_texts[button_value(value)] = translated(match.captured(2)); break;
      default: break;
    }
  }

public slots:
  void run() {
    QMessageBox box;
    box.setWindowTitle(title);
    if (!text_html.isEmpty()) {
      box.setTextFormat(Qt::RichText);
      box.setText(text_html);
    } else {
      box.setTextFormat(Qt::PlainText);
      box.setText(text);
    }
    box.setIcon(static_cast<QMessageBox::Icon>(icon));
    box.setStandardButtons(QMessageBox::StandardButtons(buttons));
    if (default_button != 0) box.setDefaultButton(static_cast<QMessageBox::StandardButton>(default_button));
    for (const auto& [key, caption] : button_texts)
      if (QAbstractButton* button = box.button(static_cast<QMessageBox::StandardButton>(key)))
        button->setText(caption);
    const int result = box.exec();
    const std::string line = std::string(button_text(result)) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    QCoreApplication::quit();
  }
};

int quor_qtdialog_main(int argc, char** argv) {
  if (!g_in_app) {
    // The application keeps the count and the vector: both live as long as
    // the process.
    static int count;
    count = argc;
    new QApplication(count, argv);
  }
  QStringList arguments;
  for (int i = 1; i < argc; ++i) arguments << QString::fromUtf8(argv[i]);
  auto* dialog = new RunDialog;
  for (const QString& argument : arguments) dialog->apply(argument);
  QMetaObject::invokeMethod(dialog, "run", Qt::QueuedConnection);
  QCoreApplication::exec();
  delete dialog;
  return 0;
}

bool quor_qtdialog::run(int& result, int argc, char** argv, const char* mode, bool in_app) {
  if (argc < 2 || std::strcmp(argv[1], mode) != 0) return false;
  struct argument_copies {
    std::vector<std::string> texts;
    std::vector<char*> pointers;
  };
  auto copies = std::make_unique<argument_copies>();
  copies->texts.emplace_back(argv[0]);
  for (int i = 2; i < argc; ++i) copies->texts.emplace_back(argv[i]);
  for (std::string& text : copies->texts) copies->pointers.push_back(text.data());
  copies->pointers.push_back(nullptr);
  g_in_app = in_app;
  quor_qtdialog_main(static_cast<int>(copies->texts.size()), copies->pointers.data());
  // An application the box made reads its vector until the process ends.
  if (!in_app) {
    static std::unique_ptr<argument_copies> kept;
    kept = std::move(copies);
  }
  result = 0;
  return true;
}

#include "quor_qtdialog.moc"
