/*
 * Builds runtime bundle archives and serves them from a local HTTP server for tests of runtime
 * download and installation. Tree builders write shell-script interpreters and executables into a
 * folder, pack turns a folder into a 7z archive with the system 7-Zip, and FakeService answers the
 * runtime config endpoint and serves registered files or bytes with a chosen delivery behaviour.
 * Items and config are guarded by one mutex, and one condition variable releases gated downloads,
 * stalled bodies and shutdown. offer_bundle chains the steps: build the tree, pack it, serve the
 * archive and list its URL in the config answer.
 */
#include "helpers/runtime_bundle.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "helpers/scratch.hpp"
#include "process_command.hpp"
#include "support/env.hpp"

namespace fs = std::filesystem;

namespace runtime_test {

namespace {

void make_executable(const fs::path& path) {
  // Sets the mode outright (not added): read, write and execute for the owner, read and execute
  // for group and others.
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                            fs::perms::others_read | fs::perms::others_exec);
}

void run_or_fail(process_command::Command command) {
  auto finished = process_command::run_to_completion(std::move(command));
  ASSERT_TRUE(finished) << finished.error();
  // On a failed exit the child's stdout and stderr are printed. ASSERT returns only from this
  // helper.
  ASSERT_TRUE(process_command::exited_successfully(finished->status))
      << finished->stdout_bytes << finished->stderr_bytes;
}

}  // namespace

void write_interpreter(const fs::path& path) {
  // The shell script unsets PYTHONHOME and then runs the system python3 with the same arguments.
  test_helpers::write_bytes(path, "#!/bin/sh\nunset PYTHONHOME\nexec /usr/bin/python3 \"$@\"\n");
  make_executable(path);
}

void add_environment(const fs::path& root, const std::string& mark) {
  write_interpreter(root / "envs" / "tolvane-translate" / "bin" / "python");
  // The mark is written to a file named marker beside the environment's bin folder.
  test_helpers::write_bytes(root / "envs" / "tolvane-translate" / "marker", mark);
}

void add_frozen(const fs::path& root) {
  // Lays out a macOS-style app bundle path holding two scripts that just exit 0.
  fs::path macos = root / "helpers" / "runtime.app" / "Contents" / "MacOS";
  for (const char* name : {"services", "worker"}) {
    test_helpers::write_bytes(macos / name, "#!/bin/sh\nexit 0\n");
    make_executable(macos / name);
  }
}

void pack(const fs::path& tree, const fs::path& archive, const std::vector<std::string>& extra) {
  process_command::Command command(kSystemSevenZip);
  // "a" adds to an archive, -t7z picks the format, -bd turns off the progress indicator and -y
  // answers yes to prompts. The archive path is made absolute because the command runs inside
  // tree.
  command.args = {"a", "-t7z", "-bd", "-y", fs::absolute(archive).string()};
  std::vector<std::string> names;
  // The top-level names are sorted, so the argument order does not depend on directory iteration.
  // Running inside tree keeps the stored names relative to it.
  for (const auto& entry : fs::directory_iterator(tree)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  command.args.insert(command.args.end(), names.begin(), names.end());
  // Extra arguments come after the names.
  command.args.insert(command.args.end(), extra.begin(), extra.end());
  command.working_dir = tree;
  run_or_fail(std::move(command));
}

void pack_climbing_name(const fs::path& work, const fs::path& archive) {
  fs::path tree = work / "climbing-tree";
  test_helpers::write_bytes(tree / "ab" / "evil.txt", "evil");
  process_command::Command command(kSystemSevenZip);
  // -mx0 stores without compression and -mhc=off leaves the header uncompressed, so the stored
  // name appears as plain bytes that the script below can find and rewrite.
  command.args = {"a", "-t7z", "-bd", "-y", "-mx0", "-mhc=off", fs::absolute(archive).string(), "ab/evil.txt"};
  command.working_dir = tree;
  run_or_fail(std::move(command));

  // The stored name is UTF-16LE; "ab" becomes ".." in place. The uncompressed header's
  // checksum sits in the start header, which has a checksum of its own.
  const char* patch = R"(
import struct, sys, zlib
path = sys.argv[1]
data = bytearray(open(path, 'rb').read())
old = 'ab/evil.txt'.encode('utf-16-le')
new = '../evil.txt'.encode('utf-16-le')
at = data.find(old)
assert at > 0, 'name not found'
data[at:at + len(old)] = new
offset, size = struct.unpack_from('<QQ', data, 12)
header = data[32 + offset:32 + offset + size]
struct.pack_into('<I', data, 28, zlib.crc32(header) & 0xffffffff)
struct.pack_into('<I', data, 8, zlib.crc32(bytes(data[12:32])) & 0xffffffff)
open(path, 'wb').write(data)
)";
  process_command::Command python("/usr/bin/python3");
  python.args = {"-c", patch, fs::absolute(archive).string()};
  // The script's assert exits non-zero when the name is not found, which fails the test through
  // run_or_fail.
  run_or_fail(std::move(python));
}

