// The edit order of the project service, shared by the files that hold its edits. Not for callers
// outside the service.
#pragma once

#include <type_traits>
#include <utility>

#include "core/project_service.hpp"

namespace kiv_core {

// What a change answers: the edit's own answer and how its save went.
template <class T>
struct Applied {
  T answer;
  SaveResult saved;
};

// The unit answer of an edit that answers nothing.
struct Done {};

inline std::expected<void, ProjectError> drop_answer(std::expected<Done, ProjectError> done) {
  if (!done) return std::unexpected(std::move(done.error()));
  return {};
}

template <class Change>
auto ProjectService::edit(std::optional<std::string_view> label, Change&& change)
    -> std::expected<decltype(std::declval<Change&>()(std::declval<OpenProject&>())->answer), ProjectError> {
  using Answer = decltype(std::declval<Change&>()(std::declval<OpenProject&>())->answer);
  // Show Mode first, before the lock: a refused edit waits for nothing and touches nothing.
  if (label) {
    if (auto allowed = lockdown_->check(*label); !allowed) {
      return std::unexpected(ProjectError{ProjectError::Refused{std::move(allowed.error())}});
    }
  }
  std::optional<Applied<Answer>> applied;
  {
    auto access = lock();
    OpenProject* open = access.get();
    if (!open) return std::unexpected(ProjectError{ProjectError::NoProject{}});
    // The change looks everything up before it changes anything, and saves under the lock.
    auto changed = change(*open);
    if (!changed) return std::unexpected(std::move(changed.error()));
    applied.emplace(std::move(*changed));
  }
  // Announced with the lock released, so a listener that reads the library never waits on us.
  auto_save(applied->saved);
  return std::move(applied->answer);
}

}  // namespace kiv_core
