#include <pulse/introspect.h>

#include <functional>
#include <mutex>

#include "shared/log.hpp"
#include "sondo/pulse/connection.hpp"
#include "sondo/pulse/describe.hpp"
#include "sondo/pulse/errors.hpp"
#include "sondo/pulse/formats.hpp"
#include "sondo/pulse/known.hpp"
#include "sondo/pulse/listing.hpp"
#include "sondo/pulse/pulse_host.hpp"
#include "sondo/pulse/render.hpp"
#include "sondo/pulse/watch.hpp"
#include "sondo/step_deadline.hpp"

namespace sondo {

namespace pulse {
namespace {

constexpr std::string_view kTarget = "sondo::pulse";
constexpr const char* kDefaultSource = "@DEFAULT_SOURCE@";

// Which step of a call on the server failed.
struct Outcome {
  int code = 0;
  bool connecting = false;  // reaching the server failed, not the question asked
};

class PulseHost final : public Host {
 public:
  explicit PulseHost(PulseHostOptions options) : options_(std::move(options)) {}

  std::string_view name() const noexcept override { return "pulseaudio"; }
  const char* render_thread_name() const noexcept override { return "sondo_pulse_out"; }

  std::expected<std::vector<EndpointListing>, HostError> list_endpoints() override {
    InfoQuery sinks, sources;
    auto outcome = with_control([&](Connection& c, Clock::time_point deadline) {
      sinks = {};
      sources = {};
      if (int code = c.wait(::pa_context_get_sink_info_list(c.context(), on_sink, &sinks), deadline))
        return code;
      if (sinks.error) return sinks.error;
      if (int code = c.wait(::pa_context_get_source_info_list(c.context(), on_source, &sources), deadline))
        return code;
      return sources.error;
    });
    if (outcome.code)
      return std::unexpected(pulse_error(outcome.code).with_context("Failed to enumerate audio endpoints"));
    return endpoints_of(sinks.found, sources.found);
  }

  std::optional<std::string> current_default(DataFlow flow) override {
    auto info = query_one(flow == DataFlow::Render ? kDefaultSink : kDefaultSource, flow, false);
    if (!info) return std::nullopt;
    return default_endpoint(*info);
  }

