/*
 * Runs the upload mode that a crashed program starts: it reads the state file named on the command
 * line, packs the crash files and offers the result to the server. The check validates the state
 * file first, since folder, file endings and target all come from it. The connection object then
 * has two sides: library threads deliver answers and notices, while the calling thread loops, asks
 * the user and watches the link. They meet in an atomic state, a running mark and a wake flag.
 * Failures travel as exceptions to the outer function, which destroys the connection before it
 * pauses.
 */
#include "update/crash/error_report_upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/config/config_store.h"
#include "base/config/runtime_folder.h"
#include "base/core/exception.h"
#include "base/crash/crash.h"
#include "base/files/fs.h"
#include "base/files/xfile.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/packet.h"
#include "base/text/url.h"
#include "base/threads/locks.h"
#include "base/threads/time.h"
#include "common/config/configuration.h"
#include "common/config/configuration_init.h"
#include "flags/item.h"
#include "update/crash/crashdump_channel.h"
#include "update/crash/error_report_pack.h"
#include "vexa-rpt/auto-transport/autotransport_api.h"
#include "vexa-rpt/relay-mux/rpt_mux.h"

static flag::item flag_2021_10_01_LIB_1206_minimize_small_error_report_before_send(
    "2021-10-01 LIB-1206 minimize small error report before send", false);

namespace vexa {
namespace {

using string_map = std::map<std::string, std::string>;

constexpr int k_link_timeout_ms = 20000;
// Comes to 6666 ms, so at least two pings fit into the silence after which the link counts as
// lost.
constexpr int k_ping_every_ms = k_link_timeout_ms / 3;
constexpr size_t k_most_offers = 11;
// Counted in characters before compression.
constexpr size_t k_summary_limit = 6144;

const errlog& check_log() {
  static const errlog log("error_reporting_check");
  return log;
}
const errlog& upload_log() {
  static const errlog log("error_reporting");
  return log;
}
const errlog& compact_log() {
  static const errlog log("error_reporting_compact");
  return log;
}

// The arguments fill %1%, %2% and so on in the order given.
std::string text_of(const char* text, std::initializer_list<std::string> arguments) {
  fmt f(text);
  for (const std::string& argument : arguments) f.add(argument);
  return f.str();
}

// Logs why and abandons the check.
[[noreturn]] void refuse(const errlog& log, const std::string& why) {
  log.log(why);
  throw exception(why);
}

// A redirected slot takes precedence over the built-in one; what counts is whether the slot in use
// holds a function.
bool crash_call_installed() {
  const crash_function* slot = x_final_crash_function != nullptr ? x_final_crash_function : &x_final_crash_function_call;
  return *slot != nullptr;
}

// lstat does not follow links, so a symbolic link is refused even if it points to a regular file.
bool is_plain_file(const std::string& path, bool own) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && (!own || info.st_uid == ::getuid());
}

// The slash test keeps siblings out: for folder "/run/a" the path "/run/a/x" passes, while
// "/run/ab/x" fails on its 'b'. An empty folder contains nothing.
bool inside(const std::string& path, const std::string& folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.compare(0, folder.size(), folder) == 0 &&
         path[folder.size()] == '/';
}

std::string value_of(const string_map& map, const char* key) {
  const auto found = map.find(key);
  return found == map.end() ? std::string() : found->second;
}

// Splits at '#' and drops empty parts: "crash##minicrash" gives "crash" and "minicrash". An empty
// text gives no endings.
std::vector<std::string> endings_of(const std::string& kinds) {
  std::vector<std::string> endings;
  size_t start = 0;
  while (start <= kinds.size()) {
    const size_t end = std::min(kinds.find('#', start), kinds.size());
    if (end > start) endings.push_back(kinds.substr(start, end - start));
    start = end + 1;
  }
  return endings;
}

// Reads and deletes the state file, after checking that it is the one the
// crashed program left for us.
string_map read_state_file(const std::string& path, const error_report_bounds& bounds) {
  const std::string runtime = bounds.runtime_folder.empty() ? std::string() : expand_filename(bounds.runtime_folder);
  // With no runtime folder in the bounds, runtime is empty and this refuses whatever path was
  // given.
  if (!inside(expand_filename(dirname(path)) + "/" + basename(path), runtime))
    throw exception("state file outside the private runtime folder");
  if (!is_plain_file(path, true)) throw exception("state file is not a regular file of this user");
  upload_log().log(text_of("reading error report data : %1%", {path}));
  netbuf content;
  get_file(content, path);
  // Deleted before its content is judged, so a state file that fails a later check is not picked
  // up again.
  delete_file(path);
  string_map entries;
  pop_string_map(content, entries);
  if (!content.empty()) throw exception(packet_parse_e);
  upload_log().log("error repoting options:");
  for (const auto& [key, value] : entries) upload_log().log(text_of("   [%1%] = [%2%]", {key, value}));

  // The named folder must be the one the state file lies in, because the crash files are collected
  // there and the report is written there.
  if (expand_filename(value_of(entries, "folder")) != expand_filename(dirname(path)))
    throw exception("state file names another folder");
  // The endings become part of a search pattern in collect, where a '/' or '*' would change which
  // files match.
  for (const std::string& ending : endings_of(value_of(entries, "end")))
    if (!std::all_of(ending.begin(), ending.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); }))
      throw exception("state file names a file ending that is not letters and digits");
  const std::string connect = value_of(entries, "connect");
  // A fixed target must match exactly; the known callback is asked only if the bounds give none.
  // Without either, the state file is refused.
  const bool known = bounds.connect.empty() ? bounds.known && bounds.known(connect) : connect == bounds.connect;
  if (connect.empty() || !known) throw exception("state file names another grid");
  return entries;
}

