// A writer process killed at any instant must leave every document whole: the previous text or the
// new one, never a mixture, never empty.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>

#include "project/atomic_write.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_project;
namespace fs = std::filesystem;

namespace {

// A document that proves its own wholeness: a header with its generation and length, a body of
// that length, and an end mark.
std::string document(std::uint64_t generation, std::size_t body) {
  std::string out = "gen " + std::to_string(generation) + " len " + std::to_string(body) + "\n";
  out.append(body, static_cast<char>('a' + generation % 26));
  out += "\nend\n";
  return out;
}

bool whole(const std::string& text) {
  std::uint64_t generation = 0;
  std::size_t body = 0;
  if (std::sscanf(text.c_str(), "gen %lu len %zu\n", &generation, &body) != 2) return false;
  return text == document(generation, body);
}

// Runs in the child: rewrites the documents in turn for ever, telling the parent after each write.
[[noreturn]] void write_for_ever(const fs::path& folder, int report_fd, unsigned seed) {
  std::mt19937 rng(seed);
  for (std::uint64_t generation = 1;; ++generation) {
    for (int d = 0; d < 4; ++d) {
      const auto body = static_cast<std::size_t>(rng() % 200000);
      if (!write_file_atomically(folder / ("doc" + std::to_string(d) + ".json"), document(generation, body)))
        _exit(3);
      char one = 1;
      if (::write(report_fd, &one, 1) != 1) _exit(4);
    }
  }
}

}  // namespace

TEST(KilledWriter, LeavesEveryDocumentWhole) {
  teska_testing::TempDir dir;
  for (int d = 0; d < 4; ++d)
    ASSERT_TRUE(write_file_atomically(dir / ("doc" + std::to_string(d) + ".json"), document(0, 10)));

  std::mt19937 rng(12345);
  for (int round = 0; round < 40; ++round) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      write_for_ever(dir.path(), fds[1], static_cast<unsigned>(round));
    }
    ::close(fds[1]);
    // Let the child finish a random number of writes, then kill it a random moment into the next.
    const int writes = static_cast<int>(rng() % 6);
    for (int n = 0; n < writes; ++n) {
      char one;
      ASSERT_EQ(::read(fds[0], &one, 1), 1);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(rng() % 3000);
    while (std::chrono::steady_clock::now() < until) {
    }
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped on its own with " << WEXITSTATUS(status);

    for (int d = 0; d < 4; ++d) {
      const auto text = read_whole_file(dir / ("doc" + std::to_string(d) + ".json"));
      ASSERT_TRUE(text.has_value()) << "round " << round;
      ASSERT_TRUE(whole(*text)) << "round " << round << ", doc" << d << " holds " << text->size() << " bytes";
    }
  }
}
