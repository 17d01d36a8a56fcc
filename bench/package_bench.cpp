// Checking and unpacking a signed plug-in package whose file set is 50 MiB
// of shared libraries (SHA-512 and RSA-4096 check, LZMA decode, minitar
// files written to disk), beside the two tools that do the bare work:
// `openssl dgst -sha512` over the same signed text and `xz -d` of the
// LZMA stream as xz wrote it, its output thrown away. The fixture (key,
// packing, signature) is made once with openssl and xz.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>

#include "base/files/kv_file.h"
#include "base/files/lz_extract.h"
#include "base/text/encoding.h"
#include "base/text/text.h"
#include "bench_peer.h"
#include "bench_runtime.h"
#include "vexa-ssl/kv_verify.h"

namespace {

namespace stdfs = std::filesystem;

// An upper bound of 52,428,800 bytes for the file contents. Fewer are used if the library folder
// holds less.
constexpr size_t k_file_set_size = 50u << 20;

// Quotes a path for the shell. The text must not contain a single quote, as none is escaped; the
// callers pass paths inside the mkdtemp folder.
std::string shell_word(const std::string& text) { return "'" + text + "'"; }

// Returns the bytes unchanged, or an empty string if the file cannot be opened.
std::string read_all(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are out before a
// command reads the file.
void write_all(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// What the command prints; empty when it fails.
std::string output_of(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char chunk[65536];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) out.append(chunk, n);
    // Output printed before a failure is dropped too, so callers need only test for an empty
    // string.
    if (::pclose(pipe) != 0) out.clear();
  }
  return out;
}

// Writes the low byte first: 300 becomes 2C 01 00 00.
void put_u32(std::string& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((value >> shift) & 0xFF);
}

void put_string(std::string& out, const std::string& text) {
  put_u32(out, static_cast<uint32_t>(text.size()));
  out += text;
}

// Builds the package in steps: archive, key, compression, signature, assembly. A failed step sets
// error and returns, leaving later fields empty, so users must check error first.
struct fixture {
  std::string folder;
  std::string package;       // the whole signed package
  std::string signed_text;   // file: header without signature, NUL, payload
  std::string xz_stream;     // file: the LZMA stream as xz wrote it
  std::string key_blob;
  // Counts file contents only, without the names and length fields of the archive.
  size_t file_set_size = 0;
  size_t payload_size = 0;
  std::string error;

  fixture() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char pattern[] = "/tmp/quor_package_bench.XXXXXX";
    if (const char* made = ::mkdtemp(pattern)) folder = made;
    if (folder.empty()) {
      error = "no temporary folder";
      return;
    }
    // A file set of real shared libraries: they pack as plug-ins do.
    std::string archive;
    int count = 0;
    // Collected apart from the archive because the file count stands before the entries and is
    // known only after the scan.
    std::string files;
    for (const auto& entry : stdfs::directory_iterator("/usr/lib/x86_64-linux-gnu")) {
      if (file_set_size >= k_file_set_size) break;
      // is_regular_file follows symbolic links, so a link to a library is packed with its target's
      // contents. A name such as libz.so.1 is passed over, since its extension is .1.
      if (!entry.is_regular_file() || entry.path().extension() != ".so") continue;
      std::string content = read_all(entry.path());
      // Cuts the last file to fit: with 49 MiB collected, a 3 MiB library contributes 1 MiB. The
      // subtraction cannot wrap, because the loop stops once the limit is reached.
      if (content.size() > k_file_set_size - file_set_size) content.resize(k_file_set_size - file_set_size);
      put_string(files, "lib/" + entry.path().filename().string());
      put_string(files, content);
      file_set_size += content.size();
      ++count;
    }
    put_string(archive, "bench_plugin");
    put_u32(archive, static_cast<uint32_t>(count));
    archive += files;
    write_all(folder + "/files.minitar", archive);

    const std::string dir = shell_word(folder) + "/";
    // The result is not tested here; without a key file the next command fails and leaves modulus
    // empty, which is caught below.
    output_of("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:4096 -out " + dir + "key.pem 2>/dev/null");
    std::string modulus = output_of("openssl rsa -in " + dir + "key.pem -noout -modulus");
    // xz writes to a file and prints nothing, so "ok" is echoed on success to tell it from a
    // failure.
    if (output_of("xz --format=lzma --stdout " + dir + "files.minitar > " + dir + "stream.lzma && echo ok").empty() ||
        modulus.empty()) {
      error = "openssl or xz failed";
      return;
    }
    xz_stream = folder + "/stream.lzma";
    std::string payload = read_all(xz_stream);
    std::string size;
    // An .lzma header has one properties byte, four bytes of dictionary size, then eight of
    // unpacked size, low byte first. xz marks that size as unknown, so the real archive size goes
    // in at offset 5, with a zero upper half. Only this copy changes; stream.lzma stays as xz
    // wrote it.
    put_u32(size, static_cast<uint32_t>(archive.size()));
    put_u32(size, 0);
    payload.replace(5, 8, size);
    payload_size = payload.size();

