#include "qml_lumvar/services/grid_storage.h"

#include <QQmlContext>

#include "QtUtils/utf8.h"
#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/host/instant_app.h"
#include "base/json/json.h"
#include "base/log/errlog.h"
#include "base/net-buffers/packet.h"
#include "base/text/encoding.h"
#include "base/text/hash.h"
#include "base/text/url.h"
#include "common/plugin-host/plugin_state_ref.h"
#include "qml_lumvar/qml-module/qml_module.h"
#include "qml_lumvar/services/web_api_clients.h"
#include "qml_lumvar/view/quor_quick_view.h"
#include "qml_lumvar/view/quor_quick_view_flags.h"
#include "vexa-rpt/session-mux/connection_definition.h"

namespace {

const char k_default_grid_key[] = "Quor Lumvar\\default_grid";
const char k_page_user[] = "qml";
const char k_access_setting[] = "Quor Evrion::access";

const vexa::errlog& view_log() {
  static const vexa::errlog log("QuorQuickView");
  return log;
}

vexa::connection_def grid_definition(const std::string& grid, xstd::StorageLocation location) {
  return vexa::connection_def({{"grid_conf", grid}, {"user_conf", k_page_user}}, location);
}

// Hex text decoded, or left as it is when its length is odd.
std::string dehexed_or_as_is(std::string text) {
  try {
    xstd::dehexcode(text);
  } catch (const vexa::exception&) {
    // dehexcode leaves an odd-length text unchanged: it is used as given.
  }
  return text;
}

// A text value at path of the state tree; false when missing or no text.
bool state_text(const std::string& path, std::string& out) {
  plugin_abi::state_ifc* tree = quor_lumvar::gui_root_state();
  if (!tree) return false;
  quorjson::element value;
  if (!plugin_abi::state_ref(tree).try_get(path, value)) return false;
  bool is_text = false;
  std::string text = value.to_stdstring(&is_text);
  if (!is_text) return false;
  out = std::move(text);
  return true;
}

}  // namespace

namespace lumvar_qml {

bool grid_configured(const std::string& grid) {
  return grid_definition(grid, xstd::storage_user).exists() || grid_definition(grid, xstd::storage_machine).exists();
}

std::string page_value_key(const std::string& grid, const std::string& key) {
  if (grid.empty()) throw vexa::exception::function("get_grid_conf");
  return grid_definition(grid, xstd::storage_user).get_user_conf() + "\\" + key;
}

void read_evrion_access(const std::string& grid, std::set<std::string>& out) {
  unpack_access_list(grid_definition(grid, xstd::storage_machine).get_grid_setting(k_access_setting), out);
}

void unpack_access_list(std::string packed, std::set<std::string>& out) {
  try {
    unsigned int count = 0;
    vexa_packet<unsigned int>::pop(packed, count);
    // Every string takes at least its length byte, so a count larger than
    // the text breaks off at the text's end.
    for (unsigned int i = 0; i < count; ++i) {
      std::string id;
      vexa_packet<std::string>::pop(packed, id);
      out.insert(std::move(id));
    }
  } catch (const vexa::exception&) {
    // A broken list grants what was read before the break.
  }
}

std::string connect_challenge_answer(const std::string& auth, const std::string& pwd, bool pwd_md5) {
  const std::string password = pwd_md5 ? dehexed_or_as_is(pwd) : xstd::get_md5(pwd);
  return xstd::hexcode(xstd::get_md5(dehexed_or_as_is(auth) + password));
}

}  // namespace lumvar_qml

bool QuorQuickView::gridSelect(const QString& gri) {
  const std::string grid = qt_utils::toUtf8(gri);
  if (grid.empty()) return false;
  try {
    if (!lumvar_qml::grid_configured(grid)) return false;
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("gridSelect: %1%", e.description());
    return false;
  }
  m_grid = grid;
  // An instant copy keeps its choice for this run only.
  xstd::set_config_string_ex(xstd::storage_user, k_default_grid_key, grid,
                             vexa::instant_app ? xstd::storage_memory : xstd::storage_file);
  rootContext()->setContextProperty(QStringLiteral("gridConf"), gri);
  m_evrionAccess.clear();
  lumvar_qml::warm_up_grid(grid);
  return true;
}

