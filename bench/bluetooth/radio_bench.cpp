// The hub over BlueZ against the mock BlueZ on a private bus of the benchmark's own:
//  - a 200-byte signal from the send request to the mock's log of the write (the mock announces
//    each call it logs; the figure ends when that announcement arrives), one signal at a time,
//    1,000 sends (TESKA_BLE_SENDS), median and 99th percentile, on a link with an MTU of 247 (one
//    write) and of 23 (ten writes); the control is the same write made straight on the bus, with
//    no hub, measured the same way;
//  - the CPU the hub's threads take while four devices are linked and nothing happens, over 5 s
//    (TESKA_BLE_IDLE_SECONDS), as a share of one core; the control is a bare thread that wakes
//    every 100 ms, what a hub ticking all the time would cost at the least.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sdbus-c++/sdbus-c++.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "bench/bench_support.hpp"
#include "bluetooth/bluez/platform.hpp"
#include "bluetooth/debug.hpp"
#include "bluetooth/radio_hub.hpp"
#include "libs/bluetooth/tests/mock_bluez.hpp"
#include "tests/support/services.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/threads.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace bt = kiv_bluetooth;

constexpr const char* kService = "0000fa00-0000-1000-8000-00805f9b34fb";
constexpr const char* kWrite = "0000fa02-0000-1000-8000-00805f9b34fb";

// A private system bus with the mock BlueZ, for the benchmark's life.
class PrivateBluez {
 public:
  PrivateBluez() {
    const std::string script = std::string(TESKA_SOURCE_DIR) + "/scripts/services.sh";
    ok_ = teska_testing::run_command(script + " start bus " + dir_.path().string()).has_value();
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS",
             ("unix:path=" + (dir_.path() / "bus" / "system_bus_socket").string()).c_str(), 1);
  }
  ~PrivateBluez() {
    const std::string script = std::string(TESKA_SOURCE_DIR) + "/scripts/services.sh";
    (void)teska_testing::run_command(script + " stop bus " + dir_.path().string());
  }
  bool ok() const { return ok_; }

 private:
  teska_testing::TempDir dir_{"teska-ble-bench"};
  bool ok_ = false;
};

PrivateBluez& bluez() {
  static PrivateBluez instance;
  return instance;
}

// The mock's announcements of the calls it logged, one timestamp per WriteValue.
class WriteWatch {
 public:
  WriteWatch() {
    connection_->addMatch(
        "type='signal',interface='org.freedesktop.DBus.Mock',member='MethodCalled',arg0='WriteValue'",
        [this](sdbus::Message&) {
          {
            std::lock_guard lock(mutex_);
            ++seen_;
          }
          changed_.notify_all();
        },
        sdbus::floating_slot);
    connection_->enterEventLoopAsync();
  }
  ~WriteWatch() { connection_->leaveEventLoop(); }
  std::uint64_t seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  // Waits until `count` writes were announced; false after 5 s.
  bool wait(std::uint64_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 5s, [&] { return seen_ >= count; });
  }

 private:
  std::unique_ptr<sdbus::IConnection> connection_ = sdbus::createSystemBusConnection();
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t seen_ = 0;
};

struct Linked {
  bluez_testing::MockBluez mock;
  std::shared_ptr<bt::RadioHub> hub = bt::RadioHub::create(bt::bluez_platform());
  bt::Sender<bt::HubRequest> requests;
  bt::Receiver<bt::HubEvent> events;
  std::vector<std::string> write_paths;
  std::vector<bt::PeripheralId> ids;

  // `devices` stage devices with this MTU, linked when `link` says.
  Linked(int devices, int mtu, bool link) {
    mock.add_adapter("hci0");
    for (int i = 0; i < devices; ++i) {
      const std::string address = "C0:FF:EE:00:00:0" + std::to_string(i + 1);
      const auto path = mock.add_device("hci0", address, "Device " + std::to_string(i + 1));
      const auto service = mock.add_service(path, kService, 1);
      write_paths.push_back(
          mock.add_characteristic(service, kWrite, {"write", "write-without-response"}, mtu, 1));
      (void)mock.add_characteristic(service, "0000fa03-0000-1000-8000-00805f9b34fb", {"notify"}, mtu, 2);
      ids.push_back(bt::PeripheralId{address});
    }
    auto [request_sender, request_receiver] = bt::unbounded_queue<bt::HubRequest>();
    auto [event_sender, event_receiver] = bt::unbounded_queue<bt::HubEvent>();
    requests = std::move(request_sender);
    events = std::move(event_receiver);
    hub->starter()(bt::HubEnds{std::move(request_receiver), std::move(event_sender),
                               std::make_shared<bt::SharedLeads>(), std::make_shared<bt::ConnectionTable>()});
    if (!link) return;
    for (const auto& id : ids) requests.send(bt::HubRequest{bt::HubRequest::Connect{id}});
    int up = 0;
    while (up < devices) {
      auto e = events.recv_for(20s);
      if (!e) break;
      if (const auto* l = std::get_if<bt::HubEvent::LinkChanged>(&e->kind);
          l && l->link == bt::LinkView::Connected)
        ++up;
    }
  }
  ~Linked() {
    requests = {};
    events.close();
    (void)hub->wait_ended(30s);
  }
};

