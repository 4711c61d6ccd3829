#include "controllers/jack_client.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "controllers/rtmidi_support.hpp"
#include "shared/log.hpp"

namespace kiv_controllers::detail {

namespace fs = std::filesystem;

namespace {

// Whether the server of each open client of ours went away, as the library's own thread tells it
// (the shutdown callback): one flag per client, in storage that is there for the whole run, so that
// the library's thread never reaches memory of ours that a client's end could free, and never memory
// whose making it cannot have seen. A flag is taken, under the list's lock, while its client is open.
constexpr std::size_t kGoneFlags = 64;
std::atomic<bool> g_server_gone[kGoneFlags];

}  // namespace

struct JackClient::Entry {
  // The MIDI worker's thread only; null once closed.
  jack_client_t* client = nullptr;
  // Its flag in `g_server_gone`.
  std::size_t gone_flag = 0;
  // The socket the client was opened on, and which one it was.
  fs::path socket;
  dev_t device = 0;
  ino_t inode = 0;

  bool told_gone() const { return g_server_gone[gone_flag].load(std::memory_order_acquire); }
};

namespace {

constexpr std::string_view kTarget = "kiv_controllers::jack";
// How long a client whose server is no longer at its socket waits for the library to say so before
// it is let go all the same.
constexpr auto kToldWithin = std::chrono::seconds(1);

// The clients of ours the library holds. Never destroyed: the MIDI worker may outlive the
// process's statics.
struct OpenClients {
  std::mutex mutex;
  std::vector<std::shared_ptr<JackClient::Entry>> entries;
  bool flag_taken[kGoneFlags] = {};
};

OpenClients& open_clients() {
  static auto* clients = new OpenClients();
  return *clients;
}

// A flag for a client about to be opened, cleared; none when every flag is taken.
std::optional<std::size_t> take_gone_flag() {
  auto& clients = open_clients();
  std::lock_guard lock(clients.mutex);
  for (std::size_t i = 0; i < kGoneFlags; ++i) {
    if (clients.flag_taken[i]) continue;
    clients.flag_taken[i] = true;
    g_server_gone[i].store(false, std::memory_order_release);
    return i;
  }
  return std::nullopt;
}

void give_back_gone_flag(std::size_t flag) {
  auto& clients = open_clients();
  std::lock_guard lock(clients.mutex);
  clients.flag_taken[flag] = false;
}

// Once the client is closed: no callback of the library reaches its flag any more.
void forget(const JackClient::Entry* entry) {
  auto& clients = open_clients();
  std::lock_guard lock(clients.mutex);
  std::erase_if(clients.entries, [entry](const auto& e) { return e.get() == entry; });
  clients.flag_taken[entry->gone_flag] = false;
}

std::string env_or(const char* name, std::string_view fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : std::string(fallback);
}

// Whether the JACK client library this process loaded is PipeWire's, which reaches PipeWire's own
// socket rather than a JACK server's.
bool pipewire_library() {
  static const bool pipewire = [] {
    void* open = ::dlsym(RTLD_DEFAULT, "jack_client_open");
    Dl_info info{};
    if (!open || ::dladdr(open, &info) == 0 || !info.dli_fname) return false;
    return std::string_view(info.dli_fname).find("pipewire") != std::string_view::npos;
  }();
  return pipewire;
}

// Where the library would look for the server, in the order it would: the server's name as JACK
// names its socket ("jack_{name}_{uid}_0", '/' made '_'; "jack_{name}_0" for a server any user may
// reach, JACK_PROMISCUOUS_SERVER), under /dev/shm, then under $XDG_RUNTIME_DIR. PipeWire's library
// reaches PIPEWIRE_REMOTE ("pipewire-0") in PipeWire's runtime folder.
std::vector<fs::path> server_sockets() {
  std::vector<fs::path> out;
  auto add_dir = [&out](const std::string& dir, const std::string& file) {
    if (!dir.empty() && dir.front() == '/') out.push_back(fs::path(dir) / file);
  };
  if (pipewire_library()) {
    const std::string remote = env_or("PIPEWIRE_REMOTE", "pipewire-0");
    if (remote.front() == '/') return {fs::path(remote)};
    add_dir(env_or("PIPEWIRE_RUNTIME_DIR", ""), remote);
    add_dir(env_or("XDG_RUNTIME_DIR", ""), remote);
    return out;
  }
  std::string name = env_or("JACK_DEFAULT_SERVER", "default");
  for (char& c : name)
    if (c == '/' || c == '\\') c = '_';
  const std::string file = std::getenv("JACK_PROMISCUOUS_SERVER")
                               ? "jack_" + name + "_0"
                               : "jack_" + name + "_" + std::to_string(::getuid()) + "_0";
  add_dir("/dev/shm", file);
  add_dir(env_or("XDG_RUNTIME_DIR", ""), file);
  return out;
}

// Whether a server takes connections at `socket` now, without waiting: a connection it has not yet
// accepted (its queue full) counts as there; a file nobody listens on, or none, does not.
bool takes_connections(const fs::path& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = socket.string();
  if (path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool there = rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
  ::close(fd);
  return there;
}

// Whether the server a client was opened on still listens where it did: the same socket, taking
// connections.
bool still_there(const JackClient::Entry& entry) {
  struct stat now {};
  if (::stat(entry.socket.c_str(), &now) != 0) return false;
  if (now.st_dev != entry.device || now.st_ino != entry.inode) return false;
  return takes_connections(entry.socket);
}

void closed_by_the_server(void* flag) {
  // The library's thread, as from a signal handler: a flag, nothing more.
  g_server_gone[reinterpret_cast<std::uintptr_t>(flag)].store(true, std::memory_order_release);
}

void close_entry(JackClient::Entry& entry) {
  if (!entry.client) return;
  jack_client_close(entry.client);
  entry.client = nullptr;
  forget(&entry);
}

// Lets go of every client of ours whose server went away, before another client is opened.
void let_go_of_the_gone() {
  std::vector<std::shared_ptr<JackClient::Entry>> entries;
  {
    auto& clients = open_clients();
    std::lock_guard lock(clients.mutex);
    entries = clients.entries;
  }
  for (const auto& entry : entries) {
    if (!entry->client) continue;
    bool told = entry->told_gone();
    if (!told && still_there(*entry)) continue;
    // Gone from its socket: the library says so within moments. Until it has, it may be freeing
    // the client's server at this very moment.
    for (const auto until = std::chrono::steady_clock::now() + kToldWithin;
         !told && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      told = entry->told_gone();
    }
    kiv_shared::log::info(kTarget, "a JACK server went away; its client is let go",
                          {{"socket", entry->socket.string()}, {"told", told}});
    close_entry(*entry);
  }
}

}  // namespace

std::optional<fs::path> jack_server_listening() {
  for (auto& socket : server_sockets())
    if (takes_connections(socket)) return std::move(socket);
  return std::nullopt;
}

JackClient::JackClient(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

JackClient::~JackClient() {
  close_entry(*entry_);
}

jack_client_t* JackClient::get() const {
  return entry_->client;
}

bool JackClient::gone() const {
  return !entry_->client || entry_->told_gone();
}

std::expected<std::unique_ptr<JackClient>, std::string> JackClient::open(const char* name) {
  route_jack_reports();
  let_go_of_the_gone();
  const auto socket = jack_server_listening();
  struct stat seen {};
  if (!socket || ::stat(socket->c_str(), &seen) != 0) {
    kiv_shared::log::debug(kTarget, "no JACK server listens");
    return std::unexpected(jack_refusal(JackServerFailed));
  }
  const auto flag = take_gone_flag();
  if (!flag) return std::unexpected(std::string("the program holds too many JACK clients"));
  jack_status_t status{};
  jack_client_t* client = jack_client_open(name, JackNoStartServer, &status);
  if (!client) {
    give_back_gone_flag(*flag);
    kiv_shared::log::debug(kTarget, "JACK could not be reached", {{"status", static_cast<int>(status)}});
    return std::unexpected(jack_refusal(status));
  }
  auto entry = std::make_shared<Entry>();
  entry->client = client;
  entry->gone_flag = *flag;
  entry->socket = *socket;
  entry->device = seen.st_dev;
  entry->inode = seen.st_ino;
  jack_on_shutdown(client, &closed_by_the_server, reinterpret_cast<void*>(*flag));
  {
    auto& clients = open_clients();
    std::lock_guard lock(clients.mutex);
    clients.entries.push_back(entry);
  }
  return std::unique_ptr<JackClient>(new JackClient(std::move(entry)));
}

}  // namespace kiv_controllers::detail
