// Runs a fuzz entry point on standard input, or on each file named on the command line and each
// file in a folder named there (to replay a crash by hand, or the kept corpus). With --variants N it
// also runs N variants of each file, made by a fixed-seed mutator (bit flips, cuts, copies,
// deletions, interesting bytes): the build's replay test uses it to explore around the seeds.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void run(const std::string& bytes) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

// xorshift64*: the same variants on every run, so a failure replays.
struct Random {
  std::uint64_t state;
  std::uint64_t next() {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return state * 2685821657736338717ULL;
  }
  std::size_t below(std::size_t n) { return n == 0 ? 0 : static_cast<std::size_t>(next() % n); }
};

std::string mutate(const std::string& seed, Random& rnd) {
  static const char* const kBytes[] = {
      "\"", "\\", "{",  "}",   "[",    "]",    ",",    ":",     "0",  "-",
      "e",  ".",  "\n", "\\u", "\xff", "\x00", "null", "1e400", "-0", "\"schemaVersion\""};
  std::string s = seed;
  const int steps = 1 + static_cast<int>(rnd.below(4));
  for (int k = 0; k < steps; ++k) {
    const std::size_t at = rnd.below(s.size() + 1);
    switch (rnd.below(6)) {
      case 0:
        if (!s.empty()) s[at % s.size()] = static_cast<char>(s[at % s.size()] ^ (1 << rnd.below(8)));
        break;
      case 1:
        s.resize(at);
        break;
      case 2:
        s.erase(at, rnd.below(8));
        break;
      case 3: {
        const char* b = kBytes[rnd.below(sizeof kBytes / sizeof kBytes[0])];
        s.insert(at, b, *b ? std::strlen(b) : 1);
        break;
      }
      case 4: {
        const std::size_t from = rnd.below(s.size() + 1);
        s.insert(at, s.substr(from, rnd.below(16)));
        break;
      }
      default:
        if (!s.empty()) s[at % s.size()] = static_cast<char>(rnd.next());
    }
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  long variants = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--variants") == 0 && i + 1 < argc) {
      variants = std::strtol(argv[++i], nullptr, 10);
    } else if (std::filesystem::is_directory(argv[i])) {
      std::vector<std::string> found;
      for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
        if (entry.is_regular_file()) found.push_back(entry.path().string());
      }
      std::sort(found.begin(), found.end());
      files.insert(files.end(), found.begin(), found.end());
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    run(input);
    return 0;
  }
  for (const auto& name : files) {
    std::ifstream file(name, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", name.c_str());
      return 2;
    }
    const std::string seed((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    run(seed);
    Random rnd{0x9E3779B97F4A7C15ULL ^ seed.size()};
    for (long v = 0; v < variants; ++v) run(mutate(seed, rnd));
  }
  return 0;
}
