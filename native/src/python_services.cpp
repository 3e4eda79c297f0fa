/*
 * Runs the two Python services (ocr and inpaint) as child processes and makes them usable from
 * native code. start_background hands a boot to a detached thread, which starts ocr and then
 * inpaint through start_and_record, start_service and wait_until_ready. A service counts as
 * started once it prints a "ready" event on standard output, or once a healthy service of the same
 * name, listening on a socket owned by our user, already answers on its port. The child slots,
 * ready flags, last error and generation counter are shared by the boot thread, status(),
 * inpaint_image and shutdown. Each shutdown raises the generation, and a boot that sees the
 * generation change stops its own child instead of recording it.
 */
#include "python_services.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_api.hpp"
#include "pipeline.hpp"
#include "process_command.hpp"
#include "support/file_io.hpp"
#include "support/json_read.hpp"
#include "support/text.hpp"
#include "support/threads.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace python_services {

// ---- start-up lines and status ------------------------------------------------------

Result<ServiceReadyEvent> parse_service_ready_event(std::string_view line) {
  // Parses one start-up line: a JSON object with a required string "type", optional strings
  // "service" and "error", and an optional "port" that must fit in 16 bits.
  auto parsed = json_read::parse_outside(line);
  if (!parsed) return fail(std::move(parsed.error()));
  const nlohmann::json& value = parsed->value;
  if (!value.is_object()) return fail(json_read::invalid_type(value, "struct ServiceReadyEvent"));
  // A missing key reads as JSON null, the same as a key present with null, so each optional field
  // treats both as absent.
  auto field = [&](const char* key) {
    auto it = value.find(key);
    return it == value.end() ? nlohmann::json() : *it;
  };

  ServiceReadyEvent event;
  if (!value.contains("type")) return fail(json_read::missing_field("type"));
  auto type = json_read::read_string(value.at("type"));
  if (!type) return fail(type.error());
  event.type = std::move(*type);
  auto service = json_read::read_optional(field("service"), json_read::read_string);
  if (!service) return fail(service.error());
  event.service = std::move(*service);
  auto error = json_read::read_optional(field("error"), json_read::read_string);
  if (!error) return fail(error.error());
  event.error = std::move(*error);
  if (nlohmann::json port = field("port"); !port.is_null()) {
    if (!port.is_number_integer()) return fail(json_read::invalid_type(port, "u16"));
    // The range check depends on how the number was stored: 8080 passes, -1 and 70000 fail as
    // invalid values, and 80.5 has already failed as the wrong type.
    bool in_range = port.is_number_unsigned() ? port.get<std::uint64_t>() <= 65535
                                              : port.get<std::int64_t>() >= 0 && port.get<std::int64_t>() <= 65535;
    if (!in_range) return fail(json_read::invalid_value(port, "u16"));
    event.port = static_cast<std::uint16_t>(port.get<std::uint64_t>());
  }
  return event;
}

// The keys are camelCase. "error" is null when there is none, and otherwise lossy UTF-8, so bytes
// that are not valid text cannot break a later dump.
nlohmann::ordered_json EngineWarmupStatus::to_json() const {
  nlohmann::ordered_json json;
  json["warming"] = warming;
  json["ready"] = ready;
  json["ocrReady"] = ocr_ready;
  json["inpaintReady"] = inpaint_ready;
  json["error"] = error ? nlohmann::ordered_json(support::lossy_utf8(*error)) : nlohmann::ordered_json();
  return json;
}

// ---- health probe -------------------------------------------------------------------

namespace {

// Bounds the connect wait here, and each later send and receive through SO_SNDTIMEO and
// SO_RCVTIMEO: 2000 / 1000 gives a 2 s timeval.
constexpr int kProbeTimeoutMs = 2000;

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Connects without blocking so the wait can be bounded by poll, then puts the descriptor back into
// blocking mode with send and receive timeouts. Any failure, a timeout included, gives false.
bool connect_with_timeout(int fd, const sockaddr_in& address) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) return false;
    pollfd waiting{fd, POLLOUT, 0};
    int ready;
    do {
      // An interrupted poll starts the full 2 s wait again.
      ready = ::poll(&waiting, 1, kProbeTimeoutMs);
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) return false;
    int error = 0;
    socklen_t length = sizeof error;
    // A writable socket only means the attempt finished; SO_ERROR tells whether it succeeded (for
    // example a refused connection).
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return false;
  }
  if (::fcntl(fd, F_SETFL, flags) != 0) return false;
  timeval timeout{kProbeTimeoutMs / 1000, 0};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout) == 0;
}