std::vector<std::string> collect(const std::string& folder, const std::string& kinds) {
  std::vector<std::string> files;
  for (const std::string& ending : endings_of(kinds)) {
    std::vector<std::string> found;
    find_files(found, folder + "/*." + ending);
    for (std::string& path : found)
      if (is_plain_file(path, false)) files.push_back(std::move(path));
  }
  return files;
}

struct offered_file {
  std::string path;
  crashdump_offer offer;
  uint64_t size = 0;
};

std::vector<offered_file> offers_of(const std::vector<std::string>& paths) {
  std::vector<offered_file> offers;
  for (const std::string& path : paths) {
    // Later paths are left out without notice. The check in this file passes a single path, the
    // packed report.
    if (offers.size() == k_most_offers) break;
    offered_file file{path, {}, 0};
    try {
      file.size = static_cast<uint64_t>(filesize(path));
      // A file time ahead of the clock would give a negative age; it is sent as 0.
      const int64_t age = std::max<int64_t>(0, absolute_time_t() - file_mtime(path));
      file.offer = {{"file", basename(path)}, {"size", std::to_string(file.size)}, {"age", std::to_string(age)}};
    } catch (const exception&) {
      try {
        // A file whose size or time cannot be read is removed if possible and not offered; a
        // failed removal is ignored.
        delete_file(path);
      } catch (const exception&) {
      }
      continue;
    }
    offers.push_back(std::move(file));
  }
  return offers;
}

// The client side of one upload: the connection, its crash-dump channel
// and what the server has asked for. The server's messages and the
// connection's notices arrive on the connection's threads, with the
// library lock held; the check's own thread runs the loop.
class error_reporting_core final : public crashdumpChannelSink {
public:
  error_reporting_core(error_reporting_cb* record, std::vector<offered_file> files, std::string summary)
      : record_(record), files_(std::move(files)), summary_(std::move(summary)) {
    // Sums over the member, because the parameter has already been moved from.
    for (const offered_file& file : files_) total_ += file.size;
  }

  // The connection goes first, while the members its callbacks use still exist. Then the record
  // hears of the cleanup, also when run() ended in an exception.
  ~error_reporting_core() override {
    try {
      drop_connection();
      tell(error_reporting_cb::cleanup);
    } catch (...) {
      // The record is told once; a failing caller changes nothing here.
    }
  }

  error_reporting_core(const error_reporting_core&) = delete;
  error_reporting_core& operator=(const error_reporting_core&) = delete;

