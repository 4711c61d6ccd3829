// The changes the program could not write yet, wherever they are kept: the library's documents
// (the project service), controllers.json, devices.json and settings.json. Each part keeps its own
// and writes them again itself; here they are gathered for the page ("unsaved_changes"), for the
// catch-up that writes them again every few seconds while any is left, and for the close, which
// tries once more and asks the musician before anything is left behind.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/unsaved.hpp"

namespace kiv_desktop {

// One document the program writes whole from what it holds in memory, and writes again while its
// last write failed. Its writes are one at a time, each of the state as it then is, so a late
// catch-up never puts an older version over a newer one. Any thread.
class KeptDocument : public kiv_core::DocumentKeeper {
 public:
  // Writes the document as it now stands (nothing to write is success); answers the system's text.
  using Write = std::function<std::expected<void, std::string>()>;
  // Told of every change whose write failed (not of the catch-up's tries, which change nothing).
  using Failed = std::function<void(const std::string& error)>;

  // `name` and `folder` are the musician's words for it and for where it lives ("the settings",
  // "the settings folder").
  KeptDocument(std::string name, std::string folder, Write write, Failed failed = {});

  // Writes it now, after a change. Answers the failure.
  std::expected<void, std::string> save();
  void save_unsaved() override;
  std::vector<kiv_core::UnsavedDocument> unsaved() override;

 private:
  std::expected<void, std::string> write_locked();

  const std::string name_;
  const std::string folder_;
  const Write write_;
  const Failed failed_;
  std::mutex mutex_;  // one write at a time; held while writing
  std::optional<std::string> failure_;
};

// Every part that keeps changes it could not write, in the order they are named to the musician.
// Holds them weakly: a part that went (a saver thread stopped at the end) has nothing to say.
class UnsavedChanges {
 public:
  void add(std::weak_ptr<kiv_core::DocumentKeeper> keeper);

  // Every part writes again what it could not. Answers what is still unsaved.
  std::vector<kiv_core::UnsavedDocument> save_now();
  // What is unsaved now, without writing.
  std::vector<kiv_core::UnsavedDocument> list();

 private:
  std::vector<std::shared_ptr<kiv_core::DocumentKeeper>> keepers();

  std::mutex mutex_;  // only for the list of parts, never while one of them writes
  std::vector<std::weak_ptr<kiv_core::DocumentKeeper>> keepers_;
};

// How often the catch-up writes again what is unsaved.
inline constexpr std::chrono::milliseconds kCatchUpEvery{2000};

// Starts "kiv-saves", which every `every` has each part write again what it could not. None when
// the thread could not be started (logged: the changes are then written with the next save or at
// the close).
std::optional<std::jthread> start_catch_up(std::shared_ptr<UnsavedChanges> unsaved,
                                           std::chrono::milliseconds every = kCatchUpEvery);

// The question the close asks while changes are unsaved: "Changes to Saturday could not be saved:
// the disk is full. Close anyway?", the documents named together by their reason.
std::string close_question(const std::vector<kiv_core::UnsavedDocument>& unsaved);

// Logs each document left unsaved (warning `message`, fields `document` and `error`).
void log_unsaved(std::string_view message, const std::vector<kiv_core::UnsavedDocument>& unsaved);

}  // namespace kiv_desktop
