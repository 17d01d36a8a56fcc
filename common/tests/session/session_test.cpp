#include "common/session/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/core_session.h"
#include "../support/session_pools.h"
#include "base/host/instant_app.h"
#include "base/log/errlog.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "common/config/build_info.h"
#include "common/session/notification.h"
#include "common/session/session_executors.h"
#include "testing/flag_switch.h"
#include "testing/log_catcher.h"
#include "testing/manual_clock.h"
#include "testing/support.h"
#include "vexa-conn-quorlumvar/rpt_safe_channel.h"

namespace {

using core_session::call_log;
using core_session::recording_session;
using quor_lumvar::session;
using session_pools::queued_pool;
using session_pools::settle;
using vexa_testing::thrown_text;

constexpr const char* k_recheck_flag = "2021-11-11 QUORLUMVAR-5900 recheck connection status";

// Marks what it translates, so a test sees which translator answered.
class marking_translator : public vexa::tr_callback {
public:
  std::string translate(const char* context, const char* text) override {
    return std::string("tr[") + context + "]" + text;
  }
  std::string language() override { return "xx"; }
};

marking_translator& the_translator() {
  static marking_translator translator;
  return translator;
}

bool start_session_layer() {
  static const bool started = [] {
    session::startup(&the_translator());
    return true;
  }();
  return started;
}

using session_life = core_session::session_fixture<start_session_layer>;

// --- the session layer

TEST(session_layer, a_second_startup_throws_and_keeps_the_first_translator) {
  start_session_layer();
  marking_translator other;
  EXPECT_EQ(thrown_text([&] { session::startup(&other); }), ":Error in 'startup'");
  EXPECT_EQ(&quor_lumvar::get_translator(), &the_translator());
}

TEST(session_layer, each_pool_runs_its_tasks_one_at_a_time_in_the_order_given) {
  start_session_layer();
  constexpr int k_tasks = 50;
  const quor_lumvar::ThreadPool pools[] = {quor_lumvar::POOL_SESSION, quor_lumvar::POOL_CONNECT,
                                           quor_lumvar::POOL_PLUGINS, quor_lumvar::POOL_SPARE};
  struct record {
    std::mutex mutex;
    std::condition_variable done;
    std::vector<int> order[4];
    int running[4] = {};
    int most_running[4] = {};
    int finished = 0;
  } seen;
  for (int task = 0; task < k_tasks; ++task) {
    for (const quor_lumvar::ThreadPool pool : pools) {
      quor_lumvar::get_executor(pool).execute(vexa::runnable_of([&seen, pool, task] {
        {
          std::lock_guard<std::mutex> lock(seen.mutex);
          seen.most_running[pool] = std::max(seen.most_running[pool], ++seen.running[pool]);
          seen.order[pool].push_back(task);
        }
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(seen.mutex);
        --seen.running[pool];
        ++seen.finished;
        seen.done.notify_all();
      }));
    }
  }
  std::unique_lock<std::mutex> lock(seen.mutex);
  ASSERT_TRUE(seen.done.wait_for(lock, session_pools::k_generous, [&] { return seen.finished == 4 * k_tasks; }));
  std::vector<int> expected;
  for (int task = 0; task < k_tasks; ++task) expected.push_back(task);
  for (const quor_lumvar::ThreadPool pool : pools) {
    SCOPED_TRACE(pool);
    EXPECT_EQ(seen.order[pool], expected);
    EXPECT_EQ(seen.most_running[pool], 1);
  }
}

TEST(session_layer, the_trace_header_lists_the_build_record_between_start_and_the_instant_flag) {
  struct Case {
    bool instant;
    const char* last_line;
  };
  const Case cases[] = {{false, "start: instant version: 0"}, {true, "start: instant version: 1"}};
  const bool instant_before = vexa::instant_app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instant);
    vexa::instant_app = c.instant;
    std::vector<std::string> lines;
    {
      vexa_testing::log_catcher caught({"start: "});
      quor_lumvar::dump_trace_header();
      lines = caught.lines;
    }
    ASSERT_EQ(lines.size(), 11u);
    EXPECT_EQ(lines.front(), "start: --START--");
    EXPECT_EQ(lines[1], "start:   version:4.4.2234.2");
    EXPECT_EQ(lines[2], "start:   release:2023-01-11");
    EXPECT_EQ(lines[6], "start:   branch:");
    EXPECT_EQ(lines[9], "start:   qtVersion:5.15.2");
    EXPECT_EQ(lines.back(), c.last_line);
  }
  vexa::instant_app = instant_before;
}