  void run(const string_map& state) {
    upload_log().log(text_of("total %1% to report of size %2%",
                             {std::to_string(files_.size()), std::to_string(total_)}));
    if (files_.empty()) {
      upload_log().log("no files");
      finish();
      return;
    }
    connect(state);
    loop();
    finish();
  }

private:
  void connect(const string_map& state) {
    upload_log().log("init");
    connection_ = autotransport_new();
    if (connection_ == nullptr) throw exception("no connection handle");
    autotransport_set_report(connection_, &report_cb, nullptr);
    string_map parameters = cgi_parse_param(value_of(state, "connect_options"));
    // A key present in both takes its value from "reproduce".
    for (auto& [key, value] : cgi_parse_param(value_of(state, "reproduce"))) parameters[key] = value;
    const std::string raw = cgi_get_param(parameters, urlencode_strict);
    autotransport_set_raw_parameters(connection_, raw.data(), static_cast<int32_t>(raw.size()));
    autotransport_set_no_read_options(connection_, 1);
    autotransport_set_target(connection_, value_of(state, "connect").c_str());

    upload_log().log("connecting");
    // The steps run left to right and stop at the first false, so a record that answers no to
    // "connecting" prevents the connection attempt.
    if (!tell(error_reporting_cb::connecting) ||
        !autotransport_connect(connection_, k_link_timeout_ms / 1000, this, &received_cb, &broken_cb, nullptr,
                               &channel_closed_cb, &channel_error_cb, &pong_cb) ||
        !tell(error_reporting_cb::requesting_remote))
      refuse(upload_log(), "could not connect to server!");
    {
      // The answer may come at once: its handler, which also takes the
      // library lock, then finds the channel known and the loop marked
      // running.
      const library_lock hold;
      channel_ = autotransport_open_channel_ssl(connection_, crashdumpChannel::proto());
      std::vector<crashdump_offer> offers;
      for (const offered_file& file : files_) offers.push_back(file.offer);
      record_->running = true;
      if (channel_ < 0 ||
          autotransport_send(connection_, channel_, crashdumpChannel::accept_crashdumps(offers, summary_).get_ptr()) !=
              1) {
        record_->running = false;
        throw exception("cannot send the offer");
      }
    }
    // The first ping is due counted from here, before anyone reads the line.
    loop_start_ = relative_time();
    upload_log().log("running");
  }

  // Each turn waits for news or 50 ms, acts on the state, then checks the link. The states move
  // from requesting_remote to requesting_local, set by the server's answer, and to running_upload,
  // set here after the user agreed.
  void loop() {
    int64_t last_ping = loop_start_;
    while (record_->running) {
      wait_for_news();
      if (state_ == error_reporting_cb::requesting_local) {
        // The question stays open while the user has not answered.
        if (tell(error_reporting_cb::requesting_local)) {
          if (tell(error_reporting_cb::checking_local)) {
            // Must be set before the first file goes out: file_answered ignores answers that
            // arrive in another state.
            state_ = error_reporting_cb::running_upload;
            tell(error_reporting_cb::running_upload);
            send_next();
          } else {
            record_->running = false;
          }
        }
      } else if (state_ == error_reporting_cb::running_upload) {
        report_progress();
      }
      // A lost connection ends the loop as done; its silence is no news.
      if (!record_->running) break;
      const library_lock hold;
      const int64_t now = relative_time();
      if (now - autotransport_last_received(connection_) >= k_link_timeout_ms)
        throw exception("nothing received for 20 seconds");
      if (now - last_ping >= k_ping_every_ms) {
        if (autotransport_ping(connection_, nullptr) != 1) throw exception("ping failed");
        upload_log().log("ping sent");
        last_ping = now;
      }
    }
    // The last file's notice ends the loop: its share shows too.
    if (state_ == error_reporting_cb::running_upload) report_progress();
  }

  // Reached when the loop ends normally or there was nothing to send; an exception skips it, and
  // then the record gets the cleanup notice without "done".
  void finish() {
    upload_log().log("done");
    tell(error_reporting_cb::done);
    drop_connection();
  }

  void drop_connection() {
    const library_lock hold;
    autotransport_delete(connection_);
    connection_ = nullptr;
  }

