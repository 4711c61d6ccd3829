#include "project/song_folders.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "project/utf8.hpp"
#include "project/work_area.hpp"
#include "shared/document.hpp"

namespace kiv_project {
namespace {

bool is_ascii_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Occupied when the name answers anything at all, the link itself not followed: a dangling link
// must not be handed out, or the first write into the new folder would fail.
bool occupied(const std::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

std::optional<kiv_shared::RelativePath> as_asset(std::string_view name) {
  auto p = kiv_shared::RelativePath::parse("assets/" + std::string(name));
  // The name must stay one plain segment: "." or "x/." would normalise into something else.
  if (!p || p->as_str() != "assets/" + std::string(name)) return std::nullopt;
  return *p;
}

}  // namespace

std::string slugify(std::string_view title) {
  std::string slug;
  bool pending = false;
  for (char c : title) {
    if (!is_ascii_alnum(c)) {
      pending = true;
      continue;
    }
    if (pending && !slug.empty()) slug += '-';
    slug += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    pending = false;
    if (slug.size() >= 60) break;
  }
  return slug.empty() ? "untitled" : slug;
}

kiv_shared::RelativePath new_song_folder(const ProjectPaths& paths, std::string_view title) {
  const auto slug = slugify(title);
  std::string candidate = slug;
  for (std::uint64_t n = 2; occupied(paths.songs() / candidate); ++n)
    candidate = slug + "-" + std::to_string(n);
  // A slug holds only a-z, 0-9 and single inner "-", and the suffix adds "-" and digits.
  return kiv_shared::RelativePath::parse(candidate).value();
}

std::expected<kiv_shared::RelativePath, kiv_core::StoreError> reserve_song_folder(const ProjectPaths& paths,
                                                                                  std::string_view title,
                                                                                  ImportRecord* record) {
  // The songs folder is made when missing, but never the library itself: a library that went away
  // (a drive unplugged) must not come back empty where it was.
  if (::mkdir(paths.songs().c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(kiv_core::StoreError{
        kiv_core::StoreError::Save{paths.songs().string(), kiv_shared::os_error_text(errno)}});
  }
  const auto slug = slugify(title);
  std::string candidate = slug;
  for (std::uint64_t n = 2;; ++n) {
    const auto folder = paths.songs() / candidate;
    // A name something holds already is never recorded: what was there is not ours to remove.
    if (record && !occupied(folder)) {
      if (auto recorded =
              record->will_make_song_folder(paths, kiv_shared::RelativePath::parse(candidate).value());
          !recorded) {
        return std::unexpected(
            kiv_core::StoreError{kiv_core::StoreError::Save{folder.string(), std::move(recorded.error())}});
      }
    }
    if (::mkdir(folder.c_str(), 0777) == 0) break;
    if (errno != EEXIST) {
      return std::unexpected(kiv_core::StoreError{
          kiv_core::StoreError::Save{folder.string(), kiv_shared::os_error_text(errno)}});
    }
    candidate = slug + "-" + std::to_string(n);
  }
  return kiv_shared::RelativePath::parse(candidate).value();
}

kiv_shared::RelativePath asset_name_for(const std::filesystem::path& file, std::string_view fallback_stem,
                                        std::string_view default_extension,
                                        const std::set<std::string>& in_use) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  std::string stem = name;
  std::string extension(default_extension);
  if (dot != std::string::npos && dot != 0) {
    std::string ext = name.substr(dot + 1);
    if (is_valid_utf8(ext)) {
      for (auto& ch : ext)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      extension = std::move(ext);
    }
    stem = name.substr(0, dot);
  }

  // The file's own name when it makes a plain segment; else the fallback stem; and when even that
  // fails (an extension holding a character that paths refuse), the fallback with the default
  // extension, which always passes.
  std::string base = stem;
  std::string ext = extension;
  if (!is_valid_utf8(stem) || !as_asset(stem + "." + ext)) base = std::string(fallback_stem);
  if (!as_asset(base + "." + ext)) ext = std::string(default_extension);

  std::string candidate = base + "." + ext;
  for (std::uint64_t n = 2; in_use.contains("assets/" + candidate) || !as_asset(candidate); ++n)
    candidate = base + "-" + std::to_string(n) + "." + ext;
  return *as_asset(candidate);
}

}  // namespace kiv_project