// These two need a process in which nothing of the session layer has run:
// the child of a death test runs only its own statement.
TEST(session_layer_fresh_process, before_startup_the_translator_gives_sources_back_in_english_and_no_pool_runs) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        vexa::tr_callback& translator = quor_lumvar::get_translator();
        std::fprintf(stderr, "<%s><%s>", translator.translate("session", "[output=gui]Hello %1%").c_str(),
                     translator.language().c_str());
        for (const auto pool : {quor_lumvar::POOL_SESSION, quor_lumvar::POOL_SPARE}) {
          std::fprintf(stderr, "<%s>", vexa_testing::thrown_text([&] { quor_lumvar::get_executor(pool); }).c_str());
        }
        std::fprintf(stderr, "<%s>",
                     vexa_testing::thrown_text([] {
                       quor_lumvar::exchange_executor(quor_lumvar::POOL_CONNECT, vexa::executor::immediate());
                     }).c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "<\\[output=gui\\]Hello %1%><en><:Error in 'get_executor'><:Error in 'get_executor'>"
      "<:Error in 'exchange_executor'>");
}

TEST(session_layer_fresh_process, the_first_three_sessions_are_named_quor_0_1_and_2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto hooks = std::make_shared<call_log>();
        std::string names;
        for (int i = 0; i < 3; ++i) {
          const vexa::object<recording_session> s(new recording_session(hooks));
          names += "<" + s->name() + ">";
        }
        std::fprintf(stderr, "%s", names.c_str());
        std::fflush(stderr);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "<QUOR\\.0 ><QUOR\\.1 ><QUOR\\.2 >");
}

TEST_F(session_life, later_sessions_count_up_and_lines_carry_the_name) {
  const vexa::object<recording_session> first = new_session();
  const vexa::object<recording_session> second = new_session();
  const std::string& name = first->m_log_name;
  ASSERT_EQ(name.rfind("QUOR.", 0), 0u);
  ASSERT_EQ(name.back(), ' ');
  const int number = std::stoi(name.substr(5));
  EXPECT_EQ(second->name(), "QUOR." + std::to_string(number + 1) + " ");

  vexa_testing::log_catcher lines({second->m_log_name});
  second->requestcode();
  ASSERT_FALSE(lines.lines.empty());
  EXPECT_EQ(lines.lines.front(), second->m_log_name + "quorlumvar: requestcode");
}

// --- init and the two ways to start

