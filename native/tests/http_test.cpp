/*
 * Tests the http::Client wrapper against cpp-httplib servers on loopback. The tests cover query
 * encoding, bearer tokens and JSON bodies, multipart forms, redirect rules, error statuses,
 * timeouts, transport failures, proxy bypass, streamed downloads with head, data and progress
 * handlers, aborts, one client on many threads, and the rule against plain http. Most tests
 * register handlers on a Peer that record what arrived, start it, then send through a newly built
 * client. The fixture runs http::global_init before each test.
 */
#include "support/http.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// An HTTP peer on 127.0.0.1 at a port the system picks, served from its own thread.
class Peer {
 public:
  // Public so tests can add routes before start().
  httplib::Server server;

  // Binding happens here, and the chosen port is kept for url().
  Peer() { port_ = server.bind_to_any_port("127.0.0.1"); }
  ~Peer() {
    // Only a started peer has a thread to stop and join.
    if (thread_.joinable()) {
      // stop() only reaches a server whose loop has begun.
      while (!server.is_running()) std::this_thread::yield();
      server.stop();
      thread_.join();
    }
  }
  // Starts answering; the socket listens from construction, so no request is lost.
  void start() {
    // listen_after_bind runs the accept loop on the socket bound in the constructor until stop()
    // is called.
    thread_ = std::thread([this] { server.listen_after_bind(); });
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  int port_ = 0;
  std::thread thread_;
};

http::Client client(http::ClientOptions options = {}) {
  auto built = http::Client::build(options);
  // A failed build is reported with its error text.
  EXPECT_TRUE(built.has_value()) << built.error();
  return *built;
}

std::string header(const httplib::Request& request, const char* name) {
  // The "<absent>" marker keeps a missing header apart from an empty one.
  return request.has_header(name) ? request.get_header_value(name) : "<absent>";
}

// A loopback port on which nothing listens: bound once by the system, then released.
int closed_port() {
  // Port 0 makes the system pick a free port. getsockname reads the port back, and close releases
  // it, so a later connect finds no listener.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ::close(fd);
  // sin_port is in network byte order, hence ntohs.
  return ntohs(address.sin_port);
}

}  // namespace

class Http : public ::testing::Test {
 protected:
  // ASSERT in SetUp stops the test if global initialisation fails.
  void SetUp() override { ASSERT_TRUE(http::global_init().has_value()); }
};

TEST_F(Http, GetSendsQueryParametersEncodedInOrder) {
  Peer peer;
  std::vector<std::string> targets;
  std::vector<std::string> authorizations;
  peer.server.Get("/translate-releases/check", [&](const httplib::Request& req, httplib::Response& res) {
    targets.push_back(req.target);
    authorizations.push_back(header(req, "Authorization"));
    res.set_content(R"({"hasUpdate":false})", "application/json");
  });
  peer.start();

  http::Request request;
  request.url = peer.url("/translate-releases/check");
  // Per the expected URL, space becomes %20, & becomes %26, = becomes %3D, / becomes %2F and é
  // becomes %C3%A9. The parameters keep their given order.
  request.query = {{"platform", "MACOS_X64"}, {"currentVersion", "1.4.4"}, {"q", "a b&c=d/é"}};
  auto response = client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_TRUE(response->success());
  EXPECT_EQ(response->body, R"({"hasUpdate":false})");
  EXPECT_EQ(response->content_type, "application/json");
  // 19 is the byte length of the JSON body sent by the handler.
  EXPECT_EQ(response->content_length, 19u);
  EXPECT_EQ(response->url, request.url + "?platform=MACOS_X64&currentVersion=1.4.4&q=a%20b%26c%3Dd%2F%C3%A9");

  // Parameters join a query that the address already carries.
  request.url += "?lang=zh";
  // The URL now already has ?lang=zh, so the parameters must be joined with '&'.
  request.query = {{"platform", "MACOS_X64"}};
  ASSERT_TRUE(client().send(request).has_value());

  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0],
            "/translate-releases/check?platform=MACOS_X64&currentVersion=1.4.4&q=a%20b%26c%3Dd%2F%C3%A9");
  // The existing query stays first, and the new parameters follow.
  EXPECT_EQ(targets[1], "/translate-releases/check?lang=zh&platform=MACOS_X64");
  // Without bearer_token, no Authorization header is sent.
  EXPECT_EQ(authorizations[0], "<absent>");
}

