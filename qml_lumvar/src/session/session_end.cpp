#include "qml_lumvar/session/session_end.h"

#include <QMetaObject>
#include <QQuickView>

#include <atomic>
#include <memory>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/text/encoding.h"
#include "base/text/markup.h"
#include "base/text/text.h"
#include "common/config/configuration.h"
#include "flags/item.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"
#include "qml_lumvar/app/gui_executor.h"
#include "qml_lumvar/startup/qml_layer_startup.h"
#include "qml_lumvar/view/open_qml_file.h"

std::atomic<int32_t> cb::dialog_callback::instances{0};

namespace {

const flag::item g_no_dialog_headless("2017-12-28 QUORLUMVAR-4868 dont show eos when headless", false);
const flag::item g_recording_stops("2020-01-21 QUORLUMVAR-2931 show recording dialog when session recording stops",
                                   false);
const flag::item g_stop_on_idle("2020-10-21 QUORLUMVAR-5567 stop session on idle", false);
const flag::item g_translate_inactivity("2021-11-08 QUORLUMVAR-5895 fix untranslated inactivity dialog", false);

vexa::errlog log_of(const cb& session) { return vexa::errlog("cb", true, &session.m_log_name); }

void on_gui(const vexa::object<cb>& session, void (*step)(cb&)) {
  qt_gui_executor(false).execute(vexa::runnable_of([session, step] { step(*session.get()); }));
}

std::string text_at(const cb& session, const std::string& path) {
  quorjson::element value;
  session.state_node().try_get(path, value);
  std::string text;
  quorjson::simplify(&value, text);
  return text;
}

// A number of the node, 0 when missing or of another kind.
long long number_at(const cb& session, const std::string& path) {
  quorjson::element value;
  session.state_node().try_get(path, value);
  long long number = 0;
  quorjson::simplify(&value, number);
  return number;
}

quorjson::element text_element(const std::string& value) {
  quorjson::element e;
  e.make_string() = value;
  return e;
}

bool complete(const vexa::fut<quorjson::element>& f) { return f.status() != vexa::fut_pending; }

void fail_if_pending(vexa::fut<quorjson::element> f) {
  try {
    if (!complete(f)) f.set_exception(vexa::exception(""));
  } catch (const vexa::exception&) {
    // Completed meanwhile by its answer.
  }
}

// One session's text packet: the name, then the map, as the server pops
// them from the end.
netbuf named_map(const std::string& name, const std::map<std::string, std::string>& values) {
  netbuf packet;
  vexa_packet<std::string>::push(packet, name);
  vexa::push_string_map(packet, values);
  return packet;
}

// "running_eos" ends with the dialog's handler.
void drop_dialog_callback(cb& session) {
  vexa::refc_obj<cb::dialog_callback> done;
  {
    vexa::rec_lock lock(session.m_lock);
    done = std::move(session.m_end.dialog);
  }
  if (!done) return;
  session.state_node().set_string("running_eos", "false");
  done->state_callback_clear();
}


void open_recording_page(cb& session) {
  --lumvar_qml::counters::lumvar_session;
  QQuickView* page = openQMLFile("qml/common/OpenRecording.qml", false, session.state_path());
  if (!page) return;
  auto* counter = new qml_lumvar_counter;
  // The main view announces its close; a page of its own goes when closed.
  if (page->metaObject()->indexOfSignal("startClose()") >= 0)
    QObject::connect(page, SIGNAL(startClose()), counter, SLOT(deleteLater()));
  QObject::connect(page, &QObject::destroyed, counter, &QObject::deleteLater);
  QMetaObject::invokeMethod(page, "show", Qt::QueuedConnection);
}

void recording_at_end(cb& session) {
  const bool recorded = !text_at(session, "recording.destination_first").empty() &&
                        (!g_recording_stops.enabled() || !text_at(session, "recording.destination").empty());
  if (recorded) {
    session.state_node().settings_init();
    if (session.state_node().settings_get_string("recording.open_at_end") != "false") {
      // Counted before the post, so that the program cannot end between.
      ++lumvar_qml::counters::lumvar_session;
      on_gui(vexa::object<cb>(&session), &open_recording_page);
    }
  }
  session.set_status("disconnected");
}

void dialog_page(cb& session, const std::string& qml) {
  const std::string path = lumvar_qml::dialog_pages().save(qml);
  const vexa::errlog log = log_of(session);
  if (path.empty()) {
    // Nobody can answer a dialog that is not shown.
    lumvar_qml::finalize_session_end(session);
    return;
  }
  log.log_fmt_s("eos dialog: %1%", path);
  try {
    session.state_node().call("finalize_eos", text_element(path), true);
    log.log("attached to session page");
  } catch (const vexa::exception&) {
    lumvar_qml::finalize_session_end(session);
  }
}

void transcript_step(cb& session, const quorjson::element& transcript) {
  std::string html, plain;
  if (quorjson::simplify(&transcript, html) && !html.empty()) {
    plain = xstd::from_wide(XSTD_CP_UTF8, vexa::quorhtml_as_guitext(xstd::to_wide(XSTD_CP_UTF8, html)));
    vexa::rec_lock lock(session.m_lock);
    session.m_end.html = html;
    session.m_end.plain = plain;
  } else {
    html.clear();
  }
  const vexa::object<cb> self(&session);
  bool shown;
  {
    vexa::rec_lock lock(session.m_lock);
    shown = static_cast<bool>(session.m_end.dialog);
  }
  try {
    // A dialog that the end decided against (a headless program) has no
    // handler for its "xmldialog_done": shown, it would hold the session.
    const std::string description = shown ? text_at(session, "options.eos_dialog") : std::string();
    if (description.empty()) {
      on_gui(self, &lumvar_qml::finalize_session_end);
      return;
    }
    std::map<std::string, std::string> texts;
    if (!html.empty()) texts = {{"@CHAT_TRANSCRIPT_PLAIN@", plain}, {"@CHAT_TRANSCRIPT@", html}};
    const std::string qml = lumvar_qml::dialog_pages().convert(description, texts);
    quorjson::element fields;
    fields.make_object();
    for (const auto& [key, value] : texts) {
      std::string member = key;
      vexa::replace_all(member, ".", "_");
      quorjson::element& field = fields.make_object()[member];
      field.get("k").make_string() = key;
      field.get("v").make_string() = value;
    }
    plugin::state_set(session.state_node(), "eos.data", fields);
    qt_gui_executor(false).execute(vexa::runnable_of([self, qml] { dialog_page(*self.get(), qml); }));
  } catch (const vexa::exception&) {
    on_gui(self, &lumvar_qml::finalize_session_end);
  }
}

void disconnect(cb& session, const vexa::fut<quorjson::element>& transcript) {
  {
    vexa::rec_lock lock(session.m_lock);
    session.m_end.transcript = vexa::fut<quorjson::element>();
  }
  session.mark_disconnected();
  if (const vexa::exception* failure = transcript.exception()) {
    log_of(session).log_fmt_s("chat err: %1%", failure->description());
    // No dialog follows: its handler, which holds the session, goes.
    drop_dialog_callback(session);
    on_gui(vexa::object<cb>(&session), &recording_at_end);
    return;
  }
  transcript_step(session, transcript.get());
}

// Runs disconnect once both the transcript and the error box are in, on
// the thread that completes the later of them.
void disconnect_when_answered(cb& session) {
  vexa::fut<quorjson::element> transcript;
  {
    vexa::rec_lock lock(session.m_lock);
    transcript = session.m_end.transcript;
  }
  const vexa::fut<quorjson::element> box = session.error_dialog();
  auto left = std::make_shared<std::atomic<int>>(2);
  const vexa::object<cb> self(&session);
  const auto answered = [left, self, transcript] {
    if (--*left == 0) disconnect(*self.get(), transcript);
  };
  transcript.then(vexa::executor::immediate(), vexa::runnable_of(answered));
  box.then(vexa::executor::immediate(), vexa::runnable_of(answered));
}

void end_decision(cb& session) {
  const vexa::errlog log = log_of(session);
  bool pending;
  {
    vexa::rec_lock lock(session.m_lock);
    pending = session.m_end.pending;
  }
  if (pending) {
    if (text_at(session, "session_params.shutdown_silent") == "true") {
      log.log("silent shutdown: ignore eos dialog");
      pending = false;
    } else if (text_at(session, "session_params.__restore_connection__") == "true") {
      log.log("restored connection: ignore eos dialog");
      pending = false;
    } else {
      std::string description = text_at(session, "options.eos_dialog");
      const long long send_chat = number_at(session, "options.send_chat_transcript");
      const long long headless = number_at(session, "headless_mode");
      vexa::fmt line("setting wait for EOS: %1%, send chat: %2% headless_mode: %3%");
      line.add(description.empty() ? "false" : "true");
      line.add(std::to_string(send_chat));
      line.add(std::to_string(headless));
      log.log(line.str());
      if (headless == 1 && g_no_dialog_headless.enabled()) description.clear();
      if (!description.empty()) {
        const vexa::refc_obj<cb::dialog_callback> done(new cb::dialog_callback(vexa::object<cb>(&session)));
        done->state_callback_add("xmldialog_done");
        vexa::refc_obj<cb::dialog_callback> older;
        {
          vexa::rec_lock lock(session.m_lock);
          older = std::exchange(session.m_end.dialog, done);
        }
        if (older) older->state_callback_clear();
        session.state_node().set_string("running_eos", "true");
      }
      if (send_chat != 1 && description.empty()) pending = false;
      if (g_stop_on_idle.enabled() && session.m_ended_by_inactivity.load() && headless != 1) {
        std::string title = "Connection Closed";
        std::string text = "The session ended because of inactivity.";
        if (g_translate_inactivity.enabled()) {
          title = quor_lumvar::get_translator().translate("main", title.c_str());
          text = quor_lumvar::get_translator().translate("main", text.c_str());
        }
        try {
          session.cb_message(title, text, 1);
        } catch (const vexa::exception&) {
          // The session ends without the note.
        }
      }
    }
  }
  {
    vexa::rec_lock lock(session.m_lock);
    session.m_end.pending = pending;
    if (!pending) {
      // No transcript is awaited.
      session.m_end.transcript = vexa::fut<quorjson::element>();
      session.m_end.transcript.set_exception(vexa::exception(""));
    }
  }
  if (!session.connect_error_shown()) fail_if_pending(session.error_dialog());
  session.clear_callbacks();
  disconnect_when_answered(session);
}

}  // namespace

