// The small pieces of the Bluetooth side: error texts, characteristics, signal-list edits, lead
// medians and the queue between the service and the hub.
#include <gtest/gtest.h>

#include <thread>

#include "bluetooth/characteristics.hpp"
#include "bluetooth/errors.hpp"
#include "bluetooth/lead.hpp"
#include "bluetooth/list.hpp"
#include "bluetooth/queue.hpp"
#include "bluetooth/tests/service_fixture.hpp"

namespace kiv_bluetooth {
namespace {

using bluetooth_testing::signal_named;
using bluetooth_testing::uuid;
using namespace std::chrono_literals;

// Both not_connected cases read the same, so the peripheral's id stays out of the text. A UUID
// given in capitals is printed in lower case. For NotPermitted and NoAdapter the platform's own
// detail is replaced by a fixed text, while Other passes it on after "Bluetooth said:".
TEST(BluetoothErrorText, EachKindReadsAsTheMusicianSeesIt) {
  const struct {
    BluetoothError error;
    std::string text;
  } cases[] = {
      {BluetoothError::other("Bluetooth is turned off."), "Bluetooth is turned off."},
      {BluetoothError::not_nearby(), "the device is not nearby; scan again with it switched on"},
      {BluetoothError::not_connected(PeripheralId{"AA:BB:CC:DD:EE:FF"}), "the device is not connected"},
      {BluetoothError::not_connected(PeripheralId{"11:22:33:44:55:66"}), "the device is not connected"},
      {BluetoothError::no_characteristic(uuid("0000FA02-0000-1000-8000-00805F9B34FB")),
       "the device has no characteristic 0000fa02-0000-1000-8000-00805f9b34fb"},
      {BluetoothError::platform("The operation was canceled"), "Bluetooth said: The operation was canceled"},
      {from_platform({PlatformFailure::Kind::NotPermitted, "org.bluez.Error.NotPermitted"}),
       "TESKA isn't allowed to use Bluetooth. Allow this user to use BlueZ (on most systems: the "
       "\"bluetooth\" "
       "group), then start TESKA again."},
      {from_platform({PlatformFailure::Kind::NoAdapter, "no org.bluez.Adapter1"}),
       "No Bluetooth adapter was found."},
      {from_platform({PlatformFailure::Kind::Other, "Operation already in progress"}),
       "Bluetooth said: Operation already in progress"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The short form is four digits, so it is used only when the first four are zero and the rest is
// the base. Otherwise 0001fa02 and 0000fa02 would both be shown as fa02.
TEST(BluetoothErrorText, ACharacteristicOfTheBaseRangeIsNamedByItsShortForm) {
  EXPECT_EQ(characteristic_label(uuid("0000fa02-0000-1000-8000-00805f9b34fb")), "fa02");
  EXPECT_EQ(characteristic_label(uuid("12345678-90ab-cdef-1234-567890abcdef")),
            "12345678-90ab-cdef-1234-567890abcdef");
  // One digit off the base is a full UUID.
  EXPECT_EQ(characteristic_label(uuid("0000fa02-0000-1000-8000-00805f9b34fc")),
            "0000fa02-0000-1000-8000-00805f9b34fc");
  EXPECT_EQ(characteristic_label(uuid("0001fa02-0000-1000-8000-00805f9b34fb")),
            "0001fa02-0000-1000-8000-00805f9b34fb");
}

// Of these refusals only AlreadySaved puts its data, the device's name, into the text; the ids
// carried by NotSaved, NotHeard and Missing do not appear. BadSignal reads as the signal error
// inside it.
TEST(DeviceErrorText, EveryRefusalHasItsText) {
  const struct {
    DeviceError error;
    std::string text;
  } cases[] = {
      {{DeviceError::NotSaved{kiv_shared::DeviceId::generate()}}, "that device is no longer saved"},
      {{DeviceError::NotHeard{PeripheralId{"AA"}}}, "that device was not heard in the last scan; scan again"},
      {{DeviceError::AlreadySaved{"MASK-5EBD14"}},
       "MASK-5EBD14 is already saved; remove it first, or replace that one instead"},
      {{DeviceError::NoName{}}, "a device needs a name"},
      {{DeviceError::BadSignal{{SignalError::Missing{kiv_shared::SignalId::generate()}}}},
       "that signal no longer exists"},
      {{DeviceError::BadSignal{{SignalError::Invalid{SignalDraftError::Unnamed}}}}, "a signal needs a name"},
      {{DeviceError::BadSignal{{SignalError::Invalid{SignalDraftError::NoPayload}}}},
       "a signal needs at least one byte to send"},
      {{DeviceError::BadSignal{{SignalError::Invalid{SignalDraftError::EmptyReply}}}},
       "an expected reply needs at least one byte, or it would match anything"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}

// The cases pin the bits one by one: 0x08 alone is write, 0x0C adds write without response through
// 0x04, and 0x10 and 0x20 each count as notify. 0x02 sets none of the three, and 0xFF shows that
// extra bits do no harm.
TEST(Characteristics, PropertiesKeepWriteWriteWithoutResponseAndNotifyOrIndicate) {
  const struct {
    std::uint8_t properties;
    bool write, without_response, notify;
  } cases[] = {
      {0x0C, true, true, false},   {0x20, false, false, true}, {0x10, false, false, true},
      {0x02, false, false, false}, {0x08, true, false, false}, {0xFF, true, true, true},
  };
  for (const auto& c : cases) {
    const auto info =
        CharacteristicInfo::from_properties(kiv_shared::Uuid{}, kiv_shared::Uuid{}, c.properties);
    // The cast prints the failing case as a number, since a uint8_t would come out as a character.
    EXPECT_EQ(info.can_write, c.write) << int(c.properties);
    EXPECT_EQ(info.can_write_without_response, c.without_response) << int(c.properties);
    EXPECT_EQ(info.can_notify, c.notify) << int(c.properties);
  }
}

TEST(Characteristics, OneUuidInTwoServicesIsListedTwiceAndFoundUnderTheLowerService) {
  const auto u = uuid("0000fa02-0000-1000-8000-00805f9b34fb");
  const auto low = uuid("0000180a-0000-1000-8000-00805f9b34fb");
  const auto high = uuid("f0000000-0000-1000-8000-00805f9b34fb");
  const auto other = uuid("00000001-0000-1000-8000-00805f9b34fb");
  // Given out of order on purpose: the entry that must end up first comes last, and the higher
  // service comes before the lower one.
  std::vector<CharacteristicInfo> list{CharacteristicInfo::from_properties(u, high, 0x08),
                                       CharacteristicInfo::from_properties(u, low, 0x10),
                                       CharacteristicInfo::from_properties(other, high, 0x04)};
  // Sorts by characteristic UUID first and by service second, so `other` leads although it sits in
  // the high service, and the two entries of `u` follow with the low service ahead.
  order_characteristics(list);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].uuid, other);
  EXPECT_EQ(list[1].service, low);
  EXPECT_EQ(list[2].service, high);
  // Index 1 is the first of the two entries with this UUID, which after the sort is the one under
  // the lower service.
  EXPECT_EQ(find_characteristic(list, u).value(), 1u);
  EXPECT_EQ(find_characteristic(list, uuid("12345678-90ab-cdef-1234-567890abcdef")).error().text(),
            "the device has no characteristic 12345678-90ab-cdef-1234-567890abcdef");
  // The notifying one under the lower service cannot take a write; the one under the other can.
  EXPECT_EQ(writable_characteristic(list, u).value()->service, high);
}

// A characteristic that is present but takes no write gives the same error as one that is absent,
// so a caller cannot tell the two apart by it.
TEST(Characteristics, ACharacteristicThatOnlyNotifiesTakesNoSignal) {
  const auto u = uuid("0000fa03-0000-1000-8000-00805f9b34fb");
  const std::vector<CharacteristicInfo> list{
      CharacteristicInfo::from_properties(u, kiv_shared::Uuid{}, 0x30)};
  EXPECT_EQ(writable_characteristic(list, u).error(), BluetoothError::no_characteristic(u));
}

// The index counts places in the list after the signal was taken out: without A the list is BCD,
// so index 2 puts A between C and D. From 3 on, 99 included, it goes last.
TEST(SignalListMove, TakesTheSignalOutAndPutsItBackAtTheIndexOrLast) {
  const struct {
    std::uint64_t index;
    std::string order;
  } cases[] = {{0, "ABCD"}, {1, "BACD"}, {2, "BCAD"}, {3, "BCDA"}, {4, "BCDA"}, {99, "BCDA"}};
  for (const auto& c : cases) {
    // Each case builds its own list, so that A starts in front and the moves do not add up.
    kiv_core::SignalList list;
    for (const char* n : {"A", "B", "C", "D"}) list.signals.push_back(signal_named(n));
    ASSERT_TRUE(move_signal(list, list.signals[0].id, c.index).has_value());
    std::string order;
    for (const auto& s : list.signals) order += s.name;
    EXPECT_EQ(order, c.order) << "A to " << c.index;
  }
}

// The error carries the id that was asked for. The copy taken beforehand shows that a refused move
// changes nothing, even with an index that is in range.
TEST(SignalListMove, ASignalNotInTheListIsMissingAndNothingMoves) {
  kiv_core::SignalList list;
  list.signals.push_back(signal_named("A"));
  list.signals.push_back(signal_named("B"));
  const auto before = list;
  const auto stranger = kiv_shared::SignalId::generate();
  EXPECT_EQ(move_signal(list, stranger, 0).error(), SignalError{SignalError::Missing{stranger}});
  EXPECT_EQ(list, before);
}

// The text is the one a signal draft gives for an empty reply. One byte is already enough for a
// valid match, and expecting() hands back a signal that carries it.
TEST(ReplyMatchRule, AnEmptyPrefixWouldMatchAnything) {
  EXPECT_EQ(reply_match(kiv_shared::Uuid{}, {}).error().text(),
            "an expected reply needs at least one byte, or it would match anything");
  const auto reply = reply_match(kiv_shared::Uuid{}, {0xC0}).value();
  auto s = expecting(signal_named("Glow"), reply);
  EXPECT_EQ(s.expect, reply);
}

// The samples are put in order before the middle is taken: 30, 10, 20 gives 20. For an even count
// the mean is rounded down to a whole nanosecond, so 1 and 2 give 1, while 10 ms and 15 ms give
// exactly 12,500,000 ns. With no samples there is no median.
TEST(LeadMedian, MiddleSampleOrExactMeanOfTheTwoMiddleOnes) {
  using D = Delay;
  const struct {
    std::vector<D> samples;
    std::optional<D> median;
  } cases[] = {
      {{}, std::nullopt},
      {{30ms, 10ms, 20ms}, 20ms},
      {{10ms, 15ms}, D(12'500'000)},
      {{1ns, 2ns}, 1ns},
      {{3ns, 2ns}, 2ns},
      {{1s, 2s}, 1500ms},
      // Two of the longest delays a sample can hold: their mean does not overflow.
      {{D::max(), D::max()}, D::max()},
  };
  for (const auto& c : cases) {
    // A new estimator for each case keeps the samples of one case out of the next median.
    LeadEstimator e;
    const auto signal = kiv_shared::SignalId::generate();
    for (auto d : c.samples) e.record(signal, d);
    EXPECT_EQ(measured_lead_median(e, signal), c.median) << c.samples.size() << " samples";
  }
}

TEST(LeadSamplesKept, TheLastNinePerSignal) {
  LeadEstimator e;
  const auto s = kiv_shared::SignalId::generate();
  // Ten samples are one more than is kept, so the oldest, 1 ms, falls out and 2 to 10 ms remain,
  // oldest first.
  for (int i = 1; i <= 10; ++i) e.record(s, std::chrono::milliseconds(i));
  const auto kept = e.samples_of(s);
  ASSERT_EQ(kept.size(), 9u);
  EXPECT_EQ(kept.front(), 2ms);
  EXPECT_EQ(kept.back(), 10ms);

  // The map is filled directly, past the limit that record() keeps, so replace_samples has to cut
  // it itself: of 1 to 12 ms the last nine, 4 to 12, stay.
  LeadSamples twelve;
  for (int i = 1; i <= 12; ++i) twelve[s].push_back(std::chrono::milliseconds(i));
  const auto other = kiv_shared::SignalId::generate();
  e.record(other, 5ms);
  e.replace_samples(twelve);
  EXPECT_EQ(e.samples_of(s).front(), 4ms);
  EXPECT_EQ(e.samples_of(s).size(), 9u);
  EXPECT_TRUE(e.samples_of(other).empty()) << "a signal the restored map does not name loses its samples";
  // An empty map is a valid replacement and clears the samples of every signal.
  e.replace_samples({});
  EXPECT_TRUE(e.samples().empty());
}

TEST(HubQueue, KeepsOrderDeliversWhatWasQueuedAfterTheSendersWentAndDropsSendsToAGoneReceiver) {
  // Moving the only sender into a block that ends at once destroys it before anything is read. The
  // receiver still gets 1 and 2, and only then an empty result, where with a live sender it would
  // wait for more.
  auto [sender, receiver] = unbounded_queue<int>();
  EXPECT_TRUE(sender.send(1));
  EXPECT_TRUE(sender.send(2));
  { auto gone = std::move(sender); }
  EXPECT_EQ(receiver.recv(), 1);
  EXPECT_EQ(receiver.recv(), 2);
  EXPECT_EQ(receiver.recv(), std::nullopt) << "every sender gone and nothing left";

  auto [tx, rx] = unbounded_queue<int>();
  // After close, send reports the loss by returning false, and the item is not queued.
  rx.close();
  EXPECT_FALSE(tx.send(3));
  tx.wait_finished();  // returns: nobody will finish anything
}

// Taking an item out of the queue is not enough to release the sender: wait_finished returns once
// the reader has called finished() for what was sent before. That is why the sum can be checked
// exactly after every send.
TEST(HubQueue, ASenderWaitsUntilTheReceiverFinishedWhatWasSentBeforeIt) {
  auto [tx, rx] = unbounded_queue<int>();
  std::atomic<int> applied{0};
  std::thread reader([&rx, &applied] {
    while (auto item = rx.recv()) {
      applied += *item;
      // Must come after the addition; called earlier, it would let the sender read the sum before
      // this item is in it.
      rx.finished();
    }
  });
  for (int i = 1; i <= 100; ++i) {
    ASSERT_TRUE(tx.send(i));
    tx.wait_finished();
    // The sum of 1 to i, so 6 after the third item and 5050 after the last. A single item applied
    // late would show as a smaller number.
    EXPECT_EQ(applied.load(), i * (i + 1) / 2);
  }
  // The reader may be waiting in recv while tx is still alive, so nothing else would end its loop.
  // Closing makes recv return empty, and only then can join return.
  rx.close();
  reader.join();
}

}  // namespace
}  // namespace kiv_bluetooth
