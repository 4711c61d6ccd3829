// The PulseAudio host: the sound server's sinks and sources as endpoints, its default sink and
// source behind the virtual default devices, and one playback stream with its own connection per
// output stream. PipeWire desktops serve the same client API.
//
// Every wait on the server is bounded: a server that is absent or does not answer within the
// bound is an error (HostNotAvailable), never a hang; once it has let a question go unanswered, each
// call gives it a short bound only, until it answers again (connection.hpp, ServerSilence). A
// playing stream whose server stands still while its connection stands is held instead, and resumes
// where its sound stopped when the server answers again (render.hpp).
//
// Each stream is named to the server by its output ("TESKA — PA"), which is also what the desktop's
// stream memory keeps its volume and mute by; it opens at full level whatever was remembered, and
// its render thread follows what the desktop's mixer does to it (RenderTimes::outside).
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "sondo/host.hpp"

namespace sondo {

struct PulseHostOptions {
  // The server to reach, in the PULSE_SERVER form ("unix:/run/pulse/native"); empty: the usual
  // one (PULSE_SERVER, then the client configuration). A server is never started on demand.
  std::string server;
  // The longest any single operation waits on the server.
  std::chrono::milliseconds timeout{5000};
  // The render threads ask for real-time scheduling (sondo/realtime.hpp).
  bool realtime = true;
  // The buffer of a stream built with the system's default buffer: deep enough to ride out the
  // scheduling delays of a busy desktop. Commands still take effect at once: queued audio is
  // rewritten (Stream::rewrite), never waited out.
  std::chrono::milliseconds default_buffer{150};
  // How much of it the server asks for at a time, so how often the render thread wakes. With these
  // two the server grants about 125 ms of buffer, asks for 50 ms at a time and mixes about 25 ms
  // ahead in the sink (what no rewrite can reach): the thread has about 100 ms to answer a request,
  // and wakes 20 times a second.
  std::chrono::milliseconds default_period{50};
  // Stream::rewrite replaces queued audio (a control run of a measurement turns it off: what is
  // queued then plays out).
  bool rewrites = true;
};

// How long the host's watch of the server's news gives the server to answer a small question before
// it finds it silent (Host::silent): a server that stops answering is known within this and a
// quarter of a second.
inline constexpr std::chrono::milliseconds kSilentAfter{1000};

// A host of its own, for callers that need a particular server or bound.
std::shared_ptr<Host> make_pulse_host(PulseHostOptions options = {});

// The program's host: the usual server, bound 5 s. Made on first use, kept for the process.
std::shared_ptr<Host> pulse_host();

}  // namespace sondo
