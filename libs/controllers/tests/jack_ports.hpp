// A test's own JACK MIDI ports: a "footswitch" that sends and a "synth" that records what it is
// sent, made through RtMidi's JACK API on the dummy server of the test services.
#pragma once

#include <RtMidi.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace controller_testing {

using Bytes = std::vector<std::uint8_t>;

class Footswitch {
 public:
  // The port "{client}:{port}".
  Footswitch(const std::string& client, const std::string& port)
      : out_(std::make_unique<RtMidiOut>(RtMidi::UNIX_JACK, client)), id_(client + ":" + port) {
    out_->openVirtualPort(port);
  }
  const std::string& id() const { return id_; }
  void send(const Bytes& bytes) { out_->sendMessage(bytes.data(), bytes.size()); }
  // Unplugged: the port and its client are gone.
  void unplug() { out_.reset(); }

 private:
  std::unique_ptr<RtMidiOut> out_;
  std::string id_;
};

class Synth {
 public:
  Synth(const std::string& client, const std::string& port)
      : in_(std::make_unique<RtMidiIn>(RtMidi::UNIX_JACK, client)), id_(client + ":" + port) {
    in_->ignoreTypes(false, false, false);
    in_->setCallback(&Synth::callback, this);
    in_->openVirtualPort(port);
  }
  ~Synth() { in_.reset(); }
  const std::string& id() const { return id_; }

  // The messages received so far, each as sent.
  std::vector<Bytes> received() const {
    std::lock_guard lock(mutex_);
    return received_;
  }
  // Waits until at least `count` messages arrived; false when the bound passed first.
  bool wait_for(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return received_.size() >= count; });
  }

 private:
  static void callback(double, std::vector<unsigned char>* message, void* self) {
    auto& synth = *static_cast<Synth*>(self);
    {
      std::lock_guard lock(synth.mutex_);
      synth.received_.emplace_back(message->begin(), message->end());
    }
    synth.changed_.notify_all();
  }

  std::unique_ptr<RtMidiIn> in_;
  std::string id_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> received_;
};

}  // namespace controller_testing
