// A small program on the shell alone, for the shell's display tests: the test page, a few
// commands, single instance, automation when TESKA_AUTOMATION=1. It writes what happens to
// standard output, one line each, for the test that started it:
//   "ready"                      the main window is open
//   "first-frame <label>"        the page in that window has been drawn
//   "forwarded"                  another probe runs; it was asked to come forward
//   "log: <message>"             every log event of level info and above
// With TESKA_PROBE_PID_FILE set it adds its process id to that file.
//
//   teska_shell_probe [--stage]   --stage also opens the stage-video window
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "apps/desktop/shell/tests/support/test_commands.hpp"
#include "desktop/shell/shell.hpp"
#include "shared/log.hpp"

namespace kiv_desktop::shell::probe {
std::span<const EmbeddedFile> page_files();
}

namespace {

using namespace kiv_desktop::shell;
using kiv_desktop::shell::testing::answer_test_command;

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

class PrintLog : public kiv_shared::log::Subscriber {
 public:
  bool enabled(kiv_shared::log::Level level, std::string_view) const override {
    return level >= kiv_shared::log::Level::Info;
  }
  void on_event(const kiv_shared::log::Record& record) override {
    say("log: " + std::string(record.message));
  }
};

}  // namespace

int main(int argc, char** argv) {
  bool stage = argc > 1 && std::strcmp(argv[1], "--stage") == 0;
  // A test that cannot reach this process otherwise (WebDriver starts it) ends it through this.
  if (const char* pid_file = std::getenv("TESKA_PROBE_PID_FILE"); pid_file && *pid_file) {
    if (FILE* f = std::fopen(pid_file, "a")) {
      std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
      std::fclose(f);
    }
  }
  kiv_shared::log::install(std::make_shared<PrintLog>());

  auto dir = instance_dir();
  if (!dir) {
    std::fprintf(stderr, "TESKA could not start: %s\n", dir.error().message.c_str());
    return 1;
  }
  auto instance = SingleInstance::start(*dir);
  if (!instance) {
    std::fprintf(stderr, "TESKA could not start: %s\n", instance.error().message.c_str());
    return 1;
  }
  if (instance->role() == SingleInstance::Role::Forwarded) {
    say("forwarded");
    return 0;
  }

  Shell* shell_ptr = nullptr;
  std::set<std::string> drawn;
  ShellOptions options;
  options.files = kiv_desktop::shell::probe::page_files();
  options.instance = std::move(*instance);
  options.automation = automation_requested();
  options.on_invoke = [&](Call call, Reply reply) {
    if (call.command == "emit") {
      shell_ptr->emit("test://ping", call.args);
      reply.resolve("null");
    } else if (call.command == "page_ready") {
      if (drawn.insert(call.label).second) say("first-frame " + call.label);
      reply.resolve("null");
    } else {
      answer_test_command(std::move(call), std::move(reply));
    }
  };

  auto shell = create_shell(std::move(options));
  if (!shell) {
    std::fprintf(stderr, "TESKA could not start: %s\n", shell.error().message.c_str());
    return 1;
  }
  shell_ptr = shell->get();
  auto main_wanted = main_window_options();
  main_wanted.maximized = false;  // the tests look at a window of known size
  if (auto opened = (*shell)->open_window(main_wanted); !opened) {
    std::fprintf(stderr, "TESKA could not start: %s\n", opened.error().message.c_str());
    return 1;
  }
  if (stage) {
    WindowOptions wanted;
    wanted.label = std::string(stage_video_label);
    wanted.fragment = std::string(stage_video_fragment);
    wanted.size = {640, 360};
    wanted.focused = false;
    if (auto opened = (*shell)->open_window(wanted); !opened) say("log: " + opened.error().message);
  }
  say("ready");
  return (*shell)->run();
}
