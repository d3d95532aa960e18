// A stand-in for libFuzzer in builds without clang (the regular test build): the
// same targets, run on every input file and directory named on the command line,
// then on random mutations of those inputs until -max_total_time seconds have
// passed. No coverage guidance: it only keeps the targets and their seeds honest
// in every test run; the real fuzzing is `make fuzz`.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

std::vector<std::uint8_t> slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), {});
}

void mutate(std::vector<std::uint8_t>& b, const std::vector<std::vector<std::uint8_t>>& pool, std::mt19937_64& rng) {
  auto pick = [&](std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(rng() % n); };
  int steps = 1 + static_cast<int>(rng() % 4);
  while (steps--) {
    switch (rng() % 6) {
      case 0:  // flip a bit
        if (!b.empty()) b[pick(b.size())] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:  // an interesting byte
        if (!b.empty()) {
          static const std::uint8_t v[] = {0, 1, 0x7f, 0x80, 0xff, '"', '\\', '{', '}', '<', '>', '%', '$'};
          b[pick(b.size())] = v[pick(sizeof v)];
        }
        break;
      case 2:  // drop a run
        if (!b.empty()) {
          std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(16, b.size() - at));
          b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(std::min(b.size(), at + n)));
        }
        break;
      case 3:  // repeat a run
        if (!b.empty() && b.size() < (std::size_t{1} << 20)) {
          std::size_t at = pick(b.size()), n = 1 + pick(std::min<std::size_t>(64, b.size() - at));
          std::vector<std::uint8_t> run(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + n));
          b.insert(b.begin() + static_cast<long>(pick(b.size() + 1)), run.begin(), run.end());
        }
        break;
      case 4:  // truncate
        b.resize(pick(b.size() + 1));
        break;
      default:  // splice with another input
        if (!pool.empty()) {
          const auto& o = pool[pick(pool.size())];
          std::size_t cut = pick(b.size() + 1), from = pick(o.size() + 1);
          b.resize(cut);
          b.insert(b.end(), o.begin() + static_cast<long>(from), o.end());
        }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 0;
  std::vector<std::vector<std::uint8_t>> pool;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("-max_total_time=")) {
      seconds = std::stod(a.substr(16));
      continue;
    }
    if (a.starts_with("-")) continue;  // libFuzzer options that mean nothing here
    std::error_code ec;
    if (std::filesystem::is_directory(a, ec)) {
      for (const auto& e : std::filesystem::directory_iterator(a))
        if (e.is_regular_file()) pool.push_back(slurp(e.path()));
    } else {
      pool.push_back(slurp(a));
    }
  }
  for (const auto& in : pool) LLVMFuzzerTestOneInput(in.data(), in.size());
  std::fprintf(stderr, "replayed %zu inputs\n", pool.size());

  std::mt19937_64 rng(20261215);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  std::uint64_t runs = 0;
  while (!pool.empty() && std::chrono::steady_clock::now() < end) {
    auto b = pool[rng() % pool.size()];
    mutate(b, pool, rng);
    LLVMFuzzerTestOneInput(b.data(), b.size());
    ++runs;
  }
  std::fprintf(stderr, "stat::number_of_executed_units: %llu\n",
               static_cast<unsigned long long>(runs + pool.size()));
  return 0;
}
