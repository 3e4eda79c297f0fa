// download_url_to_local against a download server on loopback: the confined road inside
// the data directory, the direct road elsewhere.
#include <gtest/gtest.h>

#include <httplib.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app_paths.hpp"
#include "helpers/command_harness.hpp"
#include "helpers/scratch.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_helpers::CommandAnswer;
using test_helpers::CommandHarness;
using test_helpers::read_bytes;
using test_helpers::ScratchDir;
using test_helpers::write_bytes;

// Serves two routes on a loopback port chosen by the system: one answers fixed image bytes, the
// other a 404. The listening thread starts in the constructor. The destructor stops the server
// before joining, so the join does not wait on a listener that never returns.
class DownloadServer {
 public:
  DownloadServer() {
    server_.Get("/result.png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string("\x89PNG\0body", 9), "image/png");
    });
    server_.Get("/gone.png", [](const httplib::Request&, httplib::Response& response) {
      response.status = 404;
      response.set_content("not here", "text/plain");
    });
    // bind_to_any_port picks a free port, and url() puts that port in every address.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks, so it runs on its own thread.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~DownloadServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

class Download : public testing::Test {
 protected:
  // Each test fails at once if the application's paths cannot be initialised from the harness's
  // app.
  void SetUp() override { ASSERT_TRUE(app_paths::init_app_paths(harness.app())); }

  CommandAnswer download(const std::string& url, const std::string& destination) const {
    return harness.call("download_url_to_local", {{"url", url}, {"destination", destination}});
  }

  CommandHarness harness;
  DownloadServer server;
  ScratchDir outside;
  // The length 9 is given explicitly so the string keeps its embedded NUL byte and everything
  // after it.
  const std::string png = std::string("\x89PNG\0body", 9);
};

TEST_F(Download, InsideTheDataDirectoryGoesThroughTheConfinedWrite) {
  // Sent with a "." in it: the answer is the destination exactly as sent.
  const std::string destination = (harness.data_dir() / "tasks" / "." / "t1" / "edit" / "result.png").string();
  auto answer = download(server.url("/result.png"), destination);
  ASSERT_EQ(answer.ok, true) << answer.error();
  // The answer is not normalised: the "." is still in it.
  EXPECT_EQ(answer.value, destination);
  EXPECT_EQ(read_bytes(destination), png);

  // A linked folder inside that leads outside is refused, and nothing lands there.
  fs::create_directory_symlink(outside.path(), harness.data_dir() / "tasks" / "x");
  // This path passes through the link, so once resolved it lies outside the data directory.
  const std::string through_link = (harness.data_dir() / "tasks" / "x" / "result.png").string();
  auto refused = download(server.url("/result.png"), through_link);
  EXPECT_EQ(refused.error(), "不允许访问数据目录外的路径: " + through_link);
  // The outside folder is still empty, so the refusal came before any write.
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(Download, ElsewhereTheFileIsWrittenDirectlyWithItsFolders) {
  const std::string destination = (outside / "a" / "b" / "result.png").string();
  auto answer = download(server.url("/result.png"), destination);
  ASSERT_EQ(answer.ok, true) << answer.error();
  EXPECT_EQ(answer.value, destination);
  EXPECT_EQ(read_bytes(destination), png);
}

// A 404 is tried on both roads. Neither writes the destination, and the confined road leaves no
// task folder behind either.
TEST_F(Download, AFailedDownloadWritesNothing) {
  for (const std::string& destination :
       {(harness.data_dir() / "tasks" / "t2" / "result.png").string(), (outside / "new" / "result.png").string()}) {
    auto answer = download(server.url("/gone.png"), destination);
    EXPECT_EQ(answer.ok, false);
    // rfind from position 0 checks that the error text starts with this prefix.
    EXPECT_EQ(answer.error().rfind("failed to download cloud artifact: ", 0), 0u) << answer.error();
    EXPECT_FALSE(fs::exists(destination));
  }
  EXPECT_FALSE(fs::exists(harness.data_dir() / "tasks" / "t2"));
  EXPECT_TRUE(fs::is_empty(outside.path()));

  // A destination with an embedded NUL byte is refused with its own message, and nothing is
  // written outside.
  auto nul = download(server.url("/result.png"), (outside / "a").string() + std::string(1, '\0') + "b");
  EXPECT_EQ(nul.error(), "file name contained an unexpected NUL byte");
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

}  // namespace