std::optional<std::string> health_exchange(std::uint16_t port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (socket.fd() < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!connect_with_timeout(socket.fd(), address)) return std::nullopt;

  // "Connection: close" makes the server close after its answer, so reading until end of stream
  // yields the whole response.
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nConnection: close\r\n\r\n";
  std::size_t sent = 0;
  while (sent < request.size()) {
    // send may write only part of the request, so the loop carries on from `sent`. MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE.
    ssize_t n = ::send(socket.fd(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    sent += static_cast<std::size_t>(n);
  }

  std::string response;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(socket.fd(), buffer, sizeof buffer, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;  // a timeout included: the answer never finished
    }
    if (n == 0) break;
    response.append(buffer, static_cast<std::size_t>(n));
  }
  return response;
}

}  // namespace

// Healthy means a UTF-8 response whose body is a JSON object with "status" equal to "ok" and
// "service" equal to `service_name`. Anything else, no answer included, gives false.
bool probe_service_health(std::uint16_t port, std::string_view service_name) {
  auto response = health_exchange(port);
  if (!response || !support::is_valid_utf8(*response)) return false;
  std::string_view text = *response;
  std::string_view body;
  // The body starts after the first blank line and is cut at a second one if there is one. A
  // response with no blank line keeps an empty body and fails.
  if (auto start = text.find("\r\n\r\n"); start != std::string_view::npos) {
    body = text.substr(start + 4);
    if (auto end = body.find("\r\n\r\n"); end != std::string_view::npos) body = body.substr(0, end);
  }
  body = support::trim(body);
  if (body.empty()) return false;
  auto parsed = json_read::parse_outside(body);
  if (!parsed || !parsed->value.is_object()) return false;
  const nlohmann::json& json = parsed->value;
  auto status = json.find("status");
  auto service = json.find("service");
  return status != json.end() && status->is_string() && status->get<std::string>() == "ok" &&
         service != json.end() && service->is_string() &&
         service->get<std::string>() == service_name;
}

// Matches either text marker anywhere in the message; a service reports a port clash through one
// or the other.
bool is_address_in_use_error(std::string_view text) {
  return text.find("Address already in use") != std::string_view::npos ||
         text.find("Errno 48") != std::string_view::npos;
}

// ---- who listens on a port ----------------------------------------------------------

namespace {

// One listening socket from the kernel's TCP tables: its local address and the uid that owns it.
struct Listener {
  std::vector<unsigned char> address;  // 4 or 16 bytes, network order
  uid_t uid;
};

// "0100007F:4A7D" -> address bytes and port. The kernel prints each 32-bit word of the
// address in host order.
bool parse_socket_address(std::string_view text, std::vector<unsigned char>& address,
                          std::uint16_t& port) {
  // Tracing "0100007F:4A7D": the hex part has 8 digits, so one word 0x0100007F is read, and the
  // port is 0x4A7D = 19069. Addresses other than 8 or 32 digits, bad hex, or a port above 65535
  // give false.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::string_view hex = text.substr(0, colon);
  if (hex.size() != 8 && hex.size() != 32) return false;
  address.clear();
  for (std::size_t offset = 0; offset < hex.size(); offset += 8) {
    std::uint32_t word = 0;
    try {
      word = static_cast<std::uint32_t>(std::stoul(std::string(hex.substr(offset, 8)), nullptr, 16));
    } catch (...) {
      return false;
    }
    unsigned char bytes[4];
    // Copying the word as it sits in memory restores the byte order the kernel started from, which
    // gives network-order bytes.
    std::memcpy(bytes, &word, 4);
    address.insert(address.end(), bytes, bytes + 4);
  }
  try {
    unsigned long value = std::stoul(std::string(text.substr(colon + 1)), nullptr, 16);
    if (value > 65535) return false;
    port = static_cast<std::uint16_t>(value);
  } catch (...) {
    return false;
  }
  return true;
}

// Appends to `found` without clearing, so the IPv4 and IPv6 tables can be collected into one list.
// The first line holds the column titles and is skipped.
void collect_listeners(std::string_view table, std::uint16_t port, std::vector<Listener>& found) {
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid;
    // The uid is the eighth whitespace-separated field; a line with fewer fields is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (state != "0A") continue;  // LISTEN
    Listener listener;
    std::uint16_t listening_port = 0;
    if (!parse_socket_address(local, listener.address, listening_port) || listening_port != port) {
      continue;
    }
    try {
      listener.uid = static_cast<uid_t>(std::stoul(uid));
    } catch (...) {
      continue;
    }
    found.push_back(std::move(listener));
  }
}

}  // namespace

