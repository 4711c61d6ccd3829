// What the media address costs: a 200 MB video streamed in 4 MiB ranges over one kept connection,
// as a video element fetches it, beside reading the same file directly (goal: above 80% of the
// direct read); the time to the first byte of a range; and the MP4 header probe on a 2 GB file,
// which must read only the boxes it needs.
//
//   bench_media --benchmark_counters_tabular=true
//
// The file is read from the page cache in both cases (it was just written, and every run reads it
// whole first), so the comparison is of the serving path, not of the disk.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/model/project.hpp"
#include "core/null_audio_engine.hpp"
#include "desktop/media/answers.hpp"
#include "desktop/media/server.hpp"
#include "desktop/state.hpp"
#include "project/store.hpp"
#include "shared/mp4_probe.hpp"
#include "tests/support/mp4_boxes.hpp"
#include "tests/support/no_midi.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace kiv_desktop;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kVideoBytes = 200'000'000;

using teska_testing::NoMidi;

// A library on disk whose idle video is a 200 MB file, and the media address serving it.
struct Served {
  teska_testing::TempDir folder{"teska-bench-media"};
  std::shared_ptr<AppState> state;
  std::unique_ptr<MediaServer> server;
  std::filesystem::path file;
  std::string path;  // "/<secret>/<id>"
  std::string host;

  Served() {
    AppParts parts;
    parts.midi_backend = std::make_shared<NoMidi>();
    parts.start_audio_engine = [] { return std::make_shared<kiv_core::NullAudioEngine>(); };
    parts.settings_folder = folder / "TESKA";
    state = AppState::create(LogSink{}, parts);

    const auto root = folder / "Library";
    kiv_project::FolderProjectStore store{kiv_project::ProjectPaths(root)};
    kiv_core::Show show;
    show.id = kiv_shared::ShowId::generate();
    show.idle_video = kiv_core::VideoAsset::create(*kiv_shared::RelativePath::parse("assets/idle.mp4"), {});
    (void)store.save_show(show);
    std::filesystem::create_directories(root / "assets");
    file = root / "assets" / "idle.mp4";
    {
      std::ofstream out(file, std::ios::binary);
      std::string block(1 << 20, '\0');
      for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 131 + 7);
      for (std::uint64_t written = 0; written < kVideoBytes; written += block.size())
        out.write(block.data(),
                  static_cast<std::streamsize>(std::min<std::uint64_t>(block.size(), kVideoBytes - written)));
    }
    (void)state->project->open_project(
        std::make_shared<kiv_project::FolderProjectStore>(kiv_project::ProjectPaths(root)));
    state->set_library(root);
    auto made = MediaServer::start([s = state.get()](const MediaServer::Request& r) {
      return serve_counted(*s, r.media_path, r.range, r.head_only, r.arrival);
    });
    server = std::move(*made);
    const auto& base = server->base();
    host = "127.0.0.1:" + std::to_string(server->port());
    path = base.substr(base.find('/', 7)) + show.idle_video->id.to_string();
  }
};

Served& served() {
  static Served s;
  return s;
}

// One kept connection that asks for ranges and reads whole answers into one buffer.
class Connection {
 public:
  explicit Connection(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    (void)::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to);
    buffer_.resize(8 << 20);
  }
  ~Connection() { ::close(fd_); }

  void ask(const std::string& request) { (void)::send(fd_, request.data(), request.size(), MSG_NOSIGNAL); }

  // Reads one answer; its body's length. `first_byte` is when its first byte arrived.
  std::size_t answer(Clock::time_point* first_byte = nullptr) {
    std::size_t have = 0, head_end = std::string::npos, length = 0;
    for (;;) {
      const ssize_t n = ::recv(fd_, buffer_.data() + have, buffer_.size() - have, 0);
      if (n <= 0) return 0;
      if (have == 0 && first_byte) *first_byte = Clock::now();
      have += static_cast<std::size_t>(n);
      if (head_end == std::string::npos) {
        const std::string_view seen(buffer_.data(), have);
        head_end = seen.find("\r\n\r\n");
        if (head_end == std::string::npos) continue;
        const auto at = seen.find("Content-Length: ");
        length = std::stoull(std::string(seen.substr(at + 16, seen.find("\r\n", at) - at - 16)));
        head_end += 4;
      }
      if (have >= head_end + length) return length;
    }
  }

 private:
  int fd_ = -1;
  std::vector<char> buffer_;
};

std::string range_request(const Served& s, std::uint64_t from) {
  return "GET " + s.path + " HTTP/1.1\r\nHost: " + s.host + "\r\nRange: bytes=" + std::to_string(from) +
         "-\r\n\r\n";
}