FakeService::FakeService() {
  // Binding comes before the routes and the thread, so port_ and url() are valid as soon as
  // construction ends.
  port_ = server_.bind_to_any_port("127.0.0.1");
  server_.Get("/api/products/runtime-env-configs", [this](const httplib::Request&, httplib::Response& res) {
    // The counter is atomic and bumped outside the lock. Status and body are read under the lock
    // because set_configs can change them.
    config_requests_.fetch_add(1);
    std::lock_guard lock(mutex_);
    res.status = config_status_;
    res.set_content(config_body_, "application/json");
  });
  server_.Get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    // The regex needs at least one character after "/files/", so a bare "/files/" gets no match.
    answer(req.matches[1].str(), res);
  });
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ frees handlers waiting at the gate and stalled providers, so stop() can finish.
    stopping_ = true;
  }
  changed_.notify_all();
  while (!server_.is_running()) std::this_thread::yield();
  server_.stop();
  thread_.join();
}

std::string FakeService::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void FakeService::export_base() const {
  env::set("TOLVANE_CLOUD_API_BASE_URL_ZH_CN", base());
  env::set("TOLVANE_CLOUD_API_BASE_URL_INTL", base());
}

void FakeService::set_configs(int status, std::string body) {
  std::lock_guard lock(mutex_);
  config_status_ = status;
  config_body_ = std::move(body);
}

void FakeService::offer(const std::string& bundle_url) {
  // Answers 200 with a single config entry that offers the URL under
  // TRANSLATE_RUNTIME_BUNDLE_DOWNLOAD_URL.
  set_configs(200, nlohmann::json::array({config_entry("TRANSLATE_RUNTIME_BUNDLE_DOWNLOAD_URL", bundle_url)}).dump());
}

void FakeService::serve_file(const std::string& name, const fs::path& file, Delivery delivery) {
  std::lock_guard lock(mutex_);
  // Serving a name again replaces its earlier item.
  items_[name] = Item{file, "", delivery, "application/octet-stream", ""};
}

void FakeService::serve_bytes(const std::string& name, std::string bytes, Delivery delivery,
                              std::string content_type) {
  std::lock_guard lock(mutex_);
  items_[name] = Item{"", std::move(bytes), delivery, std::move(content_type), ""};
}

void FakeService::redirect(const std::string& name, const std::string& location) {
  std::lock_guard lock(mutex_);
  // A non-empty location makes answer() redirect. The Length delivery keeps the item out of the
  // gate, and file and bytes go unused.
  items_[name] = Item{"", "", Delivery::Length, "", location};
}

void FakeService::open_gate() {
  {
    std::lock_guard lock(mutex_);
    gate_open_ = true;
  }
  changed_.notify_all();
}