bool loopback_listener_belongs_to(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                  std::uint16_t port, uid_t uid) {
  std::vector<Listener> listeners;
  collect_listeners(proc_net_tcp, port, listeners);
  collect_listeners(proc_net_tcp6, port, listeners);

  const std::vector<unsigned char> v4_loopback{127, 0, 0, 1};
  const std::vector<unsigned char> v4_any{0, 0, 0, 0};
  std::vector<unsigned char> v6_any(16, 0);
  std::vector<unsigned char> v6_mapped_loopback(16, 0);
  v6_mapped_loopback[10] = v6_mapped_loopback[11] = 0xFF;
  std::copy(v4_loopback.begin(), v4_loopback.end(), v6_mapped_loopback.begin() + 12);
  std::vector<unsigned char> v6_mapped_any = v6_mapped_loopback;
  std::fill(v6_mapped_any.begin() + 12, v6_mapped_any.end(), 0);

  // A connection to 127.0.0.1 goes to the most specific listener: one bound to the
  // loopback address itself, else one bound to every address.
  const std::vector<std::vector<const std::vector<unsigned char>*>> tiers{
      {&v4_loopback, &v6_mapped_loopback}, {&v4_any, &v6_mapped_any}, {&v6_any}};
  for (const auto& tier : tiers) {
    bool any = false;
    bool all_ours = true;
    for (const Listener& listener : listeners) {
      for (const auto* address : tier) {
        if (listener.address == *address) {
          any = true;
          all_ours = all_ours && listener.uid == uid;
        }
      }
    }
    if (any) return all_ours;
  }
  return false;
}

bool loopback_listener_is_ours(std::uint16_t port) {
#if defined(__linux__)
  auto tcp = support::read_file("/proc/net/tcp");
  auto tcp6 = support::read_file("/proc/net/tcp6");
  // An unreadable table counts as empty, so failing to read both files gives false.
  return loopback_listener_belongs_to(tcp ? *tcp : std::string(), tcp6 ? *tcp6 : std::string(),
                                      port, ::getuid());
#else
  (void)port;
  return true;  // no socket table to consult here: the health answer alone decides
#endif
}

namespace {

// A healthy service of ours: the right name on the port, and the socket ours.
bool is_reusable_service(std::uint16_t port, const std::string& name) {
  // The socket table is read only after the health answer matched.
  return probe_service_health(port, name) && loopback_listener_is_ours(port);
}

}  // namespace

// ---- a started service --------------------------------------------------------------

// A service that writes to a pipe nobody reads blocks, so both pipes are read from the
// start for the child's whole life: standard output line by line for the start-up
// lines, standard error kept for an exit-before-ready message; after "ready" both are
// read and dropped.
class ServiceProcess {
 public:
  // Takes over a started child and begins draining its output.
  static Result<std::shared_ptr<ServiceProcess>> adopt(process_command::Child child,
                                                       const std::string& name);

  // Cached at construction so reading the pid never touches child_, which belongs to the owning
  // thread.
  pid_t pid() const { return pid_; }

  // Safe from any thread, also while the owner waits for a line.
  void kill() {
    // kill_mutex_ serializes kills, which can come both from shutdown's thread and from the owner.
    std::lock_guard guard(kill_mutex_);
    (void)child_.kill();
  }

  // Kills the child and waits for it to end (only by whoever owns it). Output already
  // in the pipes stays readable.
  void kill_and_reap() {
    kill();
    (void)child_.wait();
  }

