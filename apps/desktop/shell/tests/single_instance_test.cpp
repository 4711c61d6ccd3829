#include "desktop/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using teska_testing::ScopedEnv;
using namespace std::chrono_literals;

namespace {

// Counts the requests to come forward that the running instance was asked.
struct Asked {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mutex);
      ++count;
      changed.notify_all();
    };
  }
  bool wait_for(int n, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, bound, [&] { return count >= n; });
  }
};

// A client that connects to the running instance and says nothing.
int silent_client(const std::filesystem::path& dir) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto path = (dir / "instance.sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(ShellSingleInstance, ALaterStartAsksTheRunningOneToComeForward) {
  teska_testing::TempDir dir;
  auto first = SingleInstance::start(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->role(), SingleInstance::Role::Running);
  Asked asked;
  ASSERT_TRUE(first->serve(asked.callback()));

  auto forwarded = SingleInstance::start(dir.path(), 5s);
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().message;
  EXPECT_EQ(forwarded->role(), SingleInstance::Role::Forwarded);
  EXPECT_TRUE(asked.wait_for(1, 5s));
}

TEST(ShellSingleInstance, TheLockGoesWithTheRunningInstance) {
  teska_testing::TempDir dir;
  {
    auto first = SingleInstance::start(dir.path());
    ASSERT_TRUE(first && first->role() == SingleInstance::Role::Running);
    ASSERT_TRUE(first->serve([] {}));
  }
  // The socket file of a program that ended is replaced, not mistaken for a running program.
  auto next = SingleInstance::start(dir.path(), 200ms);
  ASSERT_TRUE(next.has_value()) << next.error().message;
  EXPECT_EQ(next->role(), SingleInstance::Role::Running);
}

TEST(ShellSingleInstance, AHolderThatNeverAnswersIsReportedNotWaitedForForever) {
  teska_testing::TempDir dir;
  auto first = SingleInstance::start(dir.path());
  ASSERT_TRUE(first && first->role() == SingleInstance::Role::Running);
  auto second = SingleInstance::start(dir.path(), 200ms);  // the first one serves nobody
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "TESKA is already running but does not answer");
}

TEST(ShellSingleInstance, AHolderWhoseQueueOfConnectionsIsFullIsNotWaitedFor) {
  teska_testing::TempDir dir;
  auto first = SingleInstance::start(dir.path());
  ASSERT_TRUE(first && first->role() == SingleInstance::Role::Running);
  // The first one takes no connection (it hangs): connections fill its queue until it refuses more.
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", (dir.path() / "instance.sock").c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the queue never filled";
  // The later start runs on a thread of its own, so that one that waits for ever fails here.
  auto outcome = std::make_shared<std::promise<std::string>>();
  auto answered = outcome->get_future();
  std::thread([outcome, path = dir.path()] {
    auto second = SingleInstance::start(path, 300ms);
    outcome->set_value(second ? std::string("started") : second.error().message);
  }).detach();
  ASSERT_EQ(answered.wait_for(10s), std::future_status::ready) << "the later start waits on the full queue";
  EXPECT_EQ(answered.get(), "TESKA is already running but does not answer");
  for (int fd : queued) ::close(fd);
}

TEST(ShellSingleInstance, SilentClientsNeitherHoldUpALaterStartNorStayConnected) {
  // Served one after the other with a second each, eight silent clients held a later start (and
  // the window, whose thread served them) for eight seconds; more than the clients served at once
  // are turned away at once.
  for (const int silent : {8, 3 * SingleInstance::kClientsAtOnce}) {
    teska_testing::TempDir dir;
    auto running = SingleInstance::start(dir.path());
    ASSERT_TRUE(running && running->role() == SingleInstance::Role::Running);
    Asked asked;
    ASSERT_TRUE(running->serve(asked.callback()));
    std::vector<int> clients;
    for (int i = 0; i < silent; ++i) clients.push_back(silent_client(dir.path()));

    const auto started = std::chrono::steady_clock::now();
    auto forwarded = SingleInstance::start(dir.path(), 5s);
    ASSERT_TRUE(forwarded.has_value()) << silent << ": " << forwarded.error().message;
    EXPECT_EQ(forwarded->role(), SingleInstance::Role::Forwarded);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << silent << " silent clients";
    EXPECT_TRUE(asked.wait_for(1, 5s));

    // Each silent client is dropped within its bound: its end of the socket reads as closed.
    for (int fd : clients) {
      ASSERT_GE(fd, 0);
      pollfd p{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 5000), 1) << silent;
      char c;
      EXPECT_EQ(::recv(fd, &c, 1, 0), 0) << silent;
      ::close(fd);
    }
  }
}

TEST(ShellSingleInstance, FolderIsPrivateUnderTheRuntimeDirOrTheUsersOwnCache) {
  teska_testing::TempDir dir;
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path().c_str());
    auto found = instance_dir();
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, dir / "app.teska.desktop");
    struct stat st {};
    ASSERT_EQ(::stat(found->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", (dir / "cache").c_str());
    auto found = instance_dir();
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, dir / "cache" / "app.teska.desktop");
  }
  {
    ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv cache("XDG_CACHE_HOME", nullptr);
    ScopedEnv home("HOME", (dir / "home").c_str());
    auto found = instance_dir();
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, dir / "home" / ".cache" / "app.teska.desktop");
  }
  {
    // A folder that others can open is refused, so another user cannot answer in our place.
    teska_testing::TempDir shared;
    ASSERT_EQ(::mkdir((shared / "app.teska.desktop").c_str(), 0777), 0);
    ASSERT_EQ(::chmod((shared / "app.teska.desktop").c_str(), 0777), 0);
    ScopedEnv runtime("XDG_RUNTIME_DIR", shared.path().c_str());
    auto found = instance_dir();
    ASSERT_FALSE(found.has_value());
    EXPECT_NE(found.error().message.find("is not a private folder"), std::string::npos);
    // And so is a link in its place.
    std::filesystem::remove(shared / "app.teska.desktop");
    std::filesystem::create_directory_symlink(dir.path(), shared / "app.teska.desktop");
    EXPECT_FALSE(instance_dir().has_value());
  }
}

TEST(ShellSingleInstance, AnotherUserCannotSwitchTheCheckOffByMakingTheFolderFirst) {
  // Without XDG_RUNTIME_DIR the folder once lay in the shared temporary directory under a name
  // anyone could guess: another user who made it first turned the check off for good.
  teska_testing::TempDir dir;
  ScopedEnv runtime("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv cache("XDG_CACHE_HOME", nullptr);
  ScopedEnv tmp("TMPDIR", dir.path().c_str());
  ScopedEnv home("HOME", (dir / "home").c_str());
  const auto squatted = dir / ("app.teska.desktop-" + std::to_string(::geteuid()));
  ASSERT_EQ(::mkdir(squatted.c_str(), 0700), 0);
  ASSERT_EQ(::chown(squatted.c_str(), 54321, 54321), 0) << "made by another user";

  auto found = instance_dir();
  ASSERT_TRUE(found.has_value()) << found.error().message;
  EXPECT_EQ(found->parent_path().parent_path(), dir / "home");
  auto running = SingleInstance::start(*found);
  ASSERT_TRUE(running.has_value()) << running.error().message;
  EXPECT_EQ(running->role(), SingleInstance::Role::Running);
}