TEST_F(Http, JsonPostCarriesBearerTokenAndBody) {
  Peer peer;
  httplib::Request seen;
  peer.server.Post("/points/cloud-task/debit", [&](const httplib::Request& req, httplib::Response& res) {
    seen = req;
    res.status = 201;
    res.set_content(R"({"cost":3,"balanceAfter":7})", "application/json");
  });
  peer.start();

  http::Request request;
  request.method = "POST";
  request.url = peer.url("/points/cloud-task/debit");
  request.bearer_token = "token-123";
  request.json_body = R"({"clientTaskId":"t1","modelKey":"m","productType":"cloud.image_translate"})";
  // The options struct is built with designated initialisers, so unnamed fields keep their
  // defaults.
  auto response = client({.timeout = std::chrono::seconds(60)}).send(request);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 201);
  EXPECT_EQ(response->body, R"({"cost":3,"balanceAfter":7})");

  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(header(seen, "Authorization"), "Bearer token-123");
  EXPECT_EQ(header(seen, "Content-Type"), "application/json");
  // json_body is sent byte for byte, with Content-Type application/json.
  EXPECT_EQ(seen.body, *request.json_body);
}

TEST_F(Http, MultipartFormArrivesPartByPart) {
  Peer peer;
  std::vector<httplib::MultipartFormData> parts;
  std::string content_type;
  // With a ContentReader handler, the multipart body is streamed. The first callback opens each
  // part, and the second appends that part's content chunks.
  peer.server.Post("/tasks/multipart", [&](const httplib::Request& req, httplib::Response& res,
                                           const httplib::ContentReader& reader) {
    content_type = header(req, "Content-Type");
    reader(
        [&](const httplib::MultipartFormData& part) {
          parts.push_back(part);
          return true;
        },
        [&](const char* data, size_t length) {
          parts.back().content.append(data, length);
          return true;
        });
    res.set_content(R"({"id":"c1","status":"queued"})", "application/json");
  });
  peer.start();

  // The explicit length keeps the embedded NUL bytes, which a plain C string would cut off.
  const std::string image("\x89PNG\r\n\x1a\n\0\0binary", 17);
  http::Request request;
  request.method = "POST";
  request.url = peer.url("/tasks/multipart");
  request.bearer_token = "tok";
  request.form = {
      http::FormPart::text("productType", "cloud.image_translate"),
      http::FormPart::text("input", R"({"sourceLang":"ja"})"),
      http::FormPart::text("clientTaskId", "task-1"),
      http::FormPart::file("image", image, "photo.JPG", "image/jpeg"),
  };
  auto response = client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200);

  EXPECT_THAT(content_type, StartsWith("multipart/form-data; boundary="));
  // Parts arrive in the order listed. Text parts have no file name and no content type.
  ASSERT_EQ(parts.size(), 4u);
  struct Expected {
    const char* name;
    std::string content;
    const char* file_name;
    const char* content_type;
  };
  std::vector<Expected> expected = {
      {"productType", "cloud.image_translate", "", ""},
      {"input", R"({"sourceLang":"ja"})", "", ""},
      {"clientTaskId", "task-1", "", ""},
      {"image", image, "photo.JPG", "image/jpeg"},
  };
  for (std::size_t i = 0; i < parts.size(); ++i) {
    EXPECT_EQ(parts[i].name, expected[i].name);
    EXPECT_EQ(parts[i].content, expected[i].content) << expected[i].name;
    EXPECT_EQ(parts[i].filename, expected[i].file_name) << expected[i].name;
    EXPECT_EQ(parts[i].content_type, expected[i].content_type) << expected[i].name;
  }
}

