/*
 * Runs an HTTP server in the test process on a loopback port the system picks, with handlers that
 * mimic the remote service's debit, task creation, poll, refund and release-check calls, plus a
 * route for result files. Each /api handler first records a Seen copy of the request, then sleeps
 * for any delay set for its Endpoint, then returns a fixed Answer if one was set, and only
 * otherwise builds its default reply from shared state. Every knob, the request log and the poll
 * hold share one mutex. The condition variable wakes both held polls and wait_for callers when a
 * request is recorded or polls are released.
 */
#include "helpers/fake_cloud.hpp"

#include <httplib.h>

#include <algorithm>

using nlohmann::json;

namespace fake_cloud {

namespace {

Seen seen_of(const httplib::Request& req) {
  Seen seen;
  seen.method = req.method;
  const std::string& target = req.target.empty() ? req.path : req.target;
  auto question = target.find('?');
  // With no '?', find returns npos, and substr(0, npos) keeps the whole target as the path.
  seen.path = target.substr(0, question);
  seen.query = question == std::string::npos ? "" : target.substr(question + 1);
  // A missing header is stored as "<absent>", so a test can tell it apart from a header sent
  // empty.
  seen.authorization = req.has_header("Authorization") ? req.get_header_value("Authorization") : "<absent>";
  seen.body = req.body;
  return seen;
}

void send(httplib::Response& res, const Answer& answer) {
  res.status = answer.status;
  res.set_content(answer.body, answer.content_type.c_str());
}

}  // namespace

FakeCloud::FakeCloud() : server_(std::make_unique<httplib::Server>()) {
  auto& server = *server_;
  server.Post("/api/points/cloud-task/debit", [this](const httplib::Request& req, httplib::Response& res) {
    // The request is recorded before any delay or fixed answer, so a wait_for caller sees it even
    // when the reply is held back or replaced.
    record(seen_of(req));
    pause_for(Endpoint::Debit);
    if (auto fixed_answer = fixed(Endpoint::Debit)) return send(res, *fixed_answer);
    std::lock_guard lock(mutex_);
    // debit_ is serialized under the lock because debit() can replace it from the test thread at
    // the same time.
    send(res, {200, debit_.dump()});
  });

  // This route takes a content reader, so the multipart body is streamed into parts and req.body
  // stays empty.
  server.Post("/api/tasks/multipart", [this](const httplib::Request& req, httplib::Response& res,
                                             const httplib::ContentReader& reader) {
    Seen seen = seen_of(req);
    reader(
        [&](const httplib::MultipartFormData& part) {
          seen.parts.push_back({part.name, "", part.filename, part.content_type});
          return true;
        },
        [&](const char* data, size_t length) {
          if (!seen.parts.empty()) seen.parts.back().content.append(data, length);
          return true;
        });
    record(std::move(seen));
    pause_for(Endpoint::Create);
    if (auto fixed_answer = fixed(Endpoint::Create)) return send(res, *fixed_answer);
    std::lock_guard lock(mutex_);
    // created_ counts only creations that reach the default answer, so the third such creation is
    // answered "ct-3". A hand_out_id value is never cleared, so it is given to every later
    // creation.
    ++created_;
    std::string id = next_id_ ? *next_id_ : "ct-" + std::to_string(created_);
    send(res, {200, json{{"id", id}, {"status", "queued"}}.dump()});
  });

  server.Get(R"(/api/tasks/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    Seen seen = seen_of(req);
    // The poll is recorded before the hold, so a test can wait_for a poll that is still blocked.
    record(seen);
    {
      std::unique_lock lock(mutex_);
      // Blocks this server thread while hold_polls is in effect. release_polls, which the
      // destructor also calls, clears the flag and notifies.
      changed_.wait(lock, [this] { return !polls_held_; });
      if (poll_redirect_) {
        res.set_redirect(*poll_redirect_ + seen.path.substr(4), 302);
        return;
      }
    }
    pause_for(Endpoint::Poll);
    if (auto fixed_answer = fixed(Endpoint::Poll)) return send(res, *fixed_answer);
    const std::string id = req.matches[1];
    std::lock_guard lock(mutex_);
    json record;
    auto script = polls_.find(id);
    // With no script, or an empty one, the task succeeds at once with an image artifact at
    // result.png on this server.
    if (script == polls_.end() || script->second.empty()) {
      record = {{"status", "success"}, {"output", image_output(file_url("result.png"))}};
    } else {
      record = script->second.front();
      // The front record is popped only while others follow it, so the last scripted record
      // answers every later poll.
      if (script->second.size() > 1) script->second.pop_front();
    }
    // The id is set last, so it overrides any id given in a scripted record.
    record["id"] = id;
    send(res, {200, record.dump()});
  });

