// The session recorders on "rec.data" packets of 1 and 16 KiB from 1 and 4
// senders, each measured twice:
//   - throughput: batches of packets until the worker has written them,
//     against a plain fwrite of the same records to a file in the same
//     folder;
//   - caller cost: what a sender pays per packet, against an invoke of
//     "rec.data" on a session program where only the session's own
//     forwarder to the server (rec_data_hook) takes it.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <memory>
#include <string>

#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/rpc/rpt_transport.h"
#include "base/threads/time.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "common/config/configuration.h"
#include "common/plugin-host/plugin_host.h"
#include "common/plugin-host/session_program.h"
#include "common/session/recording_feed.h"
#include "common/session/session.h"
#include "common/texts/tr_callback.h"
#include "quiet_session.h"
#include "recording/recorder.h"
#include "vexa-rpt/session-mux/message_channel.h"

namespace {

constexpr int k_batch = 256;

netbuf rec_data(int size) {
  netbuf packet = netbuf::from_string(std::string(static_cast<size_t>(size), 'r'));
  vexa_packet<std::string>::push(packet, std::string("0"));
  vexa_packet<std::string>::push(packet, std::string("vnc"));
  vexa_packet<std::string>::push(packet, std::string("desk"));
  return packet;
}

// A folder of the run's own under TMPDIR, for both the recordings and the
// plain writes.
const std::string& folder() {
  static const std::string path = [] {
    const char* tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/recording_bench.XXXXXX";
    if (!mkdtemp(pattern.data())) std::abort();
    return pattern;
  }();
  return path;
}

vexa::refc_obj<quor_recording::recorder_i> make_recorder(bool legacy) {
  return legacy ? quor_recording::get_recorder_deprecated() : quor_recording::get_recorder();
}

// Shared by the sender threads of one run; set up and torn down by the
// first.
vexa::refc_obj<quor_recording::recorder_i> g_recorder;
FILE* g_plain = nullptr;

void open_recording(benchmark::State& state, bool legacy) {
  if (state.thread_index() != 0) return;
  bench::start_runtime();
  g_recorder = make_recorder(legacy);
  g_recorder->start(std::make_unique<vexa::xfile>(folder() + "/bench.qsr", vexa::xfile::mode_write),
                    {{"MODULE", "bench"}}, true);
}

void close_recording(benchmark::State& state) {
  if (state.thread_index() != 0) return;
  g_recorder->close();
  g_recorder->wait_for_jobs();
  g_recorder.reset();
  vexa::delete_file(folder() + "/bench.qsr");
}

void recorder_throughput(benchmark::State& state, bool legacy) {
  open_recording(state, legacy);
  const netbuf packet = rec_data(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (int i = 0; i < k_batch; ++i) {
      netbuf copy = packet;
      g_recorder->write(copy);
    }
    g_recorder->wait_for_jobs();
  }
  state.SetBytesProcessed(state.iterations() * k_batch * state.range(0));
  close_recording(state);
}

void recorder_caller(benchmark::State& state, bool legacy) {
  open_recording(state, legacy);
  const netbuf packet = rec_data(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    netbuf copy = packet;
    g_recorder->write(copy);
  }
  close_recording(state);
}

void BM_RecorderThroughput(benchmark::State& state) { recorder_throughput(state, false); }
void BM_LegacyRecorderThroughput(benchmark::State& state) { recorder_throughput(state, true); }
void BM_RecorderCaller(benchmark::State& state) { recorder_caller(state, false); }
void BM_LegacyRecorderCaller(benchmark::State& state) { recorder_caller(state, true); }

// The same bytes as the recorder's data records: a 12-byte head and the
// payload, through stdio into one file.
void BM_PlainWrite(benchmark::State& state) {
  if (state.thread_index() == 0) g_plain = std::fopen((folder() + "/plain.bin").c_str(), "wb");
  const std::string head(12, 'D'), payload(static_cast<size_t>(state.range(0)), 'r');
  for (auto _ : state) {
    for (int i = 0; i < k_batch; ++i) {
      std::fwrite(head.data(), 1, head.size(), g_plain);
      std::fwrite(payload.data(), 1, payload.size(), g_plain);
    }
    std::fflush(g_plain);
  }
  state.SetBytesProcessed(state.iterations() * k_batch * state.range(0));
  if (state.thread_index() == 0) {
    std::fclose(g_plain);
    vexa::delete_file(folder() + "/plain.bin");
  }
}

// --- a session program whose "rec.data" reaches only rec_data_hook

class english : public vexa::tr_callback {
public:
  std::string translate(const char*, const char* text) override { return text; }
  std::string language() override { return "en"; }
};


// The server's side of the message channel: takes every message and keeps
// nothing.
class null_transport : public rptTransport {
public:
  void send(const netbuf&) override {}
  void disconnect() override {}
  void set_sink(const vexa::object<rptTransportSink>&) override {}
  void no_delay() override {}
  int64_t last_received() override { return 0; }
  void ioctl(const std::string&, std::string&) override {}
};

struct hook_program {
  hook_program() {
    bench::start_runtime();
    static english translator;
    static const bool started = [] {
      plugin::init_base(nullptr);
      quor_lumvar::session::startup(&translator);
      return true;
    }();
    benchmark::DoNotOptimize(started);
    config = quor_lumvar::configuration_create_session("recording_bench");
    msg = vexa::object<vexa::rptMsg>(new vexa::rptMsg(vexa::object<vexa::rptMsgSink>(owner.get())));
    msg->start(vexa::object<rptTransport>(new null_transport));
    owner->m_msg = msg;
    program = vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp>(
        new quor_lumvar::session_program_ifc_imp(owner.get(), config->get("this"), false));
    hook = vexa_abi::refc_obj<quor_lumvar::rec_data_hook>(
        new quor_lumvar::rec_data_hook(*program.get(), vexa::relative_time()));
    hook->enable(*program.get(), true);
  }
  ~hook_program() {
    hook->enable(*program.get(), false);
    program->clear();
    owner->m_msg = vexa::object<vexa::rptMsg>();
  }