void FakeService::answer(const std::string& name, httplib::Response& res) {
  Item item;
  {
    std::unique_lock lock(mutex_);
    auto found = items_.find(name);
    if (found == items_.end()) {
      res.status = 404;
      return;
    }
    item = found->second;
    if (item.delivery == Delivery::Gated) {
      // at_gate_ counts handlers waiting here, so a test can see a download reach the gate. The
      // wait ends on open_gate or on destruction, and on destruction the handler returns without a
      // body.
      at_gate_.fetch_add(1);
      changed_.wait(lock, [this] { return gate_open_ || stopping_; });
      at_gate_.fetch_sub(1);
      if (stopping_) return;
    }
  }
  if (!item.location.empty()) {
    res.set_redirect(item.location, 302);
    return;
  }
  // The body is read from its file piece by piece, so a large bundle is never held whole.
  auto source = std::make_shared<std::ifstream>();
  std::size_t length = item.bytes.size();
  if (!item.file.empty()) {
    source->open(item.file, std::ios::binary);
    // For a file the length is its size at request time; for bytes it is the string's size.
    length = static_cast<std::size_t>(fs::file_size(item.file));
  }
  auto bytes = std::make_shared<std::string>(std::move(item.bytes));
  // read returns up to count bytes from offset. For a file, gcount trims the block when fewer
  // bytes remain; for bytes, substr stops at the end.
  auto read = [source, bytes, file = !item.file.empty()](std::size_t offset, std::size_t count) {
    if (!file) return bytes->substr(offset, count);
    std::string block(count, '\0');
    source->seekg(static_cast<std::streamoff>(offset));
    source->read(block.data(), static_cast<std::streamsize>(count));
    block.resize(static_cast<std::size_t>(source->gcount()));
    return block;
  };
  static constexpr std::size_t kBlock = 256 * 1024;
  const Delivery delivery = item.delivery;
  if (delivery == Delivery::Chunked) {
    // Chunked sends blocks of up to 256 KiB with no Content-Length and ends with done().
    res.set_chunked_content_provider(item.content_type, [read, length](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= length) {
        sink.done();
        return true;
      }
      std::string block = read(offset, std::min(kBlock, length - offset));
      return sink.write(block.data(), block.size());
    });
    return;
  }
  res.set_content_provider(length, item.content_type,
                           [this, read, length, delivery](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                             // The other deliveries declare the full length but send only up to
                             // limit. For a 1000-byte item, Length sends all 1000, Short sends 500
                             // and Stall sends 16, and then the provider returns false.
                             std::size_t limit = length;
                             if (delivery == Delivery::Short) limit = length / 2;
                             if (delivery == Delivery::Stall) limit = std::min<std::size_t>(length, 16);
                             if (offset >= limit) {
                               // Stall then blocks this server thread until the destructor sets
                               // stopping_.
                               if (delivery == Delivery::Stall) {
                                 // Hold the connection open without a byte until the end.
                                 std::unique_lock lock(mutex_);
                                 changed_.wait(lock, [this] { return stopping_; });
                               }
                               return false;  // closes the connection early
                             }
                             std::string block = read(offset, std::min(kBlock, limit - offset));
                             return sink.write(block.data(), block.size());
                           });
}

nlohmann::json config_entry(const std::string& key, const std::string& value, bool enabled,
                            const std::string& scope_ref) {
  // Builds one config record with global scope from the given key, value, enabled flag and scope
  // reference.
  return {{"scopeType", "global"}, {"scopeRef", scope_ref}, {"envKey", key}, {"valueTemplate", value},
          {"enabled", enabled}};
}

void offer_bundle(FakeService& service, const fs::path& work) {
  // The environment goes under tree/bundle, so the archive holds a top-level "bundle" folder.
  add_environment(work / "tree" / "bundle");
  pack(work / "tree", work / "bundle.7z");
  service.serve_file("bundle.7z", work / "bundle.7z", Delivery::Length);
  service.offer(service.url("/files/bundle.7z"));
}

}  // namespace runtime_test
