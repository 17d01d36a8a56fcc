#include "qml_lumvar/dialogs/message_boxes.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QJSValue>
#include <QPushButton>
#include <QQmlEngine>
#include <QWindow>

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "QtUtils/json_convert.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_translator.h"
#include "common/session/session.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"

namespace {

namespace flags = lumvar_qml::view_flags;
using qt_utils::fromUtf8;
using qt_utils::toUtf8;

const vexa::errlog& box_log() {
  static const vexa::errlog log("messagebox");
  return log;
}

int g_tick_period_ms = 1000;

constexpr std::array<std::pair<const char*, QMessageBox::StandardButton>, 12> k_buttons = {{
    {"ok", QMessageBox::Ok},
    {"save", QMessageBox::Save},
    {"saveall", QMessageBox::SaveAll},
    {"yes", QMessageBox::Yes},
    {"yall", QMessageBox::YesToAll},
    {"no", QMessageBox::No},
    {"nall", QMessageBox::NoToAll},
    {"abort", QMessageBox::Abort},
    {"retry", QMessageBox::Retry},
    {"ignore", QMessageBox::Ignore},
    {"close", QMessageBox::Close},
    {"cancel", QMessageBox::Cancel},
}};

// The product's name, for a box without a title.
QString product_title() {
  try {
    return fromUtf8(quor_lumvar::configuration_simple("config")->get("platform_info.product"));
  } catch (const vexa::exception& e) {
    box_log().log_fmt_s("no product name: %1%", e.description());
    return {};
  }
}

QMessageBox::StandardButtons buttons_of(const std::vector<std::string>& names) {
  QMessageBox::StandardButtons buttons;
  for (const std::string& name : names)
    buttons |= static_cast<QMessageBox::StandardButton>(MessageBoxHelperToJS::buttonValue(name));
  return buttons == QMessageBox::NoButton ? QMessageBox::Ok : buttons;
}

// Gives box window modality over view and centres it there by its minimum
// size, as the modal queue places its dialogs.
void make_modal_for(QMessageBox* box, QuorQuickView* view, bool centre) {
  box->winId();
  if (QWindow* handle = box->windowHandle()) handle->setTransientParent(view);
  box->setWindowModality(Qt::WindowModal);
  if (!centre) return;
  const QRect area = view->geometry();
  const QSize size = box->minimumSizeHint();
  box->move(area.left() + (area.width() - size.width()) / 2, area.top() + (area.height() - size.height()) / 2);
}

// A count-down only for a time-out that a timer can hold.
bool counts_down(int64_t timeout) { return timeout > 0 && timeout <= std::numeric_limits<int32_t>::max(); }

// The text of a json value for a caption or a title.
QString text_of(const quorjson::element* value) {
  return value && value->c_string() ? fromUtf8(*value->c_string()) : QString();
}

// The view to show a page's box for: the page key's newest shown window,
// or the window the page passes, when visible; else the calling view.
QuorQuickView* parent_for(QuorQuickView* caller, const QVariant& parentWnd) {
  const auto shown = [](QuorQuickView* view) { return view && view->isVisible(); };
  if (parentWnd.userType() == QMetaType::QString) {
    const QString key = parentWnd.toString();
    if (!flags::multi_window.enabled()) {
      const std::vector<QuorQuickView*> views = QuorQuickView::pageWindows(key);
      return !views.empty() && shown(views.front()) ? views.front() : caller;
    }
    if (key.isEmpty()) return caller;
    QuorQuickView* newest = nullptr;
    for (QuorQuickView* view : QuorQuickView::pageWindows(key)) {
      if (!shown(view) || view->visibility() == QWindow::Minimized) continue;
      if (!newest || view->activatedAt() > newest->activatedAt()) newest = view;
    }
    return newest ? newest : caller;
  }
  QObject* object = nullptr;
  if (parentWnd.userType() == qMetaTypeId<QJSValue>()) {
    object = parentWnd.value<QJSValue>().toQObject();
  } else if (parentWnd.canConvert<QObject*>()) {
    object = parentWnd.value<QObject*>();
  }
  auto* view = qobject_cast<QuorQuickView*>(object);
  return shown(view) ? view : caller;
}

}  // namespace

