/*
 * Exercises the event bus through its public calls: numbering, time stamps, lag reports, closing,
 * waking, filtering by kind and concurrent publishing. Most events are numbered beats, so a
 * received envelope can be matched to the publish that made it. Subscriptions are taken before the
 * publishes they are to hear, since a listener gets nothing older than itself. The blocking recv
 * is used where a result is already due or on a thread of its own; elsewhere try_recv reports at
 * once.
 */
#include "events/bus.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "shared/measures.hpp"

using namespace kiv_events;

namespace {

// A distinguishable event: the beat count carries the publisher's own number.
Event beat(std::uint64_t n) {
  return MetronomeBeat{n, 120};
}

std::uint64_t beat_of(const EventEnvelope& envelope) {
  return std::get<MetronomeBeat>(envelope.event).beat;
}

// Consumes one envelope. On an error the expectation fails but the test goes on, with a
// largest-value number that matches none of the sequences compared against.
std::uint64_t next_sequence(Subscription& sub) {
  auto got = sub.try_recv();
  EXPECT_TRUE(got.has_value());
  return got ? got->sequence : ~0ull;
}

// An error alone is not enough: Lagged and Closed are errors as well.
bool is_empty(const std::expected<EventEnvelope, TryRecvError>& got) {
  return !got && std::holds_alternative<Empty>(got.error());
}

}  // namespace

TEST(EventBus, CapacityIsRoundedUpToAPowerOfTwo) {
  const std::vector<std::pair<std::size_t, std::size_t>> cases{{0, 1},     {1, 1},     {3, 4},
                                                               {200, 256}, {256, 256}, {257, 512}};
  for (auto [asked, held] : cases) EXPECT_EQ(EventBus(asked).capacity(), held) << asked;
}

TEST(EventBus, NumbersFromZeroAndUsesUpNumbersNobodyHeard) {
  EventBus bus(256);
  {
    auto first = bus.subscribe();
    bus.publish(beat(0));
    bus.publish(beat(1));
    EXPECT_EQ(next_sequence(first), 0u);
    EXPECT_EQ(next_sequence(first), 1u);
  }
  EventBus fresh(256);
  // These three publishes use up numbers 0 to 2, so the first envelope that late can see is number
  // 3.
  for (int i = 0; i < 3; ++i) fresh.publish(beat(i));  // no listener: dropped
  auto late = fresh.subscribe();
  fresh.publish(beat(3));
  auto got = late.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 3u);
  EXPECT_EQ(beat_of(*got), 3u);
  EXPECT_TRUE(is_empty(late.try_recv()));
}

TEST(EventBus, AListenerSeesOnlyWhatWasPublishedAfterItSubscribed) {
  EventBus bus(16);
  auto early = bus.subscribe();
  bus.publish(beat(100));
  auto late = bus.subscribe();
  bus.publish(beat(200));

  auto a = early.try_recv(), b = early.try_recv(), c = late.try_recv();
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(beat_of(*a), 100u);
  EXPECT_EQ(beat_of(*b), 200u);
  EXPECT_EQ(beat_of(*c), 200u);
  EXPECT_EQ(c->sequence, 1u);
  EXPECT_TRUE(is_empty(late.try_recv()));
  EXPECT_TRUE(is_empty(early.try_recv()));
}

TEST(EventBus, StampsThePublishingTime) {
  EventBus bus(4);
  auto sub = bus.subscribe();
  const auto before = kiv_shared::timestamp_now();
  bus.publish(ShowModeEntered{});
  const auto after = kiv_shared::timestamp_now();
  auto got = sub.try_recv();
  ASSERT_TRUE(got);
  // The bounds are inclusive because all three readings may fall on the same clock tick.
  EXPECT_GE(got->at, before);
  EXPECT_LE(got->at, after);
  EXPECT_EQ(got->event, Event{ShowModeEntered{}});
}

TEST(EventBus, ASlowListenerIsToldHowManyItLostAndGoesOnFromTheOldestHeld) {
  struct Case {
    std::size_t capacity;
    std::uint64_t published;
    std::uint64_t lost;  // 0: no lag report
  };
  // The loss is published minus capacity: 300 - 256 = 44 and 13 - 4 = 9. Filling the buffer
  // exactly, 256 of 256, loses nothing.
  const std::vector<Case> cases{{256, 300, 44}, {256, 256, 0}, {4, 5, 1}, {4, 13, 9}, {1, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.capacity << " / " << c.published);
    EventBus bus(c.capacity);
    auto slow = bus.subscribe();
    auto reader = bus.subscribe();  // keeps up: never lags
    for (std::uint64_t i = 0; i < c.published; ++i) {
      bus.publish(beat(i));
      auto got = reader.try_recv();
      ASSERT_TRUE(got);
      ASSERT_EQ(got->sequence, i);
    }
    std::uint64_t expect = 0;
    if (c.lost > 0) {
      // The lag report takes the place of one read. The next read continues at the oldest held
      // envelope, whose number equals the loss because numbering began at 0.
      auto got = slow.try_recv();
      ASSERT_FALSE(got);
      ASSERT_TRUE(std::holds_alternative<Lagged>(got.error()));
      EXPECT_EQ(std::get<Lagged>(got.error()).count, c.lost);
      expect = c.lost;
    }
    for (; expect < c.published; ++expect) {
      auto got = slow.recv();  // never waits: every remaining envelope is held
      ASSERT_TRUE(got);
      EXPECT_EQ(got->sequence, expect);
      EXPECT_EQ(beat_of(*got), expect);
    }
    EXPECT_TRUE(is_empty(slow.try_recv()));
  }
}

