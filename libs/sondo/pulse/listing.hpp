// What the server says of its sinks and sources, kept as the host reads it: the answers of a sink or
// source query, a whole listing with the server's defaults, and what the host's questions make of
// them. The host asks on its own connection (host.cpp); the watch keeps the last listing from the
// server's own news (watch.hpp).
#pragma once

#include <pulse/context.h>
#include <pulse/introspect.h>
#include <pulse/sample.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sondo/host.hpp"

namespace sondo::pulse {

// What a sink or source query keeps of the answer.
struct EndpointInfo {
  std::string name;
  std::string description;
  pa_sample_spec sample{};
  bool monitor = false;
  std::map<std::string, std::string> properties;
};

// Collects the answers of a sink or source query; `error` is the server's code when it failed, and
// `done` is set with its last answer.
struct InfoQuery {
  std::vector<EndpointInfo> found;
  int error = 0;
  bool with_properties = false;
  bool done = false;
};

// The callbacks of pa_context_get_sink_info_list / _by_name and their source counterparts, with an
// InfoQuery as their userdata.
void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata);
void on_source(pa_context* context, const pa_source_info* info, int eol, void* userdata);

// The server's sinks and sources in its order, and its default sink and source by name ("" when it
// names none).
struct ServerListing {
  std::vector<EndpointInfo> sinks;
  std::vector<EndpointInfo> sources;
  std::string default_sink;
  std::string default_source;
};

// The endpoints of a listing: the sinks, then the sources that are not a sink's monitor (a monitor
// is how the server records what a sink plays, not an input of the machine).
std::vector<EndpointListing> endpoints_of(const std::vector<EndpointInfo>& sinks,
                                          const std::vector<EndpointInfo>& sources);
// The endpoint a default names, when it is one: a sink's monitor is no input.
std::optional<std::string> default_endpoint(const EndpointInfo& info);
// An endpoint's mix format from its sample spec.
MixFormat mix_format_of(const pa_sample_spec& sample);

}  // namespace sondo::pulse
