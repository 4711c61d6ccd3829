// show.json: the show's own settings (its identity and name, notes, the two setlist orders, the
// routing of the two mixes, the panic confirmation, the idle video and idle sound with its level).
// Its presence is what makes a folder a library.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/model/project.hpp"
#include "shared/document.hpp"
#include "shared/json.hpp"

namespace kiv_project {

// The document's body: the `Show` of its members.
std::expected<kiv_core::Show, kiv_shared::json::Error> read_show_body(
    const kiv_shared::json::Object& members);

// Reads show.json whole, then applies the version rule.
std::expected<kiv_core::Show, kiv_shared::ProjectFileError> read_show_document(
    const std::filesystem::path& path);

// The document text: "schemaVersion" 1, then "id", "name", "notes" (left out when empty),
// "setlistOrder", "practiceSetlistOrder", "mixes", "confirmPanic", "idleVideo" and "idleAudio"
// (left out when none) and "idleAudioLevel" (left out at 100), one line feed at the end.
std::string write_show_document(const kiv_core::Show& show);

}  // namespace kiv_project