  // The next start-up line, end of output, a read error, or a timeout at `deadline`.
  process_command::ReadItem next_line(Clock::time_point deadline) {
    std::unique_lock lock(channel_->mutex);
    // Lines are handed over in arrival order. Eof or Error also arrive as queued items, after the
    // last line. Timeout comes only when the queue stays empty until `deadline`. Once
    // stop_listening has run, nothing is queued any more.
    if (!channel_->changed.wait_until(lock, deadline, [&] { return !channel_->lines.empty(); })) {
      return {process_command::ReadKind::Timeout, {}};
    }
    auto item = std::move(channel_->lines.front());
    channel_->lines.pop_front();
    return item;
  }

  // Standard error up to its end (or the deadline): the lines that read as text, joined
  // with line feeds.
  std::string collect_stderr(Clock::time_point deadline) {
    std::unique_lock lock(channel_->mutex);
    // Returns whatever was kept even when the deadline cut the wait short, and an empty string
    // when nothing was kept.
    channel_->changed.wait_until(lock, deadline, [&] { return channel_->stderr_done; });
    std::string text;
    for (const auto& line : channel_->stderr_lines) {
      if (!text.empty()) text += '\n';
      text += line;
    }
    return text;
  }

  // From here on output is read and dropped.
  void stop_listening() {
    // Clearing frees what was queued. The drain threads keep reading, so the child never stalls on
    // a full pipe.
    std::lock_guard lock(channel_->mutex);
    channel_->listening = false;
    channel_->lines.clear();
    channel_->stderr_lines.clear();
  }

 private:
  // Kept standard error is bounded: a service that floods it while loading must not grow
  // our memory without end; the newest lines are the ones that explain a failure.
  static constexpr std::size_t kStderrKeepBytes = 1 << 20;

  // Shared through shared_ptr with the drain threads, so it stays alive while they read even after
  // the ServiceProcess is gone. Each field is guarded by `mutex`, and `changed` is notified after
  // each change.
  struct Channel {
    std::mutex mutex;
    std::condition_variable changed;
    bool listening = true;
    std::deque<process_command::ReadItem> lines;
    std::deque<std::string> stderr_lines;
    std::size_t stderr_bytes = 0;
    bool stderr_done = false;
  };

  // pid_ is initialized from child_, which works because child_ is declared before pid_.
  explicit ServiceProcess(process_command::Child child)
      : child_(std::move(child)), pid_(child_.pid()), channel_(std::make_shared<Channel>()) {}

  // Queues each item, including the final Eof or Error, and then returns. Notifying outside the
  // lock lets a woken next_line take the mutex at once.
  static void drain_stdout(process_command::LineReader reader, std::shared_ptr<Channel> channel) {
    for (;;) {
      auto item = reader.next();
      bool last = item.kind != process_command::ReadKind::Line;
      {
        std::lock_guard lock(channel->mutex);
        if (channel->listening) channel->lines.push_back(std::move(item));
      }
      channel->changed.notify_all();
      if (last) return;
    }
  }

  // Keeps only valid UTF-8 lines, so collect_stderr always yields text. Any non-line item ends the
  // loop, and stderr_done is then set for collect_stderr.
  static void drain_stderr(process_command::LineReader reader, std::shared_ptr<Channel> channel) {
    for (;;) {
      auto item = reader.next();
      if (item.kind != process_command::ReadKind::Line) break;
      std::lock_guard lock(channel->mutex);
      if (!channel->listening || !support::is_valid_utf8(item.text)) continue;
      channel->stderr_bytes += item.text.size();
      channel->stderr_lines.push_back(std::move(item.text));
      // Oldest lines go first, but the newest line always stays. Example: 600 KiB then 500 KiB is
      // 1100 KiB, above the 1024 KiB limit, so the 600 KiB line is dropped; a single 2 MiB line is
      // kept whole.
      while (channel->stderr_bytes > kStderrKeepBytes && channel->stderr_lines.size() > 1) {
        channel->stderr_bytes -= channel->stderr_lines.front().size();
        channel->stderr_lines.pop_front();
      }
    }
    {
      std::lock_guard lock(channel->mutex);
      channel->stderr_done = true;
    }
    channel->changed.notify_all();
  }

  process_command::Child child_;
  pid_t pid_;
  std::mutex kill_mutex_;
  std::shared_ptr<Channel> channel_;
};