TEST_F(Http, RedirectsAreFollowedOnlyToHttp) {
  Peer peer;
  peer.server.Get("/old", [&](const httplib::Request&, httplib::Response& res) {
    // set_redirect answers 302 with a Location header. The "moved" body must not reach the caller.
    res.set_redirect(peer.url("/new"));
    res.set_content("moved", "text/plain");
  });
  peer.server.Get("/new", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("final", "text/plain");
  });
  peer.server.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
    // An endless self-redirect must end in an error whose text contains "10".
    res.set_redirect(peer.url("/loop"));
  });
  // libcurl on its own would follow a redirect to ftp.
  peer.server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("ftp://127.0.0.1/bundle.7z");
  });
  peer.start();

  http::Request request;
  request.url = peer.url("/old");
  auto response = client().send(request);
  ASSERT_TRUE(response.has_value()) << response.error();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, "final");
  EXPECT_EQ(response->url, peer.url("/new"));

  // A download sees only the final answer's head.
  std::vector<long> heads;
  http::DownloadHandlers handlers;
  handlers.on_head = [&](const http::Response& head) -> Status {
    heads.push_back(head.status);
    EXPECT_EQ(head.content_type, "text/plain");
    EXPECT_EQ(head.content_length, 5u);
    return {};
  };
  // The download follows the redirect chain, but on_head fires once, for the final 200 with its
  // 5-byte body.
  ASSERT_TRUE(client().download(request, handlers).has_value());
  EXPECT_EQ(heads, std::vector<long>{200});

  request.url = peer.url("/loop");
  auto looping = client().send(request);
  ASSERT_FALSE(looping.has_value());
  EXPECT_THAT(looping.error(), HasSubstr("10"));

  request.url = peer.url("/to-ftp");
  auto to_ftp = client().send(request);
  ASSERT_FALSE(to_ftp.has_value());
  EXPECT_THAT(to_ftp.error(), HasSubstr("\"ftp\" not supported"));

  // A scheme other than http or https is refused even on the first request, not only on redirects.
  request.url = "file:///etc/passwd";
  auto direct = client().send(request);
  ASSERT_FALSE(direct.has_value());
  EXPECT_THAT(direct.error(), HasSubstr("\"file\" not supported"));
}

TEST_F(Http, ErrorStatusIsAnAnswerWithItsBody) {
  Peer peer;
  peer.server.Post("/inpaint", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    res.set_content(R"({"error":"out of memory"})", "application/json");
  });
  peer.server.Get("/tasks/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("no such task", "text/plain");
  });
  peer.start();

  http::Request request;
  request.method = "POST";
  request.url = peer.url("/inpaint");
  request.json_body = "{}";
  auto failed = client({.no_proxy = true}).send(request);
  ASSERT_TRUE(failed.has_value()) << failed.error();
  EXPECT_EQ(failed->status, 500);
  EXPECT_FALSE(failed->success());
  EXPECT_EQ(failed->body, R"({"error":"out of memory"})");
  // The wording depends on the status range: 5xx is a server error and 4xx is a client error. A
  // success such as 204 gives nullopt.
  EXPECT_EQ(http::status_error(*failed),
            "HTTP status server error (500 Internal Server Error) for url (" + request.url + ")");

  http::Request get;
  get.url = peer.url("/tasks/missing");
  auto missing = client().send(get);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->body, "no such task");
  EXPECT_EQ(http::status_error(*missing),
            "HTTP status client error (404 Not Found) for url (" + get.url + ")");

  http::Response fine;
  fine.status = 204;
  EXPECT_EQ(http::status_error(fine), std::nullopt);
}

TEST_F(Http, StatusTexts) {
  EXPECT_EQ(http::status_text(200), "200 OK");
  EXPECT_EQ(http::status_text(402), "402 Payment Required");
  EXPECT_EQ(http::status_text(404), "404 Not Found");
  // A code with no known reason phrase gets the "<unknown status code>" text.
  EXPECT_EQ(http::status_text(599), "599 <unknown status code>");
}