  // A record without a state callback agrees to everything.
  bool tell(int state) { return record_->set_state == nullptr || record_->set_state(record_, state); }

  // Copies the count under the lock and calls the record after releasing it. With 500 of 2000
  // bytes answered it reports 250. The count is capped at the total because a file may have grown
  // since it was offered, and the lowest value shown is 10.
  void report_progress() {
    uint64_t sent = 0;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      sent = sent_;
    }
    const uint64_t per_mille = total_ == 0 ? 0 : std::min<uint64_t>(sent, total_) * 1000 / total_;
    if (record_->set_progress) record_->set_progress(record_, static_cast<int>(std::max<uint64_t>(per_mille, 10)));
  }

  // The flag is what carries the news: a wake that comes while the loop is busy is found at its
  // next wait instead of being lost.
  void wake() {
    {
      const std::lock_guard<std::mutex> hold(wake_mutex_);
      woken_ = true;
    }
    wake_signal_.notify_one();
  }

  // Clears the mark before waking, so that the woken loop sees it and leaves.
  void stop() {
    record_->running = false;
    wake();
  }

  // Polls on the monotonic clock, so that the link check also runs while
  // the relative clock stands still.
  void wait_for_news() {
    std::unique_lock<std::mutex> hold(wake_mutex_);
    wake_signal_.wait_for(hold, std::chrono::milliseconds(50), [this] { return woken_; });
    // Several wakes before this point count as one, which is enough because the loop looks at the
    // state itself.
    woken_ = false;
  }

  // Sends the next file the server wants, dropping the ones it does not.
  void send_next() {
    // The library lock first, as the connection's threads hold it when
    // they get here.
    const library_lock lock;
    const std::lock_guard<std::mutex> hold(mutex_);
    upload_log().log(text_of("sending next file %1%", {std::to_string(next_)}));
    while (record_->running && next_ < files_.size()) {
      const offered_file& file = files_[next_];
      // The index is valid because accept_answer takes an answer only if it has one id per file.
      const uint64_t id = ids_[next_];
      ++next_;
      // Zero is the server's way to say that it does not want this file.
      if (id == 0) {
        delete_quietly(file.path);
        continue;
      }
      netbuf content;
      try {
        get_file(content, file.path);
      } catch (const exception&) {
        continue;
      }
      if (content.empty()) continue;
      // Remembered until the answer comes; file_answered then adds it to the sent total.
      sending_size_ = static_cast<uint64_t>(content.size());
      delete_quietly(file.path);
      if (autotransport_send(connection_, channel_, crashdumpChannel::send_crashdump(id, content).get_ptr()) != 1)
        stop();
      // One file is under way at a time; the answer to it calls this method again.
      return;
    }
    // No file is left to send, which ends the loop.
    stop();
  }

  static void delete_quietly(const std::string& path) {
    try {
      delete_file(path);
    } catch (const exception&) {
    }
  }

  // The server's messages.
  void accept_answer(uint64_t value, const std::vector<uint64_t>& ids) override {
    upload_log().log(text_of("got accept_crashdumps age=%1% ret size %2%",
                             {std::to_string(value), std::to_string(ids.size())}));
    if (state_ != error_reporting_cb::requesting_remote) return;
    const bool wanted = std::any_of(ids.begin(), ids.end(), [](uint64_t id) { return id != 0; });
    if (ids.size() == files_.size() && wanted) {
      {
        const std::lock_guard<std::mutex> hold(mutex_);
        ids_ = ids;
        // Starts at the first wanted file: ids 0 and 7 for two files give 1.
        next_ = static_cast<size_t>(std::find_if(ids.begin(), ids.end(), [](uint64_t id) { return id != 0; }) -
                                    ids.begin());
      }
      // The user is asked from the loop, outside the library lock.
      state_ = error_reporting_cb::requesting_local;
      wake();
      return;
    }
    if (!wanted) upload_log().log("server doesnt accept any info");
    stop();
  }

  // An error moves on to the next file just as a receipt does, and its bytes count as done in the
  // progress.
  void file_answered(uint64_t id, const char* line) {
    upload_log().log(text_of(line, {std::to_string(id)}));
    // Only a file being sent moves the upload on: nothing goes out before
    // the user agreed.
    if (state_ != error_reporting_cb::running_upload) return;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      sent_ += sending_size_;
      // Cleared so that a second answer for the same file adds nothing to the total.
      sending_size_ = 0;
    }
    // Called after the block has released mutex_, which send_next locks again; a std::mutex must
    // not be locked twice by one thread.
    send_next();
  }

  void crashdump_received(uint64_t id) override { file_answered(id, "file %1% received"); }
  void crashdump_error(uint64_t id) override { file_answered(id, "file %1% error"); }

  void options(const string_map& options) override {
    upload_log().log(text_of("got options: %1%", {cgi_get_param(options, urlencode_strict)}));
    if (record_->options) record_->options(record_, options);
  }

  // The connection's notices.
  static void report_cb(void*, const char* text) { upload_log().log(text_of("log %1%", {text ? text : ""})); }

  static void received_cb(void* user, int64_t channel, void* handle) {
    auto* core = static_cast<error_reporting_core*>(user);
    if (channel != core->channel_) return;
    netbuf message(handle, true);
    // A message that cannot be parsed ends the upload here, rather than throwing into the library
    // that made the call.
    try {
      crashdumpChannel::received(message, *core);
    } catch (const exception& e) {
      upload_log().log(text_of("unreadable message: %1%", {e.description()}));
      core->stop();
    }
  }

  // These notices merely stop the loop; telling the record and deleting the connection is left to
  // the check's own thread.
  static void broken_cb(void* user) { static_cast<error_reporting_core*>(user)->stop(); }
  static void channel_closed_cb(void* user, int64_t) { static_cast<error_reporting_core*>(user)->stop(); }
  static void channel_error_cb(void* user, int64_t, const char*) { static_cast<error_reporting_core*>(user)->stop(); }
  static void pong_cb(void*, void*) { upload_log().log("received pong"); }

  // Borrowed from the caller's source function and not freed here.
  error_reporting_cb* record_;
  autotransport* connection_ = nullptr;
  int64_t channel_ = -1;
  int64_t loop_start_ = 0;
  // Constant after construction, so both sides read the files and the summary without a lock.
  const std::vector<offered_file> files_;
  const std::string summary_;
  uint64_t total_ = 0;
  // Atomic because the loop and the connection's threads both use it without sharing a lock.
  std::atomic<int> state_{error_reporting_cb::requesting_remote};

  // Guards the ids, the next index and the two byte counts below. Where the library lock is also
  // needed, that one is taken first.
  std::mutex mutex_;
  std::vector<uint64_t> ids_;
  size_t next_ = 0;
  uint64_t sending_size_ = 0;
  uint64_t sent_ = 0;

  std::mutex wake_mutex_;
  std::condition_variable wake_signal_;
  bool woken_ = false;
};