Result<std::shared_ptr<ServiceProcess>> ServiceProcess::adopt(process_command::Child child,
                                                              const std::string& name) {
  // Both readers are taken before the child moves into the ServiceProcess. Without a stdout reader
  // the child is killed and reaped, because its start-up lines could never be read.
  auto out = child.take_stdout();
  auto err = child.take_stderr();
  std::shared_ptr<ServiceProcess> service(new ServiceProcess(std::move(child)));
  if (!out) {
    service->kill_and_reap();
    return fail(name + " service stdout unavailable");
  }
  auto channel = service->channel_;
  // Each pipe gets a thread of its own that reads it to its end.
  auto drain = [&](const char* stream, process_command::LineReader reader,
                   void (*body)(process_command::LineReader, std::shared_ptr<Channel>)) -> Status {
    return support::spawn_detached(
        name + "-" + stream,
        [reader = std::make_shared<process_command::LineReader>(std::move(reader)), channel, body] {
          body(std::move(*reader), channel);
        });
  };
  Status drained = err ? drain("stderr", std::move(*err), drain_stderr) : Status();
  // Without a stderr pipe nothing would ever set this, and collect_stderr would wait for the whole
  // deadline. No drain thread exists yet, so no lock is needed here.
  if (!err) channel->stderr_done = true;
  // The stdout drain starts only if the stderr drain started. On any failure the child is killed,
  // which also lets an already running stderr drain reach end of file.
  if (drained) drained = drain("stdout", std::move(*out), drain_stdout);
  if (!drained) {
    service->kill_and_reap();
    return fail("Failed to read " + name + " service output: " + drained.error());
  }
  return service;
}

// ---- the manager --------------------------------------------------------------------

PythonServiceManager::PythonServiceManager(Clock::duration warmup_limit)
    : warmup_limit_(warmup_limit) {}

// Children are not left running unowned when a manager goes away.
PythonServiceManager::~PythonServiceManager() { shutdown(); }

std::shared_ptr<PythonServiceManager> PythonServiceManager::create(Clock::duration warmup_limit) {
  return std::shared_ptr<PythonServiceManager>(new PythonServiceManager(warmup_limit));
}

// Returns at once when the Python runtime is not ready or a boot is already running. Otherwise it
// marks the boot as begun before the thread exists, so wait_for_boot callers already block, and
// the thread keeps the manager alive through its copy of the shared_ptr.
void PythonServiceManager::start_background(std::shared_ptr<PythonServiceManager> manager) {
  if (!pipeline::is_python_runtime_ready()) return;
  // One boot at a time: a second one would race the first for the ports and slots.
  bool idle = false;
  // compare_exchange flips warming_ from false to true for exactly one caller; every other caller
  // finds it already true.
  if (!manager->warming_.compare_exchange_strong(idle, true)) return;
  manager->boot_began();
  std::uint64_t generation = manager->generation_.load();
  auto started = support::spawn_detached("python-services", [manager, generation] {
    // The end of a boot runs however the boot ends, an exception included: a warming
    // flag left set refuses every later boot, and a task waiting for this boot would
    // wait for ever.
    std::optional<std::string> failure = "service boot ended abnormally";
    // Declared after `failure`, so it is destroyed first and still reads a live value. Until
    // boot_services_for returns, the text to report is the default "ended abnormally" message.
    struct EndOfBoot {
      PythonServiceManager& manager;
      std::uint64_t generation;
      const std::optional<std::string>& failure;
      ~EndOfBoot() { manager.end_boot(generation, failure); }
    } end_of_boot{*manager, generation, failure};
    Status booted = manager->boot_services_for(generation);
    failure = booted ? std::nullopt : std::optional<std::string>(booted.error());
  });
  // When the thread could not be started, its end of boot never runs, so the flag, the error and
  // the waiters are settled here.
  if (!started) {
    manager->warming_.store(false);
    if (auto error = manager->last_error_.lock()) **error = started.error();
    manager->boot_ended();
  }
}

