// The main view's settings and flag methods for pages: reads, writes and
// erases of the page node's settings store by origin, the display names of
// the origins, and the product flags through the process's flag settings
// object.

#include <QCoreApplication>
#include <QVariantList>

#include <string>

#include "QtUtils/json_convert.h"
#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/utf8.h"
#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "flags/resolver.h"
#include "qml_lumvar/services/view_settings.h"
#include "qml_lumvar/view/quor_quick_view.h"

namespace {

using qt_utils::toUtf8;

const vexa::errlog& settings_log() {
  static const vexa::errlog log("qml settings");
  return log;
}

// The setting whose change switches the user interface's language.
constexpr const char* k_language = "main.language";

plugin_abi::settings_origin store_origin(QuorQuickView::SettingsOrigin org) {
  return static_cast<plugin_abi::settings_origin>(org);
}

// Pages never see an exception: what the node refuses is logged and the
// page gets the empty answer.
void log_failure(const char* method, const vexa::exception& e) {
  settings_log().log(vexa::fmt("%1%: %2%").add(method).add(e.description()).str());
}

}  // namespace

quorjson::element lumvar_qml::with_origin(quorjson::element value, plugin_abi::settings_origin origin) {
  quorjson::element pair;
  quorjson::element::array_type& items = pair.make_array();
  items.push_back(std::move(value));
  items.emplace_back().make_number() = static_cast<int32_t>(origin);
  return pair;
}

void QuorQuickView::settingsInit() {
  if (!m_settingsPending) return;
  m_settingsPending = false;
  m_pageState.settings_init();
  settings_log().log_fmt_s("init on %1%", toUtf8(m_rootPath));
}

void QuorQuickView::follow_language() {
  const std::string language = m_pageState.settings_get_string(k_language);
  update_webapi_lng(language);
  qt_utils::TrEngineTranslator::get().setLanguage(language);
}

QVariant QuorQuickView::settingsGet(QString key, SettingsOrigin org, bool ret_loc) {
  try {
    settingsInit();
    plugin_abi::settings_origin origin = store_origin(org);
    quorjson::element value = m_pageState.settings_get(toUtf8(key), &origin);
    return qt_utils::fromJsonElement(ret_loc ? lumvar_qml::with_origin(std::move(value), origin) : value);
  } catch (const vexa::exception& e) {
    log_failure("settingsGet", e);
  }
  return {};
}

qint64 QuorQuickView::settingsGetNumber(QString key) {
  const std::string name = toUtf8(key);
  quorjson::element value;
  try {
    settingsInit();
    plugin_abi::settings_origin origin = plugin_abi::settings_origin::DefaultValue;
    value = m_pageState.settings_get(name, &origin);
  } catch (const vexa::exception& e) {
    log_failure("settingsGetNumber", e);
    return 0;
  }
  if (const long long* number = value.c_number()) return *number;
  settings_log().log(
      vexa::fmt("invalid type for %1% val: %2% from: %3%").add(name).add(value.to_javascript()).add("-1").str());
  return 0;
}

bool QuorQuickView::settingsGetBool(QString key) {
  const qint64 number = settingsGetNumber(key);
  // Compared unsigned, so that a negative number is no bool either.
  if (static_cast<quint64>(number) <= 1) return number == 1;
  settings_log().log(
      vexa::fmt("invalid bool type for %1% val: %2%").add(toUtf8(key)).add(std::to_string(number)).str());
  return false;
}

void QuorQuickView::settingsSet(QString key, QVariant var, SettingsOrigin org) {
  try {
    settingsInit();
    const std::string name = toUtf8(key);
    // The store turns the text into the key's schema type; what it refuses
    // it logs itself, and the page is not told.
    quorjson::element text;
    text.make_string() = toUtf8(var.toString());
    m_pageState.settings_set(name, text, store_origin(org));
    if (name == k_language) follow_language();
  } catch (const vexa::exception& e) {
    log_failure("settingsSet", e);
  }
}

void QuorQuickView::settingsErase(QString key, SettingsOrigin org) {
  try {
    settingsInit();
    const std::string name = toUtf8(key);
    m_pageState.settings_erase(name, store_origin(org));
    if (name == k_language) follow_language();
  } catch (const vexa::exception& e) {
    log_failure("settingsErase", e);
  }
}