  server.Post("/api/points/cloud-task/refund", [this](const httplib::Request& req, httplib::Response& res) {
    record(seen_of(req));
    pause_for(Endpoint::Refund);
    if (auto fixed_answer = fixed(Endpoint::Refund)) return send(res, *fixed_answer);
    std::lock_guard lock(mutex_);
    send(res, {refund_status_, "{}"});
  });

  server.Get("/api/translate-releases/check", [this](const httplib::Request& req, httplib::Response& res) {
    record(seen_of(req));
    pause_for(Endpoint::Release);
    if (auto fixed_answer = fixed(Endpoint::Release)) return send(res, *fixed_answer);
    send(res, {200, R"({"hasUpdate":false})"});
  });

  // The file route records the request but takes no delay or fixed answer.
  server.Get(R"(/files/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    record(seen_of(req));
    const std::string name = req.matches[1];
    File file;
    {
      std::lock_guard lock(mutex_);
      auto found = files_.find(name);
      if (found == files_.end()) {
        res.status = 404;
        res.set_content("no such file", "text/plain");
        return;
      }
      // The entry is copied so the lock is released before the body is streamed.
      file = found->second;
    }
    if (file.generated > 0) {
      // The provider ignores offset and writes at most 64 KiB of 'g' per call, so the body is that
      // byte repeated up to the declared size.
      res.set_content_provider(file.generated, "application/octet-stream",
                               [](size_t offset, size_t length, httplib::DataSink& sink) {
                                 static const std::string block(1 << 16, 'g');
                                 sink.write(block.data(), std::min<size_t>(length, block.size()));
                                 (void)offset;
                                 return true;
                               });
    } else if (file.redirect) {
      res.set_redirect(*file.redirect, 302);
    } else if (file.truncated) {
      // Promise more than is sent; the connection closes after the bytes there are.
      auto bytes = std::make_shared<std::string>(file.bytes);
      res.set_content_provider(bytes->size() + 1000, "image/png",
                               [bytes](size_t offset, size_t, httplib::DataSink& sink) {
                                 // Sends everything from offset in one write. At the next call the
                                 // offset has reached the real size, and returning false ends the
                                 // response.
                                 if (offset < bytes->size()) {
                                   sink.write(bytes->data() + offset, bytes->size() - offset);
                                   return true;
                                 }
                                 return false;
                               });
    } else {
      res.set_content(file.bytes, "image/png");
    }
  });

  // Binding happens before the thread starts, so port_ and the URLs are valid when the constructor
  // returns.
  port_ = server.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
}

FakeCloud::~FakeCloud() {
  // Polls are released first, so no handler stays blocked on the hold while the server stops.
  release_polls();
  while (!server_->is_running()) std::this_thread::yield();
  server_->stop();
  thread_.join();
}

std::string FakeCloud::base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api"; }

std::string FakeCloud::file_url(const std::string& name) const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/files/" + name;
}

void FakeCloud::answer(Endpoint endpoint, Answer fixed_answer) {
  std::lock_guard lock(mutex_);
  fixed_[endpoint] = std::move(fixed_answer);
}

void FakeCloud::delay(Endpoint endpoint, std::chrono::milliseconds wait) {
  std::lock_guard lock(mutex_);
  delays_[endpoint] = wait;
}

void FakeCloud::debit(int cost, bool skipped) {
  std::lock_guard lock(mutex_);
  // balanceAfter is always 100; only cost and skipped vary.
  debit_ = {{"cost", cost}, {"balanceAfter", 100}, {"skipped", skipped}};
}

void FakeCloud::debit_refused(std::optional<std::string> message) {
  json body = json::object();
  if (message) body["message"] = *message;
  // Goes through answer(), so it replaces any earlier fixed Debit answer, and a later
  // answer(Debit, ...) replaces it in turn.
  answer(Endpoint::Debit, {409, body.dump()});
}

void FakeCloud::hand_out_id(std::string id) {
  std::lock_guard lock(mutex_);
  next_id_ = std::move(id);
}

void FakeCloud::script_polls(const std::string& cloud_id, std::vector<json> records) {
  std::lock_guard lock(mutex_);
  // Replaces any earlier script for the id. An empty vector leaves the default success.
  polls_[cloud_id] = std::deque<json>(records.begin(), records.end());
}

void FakeCloud::redirect_polls_to(std::string base_url) {
  std::lock_guard lock(mutex_);
  poll_redirect_ = std::move(base_url);
}

void FakeCloud::refund_status(int status) {
  std::lock_guard lock(mutex_);
  refund_status_ = status;
}

void FakeCloud::put_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  File file;
  file.bytes = std::move(bytes);
  files_[name] = std::move(file);
}

void FakeCloud::truncate_file(const std::string& name, std::string bytes) {
  std::lock_guard lock(mutex_);
  File file;
  file.bytes = std::move(bytes);
  file.truncated = true;
  files_[name] = std::move(file);
}

