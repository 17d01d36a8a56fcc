#include "talk/video_socket.h"

#include <mutex>
#include <utility>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/tasks/task.h"
#include "base/tasks/timed_task.h"
#include "flags/item.h"
#include "pelnor/camera_access.h"
#include "pelnor/system.h"
#include "talk/executors.h"
#include "talk/media_dispatch.h"
#include "talk/settings_nodes.h"
#include "talk/video_test.h"

namespace talk {

namespace video_counters {
std::atomic<int32_t> session{0};
std::atomic<int32_t> socket{0};
}  // namespace video_counters

namespace {

flag::item g_deadlock_fix("2019-12-12 QUORLUMVAR-5424 fix deadlock in talk video", false);
flag::item g_heap_starter("2021-03-15 QUORLUMVAR-5715 talk plugin alloc pelnor init executor", false);

// The video library's start on the first socket, on the host thread that
// makes it; the library wants its first start made by one thread alone.
void start_video_library_inline() {
  static std::mutex starting;
  const std::lock_guard<std::mutex> hold(starting);
  if (Pelnor::System::instance()) return;
  const vexa::executor library = get_executor(video_library_work);
  Pelnor::System::setExecutor(library.function, library.context);
  Pelnor::System::initialize("");
}

// With the deadlock fix the library starts on the scheduler pool and calls
// back on a thread of its own; the video handlers' work waits for it.
class video_system_starter {
public:
  video_system_starter() {
    const vexa::executor own = thread_.as_executor();
    Pelnor::System::setExecutor(own.function, own.context);
    initialised_ = vexa::start_call(vexa::scheduler_pool(), [] {
      Pelnor::System::initialize("");
      return true;
    });
  }
  // Library work that comes once the process's end destroyed the starter
  // is dropped: the thread it would run on is gone.
  ~video_system_starter() {
    initialised_ = vexa::fut<bool>();
    Pelnor::System::setExecutor(&drop_work, nullptr);
  }
  video_system_starter(const video_system_starter&) = delete;
  video_system_starter& operator=(const video_system_starter&) = delete;

  vexa::fut<bool> initialised() const { return initialised_; }

private:
  static void drop_work(void*, void (*)(void*), void (*del)(void*), void* arg) { del(arg); }

  // Declared first, so the future goes before the thread stops.
  vexa::single_thread_executor thread_{""};
  vexa::fut<bool> initialised_;
};

video_system_starter& starter() {
  // QUORLUMVAR-5715 keeps the starter to the very end of the process:
  // library callbacks may still come while static objects are destroyed.
  static video_system_starter* const made = []() -> video_system_starter* {
    if (g_heap_starter.enabled()) return new video_system_starter;
    static video_system_starter kept;
    return &kept;
  }();
  return *made;
}

}  // namespace

vexa::fut<bool> video_system_init_future() { return starter().initialised(); }

// --- the session ---

video_session::video_session(plugin_abi::session_program_ifc& program) : program_(&program) {
  ++video_counters::session;
  const plugin_abi::state_ref talk = talk_node_of(program);
  program.socket_enable("video", false);
  quorjson::element kind;
  kind.make_string() = "video";
  // The answer is not awaited.
  talk.call("check_handler", kind, true);
}

video_session::~video_session() { --video_counters::session; }

void video_session::release_session() {
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  const vexa::rec_lock hold(mutex_);
  program = std::move(program_);
}

bool video_session::remote_version(int32_t version) {
  peer_version_ = version;
  vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
  {
    const vexa::rec_lock hold(mutex_);
    program = program_;
  }
  if (program) talk_node_of(*program.raw()).set_int("video.remote_version", version);
  return version > 0;
}

plugin_abi::socket_sink* video_session::create_socket(plugin_abi::socket_trans* transport) {
  static const vexa::errlog log("video");
  video_socket* socket = nullptr;
  try {
    vexa_abi::refc_obj<plugin_abi::session_program_ifc> program;
    {
      const vexa::rec_lock hold(mutex_);
      program = program_;
    }
    if (!program) throw vexa::exception::function("get");
    socket = new video_socket(*program.raw(), transport, peer_version_);
    socket->talk_node().set_string("video.socket_created", "1");
    if (!g_deadlock_fix.enabled()) start_video_library_inline();
    socket->attach_handler(
        vexa::refc_obj<video_handler>(new video_handler(*program.raw(), transport, peer_version_)));
    const std::string rec_init = "rec.init";
    program.raw()->callback_manage(xapi_in<std::string>::local(), &rec_init, socket, true);
  } catch (...) {
    log.log("cannot create socket");
    if (socket) {
      // Nothing holds it yet: the last reference ends it.
      if (socket->talk_node()) socket->talk_node().set_string("video.socket_created", "0");
      vexa::refc_obj<video_socket> dropped(socket);
    }
    return nullptr;
  }
  // Logs its own failure; the next socket tries again.
  ensure_camera_test();
  return socket;
}

// --- registration ---

plugin_abi::session_plugin_ifc* video_session_new(plugin_abi::session_program_ifc* program) {
  if (!program) throw vexa::exception::function("video_session_new");
  return new video_session(*program);
}

void register_video_plugin() {
  plugin_abi::init_ifc* host = plugin_abi::g_init_ifc;
  if (!host) throw vexa::exception::function("register_video_plugin");
  host->register_counter("video_session_count", &video_counters::session);
  host->register_counter("video_socket_count", &video_counters::socket);
  host->register_plugin("video", &video_session_new, nullptr);
  set_camera_access([] { return Pelnor::AVFoundation::checkCameraAccess(); });
}

}  // namespace talk
