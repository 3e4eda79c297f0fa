// The local services: start-up lines, health probe, reuse, warm-up bound, shutdown and
// the inpainting request, end to end with the stand-in services on the fixed ports.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "helpers/python_sandbox.hpp"
#include "python_services.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;
using python_services::PythonServiceManager;
using python_test::process_gone;
using test_helpers::read_bytes;
using python_test::Sandbox;
using python_test::wait_until;
using test_helpers::write_bytes;

namespace {

// ---- start-up lines, status record, socket owners -------------------------------------

TEST(ServiceReadyEventTest, ReadsTheStartUpLine) {
  // parse_service_ready_event yields either a value with type, service, an optional port and an
  // optional error, or a readable error string; an unknown key such as "extra" does not make the
  // line fail.
  auto ready = python_services::parse_service_ready_event(
      R"({"type":"ready","service":"ocr","port":18765,"extra":[1,2]})");
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(ready->type, "ready");
  EXPECT_EQ(ready->service, "ocr");
  EXPECT_EQ(ready->port, 18765);
  EXPECT_FALSE(ready->error);

  // A null port is accepted and simply leaves the port empty, so an error line need not name one.
  auto error = python_services::parse_service_ready_event(R"({"type":"error","error":"boom","port":null})");
  ASSERT_TRUE(error) << error.error();
  EXPECT_EQ(error->error, "boom");
  EXPECT_FALSE(error->port);

  // Each of these must be refused: plain text, a non-object, a missing or non-string type, numbers
  // too large for a double even in a field nobody uses, ports that are negative, beyond 16 bits or
  // fractional, and an error that is not a string.
  for (const char* bad : {"loading models...", "[]", R"({"service":"ocr"})", R"({"type":7})",
                          R"({"type":"loading","progress":1e400})", R"({"type":"ready","port":1e400})",
                          R"({"type":"ready","port":70000})", R"({"type":"ready","port":-1})",
                          R"({"type":"ready","port":1.5})", R"({"type":"error","error":3})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(python_services::parse_service_ready_event(bad));
  }
  // The refusal carries its reason; for a missing type it is exactly this text.
  EXPECT_EQ(python_services::parse_service_ready_event(R"({"service":"ocr"})").error(),
            "missing field `type`");
}

TEST(EngineWarmupStatusTest, JsonKeysInOrder) {
  // A default status has every flag false and no error; to_json writes camelCase keys in a fixed
  // order, which the exact string comparison pins down.
  python_services::EngineWarmupStatus status;
  EXPECT_EQ(status.to_json().dump(),
            R"({"warming":false,"ready":false,"ocrReady":false,"inpaintReady":false,"error":null})");
  // Aggregate assignment follows member order: warming, ready, ocr_ready, inpaint_ready, error.
  status = {true, false, true, false, "inpaint failed"};
  EXPECT_EQ(status.to_json().dump(),
            R"({"warming":true,"ready":false,"ocrReady":true,"inpaintReady":false,"error":"inpaint failed"})");
}

TEST(AddressInUseTest, BothPlatformsWordings) {
  // The Linux code 98 and the macOS code 48 both count as address in use whatever text follows the
  // tag, while another code such as 13 does not.
  EXPECT_TRUE(python_services::is_address_in_use_error("[Errno 98] Address already in use"));
  EXPECT_TRUE(python_services::is_address_in_use_error("OSError: [Errno 48] something"));
  EXPECT_FALSE(python_services::is_address_in_use_error("[Errno 13] Permission denied"));
}

TEST(ListenerOwnerTest, TheSocketThatTakesLoopbackConnectionsDecides) {
  // The rows follow the column layout of the kernel's IPv4 TCP socket table; the function is given
  // the IPv4 text, the IPv6 text, a port and a uid, and says whether the listener that would take
  // a loopback connection on that port has that uid.
  const std::string header =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // 18765 = 0x494D.
  auto row = [](const char* address, const char* state, int uid) {
    // Each row puts the address and hex port in the local column, an all-zero remote, the state,
    // and the uid in the column the header names uid.
    return std::string("   0: ") + address + ":494D 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 1 1\n";
  };
  const std::string v6_header =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  // IPv6 rows carry 32 hex digits of address and always use state 0A, the listening state in these
  // cases.
  auto row6 = [](const char* address, int uid) {
    return std::string("   0: ") + address + ":494D 00000000000000000000000000000000:0000 0A"
           " 00000000:00000000 00:00000000 00000000  " + std::to_string(uid) + "        0 1 1\n";
  };
  using python_services::loopback_listener_belongs_to;

  // The same loopback listener belongs to uid 1000 only when its uid column says 1000; owned by
  // uid 0 it does not.
  EXPECT_TRUE(loopback_listener_belongs_to(header + row("0100007F", "0A", 1000), v6_header, 18765, 1000));
  EXPECT_FALSE(loopback_listener_belongs_to(header + row("0100007F", "0A", 0), v6_header, 18765, 1000));
  EXPECT_FALSE(loopback_listener_belongs_to(header + row("0100007F", "0A", 1000), v6_header, 18766, 1000))
      << "another port";
  EXPECT_FALSE(loopback_listener_belongs_to(header + row("0100007F", "01", 1000), v6_header, 18765, 1000))
      << "a connection, not a listener";
  // With only a header, no row matches and the answer is false.
  EXPECT_FALSE(loopback_listener_belongs_to(header, v6_header, 18765, 1000)) << "nobody listens";
  // A listener on every address serves loopback unless one on 127.0.0.1 itself exists.
  EXPECT_TRUE(loopback_listener_belongs_to(header + row("00000000", "0A", 1000), v6_header, 18765, 1000));
  // Here the specific loopback listener owned by uid 5 takes the connection, so the wildcard row
  // owned by 1000 no longer decides.
  EXPECT_FALSE(loopback_listener_belongs_to(header + row("00000000", "0A", 1000) + row("0100007F", "0A", 5),
                                            v6_header, 18765, 1000));
  // IPv6 listeners can decide too, as these two rows show, while the last row, which its message
  // names ::1, cannot.
  EXPECT_TRUE(loopback_listener_belongs_to(header, v6_header + row6("00000000000000000000000000000000", 1000),
                                           18765, 1000));
  EXPECT_TRUE(loopback_listener_belongs_to(header, v6_header + row6("0000000000000000FFFF00000100007F", 1000),
                                           18765, 1000));
  EXPECT_FALSE(loopback_listener_belongs_to(header, v6_header + row6("00000000000000000000000001000000", 1000),
                                            18765, 1000))
      << "::1 does not take connections to 127.0.0.1";
}

// ---- health probe ---------------------------------------------------------------------

// A TCP peer on loopback (an ephemeral port unless one is given): for every connection
// it reads the request head, sends `answer` and closes. Records the first request.
class TcpPeer {
 public:
  // A fixed_port of 0 lets the kernel pick an ephemeral port; getsockname below reads back the
  // port actually bound, so port() is right in both cases.
  explicit TcpPeer(std::string answer, std::uint16_t fixed_port = 0) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // SO_REUSEADDR lets the fixed-port peer bind 18765 again soon after an earlier socket on it
    // closed.
    int reuse = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(fixed_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // A backlog of 1 suffices because the probes here connect one at a time.
    EXPECT_EQ(::listen(listener_, 1), 0);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The loop serves connections one after another on this single thread and ends only when
    // accept fails, which finish() causes by shutting the listener down.
    thread_ = std::thread([this] {
      for (bool first = true;; first = false) {
        int connection = ::accept(listener_, nullptr, nullptr);
        if (connection < 0) return;
        std::string request;
        char buffer[1024];
        // Reads until the blank line ending the HTTP head, or until the client closes or an error
        // occurs; any request body is never read.
        while (request.find("\r\n\r\n") == std::string::npos) {
          ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
        // Only the first request is kept, so a later connection cannot overwrite what a test
        // compares.
        if (first) request_ = request;
        ::send(connection, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        ::close(connection);
      }
    });
  }
  // Joining before closing keeps the thread from calling accept on a descriptor that is already
  // closed.
  ~TcpPeer() {
    finish();
    ::close(listener_);
  }
  std::uint16_t port() const { return port_; }
  // The request as received, once the exchange is over.
  std::string request() {
    // Joining first means request_ is read only after the server thread has stopped writing it;
    // the peer also stops serving, so call this only when the exchange is over.
    finish();
    return request_;
  }

 private:
  std::string answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::string request_;
  std::thread thread_;

  // Safe to call twice: after the first join the thread is no longer joinable, so the destructor's
  // call after request() returns at once.
  void finish() {
    if (!thread_.joinable()) return;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
  }
};

TEST(HealthProbeTest, SendsExactlyTheRequestAndReadsOnlyTheBody) {
  {
    TcpPeer peer("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"status\":\"ok\",\"service\":\"ocr\"}");
    EXPECT_TRUE(python_services::probe_service_health(peer.port(), "ocr"));
    EXPECT_EQ(peer.request(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                  "\r\nConnection: close\r\n\r\n");
  }
  struct Case {
    const char* what;
    std::string answer;
    bool healthy;
  };
  // What the probe accepts: the status line is ignored, the body starts after the first blank line
  // and ends at the next one, surrounding whitespace is allowed, and the body must be valid UTF-8
  // JSON whose status is "ok" and whose service equals the name asked for; an overflowing number
  // or very deep nesting counts as unhealthy.
  const std::vector<Case> cases{
      {"status line not examined", "HTTP/1.1 500 Oops\r\n\r\n {\"status\":\"ok\",\"service\":\"ocr\"} \n", true},
      {"body ends at the next blank line", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"service\":\"ocr\"}\r\n\r\ntrailer", true},
      {"another service", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"service\":\"inpaint\"}", false},
      {"not ok", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"starting\",\"service\":\"ocr\"}", false},
      {"no body", "HTTP/1.1 200 OK\r\n\r\n", false},
      {"no header end", "{\"status\":\"ok\",\"service\":\"ocr\"}", false},
      {"not JSON", "HTTP/1.1 200 OK\r\n\r\nhealthy", false},
      {"not UTF-8", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"service\":\"ocr\",\"x\":\"\xff\"}", false},
      {"a number beyond a double", "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"service\":\"ocr\",\"up\":1e400}", false},
      {"nested past any reader",
       "HTTP/1.1 200 OK\r\n\r\n{\"status\":\"ok\",\"service\":\"ocr\",\"x\":" + std::string(100000, '[') +
           std::string(100000, ']') + "}",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh peer per case, so each probe sees only its own answer.
    TcpPeer peer(c.answer);
    EXPECT_EQ(python_services::probe_service_health(peer.port(), "ocr"), c.healthy);
  }
}

TEST(HealthProbeTest, NobodyListening) {
  std::uint16_t port;
  {
    // The peer is destroyed at the end of this block, closing its listener.
    TcpPeer peer("");  // gone again: its port refuses connections
    port = peer.port();
  }
  // A refused connection yields false rather than an error.
  EXPECT_FALSE(python_services::probe_service_health(port, "ocr"));
}

// ---- the manager with the stand-in services --------------------------------------------

class ServiceManagerTest : public ::testing::Test {
 protected:
  // All three steps run before any manager is created by the test, so every boot sees the
  // installed runtime and the recorded starts.
  void SetUp() override {
    sandbox_.init_paths();
    sandbox_.install_managed_runtime();
    sandbox_.record_children();
  }
  void TearDown() override {
    // Every manager a test made is shut down, even after a failed assertion, so no owned service
    // keeps a fixed port into the next test.
    for (auto& manager : managers_) manager->shutdown();
  }

  std::shared_ptr<PythonServiceManager> manager(
      std::chrono::steady_clock::duration limit = std::chrono::seconds(120)) {
    // The fixture keeps a shared owner so TearDown can reach each manager; limit is the warm-up
    // bound, 120 seconds unless a test passes a shorter one.
    managers_.push_back(PythonServiceManager::create(limit));
    return managers_.back();
  }

  // Boots on the background thread and waits until that boot has ended.
  python_services::EngineWarmupStatus boot_in_background(const std::shared_ptr<PythonServiceManager>& m) {
    // start_background is static and takes the shared pointer; afterwards this waits for warming()
    // to go false and returns one status snapshot, even when the wait timed out.
    PythonServiceManager::start_background(m);
    EXPECT_TRUE(wait_until([&] { return !m->warming(); }));
    return m->status();
  }

  pid_t started_pid(const std::string& kind) {
    auto dump = sandbox_.read_dump(kind);
    // A service that never wrote its dump yields -1, which no started pid equals.
    return dump.is_null() ? -1 : dump["pid"].get<pid_t>();
  }

  Sandbox sandbox_;
  std::vector<std::shared_ptr<PythonServiceManager>> managers_;
};

TEST_F(ServiceManagerTest, BootsBothServicesAndShutdownStopsThem) {
  // Each service script here starts a process of its own, so the test can check that shutdown ends
  // those grandchildren too.
  sandbox_.start_grandchildren();
  auto services = manager();
  EXPECT_EQ(services->status().to_json().dump(),
            R"({"warming":false,"ready":false,"ocrReady":false,"inpaintReady":false,"error":null})");

  // A full boot sets both ready flags, ready itself, and no error.
  auto status = boot_in_background(services);
  EXPECT_EQ(status.to_json().dump(),
            R"({"warming":false,"ready":true,"ocrReady":true,"inpaintReady":true,"error":null})");
  // The pids the scripts report match what the manager holds, so the manager owns both processes.
  pid_t ocr = started_pid("ocr_service");
  pid_t inpaint = started_pid("inpaint_service");
  EXPECT_EQ(services->ocr_child_pid(), ocr);
  EXPECT_EQ(services->inpaint_child_pid(), inpaint);
  // 18765 and 18766 are the fixed OCR and inpaint ports, and both answer the health probe after
  // boot.
  EXPECT_TRUE(python_services::probe_service_health(18765, "ocr"));
  EXPECT_TRUE(python_services::probe_service_health(18766, "inpaint"));
  auto sleepers = sandbox_.grandchildren();
  ASSERT_EQ(sleepers.size(), 2u);
  EXPECT_FALSE(std::ranges::any_of(sleepers, python_test::process_ended));

  // shutdown clears the ready flags and, for each owned service, kills and reaps the process and
  // clears its pid.
  services->shutdown();
  EXPECT_FALSE(services->ocr_ready());
  EXPECT_FALSE(services->inpaint_ready());
  EXPECT_TRUE(process_gone(ocr)) << "killed and reaped";
  EXPECT_TRUE(process_gone(inpaint));
  EXPECT_FALSE(services->ocr_child_pid());
  // What the services started ends with them (it could hold a port for the next boot).
  EXPECT_TRUE(python_test::all_end(sleepers));
}

TEST_F(ServiceManagerTest, ServicesGetTheirEnvironment) {
  // The ZH_CN variable set here is what each service later sees under the unsuffixed name, as
  // checked below.
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "http://127.0.0.1:9/api");
  ASSERT_TRUE(boot_in_background(manager()).ready);
  fs::path cwd = fs::current_path();
  for (const char* kind : {"ocr_service", "inpaint_service"}) {
    SCOPED_TRACE(kind);
    auto dump = sandbox_.read_dump(kind);
    ASSERT_FALSE(dump.is_null());
    const auto& env = dump["env"];
    // The script path is the only argument the service receives.
    EXPECT_EQ(dump["argv"], nlohmann::json::array({(sandbox_.python_dir() / "scripts" / (std::string(kind) + ".py")).string()}));
    EXPECT_EQ(dump["cwd"], cwd.string()) << "the application's own working folder";
    // None of the common process settings: only what the application itself inherited.
    for (const char* name : {"PYTHONHOME", "OMP_NUM_THREADS", "PYTHONUNBUFFERED", "PYTHONNOUSERSITE"}) {
      auto own = env::get(name);
      EXPECT_EQ(env.contains(name), own.has_value()) << name;
      if (own) {
        EXPECT_EQ(env[name], *own) << name;
      }
    }
    // PYTHONPATH is the canonical python folder, while the models and data folders are passed as
    // built from the sandbox paths.
    EXPECT_EQ(env["PYTHONPATH"], fs::canonical(sandbox_.python_dir()).string());
    EXPECT_EQ(env["TOLVANE_MODELS_DIR"], (sandbox_.python_dir() / "models").string());
    EXPECT_EQ(env["TOLVANE_DATA_DIR"], sandbox_.data_dir().string());
    EXPECT_EQ(env["TOLVANE_CLOUD_API_BASE_URL"], "http://127.0.0.1:9/api");
  }
  // Each service gets its own port variable, holding the fixed port as text.
  EXPECT_EQ(sandbox_.read_dump("ocr_service")["env"]["TOLVANE_OCR_PORT"], "18765");
  EXPECT_EQ(sandbox_.read_dump("inpaint_service")["env"]["TOLVANE_INPAINT_PORT"], "18766");
}

TEST_F(ServiceManagerTest, NothingBootsWhileTheRuntimeIsNotReady) {
  // Removing one script makes the runtime count as not ready, so the background start does
  // nothing.
  fs::remove(sandbox_.python_dir() / "scripts" / "ocr_service.py");
  auto services = manager();
  PythonServiceManager::start_background(services);
  // warming() is already false right after start_background returns, and the OCR script was never
  // run.
  EXPECT_FALSE(services->warming());
  EXPECT_TRUE(sandbox_.started("ocr_service").empty());
}

TEST_F(ServiceManagerTest, StartFailures) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::string message;  // a prefix when `prefix_only`
    bool prefix_only = false;
  };
  // The scripted OCR service reads these variables to choose its start-up; the expected texts show
  // the rule: an error line's own message, a fixed fallback when it has none, captured standard
  // error when the process exits early, and an "Invalid ... event" text with the parse reason for
  // a line it cannot read.
  const std::vector<Case> cases{
      {"error line with a message", {{"STANDIN_OCR_STARTUP", "error"}, {"STANDIN_OCR_ERROR", "model load failed"}},
       "model load failed"},
      {"error line without a message", {{"STANDIN_OCR_STARTUP", "error"}}, "ocr service warmup failed"},
      {"exit before ready, quietly", {{"STANDIN_OCR_STARTUP", "exit"}}, "ocr service exited before ready"},
      {"exit before ready with standard error",
       {{"STANDIN_OCR_STARTUP", "exit"}, {"STANDIN_OCR_STDERR", "Traceback:\nImportError: no module named onnx"}},
       "Traceback:\nImportError: no module named onnx"},
      {"plain text before ready", {{"STANDIN_OCR_STARTUP", "garbage"}}, "Invalid ocr service event: ", true},
      {"a port out of range", {{"STANDIN_OCR_STARTUP", "bad-port"}}, "Invalid ocr service event: ", true},
      {"a number beyond a double", {{"STANDIN_OCR_STARTUP", "huge-number"}},
       "Invalid ocr service event: [json.exception.out_of_range.406] number overflow parsing '1e400'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The overlay and the child record are reset per case so one case's variables and starts do
    // not leak into the next.
    env::reset_overlay_for_tests();
    sandbox_.record_children();
    for (const auto& [name, value] : c.env) env::set(name, value);
    fs::remove(sandbox_.start_log());

    // A new manager per case; each is kept in managers_ and shut down in TearDown.
    auto services = manager();
    auto status = boot_in_background(services);
    EXPECT_FALSE(status.warming);
    EXPECT_FALSE(status.ocr_ready);
    EXPECT_FALSE(status.inpaint_ready);
    ASSERT_TRUE(status.error);
    if (c.prefix_only) {
      EXPECT_TRUE(status.error->starts_with(c.message)) << *status.error;
    } else {
      EXPECT_EQ(*status.error, c.message);
    }
    auto started = sandbox_.started("ocr_service");
    // Exactly one OCR start per case, so a failed start is not retried.
    ASSERT_EQ(started.size(), 1u);
    EXPECT_TRUE(process_gone(started[0])) << "a failed service is stopped and reaped";
    // The boot stops at the OCR failure, before the inpaint service is ever tried.
    EXPECT_TRUE(sandbox_.started("inpaint_service").empty());
  }
}

TEST_F(ServiceManagerTest, MissingScriptOrInterpreter) {
  auto services = manager();
  // A missing script fails with its full path in the message.
  auto started = services->start_service(sandbox_.python_dir() / "scripts" / "nope.py", "ocr", 18765,
                                         "TOLVANE_OCR_PORT");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Service script not found: " +
                                 (sandbox_.python_dir() / "scripts" / "nope.py").string());

  // An interpreter that cannot be run.
  fs::path not_a_program = sandbox_.root() / "python-text";
  write_bytes(not_a_program, "not a program");
  // TOLVANE_PYTHON names the interpreter to run; a text file without execute permission fails at
  // spawn, and the OS text and code appear in the message.
  env::set("TOLVANE_PYTHON", not_a_program.string());
  started = services->start_service(sandbox_.python_dir() / "scripts" / "ocr_service.py", "ocr",
                                    18765, "TOLVANE_OCR_PORT");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Failed to start ocr service (" + not_a_program.string() + "): Permission denied (os error 13)");

  // An empty value counts as unset, so the managed interpreter is looked up instead; with that
  // file removed the result is the fixed message below.
  env::set("TOLVANE_PYTHON", "");
  fs::remove(sandbox_.managed_python());
  started = services->start_service(sandbox_.python_dir() / "scripts" / "ocr_service.py", "ocr",
                                    18765, "TOLVANE_OCR_PORT");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "未安装 Python 运行环境，请先完成环境下载");
}

TEST_F(ServiceManagerTest, TheWarmUpBoundEndsASilentService) {
  env::set("STANDIN_OCR_STARTUP", "hang");
  // Long enough for the interpreter to reach its start-log line on a loaded machine.
  auto services = manager(std::chrono::seconds(3));
  auto status = boot_in_background(services);
  ASSERT_TRUE(status.error);
  // A service that prints nothing before the bound is killed and reaped, and the boot reports a
  // timeout instead of waiting on.
  EXPECT_EQ(*status.error, "ocr service warmup timed out");
  auto started = sandbox_.started("ocr_service");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_TRUE(process_gone(started[0]));
}

TEST_F(ServiceManagerTest, InpaintFailureAfterOcrReadyKeepsOcrOwned) {
  env::set("STANDIN_INPAINT_STARTUP", "error");
  env::set("STANDIN_INPAINT_ERROR", "CUDA out of memory");
  auto services = manager();
  auto status = boot_in_background(services);
  // The inpaint failure clears both ready flags and reports the inpaint message, yet the OCR
  // process started in the same boot is left running.
  EXPECT_EQ(status.to_json().dump(),
            R"({"warming":false,"ready":false,"ocrReady":false,"inpaintReady":false,"error":"CUDA out of memory"})");
  pid_t ocr = started_pid("ocr_service");
  EXPECT_FALSE(process_gone(ocr)) << "the OCR service keeps running";

  // The next boot finds the OCR service healthy and keeps owning it.
  env::set("STANDIN_INPAINT_STARTUP", "ready");
  // The second boot finds the running OCR service healthy and keeps it as its own child instead of
  // starting another; only inpaint is started again.
  status = boot_in_background(services);
  EXPECT_TRUE(status.ready);
  EXPECT_FALSE(status.error) << *status.error;
  EXPECT_EQ(sandbox_.started("ocr_service").size(), 1u) << "no second OCR service";
  EXPECT_EQ(services->ocr_child_pid(), ocr);

  // Because the manager still holds the OCR pid, shutdown stops it.
  services->shutdown();
  EXPECT_TRUE(process_gone(ocr)) << "shutdown stops what this manager started";
}

TEST_F(ServiceManagerTest, AHealthyPeerOfOursIsReusedAndLeftRunning) {
  // Both services are started outside any manager, under this user; the boot finds them healthy on
  // the fixed ports and reuses them.
  python_test::PeerService ocr(sandbox_, "ocr");
  python_test::PeerService inpaint(sandbox_, "inpaint");
  ASSERT_TRUE(ocr.ready());
  ASSERT_TRUE(inpaint.ready());

  auto services = manager();
  auto status = boot_in_background(services);
  EXPECT_TRUE(status.ready);
  EXPECT_TRUE(sandbox_.started("ocr_service").empty());
  EXPECT_TRUE(sandbox_.started("inpaint_service").empty());
  // A reused service leaves no child pid in the manager.
  EXPECT_FALSE(services->ocr_child_pid());

  services->shutdown();
  EXPECT_FALSE(status.error);
  // shutdown stops only services the manager started itself.
  EXPECT_FALSE(process_gone(ocr.pid())) << "a reused service is not ours to stop";
  EXPECT_FALSE(process_gone(inpaint.pid()));
}

TEST_F(ServiceManagerTest, AddressInUseWithAHealthyPeerIsReuse) {
  // The peer answers its first health request "starting", so the manager starts its own
  // service, which finds the port taken; the second probe finds the peer healthy.
  for (const char* report : {"line", "stderr"}) {
    SCOPED_TRACE(report);
    fs::remove(sandbox_.start_log());
    // STANDIN_OCR_HEALTH_FAIL_FIRST makes the peer's first health answer not ok.
    python_test::PeerService peer(sandbox_, "ocr", {{"STANDIN_OCR_HEALTH_FAIL_FIRST", "1"}});
    ASSERT_TRUE(peer.ready());
    // The manager's own OCR script reports its bind failure either as a start-up line or on
    // standard error; both must be read as address in use.
    env::set("STANDIN_OCR_BIND_FAILURE", report);

    auto services = manager();
    // boot_services runs the boot on the calling thread and returns its outcome directly.
    ASSERT_TRUE(services->boot_services());
    EXPECT_TRUE(services->ocr_ready());
    EXPECT_FALSE(services->ocr_child_pid());
    auto started = sandbox_.started("ocr_service");
    ASSERT_EQ(started.size(), 1u);
    // The manager's own OCR process, having failed to bind, has ended and is not kept as the
    // child.
    EXPECT_TRUE(process_gone(started[0]));
    services->shutdown();
  }
}

TEST_F(ServiceManagerTest, AnUnrelatedProgramOnThePortFailsTheBoot) {
  // The unrelated program answers with a 404 and no JSON, so the probe fails, the script runs,
  // cannot bind, and with no healthy peer the bind error becomes the boot error.
  TcpPeer unrelated("HTTP/1.1 404 Not Found\r\n\r\nnothing here", 18765);
  auto services = manager();
  auto booted = services->boot_services();
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), "[Errno 98] Address already in use");
  EXPECT_EQ(sandbox_.started("ocr_service").size(), 1u) << "the probe said no, so the script ran";
  EXPECT_FALSE(services->ocr_ready());
}

