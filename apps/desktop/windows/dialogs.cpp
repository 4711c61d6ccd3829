/*
 * Answers file dialogs in two ways behind one interface. The shell kind posts the dialog to the UI
 * thread and blocks the calling worker on a shared slot until the dialog's callback fills it or
 * the dialogs are closed. The scripted kind shows nothing: it records the question and takes its
 * answer off the front of a JSON file. After `close`, a new dialog of either kind is answered as
 * cancelled.
 */
#include "desktop/windows/dialogs.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

#include "project/atomic_write.hpp"
#include "shared/json.hpp"
#include "shared/log.hpp"
#include "shared/whole_file.hpp"

namespace kiv_desktop {

namespace {

namespace log = kiv_shared::log;
namespace json = kiv_shared::json;
constexpr std::string_view kTarget = "kiv_desktop::dialogs";

// One dialog's answer, handed from the UI thread to the worker that waits for it.
template <class T>
struct Waiting {
  // Guards `answer`. A waiting worker holds it while taking the dialogs' own `mutex_`, so code
  // that holds `mutex_` must not take this one.
  std::mutex mutex;
  std::condition_variable changed;
  // Empty means not answered yet. A cancelled save still fills it, with a path that is itself
  // empty, and so ends the wait.
  std::optional<T> answer;
};

class ShellDialogs final : public FileDialogs {
 public:
  explicit ShellDialogs(shell::Shell& shell) : shell_(&shell) {}

  std::vector<std::filesystem::path> open(const shell::OpenFileDialog& dialog) override {
    // Shared with the callback because `close` can end the wait while the dialog is still up; a
    // late answer then lands in a slot that still exists.
    auto waiting = std::make_shared<Waiting<std::vector<std::filesystem::path>>>();
    if (!post([this, dialog, waiting] {
          shell_->choose_files(dialog, [waiting](std::vector<std::filesystem::path> chosen) {
            give(*waiting, std::move(chosen));
          });
        }))
      return {};
    return wait(*waiting).value_or(std::vector<std::filesystem::path>{});
  }

  std::optional<std::filesystem::path> save(const shell::SaveFileDialog& dialog) override {
    auto waiting = std::make_shared<Waiting<std::optional<std::filesystem::path>>>();
    if (!post([this, dialog, waiting] {
          shell_->choose_save_path(dialog, [waiting](std::optional<std::filesystem::path> chosen) {
            give(*waiting, std::move(chosen));
          });
        }))
      return std::nullopt;
    // Two layers of optional become one: the outer is empty when the dialogs were closed, the
    // inner when the musician cancelled, and the caller sees none for both.
    return wait(*waiting).value_or(std::nullopt);
  }

  // Wakes nobody: a waiting worker notices at its next check, up to about 250 ms later.
  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  template <class T>
  static void give(Waiting<T>& waiting, T answer) {
    // Stored under the mutex, so a worker that has just found no answer is already asleep when the
    // notification comes and cannot miss it.
    std::lock_guard lock(waiting.mutex);
    waiting.answer = std::move(answer);
    waiting.changed.notify_all();
  }

  bool post(std::function<void()> show) {
    // Held across both the test and the hand-over, so once `close` has returned no further dialog
    // is posted to the shell.
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    shell_->post(std::move(show));
    return true;
  }

  // Waits for the answer, or for the program to close its dialogs. The musician may take minutes;
  // the check of `closed_` every quarter second keeps a worker from waiting on a shell that has
  // gone.
  template <class T>
  std::optional<T> wait(Waiting<T>& waiting) {
    std::unique_lock lock(waiting.mutex);
    while (!waiting.answer) {
      // Lets go of the slot's mutex while asleep, which is what allows `give` to store the answer.
      waiting.changed.wait_for(lock, std::chrono::milliseconds(250));
      std::lock_guard closed(mutex_);
      if (closed_) break;
    }
    // Also reached with an answer that came just as the dialogs closed; that answer is still
    // returned.
    return std::move(waiting.answer);
  }

