// The window's command bridge and asset protocol against the headless transport. Run
// under a virtual display: xvfb-run -a -s "-screen 0 1600x1000x24" build/native/bench/window_bench
// Each benchmark is one window session whose page measures itself and reports its
// figures as counters (microseconds unless named otherwise). Run one benchmark per
// process (--benchmark_filter=BM_BridgeBytes, ...): a second window session in one process
// gets a web process that cannot open the display.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <ext/stdio_filebuf.h>

#include "helpers/window_run.hpp"
#include "lib.hpp"
#include "shell/headless.hpp"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Wraps a script body in an async function on a minimal page. pct sorts a copy of the samples and
// takes index floor(n*p), capped at n-1, so 2000 samples at p=0.99 give index 1980.
std::string page(const std::string& body) {
  return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const I = window.__vendrel_internals;
const pct = (xs, p) => { const s = [...xs].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(s.length * p))]; };
(async () => {
)" + body + R"(
})();
</script></body></html>)";
}

// Answers the benchmark commands and returns true for each one it handles. Any other name,
// "record" included, gets false and no reply here.
bool bench_commands(const shell::AppHandle&, shell::CommandCall& call) {
  if (call.name == "noop") {
    call.reply.ok(nullptr);
    return true;
  }
  if (call.name == "size_of") {
    // A binary payload answers with its byte count. A JSON payload answers with the length of its
    // "data" array, or 0 when that key is absent.
    if (auto* bytes = std::get_if<shell::Bytes>(&call.payload)) {
      call.reply.ok(bytes->size());
    } else {
      call.reply.ok(std::get<json>(call.payload).value("data", json::array()).size());
    }
    return true;
  }
  if (call.name == "read_bytes") {
    // Bytes as a JSON array of numbers, the way the data-directory read answers.
    std::ifstream in(std::get<json>(call.payload).value("path", ""), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    call.reply.ok(shell::Value(shell::Bytes(data.begin(), data.end())));
    return true;
  }
  if (call.name == "rss_kib") {
    // This process and its direct children (the web and network processes).
    auto rss_of = [](const std::string& pid) -> long {
      std::ifstream status("/proc/" + pid + "/status");
      for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
      }
      return 0;
    };
    long total = rss_of(std::to_string(::getpid()));
    long children = 0;
    // Only direct children of this process are counted; a child's own children are left out.
    for (const auto& entry : fs::directory_iterator("/proc")) {
      std::string pid = entry.path().filename();
      if (!std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      // The command name in stat sits in parentheses and may contain spaces or ')'. The last ')'
      // is therefore used, and the state and parent pid follow it after one space. A process that
      // exits while the scan runs reads as empty text and is skipped.
      auto close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      std::string state;
      long ppid = 0;
      rest >> state >> ppid;
      if (ppid == ::getpid()) children += rss_of(pid);
    }
    call.reply.ok(json{{"app", total}, {"children", children}});
    return true;
  }
  return false;
}

void report(benchmark::State& state, const json& figures) {
  // Only numeric figures become counters; any other value the page records is dropped.
  for (const auto& [name, value] : figures.items()) {
    if (value.is_number()) state.counters[name] = value.get<double>();
  }
}

void BM_BridgeRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    test_helpers::WindowRun run;
    run.commands = bench_commands;
    // 200 unmeasured warm-up calls come first. Then 2000 sequential calls and 50 batches of 100
    // concurrent calls are timed, and milliseconds are multiplied by 1000 to give microseconds.
    // The page waits 1.5 s before sampling memory.
    run.add_page("/index.html", page(R"(
  for (let i = 0; i < 200; i++) await I.invoke("noop");
  const one = [];
  for (let i = 0; i < 2000; i++) { const t = performance.now(); await I.invoke("noop"); one.push(performance.now() - t); }
  const batch = [];
  for (let b = 0; b < 50; b++) {
    const t = performance.now();
    await Promise.all(Array.from({ length: 100 }, () => I.invoke("noop")));
    batch.push(performance.now() - t);
  }
  await new Promise((r) => setTimeout(r, 1500));
  const rss = await I.invoke("rss_kib");
  I.invoke("record", { p50_us: pct(one, 0.5) * 1000, p99_us: pct(one, 0.99) * 1000,
    batch100_p50_us: pct(batch, 0.5) * 1000, rss_app_kib: rss.app, rss_web_kib: rss.children });)"));
    run.run();
    report(state, run.recorded());
  }
}
BENCHMARK(BM_BridgeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

// The headless transport over pipes, driven from this process.
void BM_HeadlessRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    int to_app[2], from_app[2];
    if (::pipe(to_app) != 0 || ::pipe(from_app) != 0) {
      state.SkipWithError("pipe");
      return;
    }
    shell::Builder builder;
    // The same handler as the window benchmarks, so both transports answer the same noop.
    builder.invoke_handler(bench_commands);
    auto app = std::move(builder).build(run::inner({}));
    std::thread loop([&] {
      __gnu_cxx::stdio_filebuf<char> in_buf(to_app[0], std::ios::in);
      __gnu_cxx::stdio_filebuf<char> out_buf(from_app[1], std::ios::out);
      std::istream in(&in_buf);
      std::ostream out(&out_buf);
      shell::run_headless(app, in, out);
    });
    FILE* replies = ::fdopen(from_app[0], "r");
    char* line = nullptr;
    std::size_t capacity = 0;
    ::getline(&line, &capacity, replies);  // ready
    auto send = [&](int id) {
      std::string text = R"({"id":)" + std::to_string(id) + R"(,"cmd":"noop"})" + "\n";
      (void)!::write(to_app[1], text.data(), text.size());
    };
    std::vector<double> one, batch;
    // The first 200 round trips are discarded as warm-up, matching the page's 200 unmeasured
    // calls, so the two benchmarks time 2000 calls each.
    for (int i = 0; i < 2200; ++i) {
      auto start = std::chrono::steady_clock::now();
      send(i);
      ::getline(&line, &capacity, replies);
      if (i >= 200) one.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    for (int b = 0; b < 50; ++b) {
      auto start = std::chrono::steady_clock::now();
      // All 100 requests are written before any reply is read. The ids repeat across batches
      // because replies are only counted, not matched.
      for (int i = 0; i < 100; ++i) send(i);
      for (int i = 0; i < 100; ++i) ::getline(&line, &capacity, replies);
      batch.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    ::close(to_app[1]);
    loop.join();
    std::free(line);
    std::fclose(replies);
    auto pct = [](std::vector<double> xs, double p) {
      std::sort(xs.begin(), xs.end());
      // Same percentile rule as the page: 2000 samples at p=0.5 give index 1000.
      return xs[std::min(xs.size() - 1, static_cast<std::size_t>(xs.size() * p))];
    };
    report(state, json{{"p50_us", pct(one, 0.5)}, {"p99_us", pct(one, 0.99)}, {"batch100_p50_us", pct(batch, 0.5)}});
  }
}
BENCHMARK(BM_HeadlessRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_BridgeBytes(benchmark::State& state) {
  for (auto _ : state) {
    test_helpers::WindowRun run;
    run.commands = bench_commands;
    // Sends 1 MiB and 8 MiB of bytes (i & 255) twice each: as a JSON array of numbers and as a
    // Uint8Array. Each send is timed in milliseconds.
    run.add_page("/index.html", page(R"(
  const figures = {};
  for (const mib of [1, 8]) {
    const bytes = new Uint8Array(mib * 1048576).map((_, i) => i & 255);
    let t = performance.now();
    await I.invoke("size_of", { data: Array.from(bytes) });
    figures[`json_numbers_${mib}mib_ms`] = performance.now() - t;
    t = performance.now();
    await I.invoke("size_of", bytes);
    figures[`base64_bytes_${mib}mib_ms`] = performance.now() - t;
  }
  I.invoke("record", figures);)"));
    run.run();
    report(state, run.recorded());
  }
}
BENCHMARK(BM_BridgeBytes)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AssetProtocolAgainstCommand(benchmark::State& state) {
  for (auto _ : state) {
    test_helpers::WindowRun run;
    run.commands = bench_commands;
    const fs::path data = run.home().path() / ".local/share/com.tolvane.translate/tasks/t1";
    fs::create_directories(data);
    {
      // Twenty 1 MiB chunks of 'x' make a 20 MiB file; only its size and bytes matter, not the
      // image name.
      std::ofstream out(data / "big.png", std::ios::binary);
      std::string chunk(1 << 20, 'x');
      for (int i = 0; i < 20; ++i) out << chunk;
    }
    const std::string path = (data / "big.png").string();
    // The page reads the same file through the asset URL and through read_bytes; "same" is 1 when
    // both give the same byte length.
    run.add_page("/index.html", page(R"(
  const path = ")" + path + R"(";
  let t = performance.now();
  const viaAsset = (await (await fetch(I.assetUrl(path))).arrayBuffer()).byteLength;
  const asset_ms = performance.now() - t;
  t = performance.now();
  const viaCommand = new Uint8Array(await I.invoke("read_bytes", { path })).length;
  const command_ms = performance.now() - t;
  I.invoke("record", { asset_20mb_ms: asset_ms, command_20mb_ms: command_ms, same: viaAsset === viaCommand ? 1 : 0 });)"));
    run.run();
    report(state, run.recorded());
  }
}
BENCHMARK(BM_AssetProtocolAgainstCommand)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace


