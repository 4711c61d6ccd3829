// A song folder's metadata.json: everything the library keeps about a song but its notes (which
// live in notes.md beside it) and its folder name (which the store pairs with it).
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "core/model/song.hpp"
#include "shared/document.hpp"
#include "shared/json.hpp"

namespace kiv_project {

// The body of an opened metadata.json: a `Song` with empty notes.
std::expected<kiv_core::Song, kiv_shared::json::Error> read_song_metadata(
    const kiv_shared::json::Object& members);

// Reads metadata.json whole, then applies the version rule.
std::expected<kiv_core::Song, kiv_shared::ProjectFileError> read_song_document(
    const std::filesystem::path& path);

// The document text, keys in their stored order; "video", "videoFade", "videoLoops" and
// "subtitles" are left out when they hold nothing, "duration" and "sampleRate" are null until
// measured, and "level" is always a number.
std::string write_song_metadata(const kiv_core::Song& song);

}  // namespace kiv_project