TEST_F(ServiceManagerTest, AnotherUsersServiceIsNoPeer) {
  // A peer under another uid can only be started by root; otherwise the test is skipped.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to run a peer as another user";
  // That user cannot write the sandbox's logs.
  python_test::PeerService peer(sandbox_, "ocr", {{"STANDIN_RUN_AS_UID", "65534"},
                                                  {"STANDIN_START_LOG", ""},
                                                  {"STANDIN_ENV_DUMP_DIR", ""}});
  ASSERT_TRUE(peer.ready());
  // The peer passes the health probe, but its listener belongs to another uid, so the manager does
  // not reuse it and the boot fails with the bind error.
  ASSERT_TRUE(python_services::probe_service_health(18765, "ocr"));

  auto services = manager();
  auto booted = services->boot_services();
  ASSERT_FALSE(booted);
  EXPECT_EQ(booted.error(), "[Errno 98] Address already in use");
  EXPECT_FALSE(services->ocr_ready());
  EXPECT_EQ(sandbox_.started("ocr_service").size(), 1u);
}

TEST_F(ServiceManagerTest, OutputIsDrainedBeforeAndAfterReady) {
  // Far more than a pipe holds, before "ready" and on every request afterwards.
  env::set("STANDIN_OCR_STDERR_FLOOD", std::to_string(1 << 20));
  env::set("STANDIN_INPAINT_CHATTY", std::to_string(256 << 10));
  auto services = manager();
  ASSERT_TRUE(boot_in_background(services).ready);
  fs::path out = sandbox_.root() / "results" / "one.png";
  // Three requests in a row, so output written after ready must keep being drained across calls.
  for (int i = 0; i < 3; ++i) {
    auto result = services->inpaint_image("image.png", "mask.png", out.string(), std::nullopt);
    ASSERT_TRUE(result) << result.error();
  }
}

