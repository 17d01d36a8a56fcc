#include "filexfer/receiving_run.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>
#include <vector>

#include "base/core/exception.h"
#include "base/log/fmt.h"
#include "base/net-buffers/packet.h"
#include "base/tasks/runnable.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "common/plugin-host/plugin_translator.h"
#include "filexfer/flags.h"
#include "filexfer/part_files.h"
#include "filexfer/paths.h"
#include "filexfer/sync_records.h"
#include "filexfer/wire.h"
#include "flags/item.h"

namespace ft_impl {

namespace {

flag::item audit_to_server("2020-10-29 QUORLUMVAR-5569 add support for sending audit logs to zpx", false);
flag::item content_hash("2020-11-03 QUORLUMVAR-5572 add hash and file size to file transfer audit", true);
flag::item finish_with_hash("2021-04-07 QUORLUMVAR-5734 add file hash to finish event in file transfer", true);

constexpr int64_t k_md5_block = 262144;

void update_crc(uint32_t& crc, const netbuf& data) {
  for (netbuf::iterator piece(data); piece.valid(); piece.next()) {
    const char* bytes = nullptr;
    int length = 0;
    piece.get(bytes, length);
    vexa::update_crc_32(&crc, bytes, static_cast<size_t>(length));
  }
}

// Feeds the first length bytes of fd to hash, from the file's start
// whatever its position; false when it is shorter or cannot be read.
bool hash_prefix(int fd, int64_t length, xstd::crypto_hash_common& hash) {
  std::vector<char> block(static_cast<size_t>(std::min(std::max<int64_t>(length, 1), k_md5_block)));
  for (int64_t done = 0; done < length;) {
    const size_t want = static_cast<size_t>(std::min(length - done, k_md5_block));
    const ssize_t got = ::pread(fd, block.data(), want, done);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    hash.update(block.data(), static_cast<size_t>(got));
    done += got;
  }
  return true;
}

std::string folder_part(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

}  // namespace

// What the steps of target creation, the destination and the placing of
// files see of the run, and how its questions reach the person.
class receiving_logic::face final : public receiving_run, public ft::questions {
public:
  explicit face(receiving_logic& logic) : logic_(logic) {}

  kind_type kind() override { return static_cast<kind_type>(logic_.run_.kind()); }
  std::string state_id() override { return logic_.run_.state_id(); }
  ft::questions& asker() override { return *this; }
  void send_ack(int64_t reason, const netbuf& argument) override { logic_.run_.SendAckAbort(reason, argument); }
  void handle_abort(int64_t reason, const netbuf& argument) override {
    logic_.run_.HandleAbort(reason, argument, false);
  }
  uint64_t total_size() override { return logic_.total_; }
  uint64_t progress() override { return logic_.progress_; }
  void publish_destination(const std::string& folder) override { logic_.run_.set_destination(folder); }
  received_file& current() override { return logic_.current_; }
  std::string relative_name() override { return logic_.relative_; }
  void set_relative_name(const std::string& name) override {
    logic_.relative_ = name;
    logic_.current_.target_path = logic_.destination_.folder() + "/" + name;
  }
  std::unique_ptr<ft::file>& open_file() override { return logic_.file_; }
  void set_part_file_created() override { logic_.part_file_created_ = true; }
  void skip_file(uint64_t size) override {
    // With no file open, late chunks of the skipped file are dropped.
    logic_.file_.reset();
    logic_.waiting_md5_ = true;
    logic_.count_done(size);
    logic_.publish_done();
  }
  bool cancelled() override { return logic_.run_.cancelled(); }
  void cancel_run(bool remote) override { logic_.run_.cancel_run(remote); }
  bool peer_pre_shutdown() override { return logic_.pre_shutdown_; }
  bool dialogs_on_peer() override { return logic_.run_.peer_initiated(); }
  vexa::tr_callback& translator() override { return *plugin::get_translator(); }

