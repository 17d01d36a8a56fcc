/*
 * Renders a metric as a text histogram or as a JSON object. The text form walks the live buckets
 * twice, first to find the largest count and bound for scaling, then to print. The JSON form takes
 * its counts from a snapshot and asks the metric only for the descriptor and the bucket bounds. A
 * metric without a descriptor produces no output in either form.
 */
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <string>

#include "base/log/metric.h"

namespace vexa::metric {

namespace {

constexpr int k_bar_width = 72;

std::string bound_label(int bound) {
  if (bound == INT_MAX) return "+inf";
  if (bound == INT_MIN) return "-inf";
  return std::to_string(bound);
}

template <class... Args>
void append_format(std::string& out, const char* format, Args... args) {
  char buffer[128];
  const int length = std::snprintf(buffer, sizeof buffer, format, args...);
  // snprintf returns the untruncated length, so the append is capped at the 127 characters that
  // were stored. Names and units are appended outside this helper and are therefore not cut.
  if (length > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(length), sizeof buffer - 1));
}

void append_header(const stats_ifc_info& info, int samples, std::string& out) {
  append_format(out, "\nHistogram (samples: %d", samples);
  switch (info.kind) {
    case k_linear:
      append_format(out, " linear %d-%d", info.lo, info.hi);
      break;
    case k_enum:
      out += " enum";
      break;
    case k_bool:
      out += " bool";
      break;
    case k_num:
      out += " num";
      break;
    case k_ms:
    case k_us:
      append_format(out, " times %d-%d ", info.lo, info.hi);
      if (info.unit) out += info.unit;
      break;
    default:
      break;
  }
  out += ") ";
  if (info.name) out += info.name;
  out += "\n";
}

}  // namespace

void to_ascii(const stats_ifc* metric, std::string& out) {
  const stats_ifc_info* info = metric->info();
  if (!info) return;
  int samples = 0;
  int64_t sum = 0;
  metric->totals(samples, sum);
  append_header(*info, samples, out);

  int low = 0;
  int high = 0;
  int count = 0;
  int max_high = 0;
  int max_count = 0;
  for (size_t i = 0; metric->range(i, low, high, count); ++i) {
    max_high = std::max(max_high, high);
    max_count = std::max(max_count, count);
  }
  // A largest count of 144 gives 0.5, so a count of 50 draws 25 dashes; while no count exceeds 72,
  // each sample is one dash.
  const double scale = max_count > k_bar_width ? static_cast<double>(k_bar_width) / max_count : 1.0;
  const int column = static_cast<int>(bound_label(max_high).size()) + 2;

  bool previous_counted = false;
  for (size_t i = 0; metric->range(i, low, high, count); ++i) {
    // Only the first empty bucket after a counted one is printed, as a bare label that shows where
    // the run ended: counts 3, 0, 0, 5 print buckets 0, 1 and 3.
    if (count == 0 && !previous_counted) continue;
    previous_counted = count != 0;
    const std::string label = bound_label(low);
    out += ' ';
    out += label;
    if (count != 0) {
      // A low bound can be longer than the label of the highest bound, which may be just "+inf";
      // the padding then stops at zero instead of turning into a huge size.
      out.append(static_cast<size_t>(std::max(column - static_cast<int>(label.size()), 0)), ' ');
      // Counts that grew since the first pass, or wrapped, must not push the
      // bar past its width.
      const int bar = std::clamp(static_cast<int>(std::lround(count * scale)), 0, k_bar_width);
      out.append(static_cast<size_t>(bar), '-');
      out += 'O';
      out.append(static_cast<size_t>(k_bar_width - bar), ' ');
      // Dividing by 100.0 keeps the fraction: 5 of 200 samples prints as 2.5%.
      append_format(out, " (%d = %3.1f%%)", count, count / (samples / 100.0));
    }
    out += '\n';
  }
}

// The snapshot must not be null. The object is built aside and moved at the end, so out is
// untouched when the result is false.
bool to_json(const stats_ifc* metric, const stats_snapshot* snapshot, quorjson::element& out) {
  const stats_ifc_info* info = metric->info();
  if (!info) return false;
  quorjson::element result;
  quorjson::element::object_type& members = result.make_object();
  members["n"].make_string() = info->name ? info->name : "";
  members["t"].make_number() = info->kind;
  members["o"].make_number() = snapshot->samples;
  members["s"].make_number() = snapshot->sum;
  quorjson::element::array_type& buckets = members["b"].make_array();
  const int32_t* counts = snapshot->counts();
  for (size_t i = 0; i < snapshot->n; ++i) {
    if (counts[i] == 0) continue;
    int low = 0;
    int high = 0;
    int current = 0;
    // The live count read here is dropped in favour of the snapshot's. A snapshot with more
    // buckets than the metric ends at the metric's last one.
    if (!metric->range(i, low, high, current)) break;
    quorjson::element& bucket = buckets.emplace_back();
    quorjson::element::object_type& fields = bucket.make_object();
    fields["l"].make_number() = low;
    fields["h"].make_number() = high;
    fields["c"].make_number() = counts[i];
  }
  out = std::move(result);
  return true;
}

}  // namespace vexa::metric
