// The setlist document: one file per setlist in setlists/ or practice/, the same layout in both.
// A setlist is identified by the "id" inside its document, never by the file's name.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/model/setlist.hpp"
#include "shared/document.hpp"
#include "shared/json.hpp"

namespace kiv_project {

// The body as stored, before the older one-exercise-per-line form is folded into the lines.
std::expected<kiv_core::SetlistFile, kiv_shared::json::Error> read_setlist_body(
    const kiv_shared::json::Object& members);

// Reads a setlist file whole, converts it into the model, then applies the version rule.
std::expected<kiv_core::Setlist, kiv_shared::ProjectFileError> read_setlist_document(
    const std::filesystem::path& path);

// The document text in the current form: "notes" and "favorites" only when set, each line's
// "color", "notes" and "exercises" only when set, and a tempo that is not a finite number as null.
std::string write_setlist_document(const kiv_core::Setlist& setlist);

}  // namespace kiv_project
