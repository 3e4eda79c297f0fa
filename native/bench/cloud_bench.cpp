// The cloud engine's heavy paths: a large result download from the loopback fake, cloud
// task creation with large images through the real executable's transport, and the
// project document of a large result. Each reports its peak resident memory.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "cloud_task.hpp"
#include "helpers/fake_cloud.hpp"
#include "helpers/python_sandbox.hpp"
#include "helpers/scratch.hpp"
#include "helpers/vendrel_process.hpp"
#include "support/file_io.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Converts ru_maxrss from kilobytes (its unit on Linux) to MiB, so 204800 becomes 200. It is the
// high-water mark for the whole process lifetime and never falls, so a later reading can only
// equal or exceed an earlier one.
double own_peak_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// VmHWM of a live process, in MiB.
double peak_mib_of(pid_t pid) {
  // Reads from Linux procfs. Call it while the process is alive, because the entry is gone once
  // the process has been reaped.
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    // Skips the six characters of "VmHWM:". std::stod passes over the leading spaces and stops at
    // " kB", so "VmHWM:   512000 kB" gives 500 MiB.
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;
  }
  // Returns 0 when the file cannot be read or has no VmHWM line.
  return 0;
}

void DownloadToFile(benchmark::State& state) {
  // 200ull << 20 is 209715200 bytes (200 MiB). It is unsigned 64-bit so that multiplying it by the
  // iteration count cannot overflow.
  const std::uint64_t size = 200ull << 20;
  test_helpers::ScratchDir dir;
  fake_cloud::FakeCloud fake;
  fake.generate_file("big.bin", size);
  // The baseline is taken after the fake has generated its file. Any peak from set-up is already
  // included, so the after counter shows only a rise caused by the downloads.
  const double before = own_peak_mib();
  for (auto _ : state) {
    auto done = cloud_api::download_url_to_file(fake.file_url("big.bin"), dir / "big.bin");
    // A failed download marks the run skipped with its error text instead of aborting the whole
    // program.
    if (!done) state.SkipWithError(done.error().c_str());
  }
  // With three iterations this reports 3 × 200 MiB = 600 MiB.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_before_MiB"] = before;
  state.counters["peak_rss_after_MiB"] = own_peak_mib();
}
BENCHMARK(DownloadToFile)->Unit(benchmark::kMillisecond)->Iterations(3);

void CreateCloudTasksThroughTransport(benchmark::State& state) {
  python_test::Sandbox sandbox;
  fake_cloud::FakeCloud fake;
  fake.debit_refused("bench");  // claimed tasks end before the service does any work: at the renderer check (no interpreter here) or at the refused debit
  auto env = test_helpers::headless_environment(sandbox.root());
  // Every name points at the fake, so whichever region's address the executable uses reaches the
  // loopback server.
  for (const char* name : {"TOLVANE_CLOUD_API_BASE_URL_ZH_CN", "VITE_CLOUD_API_BASE_URL_ZH_CN",
                           "TOLVANE_CLOUD_API_BASE_URL_INTL", "VITE_CLOUD_API_BASE_URL_INTL"}) {
    env.set[name] = fake.base();
  }
  test_helpers::VendrelProcess app(sandbox.install_executable(VENDREL_EXE), env);
  // Consumes the first line the process writes before any request is sent.
  app.read_json();
  json bytes = json::array();
  // Builds 10 Mi numbers from 0 to 255. Dumped, they average about 3.6 characters each with their
  // commas, so the three items make a line of roughly 107 MiB.
  for (int i = 0; i < 10 * 1024 * 1024; ++i) bytes.push_back(i % 256);
  json items = json::array();
  for (int i = 0; i < 3; ++i) {
    items.push_back({{"fileName", "page" + std::to_string(i) + ".png"}, {"sourceLang", "ja"}, {"targetLang", "en"},
                     {"modelKey", "m"}, {"ignoreProduct", true}, {"accessToken", "tok"}, {"imageBytes", bytes}});
  }
  // The request is serialised once, outside the timed loop.
  const std::string line = json{{"id", 1}, {"cmd", "create_cloud_translation_tasks"},
                                {"args", {{"request", {{"items", items}}}}}}.dump();
  // Replacing both trees with null frees them, so the benchmark process keeps only the dumped
  // string.
  bytes = nullptr;
  items = nullptr;
  for (auto _ : state) {
    app.send_line(line);
    auto reply = app.read_json(600000);
    // A reply counts as success when it arrives and carries an "ok" key.
    if (!reply || !reply->contains("ok")) state.SkipWithError("creation failed");
  }
  state.counters["request_MiB"] = static_cast<double>(line.size()) / (1 << 20);
  // The peak is read before stdin is closed and the process reaped, while /proc still has its
  // entry.
  state.counters["app_peak_rss_MiB"] = peak_mib_of(app.pid());
  app.close_input();
  app.wait();
}
BENCHMARK(CreateCloudTasksThroughTransport)->Unit(benchmark::kMillisecond)->Iterations(1);

void ProjectDocumentOfALargeResult(benchmark::State& state) {
  test_helpers::ScratchDir dir;
  // The 8000 × 8000 image is written once; each iteration reads it and rewrites project.json.
  test_helpers::write_bytes(dir / "inpainted.png", fake_cloud::png_bytes(8000, 8000));
  const double before = own_peak_mib();
  for (auto _ : state) {
    auto built = cloud_task::build_cloud_project_json("page.png", dir / "inpainted.png", dir / "project.json");
    if (!built) state.SkipWithError(built.error().c_str());
  }
  state.counters["peak_rss_before_MiB"] = before;
  state.counters["peak_rss_after_MiB"] = own_peak_mib();
}
BENCHMARK(ProjectDocumentOfALargeResult)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
