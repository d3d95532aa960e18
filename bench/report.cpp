// Reads the JSON outputs of the benchmark programs and prints one table: each
// figure, its measured value, its floor or target, the ratio and the verdict.
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using nlohmann::json;

namespace {

// Every benchmark entry from all input files, in argument order; find returns the first match, so
// on a duplicate name the earlier file wins.
std::vector<json> runs;

// The run of one benchmark by its name ("BM_SealDoc", "BM_CacheGet/4096").
const json* find(const std::string& name) {
  // Options such as Iterations() or UseRealTime() add "/iterations:3" etc.
  for (const auto& r : runs) {
    // A missing name reads as empty and matches nothing.
    std::string n = r.value("name", "");
    bool same = n == name;
    // Names that gain other suffixes, such as "/threads:4", do not match here; those rows below
    // ask for the full name.
    for (const char* opt : {"/iterations:", "/min_time:", "/real_time"}) same = same || n.starts_with(name + opt);
    // Entries without run_type count as iterations; aggregates such as mean or median are skipped,
    // so with repetitions the first repetition is used.
    if (same && r.value("run_type", "iteration") == "iteration") return &r;
  }
  return nullptr;
}

std::optional<double> field(const std::string& name, const std::string& key) {
  const json* r = find(name);
  // Absent when the run is missing, the key is absent or the benchmark called SkipWithError, so a
  // failed run shows as "n/a" and not as zero.
  if (!r || !r->contains(key) || r->value("error_occurred", false)) return std::nullopt;
  return (*r)[key].get<double>();
}

// Time per iteration in seconds.
std::optional<double> seconds(const std::string& name) {
  const json* r = find(name);
  if (!r || r->value("error_occurred", false)) return std::nullopt;
  // Wall time where the benchmark asked for it (network, processes), else the
  // CPU time of the one thread, which a busy machine disturbs less.
  bool wall = r->value("name", "").find("/real_time") != std::string::npos;
  // Only runs whose name carries "/real_time" use wall time.
  double t = (*r)[wall ? "real_time" : "cpu_time"].get<double>();
  std::string unit = r->value("time_unit", "ns");
  // Google Benchmark's time_unit scaled to seconds; for example real_time 12.5 with unit "ms"
  // gives 0.0125. Any other unit is taken as seconds.
  double scale = unit == "ns" ? 1e-9 : unit == "us" ? 1e-6 : unit == "ms" ? 1e-3 : 1.0;
  return t * scale;
}

// One table line; value and target are in base units (seconds, bytes, bytes/s or a plain ratio).
struct Row {
  std::string figure;
  std::optional<double> value;
  std::string unit;
  // For example 0.0125 s with scale 1e-3 and unit "ms" prints as "12.5 ms".
  double scale;  // value / scale is printed
  std::optional<double> target;
  // Chooses the printed sign (≥ or ≤) and the direction in which the ratio is judged.
  bool higherBetter;
  // Replaces only the printed target; the numeric target still decides the verdict.
  std::string targetText;  // printed instead of the number when set
};

std::string num(double v) {
  char buf[64];
  // Precision follows magnitude: 1234.5 prints "1235", 12.34 prints "12.3", 1.234 prints "1.23".
  if (std::fabs(v) >= 100) std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 10) std::snprintf(buf, sizeof buf, "%.1f", v);
  else std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

std::optional<double> div(std::optional<double> a, std::optional<double> b) {
  // An absent operand or a zero divisor gives absent instead of inf, so the row reads "n/a"; plain
  // doubles convert to optional here.
  if (!a || !b || *b == 0) return std::nullopt;
  return *a / *b;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    std::ifstream in(argv[i]);
    // Unopenable files are skipped without a message; a parse error is reported and the remaining
    // files are still read.
    if (!in) continue;
    try {
      json doc = json::parse(in);
      for (auto& b : doc["benchmarks"]) runs.push_back(b);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s: %s\n", argv[i], e.what());
    }
  }
  // Binary units for transfer sizes, decimal ones for HTML throughput and memory.
  constexpr double MiB = 1048576.0, MB = 1e6;
  auto decode = seconds("BM_DecodeMail");
  auto floor = seconds("BM_DecodeFloor");
  auto gumbo = field("BM_GumboParse", "bytes_per_second");
  // Seconds per byte at 1 MiB and 5 MiB; for example 0.2 s and 1.5 s give (1.5/5)/(0.2/1) = 1.5,
  // exactly the linearity limit below.
  auto hostile1 = div(seconds("BM_SanitizeHostile/1048576"), 1.0 * (1 << 20));
  auto hostile5 = div(seconds("BM_SanitizeHostile/5242880"), 5.0 * (1 << 20));
  // The first row turns seconds per mail into mails per second: 50 µs per mail gives 20000/s
  // against the target of 10000.
  std::vector<Row> rows = {
      {"DecodeMail, mails/s on one core", div(1.0, decode), "/s", 1, 10000, true, ""},
      {"DecodeMail ÷ (schnorrsig_verify + ecdh)", div(decode, floor), "×", 1, 1.4, false, ""},
      {"  floor: verify + ecdh, per mail", floor, "µs", 1e-6, std::nullopt, false, "(floor)"},
      {"first poll, 1000 mails (login, decode, merge)", seconds("BM_FirstPoll"), "s", 1, 0.25, false, ""},
      {"send with 10 MiB attachment", field("BM_SendAttachment", "bytes_per_second"), "MiB/s", MiB, 100 * MiB, true, ""},
      {"  peak memory ÷ file size", div(field("BM_SendAttachment", "peak_bytes"), field("BM_SendAttachment", "file_bytes")), "×", 1, 4, false, ""},
      {"drive upload 64 MiB", field("BM_DriveUpload", "bytes_per_second"), "MiB/s", MiB, 100 * MiB, true, ""},
      {"  peak memory ÷ file size", div(field("BM_DriveUpload", "peak_bytes"), field("BM_DriveUpload", "file_bytes")), "×", 1, 4, false, ""},
      {"drive download 64 MiB", field("BM_DriveDownload", "bytes_per_second"), "MiB/s", MiB, 100 * MiB, true, ""},
      {"  peak memory ÷ file size", div(field("BM_DriveDownload", "peak_bytes"), field("BM_DriveDownload", "file_bytes")), "×", 1, 4, false, ""},
      {"  floor: gumbo bare parse, benign mails", gumbo, "MB/s", MB, std::nullopt, true, "(floor)"},
      {"SanitizeMailHTML ÷ gumbo parse", div(field("BM_Sanitize", "bytes_per_second"), gumbo), "×", 1, 0.6, true, ""},
      {"BuildReaderHTML ÷ gumbo parse", div(field("BM_BuildReaderHTML", "bytes_per_second"), gumbo), "×", 1, 0.6, true, ""},
      {"  SanitizeMailHTML, benign mails", field("BM_Sanitize", "bytes_per_second"), "MB/s", MB, std::nullopt, true, "-"},
      {"hostile 5 MB: time per byte ÷ 1 MB's", div(hostile5, hostile1), "×", 1, 1.5, false, "≤ 1.50 (linear)"},
      {"  hostile 5 MB sanitized in", seconds("BM_SanitizeHostile/5242880"), "s", 1, std::nullopt, false, "-"},
      {"MergeDocs, 2× 10k contacts + 10k files", seconds("BM_MergeDocs"), "ms", 1e-3, 0.030, false, ""},
      {"SealDoc of that document", seconds("BM_SealDoc"), "ms", 1e-3, 0.020, false, ""},
      {"OpenStateDoc of that document", seconds("BM_OpenStateDoc"), "ms", 1e-3, 0.020, false, ""},
      {"folder search, one keystroke over 10k mails", seconds("BM_SearchKeystroke10k"), "ms", 1e-3, 0.050, false, ""},
      {"  search index built for 10k mails", seconds("BM_SearchIndexBuild10k"), "ms", 1e-3, std::nullopt, false, "-"},
      {"cache Get, 4 KiB entry", seconds("BM_CacheGet/4096"), "µs", 1e-6, std::nullopt, false, "-"},
      {"cache Get, 256 KiB entry", seconds("BM_CacheGet/262144"), "µs", 1e-6, std::nullopt, false, "-"},
      {"cache Put (evicting), 4 KiB entry", seconds("BM_CachePut/4096"), "µs", 1e-6, std::nullopt, false, "-"},
      {"cache Put (evicting), 256 KiB entry", seconds("BM_CachePut/262144"), "µs", 1e-6, std::nullopt, false, "-"},
      {"relay: logins/s, 1 connection", field("BM_RelayLogin/min_time:2.000/real_time/threads:1", "items_per_second"), "/s", 1, std::nullopt, true, "-"},
      {"relay: logins/s, 4 connections", field("BM_RelayLogin/min_time:2.000/real_time/threads:4", "items_per_second"), "/s", 1, std::nullopt, true, "-"},
      {"relay: inbox pages (50 mails)/s, 1 connection", field("BM_RelayInboxPage/min_time:2.000/real_time/threads:1", "items_per_second"), "/s", 1, std::nullopt, true, "-"},
      {"relay: inbox pages (50 mails)/s, 4 connections", field("BM_RelayInboxPage/min_time:2.000/real_time/threads:4", "items_per_second"), "/s", 1, std::nullopt, true, "-"},
      {"relay: blob fetches (64 KiB)/s, 1 connection", field("BM_RelayBlobFetch/min_time:2.000/real_time/threads:1", "items_per_second"), "/s", 1, std::nullopt, true, "-"},
      {"relay: blob fetches (64 KiB)/s, 4 connections", field("BM_RelayBlobFetch/min_time:2.000/real_time/threads:4", "items_per_second"), "/s", 1, std::nullopt, true, "-"},
      {"tovra start → first window", field("BM_DesktopStartup", "window_s"), "s", 1, std::nullopt, false, "-"},
      {"tovra start → first poll applied (1000 mails)", field("BM_DesktopStartup", "first_poll_s"), "s", 1, std::nullopt, false, "-"},
      {"RSS tovra, 1000 mails, one mail open", field("BM_DesktopStartup", "rss_main_bytes"), "MB", MB, 100e6, false, ""},
      {"RSS tovra + WebKit processes", field("BM_DesktopStartup", "rss_all_bytes"), "MB", MB, 170e6, false, ""},
      {"  PSS tovra (shared pages divided)", field("BM_DesktopStartup", "pss_main_bytes"), "MB", MB, std::nullopt, false, "-"},
      {"  PSS tovra + WebKit processes", field("BM_DesktopStartup", "pss_all_bytes"), "MB", MB, std::nullopt, false, "-"},
  };

  auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d,
                 const std::string& e) {
    // Column widths in characters, not bytes: pad by counting UTF-8 lead bytes.
    auto pad = [](const std::string& s, std::size_t w) {
      // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "≥" or "µ" counts
      // as one column.
      std::size_t n = 0;
      for (unsigned char ch : s) n += (ch & 0xC0) != 0x80;
      // Longer texts are not cut, so they push the following columns to the right.
      return s + std::string(n < w ? w - n : 0, ' ');
    };
    std::printf("%s %s %s %s %s\n", pad(a, 46).c_str(), pad(b, 14).c_str(), pad(c, 16).c_str(), pad(d, 7).c_str(),
                e.c_str());
  };
  line("figure", "measured", "floor/target", "ratio", "verdict");
  line(std::string(46, '-'), std::string(14, '-'), std::string(16, '-'), std::string(7, '-'), "-------");
  int missed = 0;
  for (const auto& r : rows) {
    // The value in its printed unit, or "n/a" when it was not measured.
    std::string measured = r.value ? num(*r.value / r.scale) + " " + r.unit : "n/a";
    std::string target, ratio, verdict;
    if (r.target) {
      target = (r.higherBetter ? "≥ " : "≤ ") + num(*r.target / r.scale) + " " + r.unit;
      if (!r.targetText.empty()) target = r.targetText;
      if (r.value) {
        // The ratio is always value over target, whichever direction is better.
        double q = *r.value / *r.target;
        ratio = num(q);
        bool met = r.higherBetter ? q >= 1 : q <= 1;
        // How far short the value falls, relative to it: 80 MiB/s against 100 gives q = 0.8 and
        // 1/0.8 − 1 = 25%; a lower-is-better q of 1.2 gives 20%.
        double by = r.higherBetter ? 1 / q - 1 : q - 1;
        verdict = met ? "met" : "missed by " + num(by * 100) + "%";
        missed += !met;
      } else {
        verdict = "not measured";
        // A row with a target but no measurement counts as missed.
        missed++;
      }
    } else {
      // Rows without a target are only reported: "(floor)" or "-", and no verdict when measured.
      target = r.targetText;
      verdict = r.value ? "" : "not measured";
    }
    line(r.figure, measured, target, ratio, verdict);
  }
  // Missed and unmeasured targets are counted together.
  std::printf("\n%d target(s) missed or not measured.\n", missed);
  // Exits with 0 however many targets were missed, so a script has to read the summary line.
  return 0;
}
