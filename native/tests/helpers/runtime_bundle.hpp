#pragma once
// Runtime bundles for tests, packed at test time with Debian's 7zz, and a fake remote
// service on 127.0.0.1 that hands out the runtime configuration list and streams bundles
// in the ways a real server can misbehave.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

namespace runtime_test {

inline const std::filesystem::path kSystemSevenZip = "/usr/bin/7zz";

// A runnable interpreter stand-in: the system python3 with PYTHONHOME unset (the child
// environment points PYTHONHOME at the managed runtime, which holds no standard library).
void write_interpreter(const std::filesystem::path& path);
// <root>/envs/tolvane-translate/bin/python plus a file `marker` holding `mark`.
void add_environment(const std::filesystem::path& root, const std::string& mark = "env");
// <root>/helpers/runtime.app/Contents/MacOS/{services,worker}.
void add_frozen(const std::filesystem::path& root);

// Packs every top-level entry of `tree` into `archive` with 7zz (extra switches after
// the names); the test fails when 7zz does.
void pack(const std::filesystem::path& tree, const std::filesystem::path& archive,
          const std::vector<std::string>& extra = {});
// A bundle whose one entry is named "../evil.txt": packed as "ab/evil.txt" without
// compression, the stored name patched and both header checksums recomputed.
void pack_climbing_name(const std::filesystem::path& work, const std::filesystem::path& archive);

// How a file is served.
enum class Delivery {
  Length,   // Content-Length, whole body
  Chunked,  // no length
  Short,    // announces the whole length, sends half and closes
  Stall,    // announces the length, sends a few bytes and then nothing
  Gated,    // waits for open_gate() before answering, then as Length
};

class FakeService {
 public:
  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // http://127.0.0.1:<port><path>
  std::string url(const std::string& path) const;
  // The base address of the service: url("/api").
  std::string base() const { return url("/api"); }
  // Points both cloud address variables at base().
  void export_base() const;

  // The answer of GET /api/products/runtime-env-configs.
  void set_configs(int status, std::string body);
  // A list with one enabled global entry of the generic key.
  void offer(const std::string& bundle_url);
  int config_requests() const { return config_requests_.load(); }

  // Serves the file's bytes at /files/<name>.
  void serve_file(const std::string& name, const std::filesystem::path& file, Delivery delivery);
  void serve_bytes(const std::string& name, std::string bytes, Delivery delivery,
                   std::string content_type = "application/octet-stream");
  // /files/<name> answers 302 to `location`.
  void redirect(const std::string& name, const std::string& location);
  void open_gate();
  // Whether a gated request is waiting at the gate.
  bool waiting_at_gate() const { return at_gate_.load() > 0; }

 private:
  struct Item {
    std::filesystem::path file;  // empty: `bytes`
    std::string bytes;
    Delivery delivery = Delivery::Length;
    std::string content_type;
    std::string location;
  };
  void answer(const std::string& name, httplib::Response& response);

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool gate_open_ = false;
  bool stopping_ = false;
  int config_status_ = 404;
  std::string config_body_;
  std::map<std::string, Item> items_;
  std::atomic<int> config_requests_{0};
  std::atomic<int> at_gate_{0};
};

// One entry of the runtime configuration list.
nlohmann::json config_entry(const std::string& key, const std::string& value, bool enabled = true,
                            const std::string& scope_ref = "translate_runtime_bundle");

// Packs a runtime environment under <work>/tree and has `service` offer it as
// /files/bundle.7z, announcing its length.
void offer_bundle(FakeService& service, const std::filesystem::path& work);

}  // namespace runtime_test
