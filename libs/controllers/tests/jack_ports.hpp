// A test's own JACK MIDI ports: a "footswitch" that sends and a "synth" that records what it is
// sent, each a JACK client of its own on the dummy server of the test services.
//
// They speak to libjack directly. RtMidi's JACK output frees the queue its process callback reads
// before it closes its client, so a footswitch unplugged while the server runs a cycle could crash
// the test; here a client is deactivated (after which no callback runs) before anything it reads
// goes.
#pragma once

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/ringbuffer.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace controller_testing {

using Bytes = std::vector<std::uint8_t>;

// One JACK client with one MIDI port, active until it is destroyed.
class JackPort {
 public:
  JackPort(const JackPort&) = delete;
  JackPort& operator=(const JackPort&) = delete;

  const std::string& id() const { return id_; }

 protected:
  // The port "{client}:{port}", an output or an input.
  JackPort(const std::string& client, const std::string& port, unsigned long flags)
      : id_(client + ":" + port) {
    client_ = jack_client_open(client.c_str(), JackNoStartServer, nullptr);
    if (!client_) throw std::runtime_error("the test could not open the JACK client " + client);
    port_ = jack_port_register(client_, port.c_str(), JACK_DEFAULT_MIDI_TYPE, flags, 0);
    if (!port_) {
      jack_client_close(client_);
      throw std::runtime_error("the test could not make the JACK port " + id_);
    }
  }
  virtual ~JackPort() { close(); }

  // Starts the cycles; `process` runs on each.
  void activate() {
    jack_set_process_callback(
        client_, [](jack_nframes_t frames, void* self) { return static_cast<JackPort*>(self)->process(frames); },
        this);
    if (jack_activate(client_) != 0) throw std::runtime_error("the test could not start the JACK client " + id_);
  }

  // Ends the cycles, then the client. A derived class closes in its own destructor, before what its
  // `process` reads is gone.
  void close() {
    if (!client_) return;
    jack_deactivate(client_);
    jack_client_close(client_);
    client_ = nullptr;
  }

  virtual int process(jack_nframes_t frames) = 0;

  jack_port_t* port_ = nullptr;

 private:
  jack_client_t* client_ = nullptr;
  std::string id_;
};

class Footswitch final : public JackPort {
 public:
  Footswitch(const std::string& client, const std::string& port)
      : JackPort(client, port, JackPortIsOutput), queue_(jack_ringbuffer_create(1 << 14)) {
    activate();
  }
  ~Footswitch() override {
    close();
    jack_ringbuffer_free(queue_);
  }

  // Sent on the next cycle, in order. A message that does not fit is lost, as a cable would lose it.
  void send(const Bytes& bytes) {
    const auto size = static_cast<std::uint32_t>(bytes.size());
    if (jack_ringbuffer_write_space(queue_) < sizeof size + size) return;
    jack_ringbuffer_write(queue_, reinterpret_cast<const char*>(&size), sizeof size);
    jack_ringbuffer_write(queue_, reinterpret_cast<const char*>(bytes.data()), size);
  }
  // Unplugged: the port and its client are gone.
  void unplug() { close(); }

 private:
  int process(jack_nframes_t frames) override {
    void* buffer = jack_port_get_buffer(port_, frames);
    jack_midi_clear_buffer(buffer);
    std::uint32_t size = 0;
    while (jack_ringbuffer_peek(queue_, reinterpret_cast<char*>(&size), sizeof size) == sizeof size &&
           jack_ringbuffer_read_space(queue_) >= sizeof size + size) {
      jack_midi_data_t* out = jack_midi_event_reserve(buffer, 0, size);
      if (!out) break;  // the cycle's buffer is full: the rest goes next cycle
      jack_ringbuffer_read_advance(queue_, sizeof size);
      jack_ringbuffer_read(queue_, reinterpret_cast<char*>(out), size);
    }
    return 0;
  }

  jack_ringbuffer_t* queue_;
};

class Synth final : public JackPort {
 public:
  Synth(const std::string& client, const std::string& port) : JackPort(client, port, JackPortIsInput) {
    activate();
  }
  ~Synth() override { close(); }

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
  // A test's recorder: a lock in the cycle costs nothing that matters here.
  int process(jack_nframes_t frames) override {
    void* buffer = jack_port_get_buffer(port_, frames);
    const jack_nframes_t count = jack_midi_get_event_count(buffer);
    if (count == 0) return 0;
    {
      std::lock_guard lock(mutex_);
      for (jack_nframes_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) == 0)
          received_.emplace_back(event.buffer, event.buffer + event.size);
      }
    }
    changed_.notify_all();
    return 0;
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Bytes> received_;
};

}  // namespace controller_testing
