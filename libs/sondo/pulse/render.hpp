// The render side of one playback stream on the server.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "sondo/host.hpp"
#include "sondo/pulse/connection.hpp"
#include "sondo/pulse/pulse_host.hpp"

namespace sondo::pulse {

// The name under which the server plays to its default sink, whichever that is at the time.
inline constexpr const char* kDefaultSink = "@DEFAULT_SINK@";

// The frames that fill up a queue which has run low: with the server reading at frame `reading` and
// `written` frames written, a queue under half of `buffer` frames is filled to the whole buffer, at
// most twice the buffer at once (of a queue already run dry, what lands behind `reading` is
// dropped); 0 while it holds half the buffer or more.
std::uint64_t top_up_frames(double reading, std::uint64_t written, std::uint32_t buffer) noexcept;

// The slowest of the server's answers over the last kSeconds whole seconds (RenderTimes::turnaround):
// a server that a busy machine held up lately may be held up again, for as long, at any moment.
// Times on the steady clock, in nanoseconds since its origin. Render thread only.
class SlowestLately {
 public:
  static constexpr std::int64_t kSeconds = 10;

  // An answer at `at_ns` that took `took` to come. One older than the window counts for nothing.
  void note(std::int64_t at_ns, std::chrono::nanoseconds took) noexcept;
  // The slowest answer within the window that ends at `now_ns` (0: none).
  std::chrono::nanoseconds at(std::int64_t now_ns) const noexcept;

 private:
  std::array<std::chrono::nanoseconds, kSeconds> by_second_{};  // the slowest of each second
  std::int64_t newest_ = 0;                                     // the second noted last
};

// Connects a playback stream for `device` (its own connection, corked until Play) on the calling
// thread, every wait bounded by the options' time-out (shortened while the server is silent) and the
// request's. The stream is named to the server by the request's name and opens at full level.
//
// A server that stops answering while the stream plays (stopped, or stuck) does not end the stream
// while its connection stands and the host knows the whole server silent (`silence`): the stream
// holds what it was given, writes nothing and tells the data callback's owner that its audio is not
// taken (an UnderrunOverrun report). When the server answers again the stream resumes where its
// sound stopped: the server's own account, once its clock runs at its pace again, says whether it
// played everything it had been given and where it ran out, and the song goes on from there at the
// place the server reads now, not where the time spent silent would have put it (the next buffer
// says so: one gap, after which the earlier accounts of when frames are heard no longer hold). A
// stream the server leaves unanswered for the options' bound while it answers others fails with
// PA_ERR_TIMEOUT, as before.
std::expected<std::unique_ptr<RenderEngine>, HostError> open_playback(const PulseHostOptions& options,
                                                                      const Device& device,
                                                                      const RenderRequest& request,
                                                                      const std::shared_ptr<ServerSilence>& silence);

}  // namespace sondo::pulse
