#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "base/text/hash.h"
#include "filexfer/destination.h"
#include "filexfer/file.h"
#include "filexfer/placing.h"
#include "filexfer/target_files.h"
#include "filexfer/transfer_impl.h"

namespace ft_impl {

// The receiving half of a run: turns the sender's headers and chunks into
// files below the run's destination, each written to its target's part
// file and put in place when the next header comes or the run ends; offers
// an old part file of a synchronising or file-manager copy for resumption.
// The run owns it; every call comes on the run's executor, and a question
// to the person blocks that executor until it is answered or the run is
// cancelled.
class receiving_logic final : public receiving_steps {
public:
  // The most bytes one chunk may carry once inflated: a sender merges up to
  // 2048 reads of at most 16,384 bytes, and one read more at a file's end.
  static constexpr int64_t k_max_raw_chunk = int64_t{2049} * 16384;
  // Sizes beyond this are no file's.
  static constexpr uint64_t k_max_file_size = uint64_t{1} << 62;

  // total: the bytes the sender announced for the whole run.
  receiving_logic(transfer_impl& run, uint64_t total);
  ~receiving_logic() override;
  receiving_logic(const receiving_logic&) = delete;
  receiving_logic& operator=(const receiving_logic&) = delete;

  // After the run started: settles the destination (asking the person when
  // folder is empty) and tells the sender to begin (reason 0); false when
  // the run stopped instead.
  bool open(const std::string& folder);
  // The same for the folder a file-manager transfer names, which is taken
  // as it is or refused with reason 4, never asked about.
  bool open_named(const std::string& folder);

  // Of receiving_steps.
  void file_header(const netbuf& packet) override;
  void data_chunk(const netbuf& packet) override;
  void md5_answer(const netbuf& packet) override;
  // A header is dealt with whole before the next packet: its questions
  // block the run's own thread.
  bool blocked() override { return false; }
  void close_and_ask(std::function<void()> then) override;
  void clean_up() override;
  int64_t progress() override { return static_cast<int64_t>(progress_); }
  void choose_destination(const std::string& folder) override;

  // Closes the current file and puts it in place: 0 (or the sync status)
  // when done or nothing was open, -1 when it could not be placed; a file
  // shorter than its header stops the run with reason 11.
  int32_t CloseRecvFile();
  // Before the next file: a destination the person chose meanwhile becomes
  // the run's, with the folder of that file made in it. False when it could
  // not be taken (the run stopped).
  bool apply_pending_destination();

private:
  class face;

  bool settle_destination(const std::string& folder, bool named);
  // The person answers here; ft::questions::ask of the run.
  ft::questions& asker();

  // 0 when the file or folder started; otherwise it was skipped or the run
  // stopped, and the peer was told.
  int32_t receive_file(const netbuf& header);
  int32_t after_open(bool is_file, bool request_md5, int64_t part_length);
  // An old part file to resume, or a new one.
  int32_t open_file_entry(bool& request_md5, int64_t& part_length);
  void mark_files_same();
  // Appends to the open file; false when the write failed, with errno
  // saying why.
  bool write_data(const netbuf& data);
  void stop(int64_t reason);
  void count_done(uint64_t bytes);
  void publish_done();
  // The walk from the destination through every folder of relative,
  // refusing links on the way; with create, missing folders are made (and
  // noted in created).
  bool safe_folder(const std::string& relative, bool create, std::vector<std::string>* created);
  // The received-files question and the moves out of the work folders.
  void ask_transfer_done();

  transfer_impl& run_;
  std::string prefix_;  // the run's key, once it has one
  const vexa::errlog log_;
  std::unique_ptr<face> face_;
  destination destination_;
  const uint64_t total_;
  // The peer tells of its shutdown, as it was when the run was made.
  const bool pre_shutdown_;
  uint64_t progress_ = 0;

  // The current file.
  received_file current_;
  std::string relative_;
  std::unique_ptr<ft::file> file_;
  uint64_t file_size_ = 0;
  uint64_t bytes_received_ = 0;
  uint32_t crc_ = 0;
  bool use_part_file_ = false;
  bool waiting_md5_ = false;
  bool md5_asked_ = false;
  bool part_file_created_ = false;
  xstd::sha256 content_hash_;

  uint64_t sequence_ = 0;  // the next chunk's, over the whole run
  std::unique_ptr<vexa::zlib_decompress> inflater_;
  std::vector<std::string> received_;
  std::string pending_destination_;
};

// Makes a receiving run's logic and hands it to the run, before the run is
// started; the run owns it.
receiving_logic& attach_receiving_logic(transfer_impl& run, uint64_t total);

}  // namespace ft_impl
