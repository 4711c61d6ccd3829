// A device's signals: the edits, the sends (saved, next in order, and drafts under test) and the
// lead times of timeline cues.
#include <gtest/gtest.h>

#include "bluetooth/tests/service_fixture.hpp"

namespace bluetooth_testing {
namespace {

using Strings = std::vector<std::string>;
using namespace std::chrono_literals;

// Gives each test one saved device with signals A, B and C and an emptied event record. The
// helpers boil the signal list and the sends down to strings such as "ABC", so one comparison
// checks both membership and order.
class Signals : public ServiceTest {
 public:
  // Must stay declared before `abc`: members are initialised in declaration order, and the lambda
  // below saves into this device.
  DeviceId mask = saved("MASK", "AA:01");
  // A, B, C saved in that order.
  std::vector<kiv_core::Signal> abc = [this] {
    std::vector<kiv_core::Signal> out;
    for (const char* name : {"A", "B", "C"}) {
      out.push_back(signal_named(name));
      // EXPECT rather than ASSERT, because a fatal assertion returns void and would not compile in
      // a lambda that returns a vector.
      EXPECT_TRUE(service->save_signal(mask, out.back()).has_value());
    }
    // The three saves above are announced too; dropping them here lets a test compare `events()`
    // with an exact list of its own.
    forget_so_far();
    return out;
  }();