MyQMessageBox::MyQMessageBox(Icon icon, const QString& title, const QString& text, StandardButtons buttons,
                             QWidget* parent, Qt::WindowFlags flags)
    : QMessageBox(icon, title, text, buttons, parent, flags),
      m_textTemplate(text),
      m_connections(flags::connect_lambda.enabled()) {
  if (flags::checkbox_font.enabled()) setStyleSheet(QStringLiteral("QCheckBox { font: normal 10pt; }"));
  m_connections.add(connect(this, &QDialog::finished, this, [this] { emit startedFinish(); }));
}

MyQMessageBox::~MyQMessageBox() = default;

void MyQMessageBox::setTickPeriod(int milliseconds) { g_tick_period_ms = milliseconds; }

void MyQMessageBox::startTimeout(int64_t timeout, int code) {
  if (timeout < 0 || m_timer) return;
  m_timeoutCode = code;
  m_remaining = timeout + 1000;
  m_timer = new QTimer(this);
  connect(m_timer, &QTimer::timeout, this, &MyQMessageBox::updateTimeout);
  m_timer->start(g_tick_period_ms);
  updateTimeout();
}

void MyQMessageBox::updateTimeout() {
  // Only a running count-down ticks: the box ends once.
  if (!m_timer || !m_timer->isActive()) return;
  m_remaining -= 1000;
  static const QString placeholder = QStringLiteral("%_timer_%");
  if (m_textTemplate.contains(placeholder)) {
    const int64_t seconds = std::max<int64_t>(0, m_remaining / 1000);
    setText(QString(m_textTemplate).replace(placeholder, QString::number(seconds)));
  }
  if (m_remaining > 0) return;
  m_timer->stop();
  done(m_timeoutCode);
}

MessageBoxHelperToJS::~MessageBoxHelperToJS() = default;

int MessageBoxHelperToJS::buttonValue(const std::string& name) {
  for (const auto& [known, button] : k_buttons)
    if (name == known) return button;
  return 0;
}

std::string MessageBoxHelperToJS::buttonName(int value) {
  for (const auto& [known, button] : k_buttons)
    if (value == button) return known;
  return {};
}

QMessageBox* MessageBoxHelperToJS::createBox(const message_box_request& request, QuorQuickView* parent) {
  QMessageBox* box = nullptr;
  if (flags::modal_queue.enabled()) {
    auto* counting = new MyQMessageBox(QMessageBox::NoIcon, request.title, request.text, request.buttons);
    if (counts_down(request.timeout)) counting->startTimeout(request.timeout, request.timeout_code);
    connect(counting, &MyQMessageBox::startedModal, this, &MessageBoxHelperToJS::startedModal);
    m_box = counting;
    box = counting;
  } else {
    box = new QMessageBox(QMessageBox::NoIcon, request.title, request.text, request.buttons);
    m_rawBox = box;
  }
  box->setAttribute(Qt::WA_DeleteOnClose);
  for (const auto& [button, caption] : request.captions) {
    if (QAbstractButton* shown = box->button(button)) {
      shown->setText(caption);
    } else if (request.log_missing_caption) {
      box_log().log(vexa::fmt("cannot find button: %1%").add(std::to_string(button)).str());
    }
  }
  if (request.checkbox) {
    auto* check = new QCheckBox(request.checkbox_caption);
    box->setCheckBox(check);
    check->setChecked(request.checkbox_checked);
    check->setEnabled(request.checkbox_enabled);
  }
  if (!m_box && parent->isVisible()) make_modal_for(box, parent, true);
  connect(box, &QDialog::finished, this, &MessageBoxHelperToJS::finished);
  // The page may keep no reference to this object while its box is open:
  // only then may the page's engine collect it.
  connect(box, &QObject::destroyed, this, [this] { QQmlEngine::setObjectOwnership(this, QQmlEngine::JavaScriptOwnership); });
  return box;
}

void MessageBoxHelperToJS::close() {
  if (m_box) m_box->reject();
}