TEST_F(ServiceManagerTest, BootsDoNotOverlap) {
  fs::path release = sandbox_.root() / "release";
  // STANDIN_OCR_HOLD makes the OCR script wait until that file exists, keeping the first boot in
  // progress.
  env::set("STANDIN_OCR_HOLD", release.string());
  auto services = manager();
  PythonServiceManager::start_background(services);
  ASSERT_TRUE(wait_until([&] { return sandbox_.started("ocr_service").size() == 1; }));
  // Two more start_background calls while a boot runs; the counts below show neither starts
  // another service.
  PythonServiceManager::start_background(services);
  PythonServiceManager::start_background(services);
  // Creating the file releases the held script and lets the single boot finish.
  write_bytes(release, "go");
  ASSERT_TRUE(wait_until([&] { return !services->warming(); }));
  EXPECT_TRUE(services->status().ready);
  EXPECT_EQ(sandbox_.started("ocr_service").size(), 1u);
  EXPECT_EQ(sandbox_.started("inpaint_service").size(), 1u);
}

TEST_F(ServiceManagerTest, ShutdownDuringABootStopsTheStartingService) {
  // This hold file is never created, so the OCR script stays mid-start until shutdown.
  env::set("STANDIN_OCR_HOLD", (sandbox_.root() / "never").string());
  auto services = manager();
  PythonServiceManager::start_background(services);
  ASSERT_TRUE(wait_until([&] { return sandbox_.started("ocr_service").size() == 1; }));
  pid_t starting = sandbox_.started("ocr_service")[0];

  // Called from the test thread while the boot thread waits; the boot ends, the starting process
  // is killed, and no error is recorded.
  services->shutdown();
  ASSERT_TRUE(wait_until([&] { return !services->warming(); }));
  EXPECT_TRUE(wait_until([&] { return process_gone(starting); }));
  auto status = services->status();
  EXPECT_FALSE(status.ocr_ready);
  EXPECT_FALSE(status.inpaint_ready);
  EXPECT_FALSE(status.error) << "a boot ended by shutdown is no failure";
  EXPECT_TRUE(sandbox_.started("inpaint_service").empty());
}