QString QuorQuickView::settingsType(SettingsOrigin org) {
  const char* text = QT_TRANSLATE_NOOP("QuorQuickView", "Not Available");
  switch (org) {
    case DefaultValue: text = QT_TRANSLATE_NOOP("QuorQuickView", "Current Value"); break;
    case Binary: text = QT_TRANSLATE_NOOP("QuorQuickView", "Default Value"); break;
    case ConfigurationIni: text = QT_TRANSLATE_NOOP("QuorQuickView", "Configuration ini"); break;
    case GridUser: text = QT_TRANSLATE_NOOP("QuorQuickView", "Grid User"); break;
    case GridSession: text = QT_TRANSLATE_NOOP("QuorQuickView", "Grid Session"); break;
    case RegistryLocalMachine: text = QT_TRANSLATE_NOOP("QuorQuickView", "Local Machine"); break;
    case RegistryCurrentUser: text = QT_TRANSLATE_NOOP("QuorQuickView", "Current User"); break;
    case CommandLine: text = QT_TRANSLATE_NOOP("QuorQuickView", "Command Line"); break;
    case RunningSession: text = QT_TRANSLATE_NOOP("QuorQuickView", "Running Session"); break;
    case FeaturesSession: text = QT_TRANSLATE_NOOP("QuorQuickView", "GUI Features"); break;
  }
  return QCoreApplication::translate("QuorQuickView", text);
}

namespace {

const vexa::errlog& flags_log() {
  static const vexa::errlog log("qml flags");
  return log;
}

void no_flag_editor(bool) { flags_log().log("no flag editor to open"); }

lumvar_qml::flag_editor_opener g_flag_editor = &no_flag_editor;

// The pages take keys from the schema; anything else is answered empty
// rather than left to the flag object, which would end the process.
bool listed_flag(const lumvar::save_flags& flags, const char* method, const std::string& key) {
  if (flags.has(key)) return true;
  flags_log().log(vexa::fmt("%1%: no flag %2%").add(method).add(key).str());
  return false;
}

}  // namespace

void lumvar_qml::set_flag_editor_opener(flag_editor_opener opener) {
  g_flag_editor = opener ? opener : &no_flag_editor;
}

bool QuorQuickView::flag(QString key) {
  const std::string description = toUtf8(key);
  flag::init_item_api* resolver = vexa_flag_init_system();
  flag::item_api* record = resolver ? resolver->declare_in_script(false, description.c_str(), false) : nullptr;
  return record && record->enabled();
}

QVariant QuorQuickView::flagsGet(QString key, SettingsOrigin org, bool ret_loc) {
  if (!m_saveFlags) return {};
  const std::string description = toUtf8(key);
  if (!listed_flag(*m_saveFlags, "flagsGet", description)) return {};
  bool at_default = true;
  bool value = false;
  m_saveFlags->get(description, at_default, value);
  const int number = value ? 1 : 0;
  // A flag off its default lives in the machine-wide store.
  if (ret_loc) return QVariantList{number, static_cast<int>(at_default ? Binary : RegistryLocalMachine)};
  if (org == DefaultValue || (org == Binary && at_default) || (org == RegistryLocalMachine && !at_default))
    return number;
  return QString();
}

void QuorQuickView::flagsSet(QString key, QVariant var, SettingsOrigin org) {
  if (!m_saveFlags) return;
  const std::string description = toUtf8(key);
  if (!listed_flag(*m_saveFlags, "flagsSet", description)) return;
  m_saveFlags->set(description, org != RegistryLocalMachine, var.toString() == QLatin1String("1"));
}

QVariant QuorQuickView::flagsSchema() {
  m_saveFlags = lumvar::get_save_flags();
  return qt_utils::fromJsonElement(m_saveFlags->schema());
}

void QuorQuickView::flagsOpen() { g_flag_editor(false); }

void QuorQuickView::saveChangedFlags() {
  if (!m_saveFlags) return;
  try {
    m_saveFlags->save_changed();
  } catch (const vexa::exception& e) {
    flags_log().log_fmt_s("save_changed: %1%", e.description());
  }
}
