// The signal byte files beside devices.json: devices/<device id>/<signal id>.bin, each holding
// exactly the bytes that one saved signal sends. Names are always made from the ids' canonical
// texts, never from text read from a document or a folder listing.
#pragma once

#include <expected>
#include <utility>
#include <vector>

#include "core/devices.hpp"
#include "project/atomic_write.hpp"
#include "project/project_paths.hpp"

namespace kiv_project {

// A byte file that could not be written, and why.
struct SignalFileFailure {
  std::filesystem::path file;
  ProjectFileError error;
};

// Writes the byte file of every signal whose file does not already hold exactly its bytes.
// Stops at the first failed write; files written before stay written.
std::expected<void, SignalFileFailure> write_signal_files(const ProjectPaths& paths,
                                                          const std::vector<kiv_core::Device>& devices);

// Removes what belongs to no saved signal: in the folder of a saved device, every entry that is
// not the byte file of one of its signals (two records with one device id keep the union of their
// signals); directly under devices/, every real folder named by no saved device. Links are
// removed as links and never followed; plain files directly under devices/ and sub-folders of a
// device's folder stay. The byte files of `kept` (a device and a signal each) stay too, in the
// folder of a saved device. Nothing is reported: a failed removal is retried by the next save.
void clean_signal_files(const ProjectPaths& paths, const std::vector<kiv_core::Device>& devices,
                        const std::vector<std::pair<kiv_shared::DeviceId, kiv_shared::SignalId>>& kept = {});

}  // namespace kiv_project
