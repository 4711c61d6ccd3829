/*
 * Answers endpoint questions from a server state handed over at construction and not replaced
 * afterwards, so a newer state needs a new object. Lookups by name go through find, defaults first
 * through default_name, and the results are shaped by the same helpers the asking host uses, which
 * keeps both hosts' answers alike. With no listing held, the endpoint questions that can return an
 * error take it from unreachable.
 */
#include "sondo/pulse/known.hpp"

#include <pulse/def.h>

#include <algorithm>

#include "sondo/pulse/describe.hpp"
#include "sondo/pulse/errors.hpp"
#include "sondo/pulse/listing.hpp"

namespace sondo::pulse {

namespace {

class KnownHost final : public Host {
 public:
  KnownHost(std::shared_ptr<Host> real, WatchedServer known)
      : real_(std::move(real)), known_(std::move(known)) {}

  std::string_view name() const noexcept override { return real_->name(); }
  const char* render_thread_name() const noexcept override { return real_->render_thread_name(); }

  std::expected<std::vector<EndpointListing>, HostError> list_endpoints() override {
    if (!known_.listing)
      return std::unexpected(unreachable().with_context("Failed to enumerate audio endpoints"));
    return endpoints_of(known_.listing->sinks, known_.listing->sources);
  }

  // Asked of the live host, so the count can already be ahead of the listing held here.
  std::optional<std::uint64_t> endpoint_changes() override { return real_->endpoint_changes(); }
  bool silent() const noexcept override { return known_.reach == WatchedServer::Reach::Silent; }

  std::optional<std::string> current_default(DataFlow flow) override {
    const auto* info = find(default_name(flow), flow);
    if (!info) return std::nullopt;
    return default_endpoint(*info);
  }

  std::expected<EndpointDescription, HostError> describe(std::string_view id, DataFlow flow) override {
    // Tested before find, which returns null for a missing listing too: otherwise an unreached
    // server would be reported as DeviceNotAvailable.
    if (!known_.listing) return std::unexpected(unreachable());
    const auto* info = find(id, flow);
    if (!info)
      return std::unexpected(
          HostError::fixed(OutputErrorKind::DeviceNotAvailable, "Failed to retrieve device name"));
    return describe_endpoint(info->description, info->properties);
  }

  std::expected<MixFormat, HostError> mix_format(const Device& device) override {
    if (!known_.listing) return std::unexpected(unreachable().with_context("Failed to get audio client"));
    const auto* info = device.target() == Device::Target::Endpoint
                           ? find(device.endpoint_id(), device.data_flow())
                           : find(default_name(device.data_flow()), device.data_flow());
    // The code and context match what PulseHost gives for a name the server does not know.
    if (!info) return std::unexpected(pulse_error(PA_ERR_NOENTITY).with_context("Failed to get mix format"));
    return mix_format_of(info->sample);
  }

  bool accepts_capture(const Device& device, SampleFormat format, std::uint16_t channels,
                       std::uint32_t rate) override {
    return real_->accepts_capture(device, format, channels, rate);
  }
  bool plays(SampleFormat format) override { return real_->plays(format); }

  std::expected<std::unique_ptr<RenderEngine>, HostError> open_render(const Device&,
                                                                      const RenderRequest&) override {
    return std::unexpected(HostError::fixed(OutputErrorKind::OperationNotSupported,
                                            "Failed to build audio client: not the sound server"));
  }

 private:
  // Why nothing is listed: the server not reached yet, away, or silent since before its first listing.
  HostError unreachable() const {
    // The reach matters here only once the listing is missing: a silent server whose listing is
    // still held goes on being answered from it.
    switch (known_.reach) {
      case WatchedServer::Reach::Away:
        return pulse_error(known_.away_code);
      case WatchedServer::Reach::Silent:
        return pulse_error(PA_ERR_TIMEOUT);
      default:
        return HostError::fixed(OutputErrorKind::HostNotAvailable,
                                "the sound server has not been reached yet");
    }
  }
  // The view points into the held listing; without one it is empty, which find turns into null.
  std::string_view default_name(DataFlow flow) const {
    if (!known_.listing) return {};
    return flow == DataFlow::Render ? known_.listing->default_sink : known_.listing->default_source;
  }
  // An empty id must not reach the search: add in listing.cpp stores a nameless entry as "", which
  // it would match. The pointer stays good as long as known_ keeps its listing.
  const EndpointInfo* find(std::string_view id, DataFlow flow) const {
    if (!known_.listing || id.empty()) return nullptr;
    const auto& list = flow == DataFlow::Render ? known_.listing->sinks : known_.listing->sources;
    const auto found =
        std::find_if(list.begin(), list.end(), [&](const EndpointInfo& e) { return e.name == id; });
    return found == list.end() ? nullptr : &*found;
  }

  // Shared ownership keeps the real host alive for the calls passed on to it.
  std::shared_ptr<Host> real_;
  WatchedServer known_;
};

}  // namespace

std::shared_ptr<Host> known_host(std::shared_ptr<Host> real, WatchedServer known) {
  return std::make_shared<KnownHost>(std::move(real), std::move(known));
}

}  // namespace sondo::pulse
