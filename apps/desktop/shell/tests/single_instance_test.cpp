#include "desktop/shell/single_instance.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>

#include "tests/support/temp_dir.hpp"

using namespace kiv_desktop::shell;
using namespace std::chrono_literals;

namespace {

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Serves the running instance until one request to come forward was answered, or the bound passes.
bool serve_until_asked(SingleInstance& running, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{running.listen_fd(), POLLIN, 0};
    if (::poll(&p, 1, 50) > 0 && running.serve_one()) return true;
  }
  return false;
}

}  // namespace

TEST(ShellSingleInstance, ALaterStartAsksTheRunningOneToComeForward) {
  teska_testing::TempDir dir;
  auto first = SingleInstance::start(dir.path());
  ASSERT_TRUE(first.has_value()) << first.error().message;
  ASSERT_EQ(first->role(), SingleInstance::Role::Running);

  auto second = std::async(std::launch::async, [&] { return SingleInstance::start(dir.path(), 5s); });
  EXPECT_TRUE(serve_until_asked(*first, 5s));
  auto forwarded = second.get();
  ASSERT_TRUE(forwarded.has_value()) << forwarded.error().message;
  EXPECT_EQ(forwarded->role(), SingleInstance::Role::Forwarded);
}

TEST(ShellSingleInstance, TheLockGoesWithTheRunningInstance) {
  teska_testing::TempDir dir;
  {
    auto first = SingleInstance::start(dir.path());
    ASSERT_TRUE(first && first->role() == SingleInstance::Role::Running);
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
  auto second = SingleInstance::start(dir.path(), 200ms);  // nobody serves the first one
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message, "TESKA is already running but does not answer");
}

TEST(ShellSingleInstance, AConnectionThatSaysNothingIsDroppedWithinItsBound) {
  teska_testing::TempDir dir;
  auto running = SingleInstance::start(dir.path());
  ASSERT_TRUE(running && running->role() == SingleInstance::Role::Running);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  auto path = (dir / "instance.sock").string();
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(running->serve_one());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
  ::close(fd);
}

TEST(ShellSingleInstance, FolderIsPrivateUnderTheRuntimeDirOrTheTemporaryDir) {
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
    ScopedEnv tmp("TMPDIR", dir.path().c_str());
    auto found = instance_dir();
    ASSERT_TRUE(found.has_value()) << found.error().message;
    EXPECT_EQ(*found, dir / ("app.teska.desktop-" + std::to_string(::geteuid())));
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
