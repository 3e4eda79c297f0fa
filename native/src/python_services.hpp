#pragma once
// The two long-running local Python services (text recognition and inpainting) on fixed
// loopback ports: booted one after the other on a background thread, each announcing
// itself with a JSON line on its standard output; a healthy service of ours already on
// the port is reused; the services this manager started are stopped on shutdown.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/http.hpp"
#include "support/poisonable.hpp"
#include "support/result.hpp"

namespace python_services {

inline constexpr std::uint16_t kOcrPort = 18765;
inline constexpr std::uint16_t kInpaintPort = 18766;
inline constexpr std::chrono::seconds kDefaultWarmupLimit{1800};

// One start-up line of a service.
struct ServiceReadyEvent {
  std::string type;  // "ready", "error", or anything else (ignored)
  std::optional<std::string> service;
  std::optional<std::uint16_t> port;
  std::optional<std::string> error;
};
// A JSON object with a text `type`; unknown keys ignored. Failure: the reader's message.
Result<ServiceReadyEvent> parse_service_ready_event(std::string_view line);

// The local engine's warm-up as the UI sees it.
struct EngineWarmupStatus {
  bool warming = false;
  bool ready = false;
  bool ocr_ready = false;
  bool inpaint_ready = false;
  std::optional<std::string> error;

  // {"warming":…,"ready":…,"ocrReady":…,"inpaintReady":…,"error":…|null}
  nlohmann::ordered_json to_json() const;
};

// GET /health over a raw TCP exchange with 127.0.0.1:<port> (2 s connect, read and write
// timeouts): yes when the body is {"status": "ok", "service": <name>}.
bool probe_service_health(std::uint16_t port, std::string_view service_name);
bool is_address_in_use_error(std::string_view text);

// Whether the socket that takes connections to 127.0.0.1:<port> belongs to `uid`, read
// from the text of /proc/net/tcp and /proc/net/tcp6. No such listener: no.
bool loopback_listener_belongs_to(std::string_view proc_net_tcp, std::string_view proc_net_tcp6,
                                  std::uint16_t port, uid_t uid);
// The same for this process's user, read from the running system.
bool loopback_listener_is_ours(std::uint16_t port);

// A service child this manager started: its output is drained for its whole life.
class ServiceProcess;

class PythonServiceManager {
 public:
  // No children, no error, all flags false. `warmup_limit` bounds the wait for each
  // service's "ready" line.
  static std::shared_ptr<PythonServiceManager> create(
      std::chrono::steady_clock::duration warmup_limit = kDefaultWarmupLimit);
  ~PythonServiceManager();
  PythonServiceManager(const PythonServiceManager&) = delete;
  PythonServiceManager& operator=(const PythonServiceManager&) = delete;

  // Boots both services on a new thread when the runtime is ready and no boot is running;
  // returns at once.
  static void start_background(std::shared_ptr<PythonServiceManager> manager);
  // Starts the OCR service, then the inpainting service, and records them.
  Status boot_services();
  // Starts one service and waits for its start-up line. Answers the owned child, or null
  // when a healthy service of ours already listens on the port (reused).
  Result<std::shared_ptr<ServiceProcess>> start_service(const std::filesystem::path& script,
                                                        const std::string& name,
                                                        std::uint16_t port,
                                                        const std::string& port_variable);

  EngineWarmupStatus status();
  // Clears the readiness flags and kills and reaps the children this manager started,
  // including one still starting.
  void shutdown();
  // POST /inpaint to the inpainting service; answers the result path it reports.
  Result<std::string> inpaint_image(const std::string& image_path, const std::string& mask_path,
                                    const std::string& output_path,
                                    const std::optional<std::string>& model);

  std::uint16_t ocr_port() const { return ocr_port_; }
  std::uint16_t inpaint_port() const { return inpaint_port_; }
  bool ocr_ready() const { return ocr_ready_.load(); }
  bool inpaint_ready() const { return inpaint_ready_.load(); }
  bool warming() const { return warming_.load(); }

  // The pid of the owned OCR / inpainting child, none when there is none (diagnostics).
  std::optional<pid_t> ocr_child_pid();
  std::optional<pid_t> inpaint_child_pid();

  // ---- Waiting for a boot (task engine) --------------------------------------------
  // Blocks while a boot started by start_background runs, and returns once its outcome
  // (the readiness flags, the error) is recorded; at once when none runs. A task
  // claimed during the boot at start-up waits here instead of failing for timing alone;
  // the boot's own warm-up limit bounds the wait.
  void wait_for_boot();

 private:
  void boot_began();
  void boot_ended();
  // The end of a background boot: the warming flag cleared, a failure recorded (unless a
  // shutdown overtook the boot) and the waiters woken.
  void end_boot(std::uint64_t generation, const std::optional<std::string>& failure) noexcept;
  std::mutex boot_mutex_;
  std::condition_variable boot_changed_;
  bool booting_ = false;

  explicit PythonServiceManager(std::chrono::steady_clock::duration warmup_limit);

  using ChildSlot = Poisonable<std::shared_ptr<ServiceProcess>>;
  Status boot_services_for(std::uint64_t generation);
  Status start_and_record(const char* script, const std::string& name, std::uint16_t port,
                          const std::string& port_variable, ChildSlot& slot,
                          std::atomic<bool>& ready, std::uint64_t generation);
  Result<std::shared_ptr<ServiceProcess>> wait_until_ready(std::shared_ptr<ServiceProcess> child,
                                                           const std::string& name,
                                                           std::uint16_t port);
  static std::optional<pid_t> pid_in(ChildSlot& slot);

  ChildSlot ocr_child_;
  ChildSlot inpaint_child_;
  Poisonable<std::optional<std::string>> last_error_;
  Poisonable<std::optional<http::Client>> inpaint_client_;
  // The child of a start in progress, so a shutdown can end it.
  Poisonable<std::shared_ptr<ServiceProcess>> starting_;
  const std::uint16_t ocr_port_ = kOcrPort;
  const std::uint16_t inpaint_port_ = kInpaintPort;
  const std::chrono::steady_clock::duration warmup_limit_;
  std::atomic<bool> ocr_ready_{false};
  std::atomic<bool> inpaint_ready_{false};
  std::atomic<bool> warming_{false};
  // Bumped by every shutdown: a boot that began before it records nothing.
  std::atomic<std::uint64_t> generation_{0};
};

}  // namespace python_services