TEST_F(Http, TotalTimeoutEndsAStalledAnswer) {
  Peer peer;
  std::promise<void> release;
  // A shared_future lets both handlers and their copies wait on one release.
  auto released = release.get_future().share();
  peer.server.Get("/slow", [released](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content("late", "text/plain");
  });
  // The headers, then not one byte of the body until released.
  peer.server.Get("/stalled-body", [released](const httplib::Request&, httplib::Response& res) {
    // Announces 1000 bytes. The provider then blocks until release and returns false, so no body
    // byte is ever sent.
    res.set_content_provider(1000, "application/octet-stream",
                             [released](size_t, size_t, httplib::DataSink&) {
                               released.wait();
                               return false;
                             });
  });
  peer.start();

  // The 200 ms limit is a total timeout, so it applies while waiting for the head and while the
  // body stalls.
  const auto stalled = client({.timeout = std::chrono::milliseconds(200)});
  http::Request request;
  request.url = peer.url("/slow");
  bool answered = true;
  auto before_head = stalled.send(request, &answered);
  ASSERT_FALSE(before_head.has_value());
  EXPECT_THAT(before_head.error(), HasSubstr("timed out"));
  // answered says whether a head arrived before the failure: false here, true for the stalled body
  // below.
  EXPECT_FALSE(answered);

  request.url = peer.url("/stalled-body");
  auto during_body = stalled.send(request, &answered);
  // Release comes only after the client has given up, so both handlers can return and the peer can
  // stop.
  release.set_value();
  ASSERT_FALSE(during_body.has_value());
  EXPECT_THAT(during_body.error(), HasSubstr("timed out"));
  EXPECT_TRUE(answered);
}

TEST_F(Http, TransportFailureGivesTheLibraryMessage) {
  http::Request request;
  // A refused connection must give the library's message, which contains "connect".
  request.url = "http://127.0.0.1:" + std::to_string(closed_port()) + "/health";
  auto response = client().send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error(), HasSubstr("connect"));

  // A header that would smuggle in another one is refused before anything is sent.
  request.bearer_token = "token\r\nX-Injected: 1";
  auto refused = client().send(request);
  ASSERT_FALSE(refused.has_value());
  // The line break in the token is caught before any connection, with this exact message.
  EXPECT_EQ(refused.error(), "invalid HTTP header: it contains a line break");
}

TEST_F(Http, NoProxyReachesLoopbackPastAConfiguredProxy) {
  // Set before any thread of this test exists; libcurl reads it from the C environment.
  const std::string proxy = "http://127.0.0.1:" + std::to_string(closed_port());
  ::setenv("http_proxy", proxy.c_str(), 1);
  ::unsetenv("no_proxy");
  ::unsetenv("NO_PROXY");

  {
    // The peer lives in its own scope, so its threads end before http_proxy is removed.
    Peer peer;
    peer.server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"status":"ok","service":"inpaint"})", "application/json");
    });
    peer.start();

    http::Request request;
    request.url = peer.url("/health");
    // The proxy points at a closed port, so going through it fails. The no_proxy option bypasses
    // it and reaches the peer directly.
    auto via_proxy = client().send(request);
    EXPECT_FALSE(via_proxy.has_value());
    auto direct = client({.no_proxy = true}).send(request);
    ASSERT_TRUE(direct.has_value()) << direct.error();
    EXPECT_EQ(direct->body, R"({"status":"ok","service":"inpaint"})");
  }
  ::unsetenv("http_proxy");  // the peer's threads are gone again
}