// warming_ is always reset and waiters are always released. A failure of the current generation
// clears both ready flags, even when ocr started before inpaint failed. boot_ended comes last so
// that woken waiters see the final flags.
void PythonServiceManager::end_boot(std::uint64_t generation,
                                    const std::optional<std::string>& failure) noexcept {
  warming_.store(false);
  // A boot that a shutdown overtook reports nothing: the services were meant to stop.
  if (failure && generation_.load() == generation) {
    ocr_ready_.store(false);
    inpaint_ready_.store(false);
    try {
      if (auto error = last_error_.lock()) **error = *failure;
    } catch (...) {
      // Copying the text failed (no memory): the flags and the waiters matter more.
    }
  }
  boot_ended();
}

// ---- Waiting for a boot (task engine) ------------------------------------------------

void PythonServiceManager::wait_for_boot() {
  // Returns at once when no boot is running.
  std::unique_lock lock(boot_mutex_);
  boot_changed_.wait(lock, [this] { return !booting_; });
}

void PythonServiceManager::boot_began() {
  std::lock_guard lock(boot_mutex_);
  booting_ = true;
}

void PythonServiceManager::boot_ended() {
  {
    std::lock_guard lock(boot_mutex_);
    booting_ = false;
  }
  boot_changed_.notify_all();
}

// Boots synchronously on the calling thread, under the generation current at the call.
Status PythonServiceManager::boot_services() { return boot_services_for(generation_.load()); }

// ocr starts strictly before inpaint, and the first failure stops the boot. The last error is
// cleared only when both succeed.
Status PythonServiceManager::boot_services_for(std::uint64_t generation) {
  if (auto ocr = start_and_record(pipeline::kOcrServiceScript, "ocr", ocr_port_,
                                  "TOLVANE_OCR_PORT", ocr_child_, ocr_ready_, generation);
      !ocr) {
    return ocr;
  }
  if (auto inpaint = start_and_record(pipeline::kInpaintServiceScript, "inpaint", inpaint_port_,
                                      "TOLVANE_INPAINT_PORT", inpaint_child_, inpaint_ready_,
                                      generation);
      !inpaint) {
    return inpaint;
  }
  if (auto error = last_error_.lock()) **error = std::nullopt;
  return {};
}

Status PythonServiceManager::start_and_record(const char* script, const std::string& name,
                                              std::uint16_t port, const std::string& port_variable,
                                              ChildSlot& slot, std::atomic<bool>& ready,
                                              std::uint64_t generation) {
  // Checked before starting anything, so a boot overtaken by shutdown does not spawn.
  if (generation_.load() != generation) return fail(name + " service start cancelled by shutdown");
  auto started = start_service(pipeline::resolve_bundled_file(script), name, port, port_variable);
  if (!started) return fail(started.error());
  std::shared_ptr<ServiceProcess> child = std::move(*started);

  std::shared_ptr<ServiceProcess> replaced;
  {
    // A failed slot lock means nothing can record the child, so it is stopped rather than left
    // running unowned.
    auto guard = slot.lock();
    if (!guard) {
      if (child) child->kill_and_reap();
      return fail(guard.error());
    }
    // Checked under the slot's lock, which shutdown also takes: either shutdown finds
    // this child in the slot, or this boot sees the shutdown and stops its own child.
    if (generation_.load() != generation) {
      if (child) child->kill_and_reap();
      return fail(name + " service start cancelled by shutdown");
    }
    // A reused service may be our own child found healthy again: keep owning it, so that
    // shutdown still stops it.
    if (child) replaced = std::exchange(**guard, child);
    ready.store(true);
  }
  // The previous child is stopped after the slot's lock is released, because kill_and_reap blocks
  // until the child ends.
  if (replaced) replaced->kill_and_reap();
  return {};
}

