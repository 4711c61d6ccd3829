/*
 * Forwards each call straight to the shared device service and hands back what it answers, so
 * neither handle keeps state of its own. Both need a non-null service, because every method
 * dereferences the pointer directly.
 */
#include "bluetooth/sinks.hpp"

namespace kiv_bluetooth {

std::string EngineDevices::debug_form() const {
  return "EngineDevices(" + service_->debug_form() + ")";
}

void EngineDevices::send_signal(kiv_shared::DeviceId device, kiv_shared::SignalId signal) {
  service_->send_signal(device, signal);
}

void EngineDevices::send_next_signal(kiv_shared::DeviceId device) {
  service_->send_next_signal(device);
}

std::string DeviceCueLead::debug_form() const {
  return "DeviceCueLead(" + service_->debug_form() + ")";
}

std::chrono::nanoseconds DeviceCueLead::lead(kiv_shared::DeviceId device, kiv_shared::SignalId signal) const {
  return service_->lead_for(device, signal);
}

}  // namespace kiv_bluetooth
