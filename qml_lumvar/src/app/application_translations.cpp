#include "qml_lumvar/app/application_translations.h"

#include "QtUtils/tr_engine_translator.h"
#include "QtUtils/tr_recorder.h"
#include "base/config/config_store.h"
#include "base/core/exception.h"
#include "base/files/xfile.h"
#include "base/net-buffers/netbuf.h"
#include "base/system/platform.h"
#include "base/text/url.h"
#include "base/translation/tr_engine.h"
#include "common/config/build_info.h"
#include "common/plugin-host/plugin_abi.h"
#include "common/settings/settings.h"
#include "qml_lumvar/startup/resources.h"

namespace lumvar_qml {
namespace {

void enable_recorder() {
  vexa::translation_recorder::header header;
  header.module_name = "Quor Lumvar";
  header.program_name = quor_lumvar::lumvar_trans_program();
  header.version = quor_lumvar::lumvar_version();
  header.platform = vexa::platform();
  header.translation_version = quor_lumvar::lumvar_trans_version();
  // Qt's and the toolkit's own contexts are no texts of ours to translate.
  qt_utils::TranslationRecorder::contexts_t contexts;
  contexts["standard dialogs"].importance = "low";
  for (const char* hidden :
       {"QtUtilsTrStatus", "QQuickShaderEffectMesh", "QQuickViewTransitionAttached", "QQuickPaintedItem",
        "QQuickLayoutMirroringAttached", "QQuickKeysAttached", "QQuickKeyNavigationAttached", "QQuickItemView",
        "QQuickDragAttached", "QQuickApplication", "QQuickAccessibleAttached", "QQuickAbstractAnimation",
        "QQmlImportDatabase", "QQmlEngine", "QInputMethod", "QFontDatabase", "QUnicodeControlCharacterMenu",
        "QMultimediaDeclarativeModule", "QShortcut", "Lumvar", "QCoreApplication", "QQuickOpenGLInfo",
        "QPlatformTheme", "QImageWriter", "QQuickPixmap", "QStandardPaths", "QTabBar", "CDebugPanelDialog",
        "settings_connect"})
    contexts[hidden].importance = "hidden";
  qt_utils::enableTranslationRecorder(header, contexts, nullptr);
}

}  // namespace

void translation_setup() {
  translation_setup(get_resource_path("translations", "translations"), get_resource_path("conf_static", "substitutes.txt"));
}

void translation_setup(const std::string& translations_file, const std::string& substitutes_file) {
  const bool record = xstd::get_config_string_ex(xstd::storage_user, "translate", nullptr) == "true";
  qt_utils::g_translations_enable_rtl_layout = 1;
  if (record) {
    enable_recorder();
    return;
  }
  vexa::tr_engine engine;
  try {
    netbuf package;
    vexa::get_file(package, translations_file);
    vexa_packet<vexa::tr_engine>::pop(package, engine);
  } catch (...) {
    // Untranslated texts show their source; the engine keeps its tables empty.
  }
  try {
    std::string substitutes;
    vexa::get_file(substitutes, substitutes_file);
    engine.substitutions = vexa::cgi_parse_param(substitutes, '&', '=');
  } catch (...) {
  }
  qt_utils::useTrEngine(engine, false);
}

std::string apply_language_setting() {
  quor_lumvar::settings root("");
  root.paths_load();
  std::string language;
  plugin_abi::settings_origin origin = plugin_abi::settings_origin::DefaultValue;
  root.get("main.language", language, origin);
  qt_utils::TrEngineTranslator::get().setLanguage(language);
  return language;
}

}  // namespace lumvar_qml
