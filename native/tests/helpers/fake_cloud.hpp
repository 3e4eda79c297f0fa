#pragma once
// A stand-in for the remote translation service: an HTTP server on 127.0.0.1 at a port
// the system picks, inside the test process, answering under /api exactly the calls the
// application makes (debit, task creation, polls, refund, release check), and serving
// result files at /files/<name>. It records every request it receives; knobs change what
// it answers.
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace fake_cloud {

struct Part {
  std::string name;
  std::string content;
  std::string file_name;     // empty for a text part
  std::string content_type;  // empty for a text part
};

struct Seen {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // the raw query text, "" when none
  std::string authorization;  // "<absent>" when the header was not sent
  std::string body;           // raw body (empty for multipart)
  std::vector<Part> parts;    // multipart parts in the order sent
};

// A fixed answer that replaces an endpoint's usual one.
struct Answer {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

enum class Endpoint { Debit, Create, Poll, Refund, Release };

class FakeCloud {
 public:
  FakeCloud();
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>/api"
  std::string base() const;
  // "http://127.0.0.1:<port>/files/<name>"
  std::string file_url(const std::string& name) const;

  // --- knobs ---------------------------------------------------------------------------
  void answer(Endpoint endpoint, Answer fixed);
  void delay(Endpoint endpoint, std::chrono::milliseconds wait);
  // The debit's usual answer: {"cost":..,"balanceAfter":100,"skipped":..}.
  void debit(int cost, bool skipped);
  // A debit answered 409, with {"message": ...} when given, else {}.
  void debit_refused(std::optional<std::string> message);
  // The id the next creations hand out (default "ct-1", "ct-2", ...).
  void hand_out_id(std::string id);
  // Poll answers for one cloud task, in order; the last one repeats. Each element is the
  // record's members besides `id` (status, pollAfterMs, output, errorMessage ...). Without
  // a script a task succeeds at once with the image artifact at file_url("result.png").
  void script_polls(const std::string& cloud_id, std::vector<nlohmann::json> records);
  // Polls of every task are answered with a redirect to this address + the same path.
  void redirect_polls_to(std::string base_url);
  void refund_status(int status);
  // Result files: bytes, a Content-Length above the bytes sent (the connection then
  // closes), or a redirect. A name without a file is answered 404.
  void put_file(const std::string& name, std::string bytes);
  void truncate_file(const std::string& name, std::string bytes);
  void redirect_file(const std::string& name, std::string to_url);
  // `size` bytes made as they are sent, so the fake itself holds none of them.
  void generate_file(const std::string& name, std::uint64_t size);
  // Blocks every poll answer until release() (for tests that act while a run polls).
  void hold_polls();
  void release_polls();

  // --- what was seen ---------------------------------------------------------------
  std::vector<Seen> requests() const;
  // Requests whose method and path (prefix) match.
  std::vector<Seen> seen(const std::string& method, const std::string& path_prefix) const;
  std::size_t count(const std::string& method, const std::string& path_prefix) const;
  // Waits until `count` matching requests arrived (bounded; false when they did not).
  bool wait_for(const std::string& method, const std::string& path_prefix, std::size_t count,
                std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

  // A JSON record of the default success output for one image URL.
  static nlohmann::json image_output(const std::string& url);

 private:
  void record(Seen seen);
  std::optional<Answer> fixed(Endpoint endpoint);
  void pause_for(Endpoint endpoint);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Seen> requests_;
  std::map<Endpoint, Answer> fixed_;
  std::map<Endpoint, std::chrono::milliseconds> delays_;
  nlohmann::json debit_ = {{"cost", 5}, {"balanceAfter", 100}, {"skipped", false}};
  std::optional<std::string> next_id_;
  int created_ = 0;
  std::map<std::string, std::deque<nlohmann::json>> polls_;
  std::optional<std::string> poll_redirect_;
  int refund_status_ = 200;
  struct File {
    std::string bytes;
    bool truncated = false;
    std::optional<std::string> redirect;
    std::uint64_t generated = 0;
  };
  std::map<std::string, File> files_;
  bool polls_held_ = false;
};

}  // namespace fake_cloud

namespace fake_cloud {

// A valid RGBA PNG of the size, every pixel the same; for results and benchmarks.
std::string png_bytes(std::uint32_t width, std::uint32_t height);

// Points the "zh-CN" address of the remote service at `base` and makes it active.
void use_base(const std::string& base);

}  // namespace fake_cloud