void FakeCloud::redirect_file(const std::string& name, std::string to_url) {
  std::lock_guard lock(mutex_);
  File file;
  file.redirect = std::move(to_url);
  files_[name] = std::move(file);
}

void FakeCloud::generate_file(const std::string& name, std::uint64_t size) {
  std::lock_guard lock(mutex_);
  File file;
  file.generated = size;
  files_[name] = std::move(file);
}

void FakeCloud::hold_polls() {
  std::lock_guard lock(mutex_);
  polls_held_ = true;
}

void FakeCloud::release_polls() {
  {
    std::lock_guard lock(mutex_);
    polls_held_ = false;
  }
  changed_.notify_all();
}

std::vector<Seen> FakeCloud::requests() const {
  std::lock_guard lock(mutex_);
  // Returns a copy taken under the lock, so callers can iterate while the server keeps appending.
  return requests_;
}

std::vector<Seen> FakeCloud::seen(const std::string& method, const std::string& path_prefix) const {
  std::vector<Seen> out;
  for (auto& request : requests()) {
    // Matches the method exactly and the path by prefix. The query is not part of the path, so it
    // cannot be matched here.
    if (request.method == method && request.path.starts_with(path_prefix)) out.push_back(request);
  }
  return out;
}

std::size_t FakeCloud::count(const std::string& method, const std::string& path_prefix) const {
  return seen(method, path_prefix).size();
}

bool FakeCloud::wait_for(const std::string& method, const std::string& path_prefix, std::size_t wanted,
                         std::chrono::milliseconds bound) const {
  std::unique_lock lock(mutex_);
  // record() notifies after each push, so the predicate is rechecked on every new request. The
  // result is the predicate's value when it holds or when bound runs out.
  return changed_.wait_for(lock, bound, [&] {
    return static_cast<std::size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const Seen& s) {
             return s.method == method && s.path.starts_with(path_prefix);
           })) >= wanted;
  });
}

json FakeCloud::image_output(const std::string& url) {
  // Builds {"artifacts":[{"kind":"image","url":url}]}.
  return {{"artifacts", json::array({{{"kind", "image"}, {"url", url}}})}};
}

void FakeCloud::record(Seen seen) {
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(seen));
  }
  // Held polls and wait_for callers share this condition variable. notify_all wakes all of them,
  // and each rechecks its own predicate.
  changed_.notify_all();
}

std::optional<Answer> FakeCloud::fixed(Endpoint endpoint) {
  std::lock_guard lock(mutex_);
  auto found = fixed_.find(endpoint);
  if (found == fixed_.end()) return std::nullopt;
  return found->second;
}

void FakeCloud::pause_for(Endpoint endpoint) {
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard lock(mutex_);
    if (auto found = delays_.find(endpoint); found != delays_.end()) wait = found->second;
  }
  // The delay is read under the lock but the sleep happens outside it, so other handlers and knob
  // calls go on during the pause.
  if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

}  // namespace fake_cloud

#include <spng.h>

#include "cloud_api.hpp"
#include "support/env.hpp"

namespace fake_cloud {

// Encodes a width-by-height image at 8 bits per channel with 4 channels, using the same row bytes
// for every row, into a buffer held by libspng.
std::string png_bytes(std::uint32_t width, std::uint32_t height) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_TRUECOLOR_ALPHA;
  spng_set_ihdr(ctx, &ihdr);
  // Row by row, so a large image costs one row of memory.
  std::string row(static_cast<std::size_t>(width) * 4, '\x7f');
  // In progressive mode no pixel data is passed here. Rows come from spng_encode_row, which
  // returns 0 while rows remain and SPNG_EOI after the last one.
  int rc = spng_encode_image(ctx, nullptr, 0, SPNG_FMT_PNG, SPNG_ENCODE_PROGRESSIVE | SPNG_ENCODE_FINALIZE);
  while (rc == 0) rc = spng_encode_row(ctx, row.data(), row.size());
  // SPNG_EOI is the normal end, so it is mapped to success. Any other code skips fetching the
  // buffer.
  if (rc == SPNG_EOI) rc = 0;
  std::size_t length = 0;
  int error = 0;
  void* buffer = rc == 0 ? spng_get_png_buffer(ctx, &length, &error) : nullptr;
  spng_ctx_free(ctx);
  // Reports the encoding error when there was one, otherwise the buffer error.
  if (!buffer) throw std::runtime_error(std::string("png encoding failed: ") + spng_strerror(rc ? rc : error));
  std::string png(static_cast<const char*>(buffer), length);
  // The buffer is released with std::free once it has been copied into the string.
  std::free(buffer);
  return png;
}

void use_base(const std::string& base) {
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", base);
  // The variable is set before zh-CN is selected.
  cloud_api::set_cloud_api_base_url_for_language("zh-CN");
}

}  // namespace fake_cloud