cb::dialog_callback::dialog_callback(const vexa::object<cb>& session) : session_(session) {
  m_node = session->state_node();
  ++instances;
}

cb::dialog_callback::~dialog_callback() { --instances; }

quorjson::element cb::dialog_callback::handle_callback(const std::string& name, const quorjson::element&) {
  if (name == "xmldialog_done" && session_) lumvar_qml::finalize_session_end(*session_.get());
  return {};
}

qml_lumvar_counter::qml_lumvar_counter() { ++lumvar_qml::counters::lumvar_session; }
qml_lumvar_counter::~qml_lumvar_counter() { --lumvar_qml::counters::lumvar_session; }

namespace lumvar_qml {

void prepare_session_end(cb& session) {
  {
    vexa::rec_lock lock(session.m_lock);
    session.m_end.pending = true;
  }
  try {
    const std::string description = dialog_description(session.is_client(), "eos_dialog");
    if (description.empty()) throw vexa::exception("");
    session.m_config->set("options.eos_dialog", description);
  } catch (const vexa::exception& e) {
    log_of(session).log_fmt_s("not showing eos: %1%", e.description());
  }
}

void end_session(cb& session) {
  const vexa::fut<quorjson::element> transcript = session.state_node().call("chat.transcript", {}, false);
  {
    vexa::rec_lock lock(session.m_lock);
    session.m_end.transcript = transcript;
  }
  const vexa::object<cb> self(&session);
  if (session.is_client() && !session.broadcast_name().empty()) {
    const std::string id = session.m_config->get("session_params.sid_string");
    const vexa::refc_obj<quor_lumvar::configuration_i> linked =
        quor_lumvar::configuration_simple(session.broadcast_name());
    if (!id.empty() && linked->get(id) == session.state_path()) {
      linked->erase_value(id);
      const vexa::fut<quorjson::element> switched =
          session.state_node().call("attached_switch", text_element(session.broadcast_name()), false);
      switched.then(qt_gui_executor(false), vexa::runnable_of([self] { end_decision(*self.get()); }));
      return;
    }
  }
  on_gui(self, &end_decision);
}

void finalize_session_end(cb& session) {
  const vexa::errlog log = log_of(session);
  log.log("session finalize");
  quorjson::element eos;
  if (session.state_node().try_get("eos", eos) && !eos.is_null()) {
    std::string results = "results";
    quorjson::simplify(eos.c_get("results"), results);
    std::map<std::string, std::string> values;
    if (const quorjson::element* data = eos.c_get("data"); data && data->c_object()) {
      for (const auto& [member, field] : *data->c_object()) {
        std::string key, value;
        quorjson::simplify(field.c_get("k"), key);
        quorjson::simplify(field.c_get("v"), value);
        values[key] = value;
      }
    }
    session.queue_session_data(named_map(results, values));
    log.log("saving eos");
  }
  if (number_at(session, "options.send_chat_transcript") == 1) {
    std::string html, plain;
    {
      vexa::rec_lock lock(session.m_lock);
      html = session.m_end.html;
      plain = session.m_end.plain;
    }
    session.queue_session_data(named_map(session.is_client() ? "client_chat" : "desk_chat",
                                         {{"CHAT_TRANSCRIPT_PLAIN", plain}, {"CHAT_TRANSCRIPT", html}}));
    log.log("saving chat");
  }
  const vexa::object<cb> self(&session);
  quor_lumvar::get_executor(quor_lumvar::POOL_CONNECT)
      .execute(vexa::runnable_of([self] { self->flush_session_data(); }));
  session.state_node().set_string("running_eos", "false");
  drop_dialog_callback(session);
  recording_at_end(session);
}

}  // namespace lumvar_qml