struct Figures {
  std::vector<double> micros;
  void put(benchmark::State& state) {
    std::ranges::sort(micros);
    const auto at = [&](double q) {
      return micros.empty()
                 ? 0.0
                 : micros[std::min(micros.size() - 1, static_cast<std::size_t>(q * micros.size()))];
    };
    state.counters["sends"] = static_cast<double>(micros.size());
    state.counters["median_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["max_us"] = micros.empty() ? 0.0 : micros.back();
  }
};

void signal_to_mock(benchmark::State& state, int mtu) {
  if (!bluez().ok()) return state.SkipWithError("the private bus with the mock BlueZ did not start");
  const auto sends = static_cast<std::size_t>(teska_bench::env_seconds("TESKA_BLE_SENDS", 1000));
  const int chunks = mtu >= 203 ? 1 : (200 + (mtu - 3) - 1) / (mtu - 3);
  Linked stage(1, mtu, true);
  WriteWatch watch;
  kiv_core::Signal signal;
  signal.name = "Cue";
  signal.characteristic = *kiv_shared::Uuid::parse(kWrite);
  signal.bytes = kiv_core::Bytes(200, 0xC0);
  Figures figures;
  std::size_t lost = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sends; ++i) {
      signal.id = kiv_shared::SignalId::generate();
      const auto before = watch.seen();
      const auto start = Clock::now();
      stage.requests.send(bt::HubRequest{bt::HubRequest::Send{stage.ids[0], signal}});
      const bool logged = watch.wait(before + static_cast<std::uint64_t>(chunks));
      const auto end = Clock::now();
      // The hub's report, before the next send.
      const auto outcome = stage.events.recv_for(5s);
      if (!logged || !outcome) {
        ++lost;
        continue;
      }
      figures.micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
  }
  figures.put(state);
  state.counters["lost"] = static_cast<double>(lost);
  state.counters["writes_per_send"] = chunks;
}

// The control: the write made straight on the bus, with no hub, and the same watch.
void bare_write(benchmark::State& state) {
  if (!bluez().ok()) return state.SkipWithError("the private bus with the mock BlueZ did not start");
  const auto sends = static_cast<std::size_t>(teska_bench::env_seconds("TESKA_BLE_SENDS", 1000));
  Linked stage(1, 247, false);
  WriteWatch watch;
  auto connection = sdbus::createSystemBusConnection();
  auto characteristic = sdbus::createProxy(*connection, "org.bluez", stage.write_paths[0]);
  const std::vector<std::uint8_t> bytes(200, 0xC0);
  Figures figures;
  for (auto _ : state) {
    for (std::size_t i = 0; i < sends; ++i) {
      const auto before = watch.seen();
      const auto start = Clock::now();
      characteristic->callMethod("WriteValue")
          .onInterface("org.bluez.GattCharacteristic1")
          .withArguments(
              bytes, std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant(std::string("command"))}})
          .dontExpectReply();
      if (!watch.wait(before + 1)) continue;
      figures.micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  figures.put(state);
}

// Time on a CPU of this process's threads whose names begin with `prefix`, to the nanosecond (the
// scheduler's own account, /proc/self/task/<id>/schedstat).
std::chrono::nanoseconds threads_cpu(std::string_view prefix) {
  std::uint64_t total = 0;
  teska_testing::for_each_thread("/proc/self/task", [&](const teska_testing::ThreadFigures& t) {
    if (t.name.starts_with(prefix)) total += t.run_ns;
  });
  return std::chrono::nanoseconds(total);
}

// The share of one core that the threads whose names begin with `prefix` took while the
// benchmark slept.
double idle_share(benchmark::State& state, std::string_view prefix, double seconds) {
  double share = 0;
  double cpu_us = 0;
  for (auto _ : state) {
    const auto cpu_before = threads_cpu(prefix);
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const auto wall = Clock::now() - start;
    const auto cpu = threads_cpu(prefix) - cpu_before;
    cpu_us = std::chrono::duration<double, std::micro>(cpu).count();
    share = std::chrono::duration<double>(cpu).count() / std::chrono::duration<double>(wall).count();
  }
  state.counters["cpu_us"] = cpu_us;
  return share;
}

void idle_hub(benchmark::State& state) {
  if (!bluez().ok()) return state.SkipWithError("the private bus with the mock BlueZ did not start");
  const auto seconds = teska_bench::env_seconds("TESKA_BLE_IDLE_SECONDS", 5);
  Linked stage(4, 247, true);
  state.counters["cpu_percent_of_a_core"] = 100.0 * idle_share(state, "kiv-ble", seconds);
  state.counters["seconds"] = seconds;
}

void ticking_thread(benchmark::State& state) {
  const auto seconds = teska_bench::env_seconds("TESKA_BLE_IDLE_SECONDS", 5);
  std::jthread ticker([](std::stop_token stop) {
    ::pthread_setname_np(::pthread_self(), "bench-ticker");
    while (!stop.stop_requested()) std::this_thread::sleep_for(100ms);
  });
  state.counters["cpu_percent_of_a_core"] = 100.0 * idle_share(state, "bench-ticker", seconds);
  state.counters["seconds"] = seconds;
}

void BM_SignalOf200BytesToTheMockLogMtu247(benchmark::State& state) {
  signal_to_mock(state, 247);
}
void BM_SignalOf200BytesToTheMockLogMtu23(benchmark::State& state) {
  signal_to_mock(state, 23);
}
void BM_ControlBareWriteToTheMockLog(benchmark::State& state) {
  bare_write(state);
}
void BM_HubIdleWithFourLinkedDevices(benchmark::State& state) {
  idle_hub(state);
}
void BM_ControlThreadWakingEvery100ms(benchmark::State& state) {
  ticking_thread(state);
}

BENCHMARK(BM_SignalOf200BytesToTheMockLogMtu247)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SignalOf200BytesToTheMockLogMtu23)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControlBareWriteToTheMockLog)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HubIdleWithFourLinkedDevices)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ControlThreadWakingEvery100ms)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