Result<std::shared_ptr<ServiceProcess>> PythonServiceManager::start_service(
    const fs::path& script, const std::string& name, std::uint16_t port,
    const std::string& port_variable) {
  // The generation is taken at entry so that a shutdown during the spawn is noticed after
  // registration below.
  const std::uint64_t generation = generation_.load();
  // A null pointer means "reuse what already answers on the port": no child is started.
  if (is_reusable_service(port, name)) return std::shared_ptr<ServiceProcess>();
  if (!support::can_read_metadata(script)) {
    return fail("Service script not found: " + support::path_to_text(script));
  }
  auto interpreter = pipeline::resolve_python_executable();
  if (!interpreter) return fail(interpreter.error());

  process_command::Command command(*interpreter);
  command.args = {script.string()};
  // The settings are applied in this order, and a later setting of the same variable replaces an
  // earlier one.
  command.env[port_variable] = std::to_string(port);
  command.stdout_mode = process_command::Output::Piped;
  command.stderr_mode = process_command::Output::Piped;
  pipeline::apply_python_model_env(command);
  pipeline::apply_python_bundle_env(command);
  command.env["TOLVANE_CLOUD_API_BASE_URL"] = cloud_api::cloud_api_base_url();
  pipeline::apply_python_data_dir_env(command);

  auto spawned = process_command::spawn(command);
  if (!spawned) {
    // The interpreter is resolved again only to name it in the message, for example "Failed to
    // start ocr service (<interpreter>): No such file or directory (os error 2)".
    auto shown = pipeline::resolve_python_executable();
    return fail("Failed to start " + name + " service (" +
                (shown ? support::path_to_text(*shown) : std::string("python")) +
                "): " + spawned.error());
  }
  auto child = ServiceProcess::adopt(std::move(*spawned), name);
  if (!child) return fail(child.error());

  // Registering the starting child lets shutdown kill it while this thread waits for its "ready"
  // line.
  if (auto starting = starting_.lock()) **starting = *child;
  // Either a shutdown finds the child registered above, or it has already begun and
  // this start ends its own child.
  if (generation_.load() != generation) (*child)->kill();
  // A child killed by shutdown reaches end of output, so the wait ends with Eof rather than
  // running to the deadline.
  auto result = wait_until_ready(*child, name, port);
  if (auto starting = starting_.lock()) (*starting)->reset();
  return result;
}

Result<std::shared_ptr<ServiceProcess>> PythonServiceManager::wait_until_ready(
    std::shared_ptr<ServiceProcess> child, const std::string& name, std::uint16_t port) {
  // One deadline covers every line and the standard error collection, not each read separately.
  const Clock::time_point deadline = Clock::now() + warmup_limit_;
  auto failed = [&](std::string message) -> Result<std::shared_ptr<ServiceProcess>> {
    child->kill_and_reap();
    return fail(std::move(message));
  };
  for (;;) {
    auto item = child->next_line(deadline);
    switch (item.kind) {
      case process_command::ReadKind::Timeout:
        return failed(name + " service warmup timed out");
      case process_command::ReadKind::Error:
        return failed("Failed to read " + name + " service output: " + item.text);
      case process_command::ReadKind::Eof: {
        // Ended first, so that its standard error reaches its end; what it wrote stays.
        child->kill_and_reap();
        // The Eof branch has already reaped the child, so standard error reaches its end too.
        std::string errors = child->collect_stderr(deadline);
        // Another instance may have won the port, for example one started by an earlier run. If it
        // is healthy and ours, the start counts as a reuse instead of a failure.
        if (is_address_in_use_error(errors) && is_reusable_service(port, name)) {
          return std::shared_ptr<ServiceProcess>();
        }
        if (!errors.empty()) return fail(errors);
        return fail(name + " service exited before ready");
      }
      case process_command::ReadKind::Line:
        break;
    }
    if (!support::is_valid_utf8(item.text)) {
      return failed("Failed to read " + name + " service output: stream did not contain valid UTF-8");
    }
    std::string_view line = support::trim(item.text);
    if (line.empty()) continue;
    // Every non-blank line on standard output must be a start-up event; any other text fails the
    // start. Types other than "ready" and "error" are skipped.
    auto event = parse_service_ready_event(line);
    if (!event) return failed("Invalid " + name + " service event: " + event.error());
    if (event->type == "ready") {
      child->stop_listening();
      return child;
    }
    // The event's own text is preferred. The same port-clash check as for Eof applies after the
    // child has been reaped.
    if (event->type == "error") {
      std::string message = event->error ? *event->error : name + " service warmup failed";
      child->kill_and_reap();
      if (is_address_in_use_error(message) && is_reusable_service(port, name)) {
        return std::shared_ptr<ServiceProcess>();
      }
      return fail(message);
    }
  }
}

// Each flag is read on its own, so a concurrent boot or shutdown can make the snapshot mix
// moments. ready needs both services.
EngineWarmupStatus PythonServiceManager::status() {
  EngineWarmupStatus status;
  status.warming = warming_.load();
  status.ocr_ready = ocr_ready_.load();
  status.inpaint_ready = inpaint_ready_.load();
  status.ready = status.ocr_ready && status.inpaint_ready;
  if (auto error = last_error_.lock()) status.error = **error;
  return status;
}

