// The device service as the command engine's device sink and as the playback service's cue lead:
// thin handles on the one shared service, made when the application state is built.
#pragma once

#include <memory>

#include "bluetooth/service.hpp"
#include "core/sinks.hpp"

namespace kiv_bluetooth {

// `SendDeviceSignal` and `NextDeviceSignal`, from the Show view, a footswitch or a timeline cue.
// Answers nothing: the outcome is published later. Any thread.
class EngineDevices final : public kiv_core::DeviceSink {
 public:
  explicit EngineDevices(std::shared_ptr<DeviceService> service) : service_(std::move(service)) {}
  // "EngineDevices(" + the service's debug form + ")".
  std::string debug_form() const override;
  void send_signal(kiv_shared::DeviceId device, kiv_shared::SignalId signal) override;
  void send_next_signal(kiv_shared::DeviceId device) override;

 private:
  std::shared_ptr<DeviceService> service_;
};

// How early a cue fires: `DeviceService::lead_for`. Called on the transport ticker thread; a read
// of memory under two short locks.
class DeviceCueLead final : public kiv_core::CueLead {
 public:
  explicit DeviceCueLead(std::shared_ptr<DeviceService> service) : service_(std::move(service)) {}
  // "DeviceCueLead(" + the service's debug form + ")".
  std::string debug_form() const override;
  std::chrono::nanoseconds lead(kiv_shared::DeviceId device, kiv_shared::SignalId signal) const override;

 private:
  std::shared_ptr<DeviceService> service_;
};

}  // namespace kiv_bluetooth