TEST_F(Http, StreamedDownloadReportsLengthAndProgress) {
  // 300 × 1024 + 17 = 307217 bytes. That spans several blocks and is not a multiple of the
  // 65536-byte chunk.
  const std::string blob(300 * 1024 + 17, 'b');
  Peer peer;
  peer.server.Get("/bundle.7z", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob, "application/octet-stream");
  });
  peer.server.Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [&](size_t offset, httplib::DataSink& sink) {
                                       // The provider is called with the running offset and writes
                                       // up to 65536 bytes per call. done() after the last chunk
                                       // ends the chunked body.
                                       if (offset < blob.size()) {
                                         sink.write(blob.data() + offset,
                                                    std::min<size_t>(65536, blob.size() - offset));
                                       } else {
                                         sink.done();
                                       }
                                       return true;
                                     });
  });
  peer.start();

  for (const char* path : {"/bundle.7z", "/chunked"}) {
    // Only the Content-Length route announces a total. For the chunked route, both the head length
    // and the progress total are nullopt.
    const bool announced = std::string(path) == "/bundle.7z";
    std::vector<std::string> events;
    std::string stored;
    std::uint64_t last_received = 0;
    http::DownloadHandlers handlers;
    handlers.on_head = [&](const http::Response& head) -> Status {
      events.push_back("head " + std::to_string(head.status));
      // on_head must run before any data, while stored is still empty.
      EXPECT_TRUE(stored.empty());
      EXPECT_EQ(head.content_length, announced ? std::optional<std::uint64_t>(blob.size())
                                               : std::nullopt);
      return {};
    };
    handlers.on_data = [&](std::string_view block) -> Status {
      // Back-to-back blocks collapse into a single "data" event, so the log shows the head came
      // before all data and nothing came after it.
      if (events.back() != "data") events.push_back("data");
      stored.append(block);
      return {};
    };
    handlers.on_progress = [&](std::uint64_t received, std::optional<std::uint64_t> total) {
      EXPECT_EQ(received, stored.size());
      // Progress must rise strictly and always equal the bytes already passed to on_data.
      EXPECT_GT(received, last_received);
      last_received = received;
      EXPECT_EQ(total, announced ? std::optional<std::uint64_t>(blob.size()) : std::nullopt);
    };

    http::Request request;
    request.url = peer.url(path);
    auto head = client().download(request, handlers);
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_EQ(head->status, 200);
    // The response that download returns carries only the head. The body went to on_data.
    EXPECT_TRUE(head->body.empty());
    EXPECT_EQ(events, (std::vector<std::string>{"head 200", "data"})) << path;
    EXPECT_EQ(stored.size(), blob.size()) << path;
    EXPECT_EQ(stored, blob) << path;
    EXPECT_EQ(last_received, blob.size()) << path;
  }
}

TEST_F(Http, DownloadHandlersCanAbort) {
  Peer peer;
  // 1 MiB is more than one block, so an abort at the first block leaves data unsent.
  const std::string blob(1 << 20, 'z');
  peer.server.Get("/bundle.7z", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(blob, "application/octet-stream");
  });
  peer.server.Get("/gone", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("<html>not here</html>", "text/html");
  });
  peer.start();

  // The sink fails on its first block: the failure is the answer, nothing more arrives.
  int blocks = 0;
  http::DownloadHandlers sink;
  sink.on_data = [&](std::string_view) -> Status {
    ++blocks;
    // A failed Status from on_data stops the transfer and becomes the download's error word for
    // word.
    return fail("runtime_bundle_write_failed:No space left on device (os error 28)");
  };
  http::Request request;
  request.url = peer.url("/bundle.7z");
  auto aborted = client().download(request, sink);
  ASSERT_FALSE(aborted.has_value());
  EXPECT_EQ(aborted.error(), "runtime_bundle_write_failed:No space left on device (os error 28)");
  // blocks staying at 1 shows that no further data arrived after the failure.
  EXPECT_EQ(blocks, 1);

  // An error status refused at the head: no body byte reaches the sink.
  http::DownloadHandlers refusing;
  refusing.on_head = [](const http::Response& head) -> Status {
    // A failure returned from on_head stops before any body. For a 404, the error becomes
    // "runtime_bundle_download_http:404 Not Found".
    if (!head.success()) return fail("runtime_bundle_download_http:" + http::status_text(head.status));
    return {};
  };
  refusing.on_data = [&](std::string_view) -> Status {
    ADD_FAILURE() << "body of a refused answer delivered";
    return {};
  };
  request.url = peer.url("/gone");
  auto refused = client().download(request, refusing);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "runtime_bundle_download_http:404 Not Found");
}

TEST_F(Http, OneClientServesSeveralThreads) {
  Peer peer;
  peer.server.Get("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_param_value("n"), "text/plain");
  });
  peer.start();

  // One const client is shared by six threads of ten requests each. Every request sends a distinct
  // n = t*100 + i, e.g. 203 for thread 2, request 3, so a mixed-up answer shows as a mismatch.
  const http::Client shared = client({.timeout = std::chrono::seconds(60), .no_proxy = true});
  std::vector<std::thread> threads;
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        http::Request request;
        request.url = peer.url("/echo");
        std::string n = std::to_string(t * 100 + i);
        request.query = {{"n", n}};
        auto response = shared.send(request);
        // Each thread writes only its own counter, so no lock is needed.
        if (!response || response->body != n) ++mismatches[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
}