void MessageBoxHelperToJS::finished(int result) {
  const bool queued = !m_rawBox;
  QMessageBox* box = queued ? m_box.data() : m_rawBox;
  m_box.clear();
  m_rawBox = nullptr;
  if (!box) return;
  QVariantMap answer;
  if (const std::string name = buttonName(result); !name.empty()) {
    answer.insert(QStringLiteral("action"), fromUtf8(action(name)));
    if (const QCheckBox* check = box->checkBox())
      answer.insert(QStringLiteral("checkbox"), check->isChecked() ? QStringLiteral("true") : QStringLiteral("false"));
  }
  emit msgDone(answer);
  disconnect(this, &MessageBoxHelperToJS::msgDone, nullptr, nullptr);
  if (queued) emit startClose();
  QQmlEngine::setObjectOwnership(this, QQmlEngine::JavaScriptOwnership);
}

MessageBoxHelperToJS_v2::MessageBoxHelperToJS_v2(quorjson::element& options)
    : m_parse(plugin::get_translator(), options, "main") {}

message_box_request MessageBoxHelperToJS_v2::request() const {
  const quorjson::element& options = m_parse.description;
  message_box_request r;
  r.buttons = buttons_of(std::vector<std::string>(m_parse.buttons.begin(), m_parse.buttons.end()));
  r.title = text_of(options.c_get("title"));
  if (r.title.isEmpty() && flags::invite_operators.enabled()) r.title = product_title();
  r.text = text_of(options.c_get("text"));
  r.timeout = m_parse.timeout;
  if (const quorjson::element* code = options.c_get("timeout_code")) {
    if (const long long* number = code->c_number()) {
      if (*number >= std::numeric_limits<int>::min() && *number <= std::numeric_limits<int>::max())
        r.timeout_code = static_cast<int>(*number);
    } else if (const std::string* name = code->c_string()) {
      r.timeout_code = buttonValue(*name);
    }
  }
  const quorjson::element* captions = nullptr;
  if (flags::button_titles.enabled()) captions = options.c_get("titles");
  if (!captions) captions = options.c_get("titlesForButtons");
  if (captions && captions->c_object()) {
    for (const auto& [name, caption] : *captions->c_object())
      if (const int button = buttonValue(name))
        r.captions.emplace_back(static_cast<QMessageBox::StandardButton>(button), fromUtf8(caption.to_stdstring()));
  }
  r.log_missing_caption = true;
  if (const quorjson::element* caption = options.c_get("checkbox")) {
    r.checkbox = true;
    r.checkbox_caption = text_of(caption);
    r.checkbox_checked = m_parse.checkbox_value;
    if (flags::checkbox_enabled.enabled()) r.checkbox_enabled = m_parse.checkbox_enabled;
  }
  r.tag = text_of(options.c_get("tag"));
  return r;
}

std::string MessageBoxHelperToJS_v2::action(const std::string& button) const { return m_parse.result(button); }

message_box_request MessageBoxHelperToJS_deprecated::request() const {
  // A non-empty translation of the source key's text replaces the key's.
  const auto translated = [this](QString text, const char* source_key) {
    const QString source = m_options.value(QString::fromLatin1(source_key)).toString();
    if (!source.isEmpty()) text = fromUtf8(quor_lumvar::get_translator().translate("main", toUtf8(source).c_str()));
    return text;
  };
  message_box_request r;
  std::vector<std::string> names;
  for (const QString& name : m_options.value(QStringLiteral("buttons")).toString().split('|', Qt::SkipEmptyParts))
    names.push_back(toUtf8(name));
  r.buttons = buttons_of(names);
  r.title = m_options.value(QStringLiteral("title")).toString();
  if (r.title.isEmpty()) r.title = product_title();
  r.title = translated(r.title, "title_tr");
  r.text = translated(m_options.value(QStringLiteral("text")).toString(), "text_tr");
  bool number = false;
  r.timeout = m_options.value(QStringLiteral("timeout")).toLongLong(&number);
  if (!number) r.timeout = 0;
  const QVariant code = m_options.value(QStringLiteral("timeout_code"));
  if (code.canConvert<QString>()) {
    r.timeout_code = buttonValue(toUtf8(code.toString()));
    if (r.timeout_code == 0) box_log().log_fmt_s("invalid timeout id: %1%", toUtf8(code.toString()));
  }
  const QVariantMap captions = m_options.value(QStringLiteral("titlesForButtons")).toMap();
  for (auto it = captions.begin(); it != captions.end(); ++it)
    if (const int button = buttonValue(toUtf8(it.key())))
      r.captions.emplace_back(static_cast<QMessageBox::StandardButton>(button), it.value().toString());
  if (m_options.contains(QStringLiteral("checkbox"))) {
    r.checkbox = true;
    r.checkbox_caption = m_options.value(QStringLiteral("checkbox")).toString();
    r.checkbox_checked = m_options.value(QStringLiteral("checkbox_value")).toBool();
  }
  r.tag = m_options.value(QStringLiteral("tag")).toString();
  return r;
}