void pause(int ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Core belongs to the caller, so that it outlives an exception thrown here and the caller decides
// when it is destroyed.
void check(error_reporting_cb_source source, const std::string& state_path, const error_report_bounds& bounds,
           std::unique_ptr<error_reporting_core>& core) {
  check_log().log("initiated");
  if (xstd::get_config_string_ex(xstd::storage_user, "report_errors", nullptr) == "false")
    refuse(check_log(), "error reporting disabled in configuration");
  // The watching side's crash call starts this very mode, so a crash in here could start another
  // upload.
  if (crash_call_installed()) refuse(check_log(), "error reporting must not set crash call");

  const string_map state = read_state_file(state_path, bounds);
  // Comes before the files are collected, so crash files that appear during the pause are
  // included.
  pause(bounds.settle_ms);

  const std::string folder = expand_filename(value_of(state, "folder"));
  const std::vector<std::string> files = collect(folder, value_of(state, "end"));
  const std::string info = value_of(state, "info");
  if (info.empty() || files.empty()) refuse(upload_log(), "empty");

  for (const std::string& file : files) upload_log().log(text_of("adding file %1%", {file}));
  const compact_report compact = compact_error_files(files);
  const std::string compact_path = folder + "/" + info + ".gzt";
  // Must be saved before the offer is made, since offers_of reads size and time from this file.
  replace_file_whole(compact_path + ".XXXXXX", compact_path, compact.data, 0600);
  compact_log().log(text_of("saving %1% bytes (compressed %2%)",
                            {std::to_string(compact.raw_size), std::to_string(compact.data.size())}));

  std::string summary;
  if (!compact.summary_source.empty()) get_file(summary, compact.summary_source);
  if (flag_2021_10_01_LIB_1206_minimize_small_error_report_before_send.enabled()) {
    // With the flag on, a summary is required, and one with nothing after its last upload line is
    // refused. With it off, the whole summary goes out and no mark is written.
    if (compact.summary_source.empty() || !error_reporting_minimize(summary, k_summary_limit))
      refuse(upload_log(), "no short info to upload");
    // Marks what this upload takes, so that the next one sends only what
    // came after.
    xfile mark(compact.summary_source, xfile::mode_append);
    // The leading newline puts the mark at the start of a line even if the file does not end with
    // one; error_reporting_minimize recognises it only there.
    mark.write("\nupload:" + current_timestamp() + "\n");
  }

  upload_log().log("running...");
  // Asked for only now, so a report refused above never involves the record.
  error_reporting_cb* record = source();
  if (record == nullptr) throw exception("no reporting record");
  std::string packed;
  if (!summary.empty()) {
    // Added after the cut, so the summary limit does not cover it.
    if (record->extra_info) summary += record->extra_info(record);
    packed = gzip_text(summary);
    upload_log().log(text_of("smallinfo (compressed %1%)", {std::to_string(packed.size())}));
  }
  core = std::make_unique<error_reporting_core>(record, offers_of({compact_path}), std::move(packed));
  core->run(state);
}

}  // namespace

