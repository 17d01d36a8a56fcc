// Json text parse and print speed of quorjson, side by side with RapidJSON
// and nlohmann-json, on one generated 1 MB document of objects, strings and
// integers. Each library parses the same text and prints its own tree.

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "base/json/json.h"
#include "base/json/json_text.h"
#include "base/net-buffers/netbuf.h"
#include "bench_peer.h"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

const bool g_started = [] {
  netbuf::install(netbuf_imp::own_table());
  netbuf::init({0, 1});
  return true;
}();

constexpr size_t k_document_size = 1 << 20;

// Records of the kind settings and RPC replies hold, in member order as a
// person would write them (not sorted), until the text reaches 1 MB. About
// one string in twenty carries a non-ASCII letter as a \u escape.
std::string make_document() {
  std::mt19937 random(42);
  auto string = [&](size_t min, size_t max) {
    std::string w(1, '"');
    for (size_t n = min + random() % (max - min + 1); n > 0; --n) w += static_cast<char>('a' + random() % 26);
    if (random() % 20 == 0) w += "\\u00e9";
    w += '"';
    return w;
  };
  auto number = [&] { return std::to_string(static_cast<long long>(random()) * (random() % 2 ? 1 : -1000)); };

  std::string text = "[";
  for (int id = 0; text.size() < k_document_size; ++id) {
    if (id > 0) text += ',';
    text += "{\"id\":" + std::to_string(id);
    text += ",\"name\":" + string(4, 16);
    text += ",\"email\":" + string(6, 20);
    text += ",\"tags\":[" + string(3, 8) + "," + string(3, 8) + "," + string(3, 8) + "]";
    text += ",\"score\":" + number();
    text += ",\"address\":{\"street\":" + string(8, 24) + ",\"city\":" + string(4, 12) + ",\"zip\":" + number() + "}";
    text += ",\"active\":" + std::to_string(random() % 2);
    text += ",\"comment\":" + string(20, 80);
    text += "}";
  }
  return text + "]";
}

const std::string& document() {
  static const std::string text = make_document();
  return text;
}

void BM_parse_quorjson(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    quorjson::element e;
    quorjson::parse(e, text);
    benchmark::DoNotOptimize(e);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_parse_rapidjson(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse(text.data(), text.size());
    if (d.HasParseError()) state.SkipWithError("rapidjson parse error");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_parse_nlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    nlohmann::json j = nlohmann::json::parse(text);
    benchmark::DoNotOptimize(j);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_print_quorjson(benchmark::State& state) {
  quorjson::element e;
  quorjson::parse(e, document());
  size_t size = 0;
  for (auto _ : state) {
    std::string out;
    e.to_javascript(out);
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_print_rapidjson(benchmark::State& state) {
  rapidjson::Document d;
  d.Parse(document().data(), document().size());
  size_t size = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    size = buffer.GetSize();
    benchmark::DoNotOptimize(buffer.GetString());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_print_nlohmann(benchmark::State& state) {
  const nlohmann::json j = nlohmann::json::parse(document());
  size_t size = 0;
  for (auto _ : state) {
    std::string out = j.dump();
    size = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

BENCHMARK(BM_parse_quorjson);
BENCHMARK(BM_parse_rapidjson);
BENCHMARK(BM_parse_nlohmann);
BENCHMARK(BM_print_quorjson);
BENCHMARK(BM_print_rapidjson);
BENCHMARK(BM_print_nlohmann);

// Each row of ours and the row it is measured against.
[[maybe_unused]] const bool g_peers = bench::name_peers({
    {"BM_parse_quorjson", "BM_parse_rapidjson"},
    {"BM_print_quorjson", "BM_print_rapidjson"},
});

}  // namespace
