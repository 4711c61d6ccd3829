// The store's failures as its modules make them: a file that could not be saved or read, with the
// reason.
#pragma once

#include <string>
#include <utility>

#include "core/project_store.hpp"

namespace kiv_project {

inline kiv_core::StoreError save_error(std::string path, std::string message) {
  return kiv_core::StoreError{kiv_core::StoreError::Save{std::move(path), std::move(message)}};
}

inline kiv_core::StoreError read_error(std::string path, std::string message) {
  return kiv_core::StoreError{kiv_core::StoreError::Read{std::move(path), std::move(message)}};
}

}  // namespace kiv_project