// Returns whether upload mode was requested, not whether the upload worked: a failure is logged
// and still gives true. The option as the last word, without a path, gives false.
bool error_reporting_check(error_reporting_cb_source source, const std::vector<std::string>& args,
                           const error_report_bounds& bounds) {
  // Skips the program name; the min keeps the start within bounds for an empty list.
  const auto option = std::find(args.begin() + std::min<size_t>(1, args.size()), args.end(), "--upload-error-report");
  if (option == args.end() || option + 1 == args.end()) return false;
  std::unique_ptr<error_reporting_core> core;
  try {
    check(source, *(option + 1), bounds, core);
    core.reset();
  } catch (const exception& e) {
    // Ends the connection and tells the record of the cleanup before the pause, not after it.
    core.reset();
    check_log().log(text_of("exception: %1%", {e.description()}));
    pause(bounds.settle_ms);
  } catch (...) {
    core.reset();
    check_log().log("exception!");
    pause(bounds.settle_ms);
  }
  return true;
}

// An empty result means that no fixed target is configured; read_state_file then falls back on the
// known callback.
std::string configured_error_report_target() {
  const std::string grid = quor_lumvar::configuration_simple("config.config")->get("grid_conf");
  string_map params;
  if (!quor_lumvar::configuration_init::grid_connect_params(grid, "Quor Lumvar", params)) return {};
  return value_of(params, "connect");
}

bool stored_grid_target(const std::string& target) {
  return !target.empty() && !quor_lumvar::configuration_init::grid_conf_from_address(target, "").empty();
}

bool error_reporting_check(error_reporting_cb_source source, const std::vector<std::string>& args) {
  error_report_bounds bounds;
  // The upload mode starts before the program reads its configuration:
  // then the grids it keeps name the targets.
  bounds.known = &stored_grid_target;
  try {
    // Until this succeeds the folder stays empty, and an empty folder makes read_state_file refuse
    // the path.
    bounds.runtime_folder = private_runtime_folder("error_reporting_check");
    bounds.connect = configured_error_report_target();
  } catch (const exception& e) {
    // Bounds that cannot be known refuse every state file.
    check_log().log(text_of("no bounds for the upload: %1%", {e.description()}));
  }
  return error_reporting_check(source, args, bounds);
}

}  // namespace vexa