  shell::Shell* shell_;
  std::mutex mutex_;
  bool closed_ = false;
};

// Writes exactly one JSON value, so the caller must have written its key just before.
void write_filters(json::Writer& w, const std::vector<shell::FileFilter>& filters) {
  w.begin_array();
  for (const auto& f : filters) {
    w.begin_object().key("name").string(f.name).key("patterns").begin_array();
    for (const auto& p : f.patterns) w.string(p);
    w.end_array().end_object();
  }
  w.end_array();
}

class ScriptedDialogs final : public FileDialogs {
 public:
  explicit ScriptedDialogs(std::filesystem::path script) : script_(std::move(script)) {}

  std::vector<std::filesystem::path> open(const shell::OpenFileDialog& dialog) override {
    // Writes the same keys in the same order as `save`, with a null name, so every recorded line
    // has one shape.
    json::Writer w;
    w.begin_object().key("kind").string("open").key("title").string(dialog.title);
    w.key("multiple").boolean(dialog.multiple).key("name").null().key("filters");
    write_filters(w, dialog.filters);
    w.end_object();
    auto answer = next(w.take());
    std::vector<std::filesystem::path> chosen;
    if (!answer) return chosen;
    if (answer->kind() == json::Kind::String) chosen.emplace_back(answer->as_string());
    // Elements that are not strings are passed over; null, or any other kind of answer, leaves the
    // list empty.
    if (answer->kind() == json::Kind::Array) {
      for (const auto& v : answer->as_array())
        if (v.kind() == json::Kind::String) chosen.emplace_back(v.as_string());
    }
    return chosen;
  }

  std::optional<std::filesystem::path> save(const shell::SaveFileDialog& dialog) override {
    json::Writer w;
    w.begin_object().key("kind").string("save").key("title").string(dialog.title);
    w.key("multiple").boolean(false).key("name").string(dialog.name).key("filters");
    write_filters(w, dialog.filters);
    w.end_object();
    auto answer = next(w.take());
    if (answer && answer->kind() == json::Kind::String) return std::filesystem::path(answer->as_string());
    return std::nullopt;
  }

  void close() override {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

 private:
  // Records the dialog, then takes the script's first answer off.
  std::optional<json::Value> next(const std::string& asked) {
    // Held from the record to the rewrite, so two dialogs asked at once cannot take the same
    // answer.
    std::lock_guard lock(mutex_);
    {
      // The inner scope closes the stream before the script is read, so the question is on record
      // even when the dialogs are closed or the script has no answer.
      std::ofstream record(script_.string() + ".log", std::ios::app);
      record << asked << '\n';
    }
    if (closed_) return std::nullopt;
    auto text = kiv_shared::read_whole_file(script_);
    if (!text) return std::nullopt;
    auto parsed = json::parse(*text);
    if (!parsed || parsed->kind() != json::Kind::Array || parsed->as_array().empty()) return std::nullopt;
    auto answers = std::move(parsed->as_array());
    json::Value first = std::move(answers.front());
    // With ["/a.wav", null] this dialog gets /a.wav and the file becomes [null], which cancels the
    // next one.
    answers.erase(answers.begin());
    json::Writer rest;
    rest.value(json::Value::array(std::move(answers)));
    if (auto written = kiv_project::write_file_atomically(script_, rest.take()); !written)
      log::warn(kTarget, "the dialog script could not be rewritten", {{"file", script_.string()}});
    return first;
  }

  std::filesystem::path script_;
  std::mutex mutex_;
  bool closed_ = false;
};

}  // namespace

std::shared_ptr<FileDialogs> shell_file_dialogs(shell::Shell& shell) {
  return std::make_shared<ShellDialogs>(shell);
}

std::shared_ptr<FileDialogs> scripted_file_dialogs(std::filesystem::path script) {
  return std::make_shared<ScriptedDialogs>(std::move(script));
}

std::shared_ptr<FileDialogs> program_file_dialogs(shell::Shell& shell) {
  const char* script = std::getenv("TESKA_TEST_DIALOGS");
  // A variable that is set but empty counts as not set.
  if (script && *script) {
    log::warn(kTarget, "file dialogs are answered by a test script", {{"file", std::string(script)}});
    return scripted_file_dialogs(script);
  }
  return shell_file_dialogs(shell);
}

}  // namespace kiv_desktop