TEST(EventBus, ListenersSeeClosedOnlyAfterEveryCloneIsGoneAndTheRestIsRead) {
  std::optional<EventBus> bus(std::in_place, 8);
  auto sub = bus->subscribe();
  // Copying a bus gives a second handle on the same channel: both publishes below reach sub in one
  // numbering.
  std::optional<EventBus> clone = *bus;
  bus->publish(beat(1));
  clone->publish(beat(2));
  bus.reset();
  EXPECT_EQ(next_sequence(sub), 0u);
  EXPECT_EQ(next_sequence(sub), 1u);
  EXPECT_TRUE(is_empty(sub.try_recv()));  // a clone still publishes
  clone->publish(beat(3));
  clone.reset();
  auto last = sub.recv();  // unread after the end: still delivered
  ASSERT_TRUE(last);
  EXPECT_EQ(beat_of(*last), 3u);
  auto end = sub.recv();
  ASSERT_FALSE(end);
  EXPECT_TRUE(std::holds_alternative<Closed>(end.error()));
}

TEST(EventBus, AWaitingListenerWakesForAPublishTheEndOfTheBusOrAStop) {
  std::optional<EventBus> bus(std::in_place, 8);
  auto sub = bus->subscribe();
  std::vector<std::expected<EventEnvelope, RecvError>> seen;
  // The publish and the reset may come before or after the listener starts to wait; either way it
  // must record two results, the beat and then Closed.
  std::thread listener([&] {
    for (;;) {
      auto got = sub.recv();
      const bool closed = !got && std::holds_alternative<Closed>(got.error());
      seen.push_back(std::move(got));
      if (closed) return;
    }
  });
  bus->publish(beat(7));
  bus.reset();
  listener.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(beat_of(*seen[0]), 7u);
  EXPECT_FALSE(seen[1]);

  EventBus living(8);
  auto idle = living.subscribe();
  // Starts as Closed, so the Empty check below passes only if recv returned and its own result was
  // stored.
  std::expected<EventEnvelope, TryRecvError> stopped = std::unexpected(TryRecvError{Closed{}});
  std::jthread waiter([&](std::stop_token stop) { stopped = idle.recv(stop); });
  waiter.request_stop();
  waiter.join();
  EXPECT_TRUE(is_empty(stopped));
  EXPECT_TRUE(is_empty(idle.recv_for(std::chrono::milliseconds(1))));
}

// A listener of some kinds: it receives those in order and nothing else; the others, however many,
// never overtake it while it has read everything before them (waiting or not); only a listener
// that leaves a wanted envelope unread is overtaken, and told every envelope it lost.
TEST(EventBus, AListenerOfSomeKindsGetsThoseAloneAndIsNotOvertakenByTheOthers) {
  // With four slots, the ten beats take numbers 0 to 9 and overwrite one another, and the wanted
  // event gets number 10.
  EventBus bus(4);
  auto rare = bus.subscribe(event_kinds<ShowModeEntered, ProjectChanged>());
  for (int i = 0; i < 10; ++i) bus.publish(beat(i));
  bus.publish(ShowModeEntered{});
  auto got = rare.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 10u);
  for (int i = 0; i < 10; ++i) bus.publish(beat(i));
  EXPECT_TRUE(is_empty(rare.try_recv()));
  // The beats above took 11 to 20, so these three are 21, 22 and 23. They fit in the four slots
  // together, so rare can read them afterwards without lag.
  bus.publish(ProjectChanged{});
  bus.publish(beat(0));
  bus.publish(ShowModeEntered{});
  got = rare.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 21u);
  EXPECT_EQ(got->event, Event{ProjectChanged{}});
  got = rare.try_recv();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sequence, 23u);
  EXPECT_TRUE(is_empty(rare.try_recv()));

  // Waiting on another thread through a thousand unwanted envelopes.
  std::expected<EventEnvelope, RecvError> heard = std::unexpected(RecvError{Closed{}});
  // The beats take 24 to 1023 and the wanted event 1024. heard starts as an error, so only a
  // delivered envelope passes the assertion.
  std::thread waiter([&] { heard = rare.recv(); });
  for (int i = 0; i < 1000; ++i) bus.publish(beat(i));
  bus.publish(ShowModeEntered{});
  waiter.join();
  ASSERT_TRUE(heard) << "overtaken";
  EXPECT_EQ(heard->sequence, 1024u);

  // A wanted envelope left unread: the unwanted ones after it overtake it.
  bus.publish(ShowModeEntered{});
  // The bus has now given out 1036 numbers and holds 1032 to 1035. The unread wanted event was
  // 1025, so the loss runs from 1025 to 1031: seven, unwanted beats included.
  for (int i = 0; i < 10; ++i) bus.publish(beat(i));
  got = rare.try_recv();
  ASSERT_FALSE(got);
  ASSERT_TRUE(std::holds_alternative<Lagged>(got.error()));
  EXPECT_EQ(std::get<Lagged>(got.error()).count, 7u);
  EXPECT_TRUE(is_empty(rare.try_recv()));
}