    // Takes the hex digits after "Modulus=". 1,024 digits are 4,096 bits, and the limit also cuts
    // off the newline.
    modulus = modulus.substr(modulus.find('=') + 1, 1024);
    std::string number;
    // Turns two digits into one byte, so "C3" becomes 0xC3 and the result has 512 bytes.
    for (size_t i = 0; i + 1 < modulus.size(); i += 2) {
      number += static_cast<char>(std::stoi(modulus.substr(i, 2), nullptr, 16));
    }
    // The literals contain NUL bytes, so their lengths are given explicitly; otherwise each would
    // end at its first NUL. The blob has 2 + 512 + 5 = 519 bytes.
    key_blob = std::string("\x02\x00", 2) + number + std::string("\x00\x03\x01\x00\x01", 5);

    const std::map<std::string, std::string> header = {
        {"name", "bench_plugin"}, {"version", "1.0"}, {"platform", "linux"}, {"lib", ".so"}};
    signed_text = folder + "/signed_text";
    write_all(signed_text, vexa::join_map(header) + std::string(1, '\0') + payload);
    // The first command emits the raw 64-byte digest and the second signs those bytes. The
    // signature cannot be part of the text it covers, so it joins the header only afterwards.
    const std::string signature =
        output_of("openssl dgst -sha512 -binary " + dir + "signed_text | openssl pkeyutl -sign -inkey " + dir +
                  "key.pem");
    // An RSA-4096 signature has 4096 / 8 = 512 bytes, so any other size means that a command
    // failed.
    if (signature.size() != 512) {
      error = "signing failed";
      return;
    }
    for (const auto& [key, value] : header) package += key + "=" + value + "\n";
    const netbuf base64 = xstd::encode_base64(signature.data(), signature.size(), xstd::base64_encoding);
    package += "signature=" + base64.to_string() + "\n" + std::string(1, '\0') + payload;
  }
  ~fixture() {
    // The error_code form reports failure without throwing, which a destructor must not do.
    std::error_code ignored;
    if (!folder.empty()) stdfs::remove_all(folder, ignored);
  }
};

// Built on the first call and shared by all benchmarks here, so the slow preparation happens once
// and outside the timed loops. The folder is removed at program exit.
const fixture& package() {
  static const fixture made;
  return made;
}

// All three rows are rated by the unpacked file set, even the digest, which reads the compressed
// payload. Their rates therefore compare as times for the same package.
void set_counters(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * package().file_set_size));
  state.counters["payload_MiB"] = static_cast<double>(package().payload_size) / (1 << 20);
}

void BM_verify_and_unpack(benchmark::State& state) {
  bench::start_runtime();
  const fixture& f = package();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const std::string target = f.folder + "/extracted";
  for (auto _ : state) {
    // Creating and deleting the folder is kept out of the timing, and each iteration extracts into
    // an empty one.
    state.PauseTiming();
    stdfs::create_directory(target);
    state.ResumeTiming();
    vexa::kv_map header;
    std::string payload;
    vexa::kv_load_content(f.package, header, &payload);
    if (!vexa::kv_verify(f.key_blob, header, &payload)) return state.SkipWithError("signature did not verify");
    std::set<std::string> written;
    // A true result means failure here, the reverse of kv_verify above.
    if (vexa::extract_lz_files(target, payload, &written, nullptr, "")) return state.SkipWithError("extraction failed");
    state.PauseTiming();
    stdfs::remove_all(target);
    state.ResumeTiming();
  }
  set_counters(state);
}
// Real time is used because the tools work in child processes, whose CPU time is not charged to
// this one; all rows must use the same clock.
BENCHMARK(BM_verify_and_unpack)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each iteration starts a shell and the tool, so process start-up is part of the time. A nonzero
// status ends the benchmark with the command as its message.
void run_tool(benchmark::State& state, const std::string& command) {
  const fixture& f = package();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError(command.c_str());
  }
  set_counters(state);
}

void BM_openssl_dgst_sha512(benchmark::State& state) {
  run_tool(state, "openssl dgst -sha512 " + shell_word(package().signed_text) + " > /dev/null");
}
BENCHMARK(BM_openssl_dgst_sha512)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_xz_decompress(benchmark::State& state) {
  run_tool(state, "xz -d --format=lzma --stdout " + shell_word(package().xz_stream) + " > /dev/null");
}
BENCHMARK(BM_xz_decompress)->Unit(benchmark::kMillisecond)->UseRealTime();

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_verify_and_unpack", "BM_xz_decompress"},
});

}  // namespace
