#include "qml_lumvar/dialogs/sos_dialog.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>

#include <map>

#include "base/core/exception.h"
#include "base/files/fs.h"
#include "base/log/errlog.h"
#include "common/plugin-host/plugin_host.h"
#include "qml_lumvar/dialogs/dialog_pages.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/view/open_qml_file.h"

namespace {

const vexa::errlog& sos_log() {
  static const vexa::errlog log("sos_dialog");
  return log;
}

// A step that gave nothing stops the dialog.
void require(bool done) {
  if (!done) throw vexa::exception::function("run");
}

}  // namespace

sos_dialog_callback::sos_dialog_callback(bool client) : client_(client) { ++lumvar_qml::counters::lumvar_sos_dialog_cb; }

sos_dialog_callback::~sos_dialog_callback() { --lumvar_qml::counters::lumvar_sos_dialog_cb; }

quorjson::element sos_dialog_callback::handle_callback(const std::string& name, const quorjson::element&) {
  if (name == "xmldialog_done") {
    bool accepted = false;
    if (!m_node.get_bool("eos.ok", accepted)) accepted = false;
    end(accepted);
  }
  return {};
}

void sos_dialog_callback::window_closed() { end(false); }

void sos_dialog_callback::end(bool accepted) {
  if (ended_.exchange(true)) return;
  m_node.set_int("sos_done", 1);
  state_callback_clear();
  try {
    answer_.set(accepted);
  } catch (const vexa::exception&) {
    // Answered already.
  }
}

namespace lumvar_qml {

vexa::refc_obj<sos_dialog_callback> show_sos_dialog(const std::string& action) {
  const vexa::refc_obj<sos_dialog_callback> dialog(new sos_dialog_callback(action == "connect"));
  try {
    const std::string description = dialog_description(dialog->client_side(), "sos_dialog");
    require(!description.empty());
    std::map<std::string, std::string> no_texts;
    const std::string qml = dialog_pages().convert(description, no_texts);
    require(!qml.empty());
    const std::string file = dialog_pages().save(qml);
    require(!file.empty());
    const std::string name = vexa::basename(file);
    const std::string path = "dialogs.sos." + name.substr(0, name.size() < 4 ? 0 : name.size() - 4);
    sos_log().log_fmt_s("starting sos in: %1%", path);
    dialog->m_node = plugin_abi::state_ref(plugin_abi::state_ref(plugin::get_root_state()).child(path));
    QuorQuickView* view = openQMLFile(file, false, path);
    require(view != nullptr);
    if (!dialog->state_callback_add("xmldialog_done")) {
      view->deleteLater();
      require(false);
    }
    // Closing the window is the user's answer too: no page is left to
    // give another. The view's own teardown cuts what it receives itself.
    QObject::connect(view, &QObject::destroyed, QCoreApplication::instance(), [dialog] { dialog->window_closed(); });
    dialog->m_node.set_int("sos_done", 0);
    QMetaObject::invokeMethod(view, "show", Qt::QueuedConnection);
    return dialog;
  } catch (const vexa::exception& e) {
    sos_log().log_fmt_s("not showing sos: %1%", e.description());
    return {};
  }
}

}  // namespace lumvar_qml
