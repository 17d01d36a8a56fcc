#include "filexfer/sending_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "base/core/exception.h"
#include "base/log/errlog.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/tasks/timed_task.h"
#include "base/text/encoding.h"
#include "base/threads/time.h"
#include "filexfer/flags.h"
#include "filexfer/lister.h"
#include "filexfer/paths.h"
#include "filexfer/transfer_impl.h"
#include "filexfer/wire.h"

namespace ft_impl {

namespace {

// The MD5 answer reads the file in blocks of this size.
constexpr int64_t k_md5_block = 262144;
// With compression, reads are merged into one chunk until their compressed
// form fills a chunk or this many chunk sizes were read.
constexpr int64_t k_merged_reads = 2048;

void update_crc(uint32_t& crc, const netbuf& data) {
  for (netbuf::iterator piece(data); piece.valid(); piece.next()) {
    const char* bytes = nullptr;
    int length = 0;
    piece.get(bytes, length);
    vexa::update_crc_32(&crc, bytes, static_cast<size_t>(length));
  }
}

// What tells that a file changed: its size, and its modification and
// change times to the nanosecond. Nothing when fstat fails.
std::optional<std::array<int64_t, 5>> change_stamp(int descriptor) {
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return std::nullopt;
  return std::array<int64_t, 5>{info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_ctim.tv_sec,
                                info.st_ctim.tv_nsec};
}

std::string relative_name(const std::string& path, const std::string& base) {
  if (base.empty() || path.compare(0, base.size(), base) != 0) return path;
  std::string rest = path.substr(base.size());
  if (base.back() != '/' && !rest.empty() && rest.front() == '/') rest.erase(0, 1);
  return rest;
}

}  // namespace

sending_run::sending_run(transfer_impl& run) : run_(run), prefix_(run.key() + " "), log_("ft", true, &prefix_) {}

void sending_run::add(uint64_t size, int32_t mode, const std::string& path) {
  entries_.push_back({size, mode, path});
  if (mode != -1) total_size_ += static_cast<int64_t>(size);
}

void sending_run::add_base_folder(const std::string& path) { add(0, -1, path); }
void sending_run::add_file(const std::string& path, uint64_t size) { add(size, 0, path); }
void sending_run::add_directory(const std::string& path, uint64_t size) { add(size, 1, path); }

void sending_run::add_sync_entries(const std::string& path) {
  std::vector<ft::send_entry> found;
  ft::list_send_entries(path, run_.kind() == transfer_impl::k_sync, found);
  for (const ft::send_entry& each : found) add(each.size, each.mode, each.path);
}

void sending_run::opened(const netbuf& open_packet) {
  log_.log_fmt_s("starting packet thread for %1%", run_.key());
  run_.publish("progress.size", total_size_);
  run_.audit_event("start", 1, false);
  run_.audit_event("start", 2, false);
  hand_over(open_packet, true, 0);
  ++open_acks_;
  run_.open_handed_over();
}

void sending_run::kick() {
  // One loop at a time. A step already queued sees whatever made this kick;
  // a second loop would take its own step after the first had stopped to
  // wait for a header's answer, and send that file's data unasked.
  if (step_queued_) return;
  step_queued_ = true;
  const vexa::refc_obj<transfer_impl> self(&run_);
  run_.post([self, this] {
    step_queued_ = false;
    bool more = false;
    // Held records never outlast the loop, however its step ends.
    struct step_end {
      sending_run& sender;
      const bool& more;
      ~step_end() {
        if (!more) sender.file_records_.reset();
      }
    } end{*this, more};
    more = send_step();
    if (more) kick();
  });
}

bool sending_run::send_step() {
  if (run_.paused() || run_.cancelled() || !run_.sending()) return false;
  if (budget_ < 0 && open_acks_ > 0) return false;
  if (header_waits_) return false;
  if (run_.has_finished() || pace_pending_) return false;
  if (const int64_t delay = pace_delay(); delay > 0) {
    pace_pending_ = true;
    const int64_t started = vexa::relative_time();
    const vexa::refc_obj<transfer_impl> self(&run_);
    vexa::schedule_task(started + delay, vexa::stt_absolute, false, vexa::runnable_of([self, this, started] {
                          self->post([this, started] { pace_timer_fired(started); });
                        }));
    return false;
  }
  if (!file_) {
    bool chunk_follows = false;
    const bool go_on = start_entry(chunk_follows);
    if (!chunk_follows) return go_on;
  }
  return send_chunk();
}

void sending_run::pace_timer_fired(int64_t started) {
  pace_pending_ = false;
  const int64_t idle = vexa::relative_time() - started;
  run_.with_meters([idle](speed_meter& a, speed_meter&) { a.add_idle(idle); });
  kick();
}

bool sending_run::start_entry(bool& chunk_follows) {
  crc_ = 0;
  file_read_ = 0;
  file_size_ = 0;
  if (entries_.empty()) {
    run_.send_reason(ft::wire::k_eot);
    return false;
  }
  const entry next = entries_.front();
  entries_.pop_front();
  content_hash_->clear();
  prepared_.reset();
  if (next.mode == -1) {
    base_folder_ = next.path;
    return true;
  }
  struct stat info {};
  if (::lstat(next.path.c_str(), &info) != 0) {
    log_.log_fmt_s("failed to get meta data %1% - ignoring", next.path);
    return true;
  }
  const bool is_file = next.mode == 0;
  int64_t size = static_cast<int64_t>(next.size);
  if (is_file && info.st_size != size) {
    log_.log_fmt_s("file size %1% is different !!", next.path);
    size = info.st_size;
  }
  const bool sync = run_.kind() == transfer_impl::k_sync;
  // A file this side cannot open (no access, a FIFO, a link) is left out,
  // named to both sides: the rest of the run is worth keeping.
  if (is_file && !ft::file::open(file_, next.path, ft::file::k_read)) {
    if (sync) log_.log("sync ignoring");
    progress_ += size;
    run_.skip_entry(relative_name(next.path, base_folder_),
                    S_ISLNK(info.st_mode) ? transfer_impl::skip_cause::link : transfer_impl::skip_cause::unreadable);
    return true;
  }
  file_size_ = size;

  ft::wire::file_header header;
  header.is_file = is_file;
  header.name = relative_name(next.path, base_folder_);
  header.size = static_cast<uint64_t>(size);
  header.modified = info.st_mtime;
  header.changed = info.st_ctime;
  header.directory_mark = !is_file && ft::flags::sync_directory_mark.enabled();
  const netbuf packet = ft::wire::write_file_header(header, run_.id(), sync, run_.session().has_rpc_v2.load());
  hand_over(packet, true, 0);
  // Only once the header is on its way: a file-manager or synchronising
  // run waits for its answer, and the log line and the published name
  // cost as much as the rest of the header's making.
  log_.log_fmt_s("Started sending file %1%", next.path);
  run_.set_progress_file(next.path);
  file_records_.reset();
  budget_ -= packet.size();
  window_ -= packet.size();
  ++open_acks_;

  if (!file_) return true;
  if (run_.kind() != transfer_impl::k_simple && !goes_ahead(size)) {
    // The receiver answers the header first: it may resume or skip. Only
    // that answer lets the data go, whatever else kicks the loop meanwhile
    // (a pause lifted while an MD5 is worked out, say).
    header_waits_ = true;
    publish_progress();
    prepare_first_chunk();
    return false;
  }
  chunk_follows = true;
  return true;
}

bool sending_run::goes_ahead(int64_t size) const {
  // A peer that said so answers such a file's header with "ok" or a stop,
  // never with a resume: its data may follow at once, and the next file's
  // header behind them, as far as the budget lets.
  const int64_t limit = run_.session().peer_ahead_limit.load();
  return run_.kind() == transfer_impl::k_file_manager && limit > 0 && size <= limit;
}

template <typename Read>
void sending_run::read_pieces(chunk_reads& reads, int64_t left, vexa::zlib_compress* compressor,
                              xstd::sha256& content_hash, Read read_piece) {
  const int64_t chunk_size = reads.chunk_size;
  for (;;) {
    // Never past the size the header announced: bytes added since belong
    // to no file the receiver expects.
    const int64_t want = std::min(chunk_size, left - reads.raw.size());
    netbuf read;
    if (want > 0) read_piece(read, static_cast<int32_t>(want));
    const int64_t got = read.size();
    update_crc(reads.crc, read);
    content_hash.update(read);
    reads.at_end = got < chunk_size;
    if (got > 0) {
      reads.raw.append(read);
      if (compressor) compressor->push(reads.packed, read);
    }
    if (!compressor || reads.at_end) break;
    if (reads.raw.size() >= k_merged_reads * chunk_size || reads.packed.size() >= chunk_size) break;
  }
  if (!compressor) return;
  reads.held_until_flush = reads.packed.empty();
  compressor->sync_flush(reads.packed);
}

void sending_run::prepare_first_chunk() {
  // Only a file-manager run: a synchronising run's receiver skips most
  // headers of an unchanged folder, and the early chunk would delay each skip.
  if (run_.kind() != transfer_impl::k_file_manager) return;
  if (!file_ || !run_.session().zip_on.load() || file_size_ > k_max_prepared_file) return;
  auto prepared = std::make_unique<prepared_chunk>();
  prepared->content_hash = std::make_unique<xstd::sha256>();
  prepared->reads.chunk_size = chunk_size_;
  // pread leaves the read position where the answer expects it.
  const int descriptor = file_->descriptor();
  // Taken before the reads: a change while they run shows as well.
  prepared->stamp = change_stamp(descriptor);
  int64_t offset = 0;
  bool failed = false;
  try {
    // A copy that zlib has no memory for costs only the early chunk.
    prepared->compressor = compressor_ ? compressor_->copy() : std::make_unique<vexa::zlib_compress>(false);
    read_pieces(prepared->reads, file_size_, prepared->compressor.get(), *prepared->content_hash,
                [&](netbuf& out, int32_t want) {
                  char* space = out.allocate_back(want);
                  ssize_t got = -1;
                  do {
                    got = ::pread(descriptor, space, static_cast<size_t>(want), offset);
                  } while (got < 0 && errno == EINTR);
                  failed = failed || got < 0;
                  out.erase_back(want - static_cast<int32_t>(got < 0 ? 0 : got));
                  offset += got < 0 ? 0 : got;
                });
  } catch (const vexa::exception&) {
    failed = true;
  }
  // The chunk made after the answer meets the same failure and reports it.
  if (!failed && prepared->stamp) prepared_ = std::move(prepared);
}

bool sending_run::send_chunk() {
  const bool compressed = run_.session().zip_on.load();
  chunk_reads reads;
  // The answer may have waited long (a dialog of the peer's): a file
  // changed since would otherwise arrive as its old start and its new end.
  if (prepared_ && change_stamp(file_->descriptor()) != prepared_->stamp) prepared_.reset();
  const bool whole_file = prepared_ && prepared_->reads.at_end && prepared_->reads.held_until_flush;
  if (prepared_ && compressed && file_read_ == 0 && (prepared_->reads.chunk_size == chunk_size_ || whole_file)) {
    // The seek first: one that fails leaves the live compressor and hash
    // as the bytes sent so far left them.
    const auto read = static_cast<off_t>(prepared_->reads.raw.size());
    if (!prepared_->reads.at_end && ::lseek(file_->descriptor(), read, SEEK_SET) != read) {
      throw vexa::exception::system_error_context("sending_run::send_chunk", "lseek", file_->path());
    }
    reads = std::move(prepared_->reads);
    compressor_ = std::move(prepared_->compressor);
    content_hash_ = std::move(prepared_->content_hash);
  } else {
    if (compressed && !compressor_) compressor_ = std::make_unique<vexa::zlib_compress>(false);
    reads.chunk_size = chunk_size_;
    reads.crc = crc_;
    read_pieces(reads, file_size_ - file_read_, compressed ? compressor_.get() : nullptr, *content_hash_,
                [&](netbuf& out, int32_t want) { ft::file::read_chunk(file_, out, want); });
  }
  prepared_.reset();
  crc_ = reads.crc;
  const int64_t got = reads.raw.size();
  progress_ += got;
  file_read_ += got;
  if (reads.at_end) {
    file_.reset();
    if (!file_records_) file_records_.emplace(run_);
    run_.file_finished(xstd::hexcode(content_hash_->finish()), file_read_);
    if (file_read_ != file_size_) log_.log("failed - read size smaller !!!");
  }
  const netbuf& raw = reads.raw;
  const netbuf& packed = reads.packed;

  ft::wire::data_chunk chunk;
  chunk.crc = crc_;
  chunk.sequence = sequence_++;
  chunk.raw_count = raw.size();
  chunk.data = compressed ? packed : raw;
  netbuf packet = ft::wire::write_data_chunk(chunk, run_.id(), compressed);
  // What the request flag and the envelope add after the chunk proper.
  netbuf tail;
  vexa_packet<bool>::push(tail, false);
  ft::wire::push_envelope(tail, run_.id(), ft::wire::k_data_chunk);
  const int64_t built = packet.size() - tail.size();
  const bool asks = window_ > 0 && window_ <= built;
  if (asks) {
    chunk.ack_request = true;
    packet = ft::wire::write_data_chunk(chunk, run_.id(), compressed);
    publish_progress();
  }
  const int64_t size = packet.size();
  budget_ -= size;
  // A window that this chunk's flag and envelope used up without asking
  // leaves the next chunk to ask.
  window_ = !asks && window_ > 0 && window_ <= size ? 1 : window_ - size;
  if (asks) ++open_acks_;
  hand_over(packet, asks, raw.size() - chunk.data.size());
  return true;
}

void sending_run::hand_over(const netbuf& packet, bool asks_ack, int64_t saved) {
  const int64_t size = packet.size();
  run_.with_meters([&](speed_meter& a, speed_meter& b) {
    a.add_sent(size, asks_ack);
    b.add_sent(size + saved, asks_ack);
  });
  run_.session().send_packet(packet);
}

void sending_run::publish_progress() { run_.publish("progress.done", progress_); }

int64_t sending_run::pace_delay() {
  const int64_t limit = run_.limit_bps();
  if (limit <= 0) return 0;
  int64_t delay = 0;
  run_.with_meters([&](speed_meter& a, speed_meter&) { delay = a.delay_ms(static_cast<double>(limit) * 97 / 100); });
  return std::min<int64_t>(delay * 107 / 100, 900);
}

void sending_run::on_ack() {
  if (open_acks_ > 0) --open_acks_;
  if (open_acks_ == 0) {
    header_waits_ = false;
    double rate = 0;
    run_.with_meters([&](speed_meter& a, speed_meter&) {
      rate = a.throughput();
      a.drop_old();
    });
    rate = std::max(rate, 10.0);
    if (const int64_t limit = run_.limit_bps(); limit > 0) rate = std::min(rate, static_cast<double>(limit));
    // 64 bits and capped: the product of a fast link's rate overflows 32
    // bits, and a negative budget would never ask for an acknowledgement.
    budget_ = static_cast<int64_t>(std::min(rate * 1664, static_cast<double>(k_max_budget)));
    window_ = budget_ / 2;
    chunk_size_ = std::min<int64_t>(budget_ > 9999 ? budget_ / 50 : 200, k_max_chunk);
    // Only the last answer goes on: an earlier one (a folder's header, say)
    // must not send the data of a file whose header is still unanswered.
    kick();
  }
}

void sending_run::on_resume(int64_t offset) {
  log_.log(vexa::fmt("file already copied tils %1%").add(std::to_string(offset)).str());
  if (!file_) return;
  if (offset > file_size_) {
    run_.send_reason(ft::wire::k_invalid_message);
    return;
  }
  const int64_t position = file_read_;
  int64_t skipped = 0;
  if (offset < 0) {
    skipped = file_size_ - position;
    file_.reset();
  } else {
    if (position < offset) {
      if (::lseek(file_->descriptor(), offset, SEEK_SET) != offset) {
        throw vexa::exception::system_error_context("sending_run::on_resume", "lseek", file_->path());
      }
      file_read_ = offset;
    }
    skipped = offset - position;
  }
  progress_ += skipped;
  run_.with_meters([skipped](speed_meter&, speed_meter& b) { b.add_sent(skipped, false); });
}

void sending_run::on_md5_request(int64_t length) {
  log_.log(vexa::fmt("calc file md5 %1%").add(std::to_string(length)).str());
  const int64_t covered = length < 0 ? file_size_ : length;
  if (!file_ || covered > file_size_) {
    run_.send_reason(ft::wire::k_invalid_message);
    return;
  }
  // From the file's start, whatever was read already: the receiver holds
  // the file's first bytes. pread leaves the read position as it was.
  xstd::md5 digest;
  std::vector<char> block(static_cast<size_t>(std::min(covered, k_md5_block)));
  for (int64_t done = 0; done < covered;) {
    const size_t want = static_cast<size_t>(std::min(covered - done, k_md5_block));
    const ssize_t got = ::pread(file_->descriptor(), block.data(), want, done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw vexa::exception::system_error_context("sending_run::on_md5_request", "pread", file_->path());
    if (got == 0) break;
    digest.update(block.data(), static_cast<size_t>(got));
    done += got;
  }
  const netbuf answer = ft::wire::write_md5_answer(run_.id(), static_cast<uint64_t>(length), digest.finish());
  hand_over(answer, false, 0);
}

void sending_run::close_file() {
  file_.reset();
  prepared_.reset();
}

}  // namespace ft_impl
