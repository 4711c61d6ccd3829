// The stored forms of the records that describe a media file copied into the library (a song's
// audio per role, its attachments, video and subtitles; the show's idle video and idle audio), and
// of the values every document reader shares: project-relative paths and single-precision numbers.
#pragma once

#include <expected>

#include "core/model/media.hpp"
#include "shared/json.hpp"
#include "shared/json_read.hpp"
#include "shared/relative_path.hpp"

namespace kiv_project {

namespace json = kiv_shared::json;

// A "path" member: a string that passes the project-relative path rules, held in its normalised
// form. A refused path is refused with the path rule's text.
std::expected<kiv_shared::RelativePath, json::Error> read_relative_path(const json::Value& v);

// A single-precision number where an out-of-range magnitude becomes an infinity, for the optional
// values whose writer stores a non-finite value as null and whose reader takes null as none
// (a setlist exercise's tempos). Required numbers use json::read_f32, which saturates instead.
std::expected<float, json::Error> read_f32_or_infinity(const json::Value& v);

// A count of frames: an unsigned 64-bit integer.
std::expected<kiv_shared::Frames, json::Error> read_frames(const json::Value& v);

std::expected<kiv_core::AudioAsset, json::Error> read_audio_asset(const json::Value& v);
std::expected<kiv_core::VideoAsset, json::Error> read_video_asset(const json::Value& v);
std::expected<kiv_core::VideoShape, json::Error> read_video_shape(const json::Value& v);
std::expected<kiv_core::FrameRate, json::Error> read_frame_rate(const json::Value& v);
std::expected<kiv_core::SubtitleAsset, json::Error> read_subtitle_asset(const json::Value& v);
std::expected<kiv_core::Asset, json::Error> read_asset(const json::Value& v);
std::expected<kiv_core::AssetKind, json::Error> read_asset_kind(const json::Value& v);

// "image", "chart", "lyrics", "document", "video", "midi", "lighting".
std::string_view asset_kind_key(kiv_core::AssetKind kind);

// Each writes the record's object as the value of the key the caller has just written, with its
// members in their stored order.
void write_audio_asset(json::Writer& w, const kiv_core::AudioAsset& asset);
void write_video_asset(json::Writer& w, const kiv_core::VideoAsset& asset);
void write_subtitle_asset(json::Writer& w, const kiv_core::SubtitleAsset& asset);
void write_asset(json::Writer& w, const kiv_core::Asset& asset);

}  // namespace kiv_project
