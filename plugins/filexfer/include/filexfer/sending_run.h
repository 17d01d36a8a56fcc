#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "base/log/errlog.h"
#include "base/net-buffers/netbuf.h"
#include "base/net-buffers/zstream.h"
#include "base/text/hash.h"
#include "filexfer/file.h"
#include "filexfer/transfer_impl.h"

namespace ft_impl {

// The sending half of a run: walks its entries, announces each with a file
// header and streams each file as data chunks, paced by a byte budget that
// the receiver's acknowledgements refill and by the run's bandwidth limit.
// Every operation runs on the run's executor.
class sending_run {
public:
  // The budget that one acknowledgement may grant: with 1664 ms of the
  // measured rate, a rate past about 10 GB/s would otherwise ask for more.
  static constexpr int64_t k_max_budget = int64_t{16} << 20;
  // Chunks never read more than this many bytes at once.
  static constexpr int64_t k_max_chunk = 16384;
  // A file-manager run's files up to this size have their first chunk read
  // and compressed while their header waits for its answer; a larger file's first chunk could
  // keep that answer waiting for long, and be wasted when it skips.
  static constexpr int64_t k_max_prepared_file = 65536;

  explicit sending_run(transfer_impl& run);
  sending_run(const sending_run&) = delete;
  sending_run& operator=(const sending_run&) = delete;

  // Entry producers, before the run starts. A base entry makes path the
  // folder that later names are relative to.
  void add_base_folder(const std::string& path);
  void add_file(const std::string& path, uint64_t size);
  void add_directory(const std::string& path, uint64_t size);
  // The entries for what is found at path, as ft::list_send_entries lists
  // them for the run's kind.
  void add_sync_entries(const std::string& path);
  // Bytes of all entries added, for the open packet.
  int64_t total_size() const { return total_size_; }

  // The run's start, once its entries are in: publishes the total size,
  // writes the "start" events and hands the open packet to the peer, which
  // answers it like a header.
  void opened(const netbuf& open_packet);

  // One step of the loop; true when the loop should go on at once.
  bool send_step();
  // Runs send_step on the run's executor until it asks to wait; on the
  // run's executor, and nothing more while a step is queued.
  void kick();

  // The receiver's plain acknowledgement, resume offset (-1 skips the rest
  // of the file) and MD5 request (-1 for the whole file). A resume or MD5
  // past the announced size is refused with reason 1.
  void on_ack();
  void on_resume(int64_t offset);
  void on_md5_request(int64_t length);
  // Milliseconds to wait before the next packet for the run's limit.
  int64_t pace_delay();
  // Closes the current file, as the run's end does.
  void close_file();

  int64_t progress() const { return progress_; }
  // The flow state, for the run's owner and tests.
  int64_t budget() const { return budget_; }
  int64_t window() const { return window_; }
  int64_t chunk_size() const { return chunk_size_; }
  int64_t open_acks() const { return open_acks_; }

private:
  struct entry {
    uint64_t size = 0;
    int32_t mode = 0;  // -1 base folder, 0 file, otherwise a directory
    std::string path;
  };

  // One chunk's reads, merged as a chunk merges them: the raw bytes, their
  // compressed form sync-flushed, the file's running CRC after them.
  struct chunk_reads {
    int64_t chunk_size = 0;  // the chunk size they were read with
    netbuf raw;
    netbuf packed;
    uint32_t crc = 0;
    bool at_end = false;
    // The compressor gave nothing before the flush: zlib ends its blocks
    // where the input's content says, so that reads of another size would
    // have merged the same bytes into this one chunk as well.
    bool held_until_flush = false;
  };
  // A file's first chunk, made while its header waits for the answer, with
  // the compressor and content hash as they stand after it. The chunk goes
  // out only as it would have been made after the answer: from the file's
  // start, with compression, and with the same chunk size unless it holds
  // the whole file, held until the flush; the live compressor and the read
  // position are untouched until then.
  struct prepared_chunk {
    chunk_reads reads;
    std::unique_ptr<vexa::zlib_compress> compressor;
    std::unique_ptr<xstd::sha256> content_hash;
    // The file's size and times when it was read; the chunk is dropped
    // when they changed by the answer.
    std::optional<std::array<int64_t, 5>> stamp;
  };

  // Reads into reads as a data chunk reads its file: pieces of its chunk
  // size, at most left bytes in all; with a compressor, merged until the
  // raw bytes reach 2048 chunk sizes or the compressed ones a chunk size,
  // or the file ends, then sync-flushed. read_piece(out, want) appends
  // what it read.
  template <typename Read>
  static void read_pieces(chunk_reads& reads, int64_t left, vexa::zlib_compress* compressor,
                          xstd::sha256& content_hash, Read read_piece);

  void add(uint64_t size, int32_t mode, const std::string& path);
  void prepare_first_chunk();
  // Whether a file of this size streams right behind its header.
  bool goes_ahead(int64_t size) const;
  // Announces the next entry with its header; true when the loop goes on.
  bool start_entry(bool& chunk_follows);
  bool send_chunk();
  void hand_over(const netbuf& packet, bool asks_ack, int64_t saved);
  void publish_progress();
  void pace_timer_fired(int64_t started);

  transfer_impl& run_;
  const std::string prefix_;
  const vexa::errlog log_;
  std::deque<entry> entries_;
  int64_t total_size_ = 0;
  std::string base_folder_;

  std::unique_ptr<ft::file> file_;
  std::string file_path_;
  int64_t file_size_ = 0;
  int64_t file_read_ = 0;  // also the read position
  uint32_t crc_ = 0;
  uint64_t sequence_ = 0;
  int64_t progress_ = 0;
  int64_t budget_ = 16384;
  int64_t window_ = 8192;
  int64_t chunk_size_ = 1024;
  int64_t open_acks_ = 0;
  bool pace_pending_ = false;
  bool step_queued_ = false;
  // A synchronising or file-manager header was sent and is not answered.
  bool header_waits_ = false;
  std::unique_ptr<vexa::zlib_compress> compressor_;
  std::unique_ptr<xstd::sha256> content_hash_ = std::make_unique<xstd::sha256>();
  std::unique_ptr<prepared_chunk> prepared_;
  // The records of a file just read wait until the next header has gone
  // (or the loop stops): the receiver answers that header, which the
  // sender then waits for.
  std::optional<transfer_impl::record_hold> file_records_;
};

}  // namespace ft_impl
