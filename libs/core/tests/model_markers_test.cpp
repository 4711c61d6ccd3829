/*
 * Tests the lists a song keeps along its time axis: markers, pins and timeline cues. They share
 * one ordering rule: entries are sorted by position, and an entry inserted or moved to a taken
 * position goes behind those already there. Most tests build a list through its insert call, keep
 * the returned ids, and then compare both positions and ids, since positions alone cannot show the
 * order among equals. Calls with an unknown id must answer a false value.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/model/markers.hpp"

namespace {

using kiv_core::Frames;
using kiv_core::Marker;
using kiv_core::MarkerKind;
using kiv_core::Markers;
using kiv_core::Pin;
using kiv_core::Pins;
using kiv_core::Timeline;
using kiv_core::TimelineEvent;
using kiv_shared::DeviceId;
using kiv_shared::MarkerId;
using kiv_shared::PinId;
using kiv_shared::SignalId;
using kiv_shared::TimelineEventId;

// Works for any list whose entries have a `position`, so markers, pins and timeline events share
// it.
template <class List>
std::vector<std::uint64_t> positions(const List& list) {
  std::vector<std::uint64_t> out;
  for (const auto& e : list) out.push_back(e.position.value);
  return out;
}

// The kind is arbitrary here; the ordering tests look only at position and id.
Marker at(std::uint64_t position) {
  return Marker::create(Frames{position}, MarkerKind::Verse);
}

TEST(Markers, AddingAtATakenPositionGoesAfterEveryMarkerThere) {
  Markers m;
  const auto a = m.insert_at(at(100));
  const auto b = m.insert_at(at(50));
  const auto c = m.insert_at(at(100));
  const auto d = m.insert_at(at(100));
  const auto e = m.insert_at(at(0));
  ASSERT_EQ(m.entries.size(), 5u);
  EXPECT_EQ(positions(m.entries), (std::vector<std::uint64_t>{0, 50, 100, 100, 100}));
  // The ids prove the order among equals: a, c and d were added at 100 in that sequence and must
  // stay so.
  EXPECT_EQ(m.entries[0].id, e);
  EXPECT_EQ(m.entries[1].id, b);
  EXPECT_EQ(m.entries[2].id, a);
  EXPECT_EQ(m.entries[3].id, c);
  EXPECT_EQ(m.entries[4].id, d);
}

TEST(Markers, MovingGoesLastAmongEqualsAlsoToItsOwnPosition) {
  Markers m;
  const auto a = m.insert_at(at(100));
  const auto b = m.insert_at(at(100));
  const auto c = m.insert_at(at(300));
  // To its own position: behind the other marker at 100.
  ASSERT_TRUE(m.move_to(a, Frames{100}));
  // Even a move that leaves the position unchanged reorders: a, b becomes b, a.
  EXPECT_EQ(m.entries[0].id, b);
  EXPECT_EQ(m.entries[1].id, a);
  // To a taken position further on: last of them.
  const auto d = m.insert_at(at(300));
  // Before this the order is b, a, c, d at 100, 100, 300, 300; afterwards it is a, c, d, b.
  ASSERT_TRUE(m.move_to(b, Frames{300}));
  EXPECT_EQ(positions(m.entries), (std::vector<std::uint64_t>{100, 300, 300, 300}));
  EXPECT_EQ(m.entries[1].id, c);
  EXPECT_EQ(m.entries[2].id, d);
  EXPECT_EQ(m.entries[3].id, b);
  // Backwards, to the front.
  ASSERT_TRUE(m.move_to(d, Frames{0}));
  EXPECT_EQ(m.entries[0].id, d);
  EXPECT_EQ(positions(m.entries), (std::vector<std::uint64_t>{0, 100, 300, 300}));
}

TEST(Markers, UnknownIdsChangeNothingAndAnswerFalse) {
  Markers m;
  m.insert_at(at(10));
  // A full copy, so the comparison at the end covers the fields of the entry as well as the order.
  const Markers before = m;
  const auto stranger = MarkerId::generate();
  EXPECT_FALSE(m.move_to(stranger, Frames{0}));
  EXPECT_FALSE(m.edit(stranger, MarkerKind::Solo, "Solo"));
  EXPECT_FALSE(m.remove(stranger));
  EXPECT_EQ(m, before);
}

TEST(Markers, NewMarkersCarryTheirKindsDefaultLabel) {
  const std::pair<MarkerKind, const char*> cases[] = {
      {MarkerKind::Intro, "Intro"},  {MarkerKind::Verse, "Verse"},   {MarkerKind::Chorus, "Chorus"},
      {MarkerKind::Solo, "Solo"},    {MarkerKind::Bridge, "Bridge"}, {MarkerKind::Ending, "Ending"},
      {MarkerKind::Other, "Marker"},
  };
  for (const auto& [kind, label] : cases) EXPECT_EQ(Marker::create(Frames{0}, kind).label, label);
}

TEST(Markers, EditTrimsTheLabelOrFallsBackToTheKindsDefault) {
  struct Case {
    MarkerKind kind;
    std::string label, stored;
  };
  // A label of nothing but spaces falls back to the default of the new kind, not of the Intro it
  // was created as. The Break case has a no-break space and an em space around it, so trimming
  // only ASCII blanks would fail.
  const Case cases[] = {
      {MarkerKind::Other, "   ", "Marker"},
      {MarkerKind::Chorus, "   ", "Chorus"},
      {MarkerKind::Chorus, "  Chorus 2  ", "Chorus 2"},
      {MarkerKind::Bridge, "\t\u00a0Break\u2003", "Break"},
      {MarkerKind::Solo, "", "Solo"},
  };
  for (const auto& c : cases) {
    Markers m;
    const auto id = m.insert_at(Marker::create(Frames{500}, MarkerKind::Intro));
    ASSERT_TRUE(m.edit(id, c.kind, c.label));
    EXPECT_EQ(m.entries[0].label, c.stored);
    EXPECT_EQ(m.entries[0].kind, c.kind);
    // An edit changes kind and label but leaves the position alone.
    EXPECT_EQ(m.entries[0].position, Frames{500});
  }
}

TEST(Markers, SortIsStableForMarkersReadOutOfOrder) {
  Markers m;
  const auto a = at(300), b = at(100), c = at(300), d = at(200);
  // Fills the entries directly, going round `insert_at`, to get an unsorted list.
  m.entries = {a, b, c, d};
  m.sort();
  EXPECT_EQ(positions(m.entries), (std::vector<std::uint64_t>{100, 200, 300, 300}));
  // a stood before c in the input and both are at 300, so an unstable sort could swap them.
  EXPECT_EQ(m.entries[2].id, a.id);
  EXPECT_EQ(m.entries[3].id, c.id);
}

TEST(Markers, RemoveKeepsTheRestInOrder) {
  Markers m;
  m.insert_at(at(10));
  const auto mid = m.insert_at(at(20));
  m.insert_at(at(30));
  // Answers the removed marker itself, not just whether one was found.
  auto removed = m.remove(mid);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->id, mid);
  EXPECT_EQ(positions(m.entries), (std::vector<std::uint64_t>{10, 30}));
}

TEST(Pins, KeepPositionOrderThroughInsertTextAndRemove) {
  Pins p;
  const auto first = p.insert(Pin{PinId::generate(), Frames{480}, "count in"});
  const auto second = p.insert(Pin{PinId::generate(), Frames{48}, "capo 2"});
  const auto third = p.insert(Pin{PinId::generate(), Frames{480}, "watch the drummer"});
  EXPECT_EQ(positions(p.entries), (std::vector<std::uint64_t>{48, 480, 480}));
  // The pin at 48 was inserted second but sorts to the front, which puts the first pin at index 1.
  EXPECT_EQ(p.entries[1].id, first);
  EXPECT_EQ(p.entries[2].id, third);
  // Pin text is stored as given, unlike marker labels, which are trimmed.
  ASSERT_TRUE(p.set_text(first, "  spaces kept  "));
  EXPECT_EQ(p.entries[1].text, "  spaces kept  ");
  EXPECT_FALSE(p.set_text(PinId::generate(), "x"));
  ASSERT_TRUE(p.remove(second));
  // The id is gone after the first removal, so a second one answers false.
  EXPECT_FALSE(p.remove(second));
  EXPECT_EQ(positions(p.entries), (std::vector<std::uint64_t>{480, 480}));
}

TimelineEvent cue(std::uint64_t position, DeviceId device, SignalId signal) {
  return TimelineEvent{TimelineEventId::generate(), Frames{position}, {device, signal}};
}

TEST(Timeline, MovingACueKeepsItsDeviceAndSignalAndTheOrderingRule) {
  const auto mask = DeviceId::generate();
  const auto red = SignalId::generate(), blue = SignalId::generate();
  Timeline t;
  const auto a = t.insert(cue(1000, mask, red));
  const auto b = t.insert(cue(2000, mask, blue));
  const auto c = t.insert(cue(2000, mask, red));
  // Only the position is passed; the cue goes from the front to behind both cues at 2000, giving
  // b, c, a.
  ASSERT_TRUE(t.update_cue(a, Frames{2000}));
  EXPECT_EQ(positions(t.events), (std::vector<std::uint64_t>{2000, 2000, 2000}));
  EXPECT_EQ(t.events[0].id, b);
  EXPECT_EQ(t.events[1].id, c);
  EXPECT_EQ(t.events[2].id, a);
  EXPECT_EQ(t.events[2].kind.device_id, mask);
  EXPECT_EQ(t.events[2].kind.signal_id, red);
  EXPECT_FALSE(t.update_cue(TimelineEventId::generate(), Frames{0}));
  // Found before the removal and null after it, so the null below is due to `remove`.
  ASSERT_NE(t.find(b), nullptr);
  ASSERT_TRUE(t.remove(b));
  EXPECT_EQ(t.find(b), nullptr);
}

// Cues are rewritten only where the device matches and the signal is in the map; the answer is how
// many were changed.
TEST(Timeline, MoveDeviceCuesMovesOnlyMappedSignalsOfThatDevice) {
  const auto old_mask = DeviceId::generate(), new_mask = DeviceId::generate(), lights = DeviceId::generate();
  const auto red = SignalId::generate(), blue = SignalId::generate(), new_red = SignalId::generate();
  Timeline t;
  t.insert(cue(10, old_mask, red));
  t.insert(cue(20, old_mask, blue));
  t.insert(cue(30, lights, red));
  t.insert(cue(40, old_mask, red));
  const Timeline before = t;

  // With an empty map no signal has a counterpart, so even cues of the old device stay.
  EXPECT_EQ(t.move_device_cues(old_mask, new_mask, std::map<SignalId, SignalId>{}), 0u);
  EXPECT_EQ(t, before);

  // Red maps to new_red, which changes the cues at 10 and 40. Blue at 20 has no mapping, and the
  // red cue at 30 belongs to another device.
  EXPECT_EQ(t.move_device_cues(old_mask, new_mask, std::map<SignalId, SignalId>{{red, new_red}}), 2u);
  EXPECT_EQ(t.events[0].kind, (kiv_core::DeviceSignalCue{new_mask, new_red}));
  EXPECT_EQ(t.events[1].kind, (kiv_core::DeviceSignalCue{old_mask, blue}));
  EXPECT_EQ(t.events[2].kind, (kiv_core::DeviceSignalCue{lights, red}));
  EXPECT_EQ(t.events[3].kind, (kiv_core::DeviceSignalCue{new_mask, new_red}));
  EXPECT_EQ(positions(t.events), (std::vector<std::uint64_t>{10, 20, 30, 40}));
}

}  // namespace