double read_directly(const std::filesystem::path& file) {
  std::vector<char> buffer(kMaxChunk);
  const auto start = Clock::now();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  std::uint64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<std::uint64_t>(n);
  ::close(fd);
  benchmark::DoNotOptimize(total);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double stream_served(Served& s) {
  Connection c(s.server->port());
  const auto start = Clock::now();
  std::uint64_t total = 0;
  while (total < kVideoBytes) {
    c.ask(range_request(s, total));
    const auto got = c.answer();
    if (got == 0) break;
    total += got;
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the file out of the page cache, so that the next read of it comes from the disk.
void forget_cached(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ::fdatasync(fd);
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

// Both ways over the same file, alternating, so that both see the same machine. Argument 1: the
// file comes from the page cache (what the serving path itself costs); 0: from the disk each time
// (a video played for the first time).
void BM_Stream200MBIn4MiBRanges(benchmark::State& state) {
  auto& s = served();
  const bool cached = state.range(0) != 0;
  (void)read_directly(s.file);  // into the page cache
  double direct = 0, streamed = 0;
  for (auto _ : state) {
    if (!cached) forget_cached(s.file);
    direct += read_directly(s.file);
    if (!cached) forget_cached(s.file);
    const double took = stream_served(s);
    streamed += took;
    state.SetIterationTime(took);
  }
  const double mb = static_cast<double>(kVideoBytes) / 1e6 * static_cast<double>(state.iterations());
  state.counters["served_MBps"] = mb / streamed;
  state.counters["direct_MBps"] = mb / direct;
  state.counters["served_pct_of_direct"] = 100.0 * direct / streamed;
  (void)take_served_media();
}
BENCHMARK(BM_Stream200MBIn4MiBRanges)
    ->ArgName("cached")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The control beside it: the same ranges answered by the media answers alone, without a socket.
void BM_AnswerTheRangesWithoutTheNetwork(benchmark::State& state) {
  auto& s = served();
  for (auto _ : state) {
    std::uint64_t total = 0;
    while (total < kVideoBytes) {
      auto answer = serve_byte_range(s.file, "bytes=" + std::to_string(total) + "-", "video/mp4");
      if (!answer || answer->body.empty()) break;
      total += answer->body.size();
    }
    benchmark::DoNotOptimize(total);
  }
  state.counters["MBps"] =
      benchmark::Counter(static_cast<double>(kVideoBytes) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnswerTheRangesWithoutTheNetwork)->Unit(benchmark::kMillisecond);

// The ceiling of any server on the loopback: 200 MB sent from memory over one TCP connection in
// 4 MiB writes and received, with no file, no HTTP and no hand-over between threads but the two.
void BM_LoopbackCeiling(benchmark::State& state) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at);
  ::listen(listener, 1);
  socklen_t size = sizeof at;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&at), &size);
  std::thread sender([listener] {
    const int fd = ::accept(listener, nullptr, nullptr);
    std::vector<char> chunk(kMaxChunk, 'x');
    for (;;) {
      char go = 0;
      if (::recv(fd, &go, 1, 0) != 1) break;
      for (std::uint64_t sent = 0; sent < kVideoBytes;) {
        const ssize_t n =
            ::send(fd, chunk.data(), std::min<std::uint64_t>(chunk.size(), kVideoBytes - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
    }
    ::close(fd);
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  std::vector<char> buffer(8 << 20);
  for (auto _ : state) {
    (void)::send(fd, "g", 1, 0);
    for (std::uint64_t got = 0; got < kVideoBytes;) {
      const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      got += static_cast<std::uint64_t>(n);
    }
  }
  ::close(fd);
  sender.join();
  ::close(listener);
  state.counters["MBps"] =
      benchmark::Counter(static_cast<double>(kVideoBytes) / 1e6 * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LoopbackCeiling)->UseRealTime()->Unit(benchmark::kMillisecond);

// From sending a range request to its answer's first byte, on a kept connection, in the middle of
// the file.
void BM_TimeToFirstByteOfARange(benchmark::State& state) {
  auto& s = served();
  Connection c(s.server->port());
  for (auto _ : state) {
    const auto sent = Clock::now();
    c.ask(range_request(s, 100'000'000));
    Clock::time_point first;
    (void)c.answer(&first);
    state.SetIterationTime(std::chrono::duration<double>(first - sent).count());
  }
  (void)take_served_media();
}
BENCHMARK(BM_TimeToFirstByteOfARange)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The bytes this process has read through system calls so far (/proc/self/io, "rchar").
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// A 2 GB video (sparse: its media data is never written) with its "moov" after the media data,
// as a recording leaves it.
void BM_Mp4ProbeOnA2GBFile(benchmark::State& state) {
  teska_testing::TempDir folder{"teska-bench-mp4"};
  const auto file = folder / "long.mp4";
  namespace mp4 = teska_testing::mp4;
  const auto small = mp4::small_video(1080, 1080, 30000, 300, 1000, "avc1");
  const auto boxes = kiv_shared::list_boxes(small);
  constexpr std::uint64_t kMediaBytes = 2'000'000'000;
  mp4::Bytes head = mp4::box("ftyp", {'i', 's', 'o', 'm', 0, 0, 2, 0});
  const auto media_at = head.size();
  mp4::put32(head, 1);
  head.insert(head.end(), {'m', 'd', 'a', 't'});
  mp4::put64(head, kMediaBytes);
  const auto& moov = boxes.back();
  mp4::Bytes tail = mp4::box("moov", mp4::Bytes(moov.payload.begin(), moov.payload.end()));
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
    out.seekp(static_cast<std::streamoff>(media_at + kMediaBytes));
    out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  }
  const auto before = bytes_read_so_far();
  bool ok = true;
  for (auto _ : state) {
    auto shape = kiv_shared::probe_mp4_video(file);
    ok = ok && shape.has_value() && shape->width == 1080u;
    benchmark::DoNotOptimize(shape);
  }
  state.counters["file_GB"] = static_cast<double>(std::filesystem::file_size(file)) / 1e9;
  state.counters["bytes_read_per_probe"] =
      static_cast<double>(bytes_read_so_far() - before) / static_cast<double>(state.iterations());
  if (!ok) state.SkipWithError("the probe did not read the file's shape");
}
BENCHMARK(BM_Mp4ProbeOnA2GBFile)->Unit(benchmark::kMicrosecond);

}  // namespace