// ---- the inpainting request ----------------------------------------------------------

TEST_F(ServiceManagerTest, InpaintBeforeReady) {
  // Before any boot, inpaint_image fails at once with the not-ready message.
  auto result = manager()->inpaint_image("a.png", "m.png", "o.png", std::nullopt);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Inpaint 服务未就绪，请稍候再试");
}

TEST_F(ServiceManagerTest, InpaintRequestAndAnswers) {
  fs::path record = sandbox_.root() / "request.json";
  fs::path answer = sandbox_.root() / "answer.json";
  // The scripted inpaint service writes each request body to record and answers with the status
  // and body from the answer file once that file exists.
  env::set("STANDIN_INPAINT_RECORD", record.string());
  env::set("STANDIN_INPAINT_ANSWER_FILE", answer.string());
  auto services = manager();
  ASSERT_TRUE(boot_in_background(services).ready);

  // The nested folders do not exist yet; the manager creates them before the service writes there.
  fs::path out = sandbox_.root() / "made" / "for" / "result.png";
  auto result = services->inpaint_image("/img/a.png", "/img/m.png", out.string(), std::nullopt);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, out.string());
  EXPECT_TRUE(fs::exists(out)) << "the output folder was created for the service";
  // With no model given the request names "lama"; the keys appear in sorted order in the body.
  EXPECT_EQ(read_bytes(record),
            R"({"imagePath":"/img/a.png","maskPath":"/img/m.png","model":"lama","outputPath":")" +
                out.string() + "\"}");

  // A given model name replaces the default in the request.
  ASSERT_TRUE(services->inpaint_image("/img/a.png", "/img/m.png", out.string(), "mat"));
  EXPECT_NE(read_bytes(record).find(R"("model":"mat")"), std::string::npos);

  struct Case {
    const char* what;
    int status;
    std::string body;
    bool ok;
    std::string expected;  // the result, the failure, or a failure prefix
  };
  // Any 2xx succeeds when the body has a string outputPath, which becomes the result even if it
  // differs from the requested path; errors use the body's "error" text or a fixed fallback; a
  // body that is no JSON, an overflowing number, or nesting beyond 512 levels gives the
  // parse-failure prefix.
  const std::vector<Case> cases{
      {"another 2xx with a path", 201, R"({"outputPath":"/elsewhere.png"})", true, "/elsewhere.png"},
      {"2xx without a path", 200, R"({"ok":true})", false, "LaMa 涂抹未返回结果路径"},
      {"2xx with a path of another kind", 200, R"({"outputPath":5})", false, "LaMa 涂抹未返回结果路径"},
      {"error with its text", 500, R"({"error":"out of memory"})", false, "out of memory"},
      {"error without a text", 422, R"({"detail":"bad mask"})", false, "LaMa 涂抹失败"},
      {"error that is no JSON", 502, "Bad Gateway", false, "Inpaint 响应解析失败: "},
      {"success that is no JSON", 200, "", false, "Inpaint 响应解析失败: "},
      {"a number beyond a double", 200, R"({"outputPath":"/x.png","took":1e400})", false,
       "Inpaint 响应解析失败: [json.exception.out_of_range.406] number overflow"},
      {"an error nested past any reader", 500, std::string(100000, '[') + std::string(100000, ']'), false,
       "Inpaint 响应解析失败: JSON nested deeper than 512 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case rewrites the answer file first, so the service answers with this case's status and
    // body.
    write_bytes(answer, nlohmann::json{{"status", c.status}, {"body", c.body}}.dump());
    auto answered = services->inpaint_image("/img/a.png", "/img/m.png", out.string(), std::nullopt);
    if (c.ok) {
      ASSERT_TRUE(answered) << answered.error();
      EXPECT_EQ(*answered, c.expected);
    } else {
      ASSERT_FALSE(answered);
      EXPECT_TRUE(answered.error().starts_with(c.expected)) << answered.error();
    }
  }
}

TEST_F(ServiceManagerTest, InpaintServiceGoneAfterReady) {
  auto services = manager();
  ASSERT_TRUE(boot_in_background(services).ready);
  // A reused peer would leave no child of ours; never signal a pid we do not hold (0 or
  // -1 would reach the whole process group).
  auto pid = services->inpaint_child_pid();
  // Checked first, so kill below never gets 0 or a negative pid.
  ASSERT_TRUE(pid.has_value() && *pid > 0) << "the manager did not start its own service";
  ASSERT_EQ(::kill(*pid, SIGKILL), 0);
  // Waits until the port stops answering, so the request meets a service that is already gone.
  ASSERT_TRUE(wait_until([] { return !python_services::probe_service_health(18766, "inpaint"); }));
  auto result = services->inpaint_image("a.png", "m.png", "o.png", std::nullopt);
  ASSERT_FALSE(result);
  // A failed connection after ready gives the request-failed prefix, not the parse-failure one.
  EXPECT_TRUE(result.error().starts_with("Inpaint 请求失败: ")) << result.error();
}

}  // namespace