TEST(EventBus, DroppedSubscriptionsStopCounting) {
  EventBus bus(4);
  {
    auto a = bus.subscribe();
    // Both the moved-from and the new subscription are destroyed at the closing brace, yet
    // together they count as one listener.
    auto b = std::move(a);
    EXPECT_EQ(bus.subscriber_count(), 1u);
  }
  EXPECT_EQ(bus.subscriber_count(), 0u);
}

// Many publishers at once, two listeners that keep up: nobody loses or duplicates an envelope, the
// numbers are exactly 0..N-1, and each publisher's events arrive in its own order. The publishers
// hold back whenever either listener is half a buffer behind, so the small buffer wraps many times
// without ever overtaking a listener.
TEST(EventBus, ManyPublishersLoseNothingForListenersThatKeepUp) {
  constexpr int kThreads = 8;
  constexpr std::uint64_t kPerThread = 3000;
  constexpr std::uint64_t kTotal = kThreads * kPerThread;
  EventBus bus(64);
  // Half of 64 is 32. A publisher with ticket t waits until both listeners have read more than t -
  // 32 envelopes, so at most 32 are unread at a time.
  const std::uint64_t window = bus.capacity() / 2;

  std::atomic<std::uint64_t> tickets{0};
  std::atomic<std::uint64_t> received[2]{0, 0};
  std::vector<std::vector<std::uint64_t>> sequences(2), payloads(2);
  std::atomic<bool> lagged{false};

  std::vector<std::thread> listeners;
  for (int l = 0; l < 2; ++l) {
    // The init capture subscribes on the main thread before a publisher exists, so both listeners
    // hear number 0. Subscribing inside the thread could come too late.
    listeners.emplace_back([&, l, sub = bus.subscribe()]() mutable {
      for (std::uint64_t n = 0; n < kTotal; ++n) {
        auto got = sub.recv();
        if (!got) {
          lagged = true;
          return;
        }
        sequences[l].push_back(got->sequence);
        payloads[l].push_back(beat_of(*got));
        received[l].store(n + 1, std::memory_order_release);
      }
    });
  }
  std::vector<std::thread> publishers;
  for (int t = 0; t < kThreads; ++t) {
    publishers.emplace_back([&, t] {
      for (std::uint64_t i = 0; i < kPerThread; ++i) {
        const auto ticket = tickets.fetch_add(1);
        while (ticket >= std::min(received[0].load(std::memory_order_acquire),
                                  received[1].load(std::memory_order_acquire)) +
                             window) {
          // A listener that got an error no longer raises its counter, so without this way out the
          // publishers would spin here for ever.
          if (lagged) return;
          std::this_thread::yield();
        }
        // Each payload is unique and names its publisher: event 5 of thread 2 is 2 * 3000 + 5 =
        // 6005, and 6005 / 3000 gives 2 back below.
        bus.publish(beat(static_cast<std::uint64_t>(t) * kPerThread + i));
      }
    });
  }
  for (auto& p : publishers) p.join();
  for (auto& l : listeners) l.join();

  ASSERT_FALSE(lagged);
  for (int l = 0; l < 2; ++l) {
    ASSERT_EQ(sequences[l].size(), kTotal);
    std::vector<std::uint64_t> last(kThreads, 0);
    // Publisher 0's first payload is 0, the same as the initial last, so this flag has to tell a
    // first payload from a repeat.
    std::vector<bool> any(kThreads, false);
    for (auto p : payloads[l]) {
      const auto thread = p / kPerThread;
      EXPECT_TRUE(!any[thread] || p > last[thread]) << "publisher " << thread << " out of order";
      any[thread] = true;
      last[thread] = p;
    }
    // Once sorted, the entries must be exactly 0 to kTotal - 1, which rules out both loss and
    // duplicates. Sorting copies keeps the arrival order for the comparison at the end.
    auto sorted_payloads = payloads[l];
    std::sort(sorted_payloads.begin(), sorted_payloads.end());
    auto sorted_sequences = sequences[l];
    std::sort(sorted_sequences.begin(), sorted_sequences.end());
    for (std::uint64_t i = 0; i < kTotal; ++i) {
      ASSERT_EQ(sorted_payloads[i], i);
      ASSERT_EQ(sorted_sequences[i], i);
    }
  }
  EXPECT_EQ(sequences[0], sequences[1]);  // both listeners read the one buffer in one order
}
