/*
 * Builds the event threads, pools and settings objects of the TCP layer and hands them out through
 * the accessors in tcpip. netmt_tcpip_init fills a state object privately, waits until its event
 * threads are barred from the library lock, and only then publishes it in g_state. The accessors
 * go through state(), which throws until that has happened. The thread lists do not change after
 * publication, so they are read without a lock.
 */
#include "tcpip_state.h"

#include <unistd.h>

#include <atomic>

#include "base/system/sysquery.h"
#include "base/threads/locks.h"
#include "base/threads/semaphore.h"
#include "base/threads/thread.h"

namespace vexa {
namespace {

struct netmt_tcpip_state {
  explicit netmt_tcpip_state(int threads) : thread_count(threads), connect_pool(20, 100, 0), worker_pool(threads, 500, 0) {}

  int thread_count;
  std::vector<tcpip_thread_context*> contexts;
  std::vector<refc_obj<i_socket_event_listener>> listening_threads;
  thread_pool connect_pool;
  thread_pool worker_pool;
  tcpip_common::global_tcp_settings<tcpip_common::global_tcp_settings_set, false>* new_socket_settings = nullptr;
  tcpip_common::global_tcp_settings<tcpip_common::global_tcp_settings_set, true>* all_socket_settings = nullptr;
};

std::atomic<netmt_tcpip_state*> g_state{nullptr};

netmt_tcpip_state& state() {
  // Pairs with the release store in netmt_tcpip_init: a thread that sees the pointer also sees the
  // filled vectors behind it.
  netmt_tcpip_state* current = g_state.load(std::memory_order_acquire);
  if (!current) throw exception::function("netmt_tcpip_init");
  return *current;
}

size_t descriptor_slot(int descriptor) {
  const int count = state().thread_count;
  // The second modulo keeps the index in range for a negative descriptor: with 8 threads 13 gives
  // 5, while -1 gives -1, then 7, then 7.
  return static_cast<size_t>(((descriptor % count) + count) % count);
}

// Event threads must never wait for the library lock. The start-up waits
// until every thread has been marked, so that after it no thread of ours
// reads the lock hook that a host (or a test) binds.
class library_lock_marks {
public:
  library_lock_marks() = default;
  library_lock_marks(const library_lock_marks&) = delete;
  library_lock_marks& operator=(const library_lock_marks&) = delete;
  // Also when the start-up fails half-way: the marks handed out still
  // tell this object.
  ~library_lock_marks() {
    // The queued tasks refer to marked_, so this object must not go away before the last of them
    // has posted.
    for (; handed_out_ > 0; --handed_out_) {
      try {
        marked_.wait();
      } catch (...) {
      }
    }
  }

  void forbid(const refc_obj<i_socket_event_listener>& listener) {
    // Tells marked once it has run or been dropped unrun.
    struct mark_task {
      explicit mark_task(semaphore& done) : done(done) {}
      // A copy would post a second time, and the waiting loop would count a thread that is not
      // marked yet.
      mark_task(const mark_task&) = delete;
      mark_task& operator=(const mark_task&) = delete;
      ~mark_task() {
        try {
          done.post();
        } catch (...) {
        }
      }
      void run() { vexa_lock_forbidden(get_current_thread_id()); }
      semaphore& done;
    };
    listener->execute(runnable_f<mark_task>(new mark_task(marked_)));
    ++handed_out_;
  }

private:
  semaphore marked_{2147483647, 0};
  int handed_out_ = 0;
};

}  // namespace

void netmt_tcpip_init() {
  if (g_state.load()) return;
  long iov_max = ::sysconf(_SC_IOV_MAX);
  // sysconf gives -1 when it has no limit to report, and the scratch arrays below need a real
  // size.
  if (iov_max <= 0) iov_max = 1024;
  const int threads = hardware_threads();
  // Never destroyed: connections may use it until the process ends.
  auto* built = new netmt_tcpip_state(threads);
  {
    // N threads of either kind make 2N marks; the end of this block waits for them before anything
    // is published.
    library_lock_marks marks;
    for (int i = 0; i < threads; ++i) {
      auto* context = new tcpip_thread_context;
      context->send_vector.assign(static_cast<size_t>(iov_max), iovec{});
      context->listener = i_socket_event_listener::create();
      marks.forbid(context->listener);
      built->contexts.push_back(context);
      built->listening_threads.push_back(i_socket_event_listener::create());
      marks.forbid(built->listening_threads.back());
    }
  }
  built->new_socket_settings = new tcpip_common::global_tcp_settings<tcpip_common::global_tcp_settings_set, false>;
  built->all_socket_settings = new tcpip_common::global_tcp_settings<tcpip_common::global_tcp_settings_set, true>;
  // Stored last, so that a start-up that throws leaves g_state null: the accessors keep throwing
  // and a later call starts anew.
  g_state.store(built, std::memory_order_release);
}

namespace tcpip {

int thread_count() { return state().thread_count; }

tcpip_thread_context& connection_context(int descriptor) { return *state().contexts[descriptor_slot(descriptor)]; }

const refc_obj<i_socket_event_listener>& connection_thread(int descriptor) {
  return connection_context(descriptor).listener;
}

const refc_obj<i_socket_event_listener>& listening_thread(int descriptor) {
  // The same slot number as in connection_context, but in a separate set of threads.
  return state().listening_threads[descriptor_slot(descriptor)];
}

thread_pool& connect_pool() { return state().connect_pool; }

thread_pool& worker_pool() { return state().worker_pool; }

vexa::tcp_socket_settings& settings_for_new_sockets() { return *state().new_socket_settings; }

vexa::tcp_socket_settings& settings_for_all_sockets() { return *state().all_socket_settings; }

}  // namespace tcpip
}  // namespace vexa