  // Reads the first saved device only, and `at(0)` throws when nothing is saved.
  std::string names() {
    std::string out;
    const auto saved_devices = service->devices();
    for (const auto& s : saved_devices.at(0).signals.signals) out += s.name;
    return out;
  }
  // The signal each request sends, by name.
  std::string sent() {
    // Taking the requests empties the hub's queue, so a second call reports only what was sent
    // since the first. Requests of other kinds are taken as well and left out of the text.
    std::string out;
    for (const auto& r : hub.take_requests()) {
      if (const auto* send = std::get_if<HubRequest::Send>(&r.kind)) out += send->signal.name;
    }
    return out;
  }
};

TEST_F(Signals, SavingAKnownIdReplacesInPlaceAndANewOneIsAppended) {
  auto edited = abc[1];
  edited.name = "B2";
  // The copy keeps B's id, and the id alone decides: the new name lands in B's place instead of
  // making a fourth signal.
  EXPECT_EQ(service->save_signal(mask, edited), edited.id);
  EXPECT_EQ(names(), "AB2C");
  EXPECT_EQ(service->save_signal(mask, signal_named("D")).has_value(), true);
  EXPECT_EQ(names(), "AB2CD");
  EXPECT_EQ(events(), (Strings{devices_changed(), devices_changed()}));
  EXPECT_EQ(service->save_signal(DeviceId::generate(), signal_named("E")).error().text(),
            "that device is no longer saved");
}

TEST_F(Signals, RenamingTrimsAndRefusesABlankNameOrAMissingSignal) {
  ASSERT_TRUE(service->rename_signal(mask, abc[0].id, "  Red  ").has_value());
  EXPECT_EQ(service->devices()[0].signals.signals[0].name, "Red");
  EXPECT_EQ(service->rename_signal(mask, abc[0].id, " \t").error().text(), "a signal needs a name");
  // Both the id and the name are wrong here: the missing signal is reported ahead of the blank
  // name.
  EXPECT_EQ(service->rename_signal(mask, SignalId::generate(), " \t").error().text(),
            "that signal no longer exists");
  EXPECT_EQ(service->rename_signal(DeviceId::generate(), abc[0].id, "x").error().text(),
            "that device is no longer saved");
  EXPECT_EQ(events(), Strings{devices_changed()}) << "only the rename that worked is announced";
}

TEST_F(Signals, MovingAndDeleting) {
  // An index past the end means the last place: A goes from 0 to 2, giving "BCA".
  ASSERT_TRUE(service->move_signal(mask, abc[0].id, 99).has_value());
  EXPECT_EQ(names(), "BCA");
  EXPECT_EQ(service->move_signal(mask, SignalId::generate(), 0).error().text(),
            "that signal no longer exists");
  EXPECT_EQ(names(), "BCA");
  ASSERT_TRUE(service->delete_signal(mask, abc[1].id).has_value());
  EXPECT_EQ(names(), "CA");
  // A signal that is not there: success, announced all the same.
  ASSERT_TRUE(service->delete_signal(mask, abc[1].id).has_value());
  // One event each for the move, the delete and the repeated delete; the refused move adds none.
  EXPECT_EQ(events(), (Strings{devices_changed(), devices_changed(), devices_changed()}));
  EXPECT_EQ(service->delete_signal(DeviceId::generate(), abc[1].id).error().text(),
            "that device is no longer saved");
}

TEST_F(Signals, NextWalksTheSignalsInOrderAndWraps) {
  // Five steps over three signals: A, B, C, then A and B again, which leaves B as the last sent.
  for (int i = 0; i < 5; ++i) service->send_next_signal(mask);
  EXPECT_EQ(sent(), "ABCAB");
  EXPECT_EQ(view_of(mask).last_sent, abc[1].id);
  // After the last-sent signal is deleted the walk starts again at the first.
  ASSERT_TRUE(service->delete_signal(mask, abc[1].id).has_value());
  service->send_next_signal(mask);
  // The earlier `sent()` took the first five, so this is the sixth send alone. It is A, not C,
  // although C followed the deleted B.
  EXPECT_EQ(sent(), "A");
}

TEST_F(Signals, NextRefusesAnUnsavedDeviceAndOneWithoutSignals) {
  const auto empty = saved("EMPTY", "BB:02");
  const auto stranger = DeviceId::generate();
  service->send_next_signal(empty);
  service->send_next_signal(stranger);
  // Neither failure names a signal, since none had been chosen when the send was refused.
  EXPECT_EQ(events(), (Strings{signal_failed(empty, std::nullopt, "EMPTY has no signals to send"),
                               signal_failed(stranger, std::nullopt, "that device is no longer saved")}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(Signals, SendingQueuesACopyOfTheSavedSignalOrSaysWhyNot) {
  service->send_signal(mask, abc[2].id);
  // Taken out of the hub here, so that the closing check for no requests concerns the refused
  // sends alone.
  const auto queued = hub.take_requests();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0], (HubRequest{HubRequest::Send{PeripheralId{"AA:01"}, abc[2]}}));
  EXPECT_EQ(view_of(mask).last_sent, std::nullopt) << "only next moves the walk";

  // Loading replaces the whole device list, so FOG is at index 0 and MASK is no longer saved.
  service->load({kiv_core::Device{DeviceId::generate(), "FOG", {}}}, {});
  forget_so_far();
  const auto fog = service->devices()[0].id;
  const kiv_core::Signal puff = signal_named("Puff");
  ASSERT_TRUE(service->save_signal(fog, puff).has_value());
  (void)events();
  const auto stranger = DeviceId::generate();
  service->send_signal(stranger, puff.id);
  service->send_signal(fog, abc[0].id);  // a signal of another device
  service->send_signal(fog, puff.id);    // no known peripheral
  // The order of the checks shows here: device, then signal, then connection. FOG lacks both the
  // signal `abc[0]` and a peripheral, yet the missing signal is what it reports.
  EXPECT_EQ(events(), (Strings{signal_failed(stranger, puff.id, "that device is no longer saved"),
                               signal_failed(fog, abc[0].id, "that signal no longer exists"),
                               signal_failed(fog, puff.id, "FOG is not connected")}));
  EXPECT_TRUE(requests().empty());
}

TEST_F(Signals, ATestedDraftIsSentUnsavedOrFailsWithItsOwnId) {
  const auto draft = signal_named("Draft");
  service->test_signal(mask, draft);
  EXPECT_EQ(hub.take_requests(),
            (std::vector<HubRequest>{HubRequest{HubRequest::Send{PeripheralId{"AA:01"}, draft}}}));
  EXPECT_EQ(names(), "ABC");
  EXPECT_TRUE(events().empty());
  const auto stranger = DeviceId::generate();
  service->test_signal(stranger, draft);
  // The failure carries the draft's id although no device has ever held that signal.
  EXPECT_EQ(events(), Strings{signal_failed(stranger, draft.id, "that device is no longer saved")});
}

TEST_F(Signals, ACuesLeadIsTheSignalsOwnElseTheMeasuredMedianElseZero) {
  auto own_zero = signal_named("Zero");
  // A lead set to zero differs from one left unset: it must win over the 20 ms measured for the
  // same signal below.
  own_zero.lead_ms = 0;
  auto own = signal_named("Own");
  own.lead_ms = 150;
  const auto measured = signal_named("Measured");
  const auto none = signal_named("None");
  for (const auto& s : {own_zero, own, measured, none})
    ASSERT_TRUE(service->save_signal(mask, s).has_value());
  for (const auto& id : {own_zero.id, own.id, measured.id}) {
    // Recorded out of order on purpose: sorted they are 10, 20, 30, so the median is 20 ms, while
    // the last sample also being 20 does not matter to the sum.
    for (auto d : {30ms, 10ms, 20ms}) hub.record_lead(id, d);
  }
  const struct {
    DeviceId device;
    SignalId signal;
    kiv_bluetooth::Delay lead;
  } cases[] = {
      {mask, own_zero.id, 0ms},
      {mask, own.id, 150ms},
      {mask, measured.id, 20ms},
      {mask, none.id, 0ms},
      {DeviceId::generate(), measured.id, 0ms},
      {mask, SignalId::generate(), 0ms},
  };
  // An unsaved device gets zero even for a signal with a measured median of 20 ms, so the saved
  // signal is looked up before any measurement counts.
  for (const auto& c : cases) EXPECT_EQ(service->lead_for(c.device, c.signal), c.lead);
  // No samples gives no value here, whereas `lead_for` turns the same absence into zero.
  EXPECT_EQ(service->measured_lead(none.id), std::nullopt);
  EXPECT_EQ(service->measured_lead(own.id), 20ms) << "measured all the same, shown beside the own lead";
}

TEST_F(Signals, TheCacheKeepsOnlyTheSamplesOfSavedSignals) {
  hub.record_lead(abc[0].id, 12ms);
  hub.record_lead(abc[1].id, 13ms);
  ASSERT_TRUE(service->delete_signal(mask, abc[1].id).has_value());
  // The deleted signal B still has its 13 ms sample in the estimator; it is left out as the cache
  // is put together.
  const auto cache = service->cache_leads();
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(cache.at(abc[0].id), std::vector<kiv_bluetooth::Delay>{12ms});
  EXPECT_EQ(service->lead_samples().size(), 2u) << "the estimator keeps them until the next restore";
  // Restoring replaces the samples rather than adding to them: B's entry goes, and so does the 12
  // ms recorded for A.
  service->restore_leads({{abc[0].id, {1ms, 2ms}}});
  EXPECT_EQ(service->lead_samples().size(), 1u);
  // With an even count the two middle samples are averaged: 1 ms and 2 ms give 1.5 ms, or
  // 1,500,000 ns. Had the 12 ms survived, the median would be 2 ms.
  EXPECT_EQ(service->measured_lead(abc[0].id), kiv_bluetooth::Delay(1'500'000));
}

TEST_F(Signals, EverySavedEditCountsForTheSaverAndTheOpeningDoesNot) {
  // The setup's own saves may already be counted, so the edits below are measured as a difference
  // from this value.
  const auto before = service->devices_to_save().edits;
  ASSERT_TRUE(service->rename_signal(mask, abc[0].id, "R").has_value());
  ASSERT_TRUE(service->move_signal(mask, abc[0].id, 2).has_value());
  EXPECT_EQ(service->devices_to_save().edits, before + 2);
  // Reloading the same devices keeps their ids, so `mask` and `abc[0]` still name saved things
  // afterwards, while the edit count starts again from zero.
  service->load(service->devices(), {});
  EXPECT_EQ(service->devices_to_save().edits, 0u);
  EXPECT_EQ(service->devices_to_save().load, 1u);
  // Refused edits and sends change nothing worth saving.
  (void)service->rename_signal(mask, abc[0].id, " ");
  // This moves the device's last-sent signal, which is not part of what the saver has to write.
  service->send_next_signal(mask);
  EXPECT_EQ(service->devices_to_save().edits, 0u);
}

}  // namespace
}  // namespace bluetooth_testing
