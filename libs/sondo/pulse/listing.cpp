/*
 * Turns libpulse's sink and source answers into the host's own records. A reply arrives as one
 * callback per entry with eol 0, then a last one with eol nonzero: add appends each entry to the
 * InfoQuery and finish closes it. The info structs live only during the callback, so what is kept
 * is copied.
 */
#include "sondo/pulse/listing.hpp"

#include <pulse/def.h>
#include <pulse/proplist.h>

#include "sondo/pulse/formats.hpp"

namespace sondo::pulse {

namespace {

std::map<std::string, std::string> properties_of(const pa_proplist* list) {
  std::map<std::string, std::string> out;
  void* state = nullptr;
  // A value that is not text makes pa_proplist_gets return null, and its key is left out.
  while (const char* key = ::pa_proplist_iterate(list, &state))
    if (const char* value = ::pa_proplist_gets(list, key)) out.emplace(key, value);
  return out;
}

void finish(InfoQuery& query, pa_context* context, int eol) {
  // Falls back to PA_ERR_UNKNOWN because callers read an error of 0 as success.
  if (eol < 0) query.error = ::pa_context_errno(context) ? ::pa_context_errno(context) : PA_ERR_UNKNOWN;
  query.done = true;
}

template <class Info>
void add(InfoQuery& query, const Info& info, bool monitor) {
  EndpointInfo e;
  e.name = info.name ? info.name : "";
  e.description = info.description ? info.description : "";
  e.sample = info.sample_spec;
  e.monitor = monitor;
  if (query.with_properties && info.proplist) e.properties = properties_of(info.proplist);
  query.found.push_back(std::move(e));
}

}  // namespace

void on_sink(pa_context* context, const pa_sink_info* info, int eol, void* userdata) {
  auto* query = static_cast<InfoQuery*>(userdata);
  // The closing call carries no entry, so this test must come before info is dereferenced.
  if (eol != 0) return finish(*query, context, eol);
  add(*query, *info, false);
}

void on_source(pa_context* context, const pa_source_info* info, int eol, void* userdata) {
  auto* query = static_cast<InfoQuery*>(userdata);
  if (eol != 0) return finish(*query, context, eol);
  add(*query, *info, info->monitor_of_sink != PA_INVALID_INDEX);
}

std::vector<EndpointListing> endpoints_of(const std::vector<EndpointInfo>& sinks,
                                          const std::vector<EndpointInfo>& sources) {
  std::vector<EndpointListing> out;
  // An upper bound: 2 sinks and 3 sources, 2 of them monitors, reserve 5 and yield 3.
  out.reserve(sinks.size() + sources.size());
  for (const auto& sink : sinks) out.push_back({sink.name, DataFlow::Render});
  for (const auto& source : sources)
    if (!source.monitor) out.push_back({source.name, DataFlow::Capture});
  return out;
}

std::optional<std::string> default_endpoint(const EndpointInfo& info) {
  if (info.monitor || info.name.empty()) return std::nullopt;
  return info.name;
}

MixFormat mix_format_of(const pa_sample_spec& sample) {
  MixFormat mix;
  mix.channels = sample.channels;
  mix.sample_rate = sample.rate;
  // Can be empty while supported is true: mono A-law at 8000 Hz is a valid spec with no
  // SampleFormat.
  mix.format = sample_format_of(sample.format);
  mix.supported = ::pa_sample_spec_valid(&sample) != 0;
  // The server names no buffer limits or fixed period: a sink's latency follows its streams.
  return mix;
}

}  // namespace sondo::pulse