  vexa::object<quiet_session> owner{new quiet_session};
  vexa::refc_obj<quor_lumvar::configuration_i> config;
  vexa::object<vexa::rptMsg> msg;
  vexa_abi::refc_obj<quor_lumvar::session_program_ifc_imp> program;
  vexa_abi::refc_obj<quor_lumvar::rec_data_hook> hook;
};

std::unique_ptr<hook_program> g_hook;

void BM_HookInvoke(benchmark::State& state) {
  if (state.thread_index() == 0) g_hook = std::make_unique<hook_program>();
  const netbuf packet = rec_data(static_cast<int>(state.range(0)));
  const std::string name = "rec.data";
  for (auto _ : state) {
    netbuf copy = packet;
    g_hook->program->callback_invoke(xapi_in<std::string>::local(), &name, copy.get_ptr());
  }
  if (state.thread_index() == 0) g_hook.reset();
}

// Every kept record of the forwarder waits for the server's confirmation,
// which never comes here, and the recorder's queue may run ahead of its
// disk: a fixed count keeps both within memory.
void sizes_and_senders(benchmark::internal::Benchmark* b) {
  b->ArgNames({"bytes"})->Arg(1024)->Arg(16 * 1024)->Threads(1)->Threads(4)->UseRealTime();
}

BENCHMARK(BM_RecorderThroughput)->Apply(sizes_and_senders)->Iterations(300)->Repetitions(3);
BENCHMARK(BM_LegacyRecorderThroughput)->Apply(sizes_and_senders)->Iterations(300)->Repetitions(3);
BENCHMARK(BM_PlainWrite)->Apply(sizes_and_senders)->Iterations(300)->Repetitions(3);
BENCHMARK(BM_RecorderCaller)->Apply(sizes_and_senders)->Iterations(3000)->Repetitions(3);
BENCHMARK(BM_LegacyRecorderCaller)->Apply(sizes_and_senders)->Iterations(3000)->Repetitions(3);
BENCHMARK(BM_HookInvoke)->Apply(sizes_and_senders)->Iterations(3000)->Repetitions(3);

const bool peers = bench::name_peers({
    {"BM_RecorderThroughput", "BM_PlainWrite"},
    {"BM_LegacyRecorderThroughput", "BM_PlainWrite"},
    {"BM_RecorderCaller", "BM_HookInvoke"},
    {"BM_LegacyRecorderCaller", "BM_HookInvoke"},
});

}  // namespace