  std::expected<EndpointDescription, HostError> describe(std::string_view id, DataFlow flow) override {
    Outcome outcome;
    auto info = query_one(std::string(id), flow, true, &outcome);
    if (!info) {
      if (!outcome.connecting && outcome.code == PA_ERR_NOENTITY)
        return std::unexpected(
            HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Failed to retrieve device name"));
      return std::unexpected(pulse_error(outcome.code));
    }
    return describe_endpoint(info->description, info->properties);
  }

  std::expected<MixFormat, HostError> mix_format(const Device& device) override {
    std::string id = device.target() == Device::Target::Endpoint ? std::string(device.endpoint_id())
                     : device.data_flow() == DataFlow::Render    ? kDefaultSink
                                                                 : kDefaultSource;
    Outcome outcome;
    auto info = query_one(id, device.data_flow(), false, &outcome);
    if (!info)
      return std::unexpected(
          pulse_error(outcome.code)
              .with_context(outcome.connecting ? "Failed to get audio client" : "Failed to get mix format"));
    return mix_format_of(info->sample);
  }

  bool accepts_capture(const Device&, SampleFormat format, std::uint16_t channels,
                       std::uint32_t rate) override {
    auto pulse_format = pulse_format_for(format);
    if (!pulse_format || channels > 255) return false;
    pa_sample_spec sample{*pulse_format, rate, static_cast<std::uint8_t>(channels)};
    return ::pa_sample_spec_valid(&sample) != 0;
  }

  std::optional<std::uint64_t> endpoint_changes() override { return watch().changes(); }

  std::shared_ptr<Host> known() override { return known_host(shared_from_this(), watch().server()); }

  bool silent() const noexcept override { return silence_->silent(); }

  bool wants_realtime() const noexcept override { return options_.realtime; }
  // A render thread woken by a rewrite asks the server for its read position first: a round trip,
  // and a wake-up on a busy machine.
  std::chrono::nanoseconds change_margin() const noexcept override { return std::chrono::milliseconds(8); }
  // A new stream's first write brings the server's first timing answer (a period or two later).
  std::chrono::nanoseconds first_account_within() const noexcept override { return std::chrono::milliseconds(150); }
  // The server's read position tells when it begins to read a stream.
  bool tells_taking() const noexcept override { return true; }

  // The server has no 64-bit sample formats.
  bool plays(SampleFormat format) override { return pulse_format_for(format).has_value(); }

  std::expected<std::unique_ptr<RenderEngine>, HostError> open_render(const Device& device,
                                                                      const RenderRequest& request) override {
    return open_playback(options_, device, request, silence_);
  }

 private:
  // Started by the first question about the server's news.
  EndpointWatch& watch() {
    std::call_once(watch_started_,
                   [this] { watch_ = std::make_unique<EndpointWatch>(options_.server, *silence_); });
    return *watch_;
  }

  // One sink or source by name, or nothing with `outcome` saying why.
  std::optional<EndpointInfo> query_one(const std::string& id, DataFlow flow, bool with_properties,
                                        Outcome* outcome = nullptr) {
    InfoQuery query;
    auto result = with_control([&](Connection& c, Clock::time_point deadline) {
      query = {};
      query.with_properties = with_properties;
      auto* op = flow == DataFlow::Render
                     ? ::pa_context_get_sink_info_by_name(c.context(), id.c_str(), on_sink, &query)
                     : ::pa_context_get_source_info_by_name(c.context(), id.c_str(), on_source, &query);
      if (int code = c.wait(op, deadline)) return code;
      return query.error;
    });
    if (outcome) *outcome = result;
    if (result.code || query.found.empty()) {
      if (outcome && !result.code) outcome->code = PA_ERR_NOENTITY;
      return std::nullopt;
    }
    return std::move(query.found.front());
  }

  // Runs `ask` on the host's connection, under the host's lock, connecting first when there is no
  // good connection. A connection made earlier may have broken since (a restarted server): a
  // question that fails because of that is asked once more on a fresh connection. The whole call
  // is bounded by the time-out (and the caller's step, sondo/step_deadline.hpp), the wait for the
  // lock included.
  Outcome with_control(const std::function<int(Connection&, Clock::time_point)>& ask) {
    // Cut to the bound of the caller's whole step, when it has one.
    const auto deadline = StepDeadline::cut(Clock::now() + silence_->bound(options_.timeout));
    // (Another caller holding the connection past the bound says nothing of the server itself.)
    std::unique_lock lock(mutex_, deadline);
    if (!lock.owns_lock()) return {PA_ERR_TIMEOUT, true};
    const Outcome outcome = ask_on_control(ask, deadline);
    silence_->note(outcome.code);
    return outcome;
  }

  Outcome ask_on_control(const std::function<int(Connection&, Clock::time_point)>& ask,
                         Clock::time_point deadline) {
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      if (control_) {
        control_->handle_pending();
        if (control_->failure())
          control_.reset();
        else
          reused = true;
      }
      if (!control_) {
        auto opened = Connection::open(options_.server, "TESKA", deadline);
        if (!opened) {
          kiv_shared::log::debug(kTarget, "could not reach the sound server",
                                 {{"error", pulse_error_text(opened.error())}});
          return {opened.error(), true};
        }
        control_ = std::move(*opened);
      }
      int code = ask(*control_, deadline);
      if (code == 0) return {};
      const bool broken = control_->failure() != 0;
      // After a time-out the connection may still deliver late answers: start afresh next time.
      if (broken || code == PA_ERR_TIMEOUT) control_.reset();
      if (broken && reused && attempt == 0 && Clock::now() < deadline) continue;
      return {code, false};
    }
  }

  const PulseHostOptions options_;
  // Shared with the streams' render threads, which may outlive the host.
  const std::shared_ptr<ServerSilence> silence_ = std::make_shared<ServerSilence>();
  std::timed_mutex mutex_;
  std::unique_ptr<Connection> control_;
  std::once_flag watch_started_;
  std::unique_ptr<EndpointWatch> watch_;
};

}  // namespace
}  // namespace pulse

std::shared_ptr<Host> make_pulse_host(PulseHostOptions options) {
  return std::make_shared<pulse::PulseHost>(std::move(options));
}

std::shared_ptr<Host> pulse_host() {
  static const std::shared_ptr<Host> host = make_pulse_host();
  return host;
}

}  // namespace sondo