TEST_F(session_life, init_writes_the_side_and_the_first_statuses_and_binds_the_plugins) {
  struct Case {
    bool client;
    const char* type;
    const char* plugin_init;
  };
  const Case cases[] = {{false, "desk", "init desk"}, {true, "client", "init client"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const vexa::object<recording_session> s = initialised_session(c.client);
    EXPECT_EQ(config->get("type"), c.type);
    EXPECT_EQ(config->get("connection.status"), "down");
    EXPECT_EQ(config->get("connection.channel_status"), "init");
    EXPECT_EQ(plugins_of(*s).calls(), std::vector<std::string>{c.plugin_init});
    EXPECT_EQ(s->m_session_type, session::SESSION_UNK);
    EXPECT_THROW(s->callback(), vexa::exception);
  }
}

TEST_F(session_life, the_side_is_chosen_once_and_a_second_start_throws_and_changes_nothing) {
  enum op { requestcode, connect };
  struct Case {
    const char* name;
    op first;
    op second;
    int type;
    const char* error;
  };
  const Case cases[] = {
      {"requestcode twice", requestcode, requestcode, session::SESSION_DESK, ":Error in 'requestcode'"},
      {"requestcode after connect", connect, requestcode, session::SESSION_CLIENT, ":Error in 'requestcode'"},
      {"connect after requestcode", requestcode, connect, session::SESSION_DESK, ":Error in 'connect'"},
      {"connect twice", connect, connect, session::SESSION_CLIENT, ":Error in 'connect'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::object<recording_session> s = initialised_session(c.first == connect);
    const auto run = [&](op which) { return which == requestcode ? s->requestcode() : s->connect(); };
    EXPECT_TRUE(run(c.first));
    EXPECT_EQ(s->m_session_type, c.type);
    EXPECT_EQ(&s->callback(), s.get());
    const size_t scheduled = connect_pool.size();
    EXPECT_EQ(scheduled, 1u);

    vexa_testing::log_catcher lines({s->m_log_name});
    EXPECT_EQ(thrown_text([&] { run(c.second); }), c.error);
    const bool logged = std::find(lines.lines.begin(), lines.lines.end(),
                                  s->m_log_name + "quorlumvar: Throwing: m_session_type != SESSION_UNK") !=
                        lines.lines.end();
    EXPECT_EQ(logged, c.second == requestcode);
    EXPECT_EQ(s->m_session_type, c.type);
    EXPECT_EQ(connect_pool.size(), scheduled);
    connect_pool.discard_all();
  }
}

TEST_F(session_life, requestcode_binds_the_plugins_to_the_desk_and_connect_to_the_client) {
  struct Case {
    bool client;
    const char* expected;
  };
  const Case cases[] = {{false, "init desk"}, {true, "init client"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const vexa::object<recording_session> s = initialised_session(c.client);
    plugins_of(*s).clear();
    c.client ? s->connect() : s->requestcode();
    EXPECT_EQ(plugins_of(*s).calls(), std::vector<std::string>{c.expected});
    connect_pool.discard_all();
  }
}

// --- scheduling the connection driver

TEST_F(session_life, a_start_while_a_run_is_pending_schedules_nothing_more) {
  const vexa::object<recording_session> s = initialised_session(false);
  EXPECT_TRUE(s->start(false));
  EXPECT_FALSE(s->start(false));
  EXPECT_FALSE(s->start(true));
  settle(clock, clock.now() + 1000);
  EXPECT_EQ(connect_pool.posted(), 1u);
}

TEST_F(session_life, a_start_after_the_run_began_schedules_exactly_one_more) {
  const vexa::object<recording_session> s = initialised_session(false);
  ASSERT_TRUE(s->start(false));
  // What the driver does first when its run begins.
  {
    vexa::rec_lock lock(s->m_lock);
    s->m_connect_running = false;
  }
  EXPECT_TRUE(s->start(false));
  EXPECT_FALSE(s->start(false));
  EXPECT_EQ(connect_pool.posted(), 2u);
}

TEST_F(session_life, a_delayed_start_runs_the_driver_200_ms_later_and_an_immediate_one_at_once) {
  struct Case {
    bool delayed;
    int64_t delay;
  };
  const Case cases[] = {{true, 200}, {false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delayed);
    const vexa::object<recording_session> s = initialised_session(false);
    const size_t before = connect_pool.posted();
    const int64_t started = clock.now();
    vexa_testing::log_catcher lines({s->m_log_name});
    ASSERT_TRUE(s->start(c.delayed));
    EXPECT_EQ(lines.lines, std::vector<std::string>{s->m_log_name +
                                                    "quorlumvar: starting server_connect_thread with executor delay: " +
                                                    (c.delayed ? "1" : "0")});
    if (c.delay > 0) {
      settle(clock, started + c.delay - 1);
      EXPECT_EQ(connect_pool.posted(), before);
    }
    settle(clock, started + c.delay);
    EXPECT_EQ(connect_pool.posted(), before + 1);
    connect_pool.discard_all();
  }
}

// --- the three ways to stop

TEST_F(session_life, stop_is_ignored_only_for_the_exact_text_true) {
  struct Case {
    const char* value;
    bool stops;
  };
  const Case cases[] = {{"true", false}, {"True", true}, {"false", true}, {"", true}, {"1", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const vexa::object<recording_session> s = initialised_session(false);
    config->set("session_params.ignore_stop", c.value);
    vexa_testing::log_catcher lines({s->m_log_name});
    s->stop();
    EXPECT_EQ(keep_running(*s), !c.stops);
    const bool ignored = std::find(lines.lines.begin(), lines.lines.end(),
                                   s->m_log_name + "quorlumvar: ignoring stop command...") != lines.lines.end();
    EXPECT_EQ(ignored, !c.stops);
  }
  config->erase_value("session_params.ignore_stop");
}

TEST_F(session_life, stop_tells_the_server_and_closes_the_session_where_the_flag_and_the_channel_say) {
  struct Case {
    const char* name;
    bool desk;
    bool with_rpc;
    bool with_channel;
    bool recheck_flag;
    // Where function 41 is posted: "" none, "connect" POOL_CONNECT,
    // "scheduler" the scheduler pool.
    const char* close_on;
  };
  const Case cases[] = {
      {"desk, no channel", true, true, false, true, "connect"},
      {"desk, channel", true, true, true, true, "scheduler"},
      {"client, no channel", false, true, false, true, "connect"},
      {"desk, no channel, flag off", true, true, false, false, "scheduler"},
      {"client, channel, flag off", false, true, true, false, "scheduler"},
      {"desk without control rpc", true, false, false, true, ""},
      {"client without control rpc", false, false, true, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vexa_testing::flag_switch recheck(k_recheck_flag, c.recheck_flag);
    const vexa::object<recording_session> s = initialised_session(!c.desk);
    c.desk ? s->requestcode() : s->connect();
    connect_pool.discard_all();
    // A log of its own: a close-session call of an earlier case may still
    // be letting go of its server.
    const auto calls = std::make_shared<call_log>();
    if (c.with_rpc) s->m_control_rpc = core_session::control_rpc_on(new core_session::rpc_server(calls));
    if (c.with_channel) give_channel(*s);

    s->stop();
    EXPECT_FALSE(keep_running(*s));
    const std::string close_on = c.close_on;
    EXPECT_EQ(connect_pool.size(), close_on == "connect" ? 1u : 0u);
    connect_pool.run_all();
    if (!close_on.empty()) {
      EXPECT_TRUE(calls->wait_for("function 41"));
    }
    std::vector<std::string> expected;
    if (c.desk && c.with_rpc) expected.push_back("function 22");
    if (!close_on.empty()) expected.push_back("function 41");
    EXPECT_EQ(calls->entries(), expected);
    drop_channel_and_rpc(*s);
  }
}

TEST_F(session_life, force_stop_and_resume_stop_only_stop_the_channel_and_differ_in_grace_and_saved_state) {
  struct Case {
    const char* name;
    std::function<void(session&)> stop;
    const char* log_line;
    bool connect_params_kept;
  };
  const Case cases[] = {
      {"force_stop", [](session& s) { s.force_stop(); }, "force stop", true},
      {"stop_with_resume_enabled", [](session& s) { s.stop_with_resume_enabled(); },
       "stopping with restart and resume enabled", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::object<recording_session> s = initialised_session(false);
    s->requestcode();
    connect_pool.discard_all();
    rpc_calls->clear();
    s->m_control_rpc = core_session::control_rpc_on(new core_session::rpc_server(rpc_calls));
    give_channel(*s);
    config->set("connect_params.connect", "grid.example:443");

    vexa_testing::log_catcher caught;
    c.stop(*s);
    EXPECT_FALSE(keep_running(*s));
    const std::vector<std::string> lines = caught.snapshot();
    EXPECT_NE(std::find(lines.begin(), lines.end(), s->m_log_name + "quorlumvar: " + c.log_line), lines.end());
    // The channel heard one stop that keeps what it still has to send.
    const auto stop_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("stop(), stopping=0 clean=0") != std::string::npos;
    });
    EXPECT_EQ(stop_lines, 1);
    EXPECT_EQ(config->get("connect_params.connect").empty(), !c.connect_params_kept);
    // Nobody is told.
    EXPECT_TRUE(rpc_calls->entries().empty());
    EXPECT_EQ(connect_pool.size(), 0u);
    drop_channel_and_rpc(*s);
  }
  config->erase_value("connect_params");
}

// --- the GUI callback

TEST_F(session_life, clear_callback_detaches_the_gui_stops_the_session_and_throws_when_none_was_attached) {
  struct Case {
    const char* name;
    bool attached;
  };
  const Case cases[] = {{"attached", true}, {"not attached", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const vexa::object<recording_session> s = initialised_session(false);
    if (c.attached) {
      s->requestcode();
      connect_pool.discard_all();
    }
    if (c.attached) {
      EXPECT_EQ(&s->clear_callback(), s.get());
    } else {
      EXPECT_EQ(thrown_text([&] { s->clear_callback(); }), ":Error in 'clear_callback'");
    }
    EXPECT_FALSE(keep_running(*s));
    EXPECT_EQ(thrown_text([&] { s->callback(); }), ":Error in 'callback'");
  }
}

TEST_F(session_life, hooks_the_gui_must_supply_throw_their_names_and_a_question_is_answered_at_once) {
  const vexa::object<recording_session> s = new_session();
  EXPECT_EQ(thrown_text([&] { s->cb_attached_sessions(netbuf()); }), ":Error in 'cb_attached_sessions'");
  EXPECT_EQ(thrown_text([&] { s->session::vskr_daemon_package_file(); }), ":Error in 'vskr_daemon_package_file'");
  const vexa::fut<quorjson::element> answer = s->session::cb_question("t", "q", "yes", "no");
  EXPECT_EQ(answer.status(), vexa::fut_set);
}

// --- taking the channels down

class silent_service_sink : public vexa::rptSRMuxSink {
public:
  void service_address(const std::string&, const std::string&, int&) override {}
};

TEST_F(session_life, brake_sink_takes_the_channels_and_timers_and_keeps_the_link_check_unless_asked) {
  struct Case {
    bool cancel_check;
  };
  const Case cases[] = {{false}, {true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cancel_check);
    const vexa::object<recording_session> s = initialised_session(false);
    session_pools::task_queue timers;
    const auto arm = [&](int64_t& handle) {
      vexa::schedule_task_executor(&handle, clock.now() + 1000, vexa::stt_absolute, timers.as_executor(),
                                   vexa::runnable_of([] {}));
    };
    vexa::object<vexa::rptSRMux> mux(
        new vexa::rptSRMux("QUOR.BRAKE ", vexa::refc_obj<vexa::rptSRMuxSink>(new silent_service_sink)));
    rpc_calls->clear();
    {
      vexa::rec_lock lock(s->m_lock);
      arm(s->m_ping_task);
      arm(s->m_check_task);
      arm(s->m_restart_timer);
      s->m_rpc_ping_sent = 1234;
      s->m_mux = mux;
      s->m_control_rpc = core_session::control_rpc_on(new core_session::rpc_server(rpc_calls));
    }
    give_channel(*s);
    const int64_t check_task = s->m_check_task;

    vexa_testing::log_catcher caught;
    s->brake_sink(c.cancel_check);
    const std::vector<std::string> lines = caught.snapshot();
    const auto mux_disconnects = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("QUOR.BRAKE") != std::string::npos && line.find(": disconnect") != std::string::npos;
    });
    EXPECT_EQ(mux_disconnects, 1);
    mux = vexa::object<vexa::rptSRMux>();
    // The session let go of its control RPC object and with it of the RPC
    // channel.
    EXPECT_EQ(rpc_calls->count("gone"), 1u);
    EXPECT_FALSE(s->m_mux);
    EXPECT_FALSE(s->m_control_rpc);
    EXPECT_FALSE(s->m_msg);
    EXPECT_FALSE(s->m_downloader);
    EXPECT_TRUE(s->m_safe_channel);
    EXPECT_EQ(s->m_ping_task, 0);
    EXPECT_EQ(s->m_restart_timer, 0);
    EXPECT_EQ(s->m_check_task, c.cancel_check ? 0 : check_task);
    EXPECT_EQ(s->m_rpc_ping_sent, -1);
    // Only a link check that was kept still comes due.
    settle(clock, clock.now() + 1000);
    EXPECT_EQ(timers.posted(), c.cancel_check ? 0u : 1u);
    drop_channel_and_rpc(*s);
  }
}

}  // namespace