std::string MessageBoxHelperToJS_deprecated::action(const std::string& button) const {
  const QVariantMap actions = m_options.value(QStringLiteral("actionsForButtons")).toMap();
  const auto found = actions.find(fromUtf8(button));
  return found == actions.end() ? button : toUtf8(found.value().toString());
}

QVariant QuorQuickView::showMessageBox(QVariant options, QVariant parentWnd) {
  QuorQuickView* parent = parent_for(this, parentWnd);
  if (options.userType() == qMetaTypeId<QJSValue>()) options = options.value<QJSValue>().toVariant();
  if (options.userType() != QMetaType::QVariantMap) return {};
  std::unique_ptr<MessageBoxHelperToJS> helper;
  try {
    if (flags::message_box_v2.enabled()) {
      quorjson::element description = qt_utils::toJsonElement(options);
      if (flags::session_dialogs.enabled() && m_rootPath.startsWith(QStringLiteral("ss.")) &&
          description.c_object()->count("tag") == 0)
        description["tag"].make_string() = "session";
      helper = std::make_unique<MessageBoxHelperToJS_v2>(description);
    } else {
      helper = std::make_unique<MessageBoxHelperToJS_deprecated>(options.toMap());
    }
  } catch (const vexa::exception& e) {
    box_log().log_fmt_s("options not usable: %1%", e.description());
    return {};
  }
  const message_box_request request = helper->request();
  QMessageBox* box = helper->createBox(request, parent);
  if (flags::modal_queue.enabled()) {
    parent->modalQueue(box, request.tag);
  } else {
    deprecated_queueMessageBox(box, request.tag);
  }
  // No parent: the page's engine owns it once the box is done.
  QQmlEngine::setObjectOwnership(helper.get(), QQmlEngine::CppOwnership);
  return QVariant::fromValue<QObject*>(helper.release());
}

void QuorQuickView::raiseMessageBox(QMessageBox::Icon icon, const QString& title, const QString& text,
                                    QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton) {
  auto* box = new QMessageBox(icon, title.isEmpty() ? product_title() : title, text);
  box->setAttribute(Qt::WA_DeleteOnClose);
  const bool queued = flags::modal_queue.enabled();
  if (!queued) make_modal_for(box, this, isVisible());
  for (int value = QMessageBox::Ok; value <= QMessageBox::RestoreDefaults; value <<= 1) {
    if (!(buttons & value)) continue;
    QPushButton* added = box->addButton(static_cast<QMessageBox::StandardButton>(value));
    if (box->defaultButton()) continue;
    if (defaultButton == QMessageBox::NoButton ? box->buttonRole(added) == QMessageBox::AcceptRole
                                               : value == defaultButton)
      box->setDefaultButton(added);
  }
  if (queued)
    modalQueue(box, QString());
  else
    deprecated_queueMessageBox(box);
}

QString lumvar_qml::failed_to_start_text(const QString& program, const QStringList& arguments) {
  return QCoreApplication::translate("QApplication",
                                     "[output=gui]Failed to start process: <_arg _T=\"process\">%1</_arg> with error: "
                                     "<_arg _T=\"args\">%2</_arg>",
                                     "main")
      .arg(program + QLatin1Char(' '), arguments.join(QLatin1Char(' ')) + QLatin1Char(' '));
}