// Clearing the ready flags first makes inpaint_image refuse new requests. The destructor calls
// this too, and a second call finds the slots empty.
void PythonServiceManager::shutdown() {
  ocr_ready_.store(false);
  inpaint_ready_.store(false);
  // Raising the generation makes a boot still under way cancel itself at its next check.
  generation_.fetch_add(1);
  // A service still starting is ended too; its boot reaps it and records nothing.
  if (auto starting = starting_.lock(); starting && **starting) (**starting)->kill();

  // Each child is taken out under its slot's lock and reaped outside it, so no other caller of
  // pid_in or start_and_record waits on a dying process.
  for (auto [slot, ready] : {std::pair{&ocr_child_, &ocr_ready_}, std::pair{&inpaint_child_, &inpaint_ready_}}) {
    std::shared_ptr<ServiceProcess> child;
    if (auto guard = slot->lock()) {
      child = std::exchange(**guard, nullptr);
      ready->store(false);
    }
    if (child) child->kill_and_reap();
  }
}

Result<std::string> PythonServiceManager::inpaint_image(const std::string& image_path,
                                                        const std::string& mask_path,
                                                        const std::string& output_path,
                                                        const std::optional<std::string>& model) {
  // Refused until the inpaint service is recorded as ready. The parent folder of the output is
  // created beforehand so the service can write there.
  if (!inpaint_ready_.load()) return fail("Inpaint 服务未就绪，请稍候再试");
  if (support::contains_nul(output_path)) return fail(support::kNulInPathMessage);
  if (fs::path output(output_path); output.has_parent_path()) {
    if (auto made = support::create_dir_all_status(output.parent_path()); !made) {
      return fail(made.error());
    }
  }

  std::optional<http::Client> client;
  {
    auto slot = inpaint_client_.lock();
    if (!slot) return fail(slot.error());
    // The client is built once, on first use, and kept in the slot, with a 120 s timeout per
    // request.
    if (!**slot) {
      auto built = http::Client::build(
          http::ClientOptions{.timeout = std::chrono::seconds(120), .no_proxy = true});
      if (!built) return fail(built.error());
      **slot = std::move(*built);
    }
    // A copy is taken out so the request is sent without holding the slot's lock.
    client = **slot;
  }

  nlohmann::ordered_json body;
  body["imagePath"] = image_path;
  body["maskPath"] = mask_path;
  body["model"] = model.value_or("lama");
  body["outputPath"] = output_path;

  http::Request request;
  request.method = "POST";
  request.url = "http://127.0.0.1:" + std::to_string(inpaint_port_) + "/inpaint";
  // The replace handler turns invalid UTF-8 in the paths into replacement characters instead of
  // throwing.
  request.json_body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  auto response = client->send(request);
  if (!response) return fail("Inpaint 请求失败: " + response.error());

  // The body is parsed before the status is checked, so an error answer that is not JSON fails
  // with the parse message.
  auto parsed = json_read::parse_outside(response->body);
  if (!parsed) return fail("Inpaint 响应解析失败: " + parsed.error());
  const nlohmann::json& answer = parsed->value;
  if (!response->success()) {
    if (answer.is_object()) {
      if (auto error = answer.find("error"); error != answer.end() && error->is_string()) {
        return fail(error->get<std::string>());
      }
    }
    return fail("LaMa 涂抹失败");
  }
  if (answer.is_object()) {
    if (auto path = answer.find("outputPath"); path != answer.end() && path->is_string()) {
      return path->get<std::string>();
    }
  }
  return fail("LaMa 涂抹未返回结果路径");
}

// None when the slot cannot be locked or holds no child.
std::optional<pid_t> PythonServiceManager::pid_in(ChildSlot& slot) {
  auto guard = slot.lock();
  if (!guard || !**guard) return std::nullopt;
  return (**guard)->pid();
}

std::optional<pid_t> PythonServiceManager::ocr_child_pid() { return pid_in(ocr_child_); }
std::optional<pid_t> PythonServiceManager::inpaint_child_pid() { return pid_in(inpaint_child_); }

}  // namespace python_services