  quorjson::element ask(node where, const std::string& handler, const quorjson::element& argument) override {
    ft::transfer_session& session = logic_.run_.session();
    return logic_.run_.ask_person(where == k_plugin ? session.node() : session.root(), handler, argument);
  }

private:
  receiving_logic& logic_;
};

receiving_logic::receiving_logic(transfer_impl& run, uint64_t total)
    : run_(run),
      prefix_(run.key() + " "),
      log_("ft_recv", true, &prefix_),
      face_(std::make_unique<face>(*this)),
      total_(total),
      pre_shutdown_(run.session().pre_shutdown) {
  current_.placed_mode = new_file_mode();
}

receiving_logic::~receiving_logic() = default;

ft::questions& receiving_logic::asker() { return *face_; }

receiving_logic& attach_receiving_logic(transfer_impl& run, uint64_t total) {
  auto logic = std::make_unique<receiving_logic>(run, total);
  receiving_logic& made = *logic;
  run.set_receiving_steps(std::move(logic));
  return made;
}

bool receiving_logic::open(const std::string& folder) { return settle_destination(folder, false); }

bool receiving_logic::open_named(const std::string& folder) { return settle_destination(folder, true); }

bool receiving_logic::settle_destination(const std::string& folder, bool named) {
  prefix_ = run_.key() + " ";
  run_.publish("progress.size", static_cast<int64_t>(total_));
  const bool settled =
      named ? destination_.take_named_folder(*face_, folder) : destination_.set_destination(*face_, folder);
  if (!settled) return false;
  run_.SendAckAbort(ft::wire::k_ok);
  return true;
}

void receiving_logic::stop(int64_t reason) { stop_run(*face_, reason); }

void receiving_logic::count_done(uint64_t bytes) {
  progress_ += bytes;
  run_.with_meters([bytes](speed_meter&, speed_meter& b) { b.add_received(static_cast<int64_t>(bytes)); });
}

void receiving_logic::publish_done() { run_.publish("progress.done", static_cast<int64_t>(progress_)); }

void receiving_logic::file_header(const netbuf& packet) {
  // The sender waits for this header's answer: the records of the file
  // closed and the one opened follow it.
  const transfer_impl::record_hold records(run_);
  if (file_) {
    CloseRecvFile();
    // A file that could not be completed stopped the run.
    if (run_.has_finished()) return;
    if (run_.kind() == transfer_impl::k_simple && !apply_pending_destination()) return;
  }
  receive_file(packet);
}

int32_t receiving_logic::receive_file(const netbuf& header) {
  using namespace ft::wire;
  if (ft::flags::ack_abort_on_cancel.enabled() && pre_shutdown_ && run_.cancelled()) return 1;
  crc_ = 0;
  bytes_received_ = 0;
  file_size_ = 0;
  if (content_hash.enabled()) content_hash_.clear();

  netbuf rest = header;
  std::string name;
  bool is_file = true;
  vexa_packet<std::string>::pop(rest, name);
  vexa_packet<bool>::pop(rest, is_file);
  const uint64_t size = read_header_size(rest);
  if (!run_.session().has_rpc_v2.load()) vexa::replace_all(name, "\\", "/");
  use_part_file_ = false;
  waiting_md5_ = false;
  md5_asked_ = false;
  part_file_created_ = false;
  if (size > k_max_file_size) {
    log_.log(vexa::fmt("file size %1% out of range").add(std::to_string(size)).str());
    stop(k_invalid_message);
    return 1;
  }
  // The peer's name never leaves the destination.
  const std::optional<std::string> target = ft::received_target(destination_.folder(), name);
  if (!target) {
    log_.log_fmt_s("refused name %1%", name);
    stop(is_file ? k_cannot_create_file : k_cannot_create_directory);
    return 1;
  }
  relative_ = name;
  current_.target_path = *target;
  current_.header = rest;
  current_.kept_old_path.clear();
  file_size_ = size;

  run_.set_progress_file(current_.target_path);
  if (audit_to_server.enabled()) run_.audit_event("start", 1, false);
  run_.audit_event("start", 2, false);

  const bool sync = run_.kind() == transfer_impl::k_sync;
  bool request_md5 = false;
  if (is_file && sync) {
    if (pre_shutdown_ && run_.cancelled()) {
      stop(k_user_aborted);
      return 1;
    }
    bool same_size_and_kind = false;
    uint64_t gained = 0;
    const int32_t status = CheckSyncFileStatus(current_, same_size_and_kind, gained);
    request_md5 = same_size_and_kind;
    if (status == 0) {
      log_.log_fmt_s("Skip %1%", current_.target_path);
      write_sync_record(current_);
      waiting_md5_ = true;
      run_.SendAckAbort(k_skip_file);
      count_done(gained);
      publish_done();
      return 1;
    }
  }

  log_.log_fmt_s("Recv file %1%", current_.target_path);
  int64_t part_length = 0;
  if (!is_file) {
    if (!safe_folder(relative_, true, nullptr)) {
      log_.log_fmt_s("cannot create directory %1%", current_.target_path);
      stop(k_cannot_create_directory);
      return 1;
    }
  } else {
    if (!safe_folder(folder_part(relative_), false, nullptr)) {
      log_.log_fmt_s("no safe folder for %1%", current_.target_path);
      stop(k_cannot_create_file);
      return 1;
    }
    if (const int32_t opened = open_file_entry(request_md5, part_length); opened != 0) return opened;
  }
  return after_open(is_file, request_md5, part_length);
}

int32_t receiving_logic::open_file_entry(bool& request_md5, int64_t& part_length) {
  // A simple transfer writes into a work folder of its own: an old part
  // file there is none of its making, and it never resumes.
  // Nor does a file-manager file that the peer streams right behind its
  // header: a resume would come too late for it.
  const std::string part = current_.target_path + ".file_part";
  const bool streams_unasked = run_.kind() == transfer_impl::k_file_manager &&
                               run_.session().peer_ahead_limit.load() > 0 &&
                               file_size_ <= static_cast<uint64_t>(ft::transfer_session::k_ahead_limit);
  struct stat info {};
  if (run_.kind() != transfer_impl::k_simple && !streams_unasked && ::lstat(part.c_str(), &info) == 0 &&
      ft::file::open(file_, part, ft::file::k_update)) {
    // Read and write: its start is hashed through this same handle.
    const int64_t length = ft::file::size(file_);
    if (length == 0 || static_cast<uint64_t>(length) > file_size_) {
      // Longer than the file it would continue: no start of it.
      log_.log("Ignore old part file");
      file_.reset();
    } else {
      request_md5 = true;
      part_length = length;
      log_.log(vexa::fmt("Requesting md5 of size %1%").add(std::to_string(length)).str());
    }
  }
  if (!file_) return OpenTargetFile(*face_, static_cast<int64_t>(file_size_));
  return 0;
}

int32_t receiving_logic::after_open(bool is_file, bool request_md5, int64_t part_length) {
  using namespace ft::wire;
  if (run_.kind() == transfer_impl::k_simple) received_.push_back(current_.target_path);
  if (!request_md5) {
    run_.SendAckAbort(k_ok);
  } else {
    waiting_md5_ = true;
    md5_asked_ = true;
    if (part_length > 0) {
      use_part_file_ = true;
      run_.SendAckAbort(k_get_md5, offset_argument(static_cast<uint64_t>(part_length)));
    } else {
      run_.SendAckAbort(k_get_md5);
    }
  }
  if (is_file && run_.kind() == transfer_impl::k_sync) publish_done();
  return 0;
}

void receiving_logic::data_chunk(const netbuf& packet) {
  using namespace ft::wire;
  if (run_.cancelled()) {
    stop(k_user_aborted);
    return;
  }
  netbuf rest = packet;
  bool ack_request = false;
  vexa_packet<bool>::pop(rest, ack_request);
  if (!file_) {
    if (waiting_md5_) {
      // A skipped file's late chunk.
      if (ack_request) run_.SendAckAbort(k_ok);
      return;
    }
    log_.log("file not opened");
    stop(k_cannot_create_file);
    return;
  }
  if (waiting_md5_) {
    // Senders wait for the answer to their header before they stream.
    log_.log("data before the md5 answer");
    stop(k_invalid_message);
    return;
  }
  const bool compressed = run_.session().zip_on.load();
  netbuf data;
  netbuf wire_data;
  if (!compressed) {
    vexa_packet<netbuf>::pop(rest, data);
    wire_data = data;
  } else {
    std::string marker;
    int raw_count = 0;
    vexa_packet<std::string>::pop(rest, marker);
    vexa_packet<int>::pop(rest, raw_count);
    vexa_packet<netbuf>::pop(rest, wire_data);
    if (marker == "z") {
      if (!inflater_) inflater_ = std::make_unique<vexa::zlib_decompress>(false, static_cast<int>(k_max_raw_chunk));
      try {
        inflater_->push(data, wire_data);
      } catch (const vexa::exception&) {
        // Damaged, or more than one chunk may hold: the chunk's check fails.
        log_.log(vexa::fmt("failed to extract buffer bufferseq=%1%").add(std::to_string(sequence_)).str());
        stop(k_invalid_md5);
        return;
      }
    } else {
      data = wire_data;
    }
    if (raw_count != data.size()) {
      log_.log(vexa::fmt("failed to extract full bufferseq=%1% orig=%2% got=%3%")
                   .add(std::to_string(sequence_))
                   .add(std::to_string(raw_count))
                   .add(std::to_string(data.size()))
                   .str());
      stop(k_invalid_md5);
      return;
    }
    if (!rest.empty()) {
      unsigned long long sequence = 0;
      unsigned int crc = 0;
      vexa_packet<unsigned long long>::pop(rest, sequence);
      vexa_packet<unsigned int>::pop(rest, crc);
      update_crc(crc_, data);
      if (sequence != sequence_) {
        log_.log(vexa::fmt("failed - invalid file sequence got=%1% exp=%2%")
                     .add(std::to_string(sequence))
                     .add(std::to_string(sequence_))
                     .str());
        stop(k_invalid_md5);
        return;
      }
      if (crc != crc_) {
        log_.log(vexa::fmt("failed - crc error seq=%1%").add(std::to_string(sequence)).str());
        stop(k_invalid_md5);
        return;
      }
    }
  }
  const uint64_t length = static_cast<uint64_t>(data.size());
  if (length > file_size_ - bytes_received_) {
    log_.log("failed - more data than the file's size");
    stop(k_invalid_md5);
    return;
  }
  bytes_received_ += length;
  ++sequence_;
  if (!write_data(data)) {
    // The sender's person learns why, not only that a write failed.
    if (errno == ENOSPC || errno == EDQUOT) {
      stop_with_text(*face_, k_cannot_write_file, "Unable to save files because there is not enough disk space.");
    } else {
      stop(k_cannot_write_file);
    }
    return;
  }
  const int64_t saved = data.size() - wire_data.size();
  if (saved > 0) run_.with_meters([saved](speed_meter&, speed_meter& b) { b.add_received(saved); });
  if (ack_request) {
    publish_done();
    run_.SendAckAbort(k_ok);
  }
}

bool receiving_logic::write_data(const netbuf& data) {
  // One call for the whole chunk, which inflating leaves in several pieces.
  std::vector<iovec> pieces;
  for (netbuf::iterator piece(data); piece.valid(); piece.next()) {
    const char* bytes = nullptr;
    int length = 0;
    piece.get(bytes, length);
    if (length > 0) pieces.push_back({const_cast<char*>(bytes), static_cast<size_t>(length)});
  }
  for (size_t first = 0; first < pieces.size();) {
    const int count = static_cast<int>(std::min<size_t>(pieces.size() - first, IOV_MAX));
    const ssize_t wrote = ::writev(file_->descriptor(), pieces.data() + first, count);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      // A write of nothing without an error: the disk is full.
      if (wrote == 0) errno = ENOSPC;
      const int error = errno;
      log_.log_fmt_s("failed to write %1%", file_->path());
      errno = error;
      return false;
    }
    // A short write goes on inside the piece it ended in.
    size_t left = static_cast<size_t>(wrote);
    while (first < pieces.size() && left >= pieces[first].iov_len) left -= pieces[first++].iov_len;
    if (left > 0) {
      pieces[first].iov_base = static_cast<char*>(pieces[first].iov_base) + left;
      pieces[first].iov_len -= left;
    }
  }
  if (content_hash.enabled()) content_hash_.update(data);
  progress_ += static_cast<uint64_t>(data.size());
  return true;
}

void receiving_logic::md5_answer(const netbuf& packet) {
  using namespace ft::wire;
  const std::string digest = read_md5_answer(packet);
  if (!md5_asked_) {
    log_.log("md5 answer not asked for");
    return;
  }
  md5_asked_ = false;
  waiting_md5_ = false;
  std::string local;
  int64_t length = 0;
  if (use_part_file_ && file_) {
    // The part file is the run's own, open for writing: hashed through
    // that handle, as no second one is given for it.
    xstd::md5 hash;
    length = ft::file::size(file_);
    if (hash_prefix(file_->descriptor(), length, hash)) local = hash.finish();
  } else {
    std::unique_ptr<ft::file> in;
    if (ft::file::open(in, current_.target_path, ft::file::k_read)) {
      xstd::md5 hash;
      length = ft::file::size(in);
      if (hash_prefix(in->descriptor(), length, hash)) local = hash.finish();
    }
  }
  const bool match = !local.empty() && local == digest;
  log_.log(vexa::fmt("md5 check returned %1% - continue %2%")
               .add(match ? "1" : "0")
               .add(use_part_file_ ? "1" : "0")
               .str());
  if (match) {
    count_done(static_cast<uint64_t>(length));
    if (!use_part_file_) {
      mark_files_same();
      run_.SendAckAbort(k_skip_file);
    } else {
      // What the part file holds counts as received; the stream goes on
      // after it, its CRC counted from there as the sender counts it.
      bytes_received_ = static_cast<uint64_t>(length);
      if (content_hash.enabled()) hash_prefix(file_->descriptor(), length, content_hash_);
      if (::lseek(file_->descriptor(), 0, SEEK_END) < 0) {
        log_.log_fmt_s("failed to seek in %1%", file_->path());
        stop(k_cannot_write_file);
        return;
      }
      run_.SendAckAbort(k_skip_file, offset_argument(static_cast<uint64_t>(length)));
    }
    publish_done();
    return;
  }
  if (use_part_file_ && file_) {
    // The sender goes on from its start: so does the part file.
    if (::ftruncate(file_->descriptor(), 0) != 0 || ::lseek(file_->descriptor(), 0, SEEK_SET) != 0) {
      log_.log_fmt_s("failed to empty %1%", file_->path());
      stop(k_cannot_write_file);
      return;
    }
    use_part_file_ = false;
  }
  run_.SendAckAbort(k_ok);
}

void receiving_logic::mark_files_same() {
  log_.log("Files same - marking it so");
  file_.reset();
  try {
    ft::delete_locked_file(current_.target_path + ".file_part");
  } catch (const vexa::exception& e) {
    log_.log_fmt_s("part file stays: %1%", e.description());
  }
  if (apply_file_times(current_)) write_sync_record(current_);
}

int32_t receiving_logic::CloseRecvFile() {
  if (!file_) return 0;
  log_.log_fmt_s("CloseRecvFile %1%", current_.target_path);
  file_.reset();
  if (finish_with_hash.enabled()) {
    run_.file_finished(content_hash.enabled() ? xstd::hexcode(content_hash_.finish()) : std::string(),
                       static_cast<int64_t>(bytes_received_));
  }
  // What a cancelled run leaves is removed, never put in place.
  if (run_.cancelled()) return 0;
  const std::string& target = current_.target_path;
  if (!part_file_complete(target + ".file_part", current_.header)) {
    log_.log_fmt_s("file shorter than announced: %1%", target);
    stop(ft::wire::k_invalid_md5);
    // Also when the run had ended already: the peer learns that this file
    // was not saved.
    run_.cancel_run(false);
    return -1;
  }
  switch (run_.kind()) {
    case transfer_impl::k_simple:
      if (!finish_part_file(current_, target)) {
        log_.log_fmt_s("Failed to move file %1%", target);
        return -1;
      }
      return 0;
    case transfer_impl::k_file_manager: {
      const int32_t code = target_exists_code(current_);
      if (code == 2 || code == 0) return ask_conflict(*face_);
      if (code != 1) return 0;
      if (!finish_part_file(current_, target)) {
        log_.log_fmt_s("Failed to move file %1%", target);
        return -1;
      }
      return 0;
    }
    default: break;
  }
  bool same_size_and_kind = false;
  uint64_t unused = 0;
  const int32_t status = CheckSyncFileStatus(current_, same_size_and_kind, unused);
  log_.log(vexa::fmt("fixing file - CheckSyncFileStatus %1%").add(std::to_string(status)).str());
  if (status == 2 && !keep_both_rename(current_)) {
    log_.log_fmt_s("Failed to backup file %1%", target);
    return -1;
  }
  if (!finish_part_file_in_place(current_)) {
    log_.log_fmt_s("Failed to move file %1%", target);
    return -1;
  }
  write_sync_record(current_);
  return status;
}

void receiving_logic::choose_destination(const std::string& folder) {
  if (!folder.empty()) pending_destination_ = folder;
}

bool receiving_logic::apply_pending_destination() {
  const int32_t kind = run_.kind();
  const bool applies = ft::flags::ack_abort_on_cancel.enabled() ? kind != transfer_impl::k_file_manager
                                                                 : kind != transfer_impl::k_sync;
  if (!applies || pending_destination_.empty()) return true;
  const std::string chosen = std::move(pending_destination_);
  pending_destination_.clear();
  if (!destination_.set_destination(*face_, chosen)) return false;
  current_.target_path = destination_.folder() + "/" + relative_;
  return safe_folder(folder_part(relative_), true, &received_);
}

bool receiving_logic::safe_folder(const std::string& relative, bool create, std::vector<std::string>* created) {
  int fd = ::open(destination_.folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string path = destination_.folder();
  size_t start = 0;
  while (start < relative.size()) {
    size_t end = relative.find('/', start);
    if (end == std::string::npos) end = relative.size();
    const std::string name = relative.substr(start, end - start);
    start = end + 1;
    path += "/" + name;
    // A link on the way could lead anywhere: only real folders are walked.
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create) {
      if (::mkdirat(fd, name.c_str(), 0777) == 0 && created) created->push_back(path);
      next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    ::close(fd);
    if (next < 0) {
      log_.log_fmt_s("not a folder of its own: %1%", path);
      return false;
    }
    fd = next;
  }
  ::close(fd);
  return true;
}

void receiving_logic::close_and_ask(std::function<void()> then) {
  CloseRecvFile();
  ask_transfer_done();
  // A cancelled run removes the part file it made; nothing it did not make
  // is touched, and a target it never replaced stays as it was.
  if (run_.cancelled() && part_file_created_ && !relative_.empty()) {
    try {
      ft::delete_locked_file(current_.target_path + ".file_part");
    } catch (const vexa::exception& e) {
      log_.log_fmt_s("part file stays: %1%", e.description());
    }
  }
  then();
}

void receiving_logic::clean_up() {
  if (!received_.empty()) {
    try {
      ft::delete_locked_file(current_.target_path + ".file_part");
    } catch (const vexa::exception&) {
    }
  }
  if (run_.kind() == transfer_impl::k_simple) {
    ft_clean::remove_tmp_files(received_);
    destination_.release_work_marks();
    ft_clean::remove_tmp_dirs(destination_.used());
  }
}

}  // namespace ft_impl

namespace ft_impl {

quorjson::element transfer_impl::ask_person(const plugin_abi::state_ref& node, const std::string& handler,
                                            const quorjson::element& argument) {
  // A person may take long to answer; what happened so far is on record.
  write_held_records();
  // The wait is there before the question: a cancel that comes once the
  // handler has it refuses the wait.
  vexa::fut<int> waited;
  {
    const vexa::rec_lock hold(answer_lock_);
    answer_ = waited;
  }
  const vexa::fut<quorjson::element> answer = node.call(handler, argument);
  answer.then(vexa::executor::immediate(), vexa::runnable_of([waited]() mutable {
    try {
      waited.set(1);
    } catch (...) {
    }
  }));
  // A cancel, or the connection's end, that came before the wait began
  // refuses it at once.
  if (cancelled_ || !session_->program_interface()) fail_answer();
  waited.sync();
  {
    const vexa::rec_lock hold(answer_lock_);
    answer_.reset();
  }
  if (const vexa::exception* refused = waited.exception()) throw *refused;
  return answer.get();
}

}  // namespace ft_impl