QString QuorQuickView::gridGet(bool type_urlenc) {
  return qt_utils::fromUtf8(type_urlenc ? vexa::urlencode(m_grid, vexa::urlencode_strict, true) : m_grid);
}

QString QuorQuickView::getFullUser() {
  std::string user;
  try {
    if (!state_text("grids." + qt_utils::toUtf8(gridGet(true)) + ".user.id", user) || user.empty()) {
      user.clear();
      state_text("config.auth.user", user);
    }
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("getFullUser: %1%", e.description());
  }
  return qt_utils::fromUtf8(user);
}

std::string QuorQuickView::storageKey(const char* method, const QString& key) const {
  if (m_grid.empty()) {
    view_log().log_fmt_s("possible bug; using %1% on empty grid conf", method);
    return {};
  }
  return lumvar_qml::page_value_key(m_grid, qt_utils::toUtf8(key));
}

void QuorQuickView::storageSet(const QString& key, const QString& value) {
  try {
    const std::string stored = storageKey("storageSet", key);
    if (!stored.empty())
      xstd::set_config_string_ex(xstd::storage_user, stored, qt_utils::toUtf8(value), xstd::storage_file);
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("storageSet: %1%", e.description());
  }
}

QVariant QuorQuickView::storageGet(const QString& key) {
  try {
    const std::string stored = storageKey("storageGet", key);
    if (!stored.empty())
      return qt_utils::fromUtf8(xstd::get_config_string_ex(xstd::storage_user, stored, nullptr));
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("storageGet: %1%", e.description());
  }
  return QString();
}

void QuorQuickView::storageSetSecure(const QString& key, const QString& value) {
  try {
    const std::string stored = storageKey("storageSetSecure", key);
    if (!stored.empty()) xstd::set_secure_value(xstd::storage_user, stored, qt_utils::toUtf8(value), nullptr);
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("storageSetSecure: %1%", e.description());
  }
}

QVariant QuorQuickView::storageGetSecure(const QString& key) {
  try {
    const std::string stored = storageKey("storageGetSecure", key);
    if (!stored.empty()) return qt_utils::fromUtf8(xstd::get_secure_value(xstd::storage_user, stored, nullptr));
  } catch (const vexa::exception& e) {
    view_log().log_fmt_s("storageGetSecure: %1%", e.description());
  }
  return QString();
}

bool QuorQuickView::hasQuorEvrionAccess(const QString& co_id, bool reload) {
  if (!lumvar_qml::view_flags::evrion_access.enabled()) return false;
  if (m_grid.empty()) {
    view_log().log("possible bug; using hasQuorEvrionAccess on empty grid conf");
    return false;
  }
  if (reload) {
    m_evrionAccess.clear();
    try {
      lumvar_qml::read_evrion_access(m_grid, m_evrionAccess);
    } catch (const vexa::exception& e) {
      view_log().log_fmt_s("hasQuorEvrionAccess: %1%", e.description());
    }
  }
  if (co_id.isEmpty()) return !m_evrionAccess.empty();
  return m_evrionAccess.count(qt_utils::toUtf8(co_id)) != 0;
}

QStringList QuorQuickView::getQuorEvrionAccess() {
  QStringList ids;
  if (!lumvar_qml::view_flags::evrion_access.enabled()) return ids;
  for (const std::string& id : m_evrionAccess) ids.push_back(qt_utils::fromUtf8(id));
  return ids;
}

QString QuorQuickView::getKwelConnectAuthResponse(const QString& auth, const QString& pwd, bool pwd_md5) {
  return qt_utils::fromUtf8(
      lumvar_qml::connect_challenge_answer(qt_utils::toUtf8(auth), qt_utils::toUtf8(pwd), pwd_md5));
}