TEST(HttpSecureOnly, OnlyHttpsOrLoopbackHttpPasses) {
  struct Case {
    std::string url;
    std::string base;
    std::optional<std::string> refused;
  };
  // refused holds the host named in the refusal, or nullopt when the address passes. Per the
  // table, any 127.x.x.x passes, localhost matches without regard to case but not as a name
  // prefix, only ::1 passes for IPv6, and a non-http scheme fails even on loopback.
  const std::vector<Case> table = {
      {"https://api.example.com/api", "", std::nullopt},
      {"HTTPS://api.example.com/", "", std::nullopt},
      {"http://127.0.0.1:9/api", "", std::nullopt},
      {"http://127.255.0.3/", "", std::nullopt},
      {"http://localhost:8080/", "", std::nullopt},
      {"http://LocalHost/", "", std::nullopt},
      {"http://[::1]:80/", "", std::nullopt},
      {"http://api.example.com/api", "", "api.example.com"},
      {"http://128.0.0.1/", "", "128.0.0.1"},
      {"http://localhost.example.com/", "", "localhost.example.com"},
      {"http://[::2]/", "", "[::2]"},
      {"ftp://127.0.0.1/", "", "127.0.0.1"},
      // A redirect's Location is read against the address it came from.
      {"/next", "http://127.0.0.1:5/a", std::nullopt},
      {"/next", "http://host.example/a", "host.example"},
      {"//elsewhere.example/x", "https://api.example.com/a", std::nullopt},
      {"http://elsewhere.example/x", "https://api.example.com/a", "elsewhere.example"},
  };
  for (const auto& [url, base, refused] : table) {
    // With a base, a relative Location is resolved first. "/next" from plain http on host.example
    // keeps that host and is refused, while "//elsewhere.example" from https stays https.
    EXPECT_EQ(http::insecure_host(url, base), refused) << url << " from " << base;
  }
  // An address that cannot be parsed counts as insecure too.
  EXPECT_TRUE(http::insecure_host("not a url").has_value());
}

TEST_F(Http, SecureOnlyClientRefusesPlainHttpBeforeConnectingAndOnRedirects) {
  Peer second;
  // second_hits counts arrivals, showing that a redirect to loopback http really reaches the
  // second peer.
  int second_hits = 0;
  second.server.Get("/landing", [&](const httplib::Request&, httplib::Response& res) {
    ++second_hits;
    res.set_content("landed", "text/plain");
  });
  second.start();
  Peer first;
  first.server.Get("/to-loopback", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(second.url("/landing"));
  });
  first.server.Get("/to-remote", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://remote.invalid/landing");
  });
  first.start();

  http::ClientOptions options;
  options.secure_only = true;
  auto secure = client(options);
  auto get = [](std::string url) {
    http::Request request;
    request.url = std::move(url);
    return request;
  };
  auto direct = secure.send(get("http://remote.invalid/api"));
  ASSERT_FALSE(direct);
  // The error names the host rather than a resolver failure, so the refusal happens before any
  // connection.
  EXPECT_EQ(direct.error(), "refusing plain http to remote.invalid");

  auto followed = secure.send(get(first.url("/to-loopback")));
  ASSERT_TRUE(followed) << followed.error();
  EXPECT_EQ(followed->body, "landed");
  EXPECT_EQ(second_hits, 1);

  auto redirected = secure.send(get(first.url("/to-remote")));
  ASSERT_FALSE(redirected);
  // Redirect targets are checked too: the 302 to a remote plain-http host fails with the same
  // message.
  EXPECT_EQ(redirected.error(), "refusing plain http to remote.invalid");

  // Without the option the wrapper's own rule (http and https anywhere) still holds.
  auto plain = client().send(get(first.url("/to-loopback")));
  ASSERT_TRUE(plain) << plain.error();
  // The count reaching 2 shows that the unrestricted client followed the same redirect.
  EXPECT_EQ(second_hits, 2);
}
