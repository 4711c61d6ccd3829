/*
 * Makes sure that an opened library has a setlist and that the transport points at one of them.
 * `seed` first fills an empty pool, then keeps or replaces the transport's selection, using the
 * two look-ups above it.
 */
#include "desktop/library/anchor.hpp"

#include "desktop/state.hpp"
#include "shared/log.hpp"

namespace kiv_desktop {
namespace {

namespace log = kiv_shared::log;
using kiv_core::SetlistScope;

constexpr std::string_view kTarget = "kiv_desktop::library";

}  // namespace

std::optional<kiv_shared::SetlistId> first_setlist(AppState& state) {
  return state.project->first_setlist();
}

bool owns_setlist(AppState& state, const kiv_shared::SetlistId& id) {
  auto access = state.project->lock();
  const auto* open = access.get();
  if (!open) return false;
  // Practice setlists are in this map too, under another scope, so being found is not enough.
  const auto scope = open->project.setlist_scope.find(id);
  return scope != open->project.setlist_scope.end() && scope->second == SetlistScope::Backstage;
}

std::expected<void, std::string> seed(AppState& state) {
  bool pool_empty = false;
  {
    // The lock ends with this block, before `create_setlist` is called. Without an open library
    // `pool_empty` stays false and nothing is created.
    auto access = state.project->lock();
    if (const auto* open = access.get())
      pool_empty = open->project.ordered_setlists(SetlistScope::Backstage).empty();
  }
  if (pool_empty) {
    // The new setlist is found again below, as the library's first.
    if (auto created = state.project->create_setlist("Set 1"); !created)
      return std::unexpected(created.error().text());
  }

  auto& transport = *state.engine->transport();
  const auto held = transport.snapshot().setlist;
  // An own setlist is kept even if it is not the first: with A, B in order and B held, B stays.
  if (held && owns_setlist(state, *held)) return {};
  const bool repairing = held.has_value();

  const auto first = first_setlist(state);
  if (!first) {
    log::warn(kTarget, "no setlist to anchor the transport to");
    return {};
  }
  if (repairing) log::warn(kTarget, "the transport was pointed at a setlist from CORVEN's pool; repairing");
  if (auto selected = transport.select_setlist(*first); !selected)
    return std::unexpected(selected.error().text());
  return {};
}

}  // namespace kiv_desktop
