// Commands that move whole files: a batch of 1,000 picked files copied into their work
// directories, and data-directory reads and writes through the dispatcher with their
// JSON byte arrays (the transport's dump included). The replace benchmarks show what the
// flushed temporary file of every write costs against a plain overwrite.
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "helpers/scratch.hpp"
#include "commands/dispatcher.hpp"
#include "commands/task_creation.hpp"
#include "state.hpp"
#include "support/file_io.hpp"

namespace {

namespace fs = std::filesystem;

// Benchmarks share the tests' throw-away folder.
using TempDir = test_helpers::ScratchDir;

// An application state in a throw-away HOME, registered with its own handle.
struct Application {
  // HOME is pointed at the scratch folder and XDG_DATA_HOME is unset, so paths derived from the
  // home directory stay inside it. `home` is the first member, so it already exists when the body
  // runs.
  Application() {
    ::setenv("HOME", home.path().c_str(), 1);
    ::unsetenv("XDG_DATA_HOME");
    data_dir = home.path() / "data";
    fs::create_directories(data_dir);
    auto created = state::AppState::create(data_dir, app);
    if (!created) throw std::runtime_error(created.error());
    state = std::make_shared<state::AppState>(std::move(*created));
    // Registering the state is what lets commands::dispatch find it through `app`.
    app.manage(state);
  }

  // One call through the dispatcher; the answer is dumped as the transport would.
  std::size_t call(const std::string& name, nlohmann::json args) const {
    std::size_t answered = 0;
    bool ok = false;
    shell::CommandCall call{name, std::move(args), "main", shell::Reply([&](bool success, const shell::Value& value) {
                              ok = success;
                              answered = value.dump().size();
                            })};
    commands::dispatch(app, call);
    if (!ok) throw std::runtime_error(name + " failed");
    return answered;
  }

  // Members are destroyed in reverse order, so the state and handle are released before this
  // scratch HOME is removed.
  TempDir home;
  fs::path data_dir;
  shell::AppHandle app;
  std::shared_ptr<state::AppState> state;
};

void BM_CreateBatch1000(benchmark::State& bench) {
  // The argument is the size of each picked file: 100 KiB or 2 MiB.
  const std::size_t size = static_cast<std::size_t>(bench.range(0));
  constexpr int kFiles = 1000;
  Application application;
  TempDir pictures;
  std::vector<std::string> paths;
  const std::string content(size, 'x');
  for (int i = 0; i < kFiles; ++i) {
    paths.push_back((pictures.path() / ("page" + std::to_string(i) + ".png")).string());
    if (!support::write_file(paths.back(), content)) throw std::runtime_error("write failed");
  }
  // The same request, with the same 1,000 paths, is reused by every iteration.
  commands::CreateBatchTranslationRequest request{paths, "ja", "en", "same_dir", std::nullopt};
  for (auto _ : bench) {
    auto created = commands::create_batch_translation_tasks(*application.state, request);
    if (!created) throw std::runtime_error(created.error());
    benchmark::DoNotOptimize(created->size());
    bench.PauseTiming();
    // Removing the work directories untimed means each timed copy starts with no task folders.
    fs::remove_all(application.data_dir / "tasks");
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * kFiles);
  // The product is computed in 64 bits. At 2 MiB that is 1000 × 2 MiB ≈ 1.95 GiB per iteration.
  bench.SetBytesProcessed(bench.iterations() * kFiles * static_cast<std::int64_t>(size));
}
// Only two iterations are run, because each copies up to about 2 GB. Wall time is used since the
// work is file I/O.
BENCHMARK(BM_CreateBatch1000)->Arg(100 << 10)->Arg(2 << 20)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

// Every element is a separate JSON number from 0 to 250, each fitting in a byte, the shape in
// which byte arrays cross the dispatcher.
nlohmann::json byte_array(std::size_t size) {
  nlohmann::json array = nlohmann::json::array();
  for (std::size_t i = 0; i < size; ++i) array.push_back(static_cast<int>(i % 251));
  return array;
}

void BM_ReadDataDirFile(benchmark::State& bench) {
  const std::size_t size = static_cast<std::size_t>(bench.range(0));
  Application application;
  // The file lies inside the data directory the application state was created with.
  const fs::path file = application.data_dir / "tasks" / "t1" / "source.png";
  fs::create_directories(file.parent_path());
  if (!support::write_file(file, std::string(size, 'x'))) throw std::runtime_error("write failed");
  // The dumped answer's size is kept alive so the call cannot be optimised away.
  for (auto _ : bench) benchmark::DoNotOptimize(application.call("read_data_dir_file", {{"path", file.string()}}));
  // Throughput counts the file's bytes, not the larger dumped answer.
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_ReadDataDirFile)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteDataDirFile(benchmark::State& bench) {
  const std::size_t size = static_cast<std::size_t>(bench.range(0));
  Application application;
  const fs::path file = application.data_dir / "tasks" / "t1" / "mask.png";
  // The arguments are built once, but `call` takes them by value. Each timed iteration therefore
  // copies the whole array, up to 20 Mi elements.
  const nlohmann::json args = {{"path", file.string()}, {"bytes", byte_array(size)}};
  for (auto _ : bench) benchmark::DoNotOptimize(application.call("write_data_dir_file", args));
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(size));
}
BENCHMARK(BM_WriteDataDirFile)->Arg(1 << 20)->Arg(20 << 20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Replacing a file through a flushed temporary file, against truncating it in place.
void BM_ReplaceFile(benchmark::State& bench) {
  const std::size_t size = static_cast<std::size_t>(bench.range(0));
  // The second argument selects replace_file (nonzero) or write_file (zero).
  const bool flushed = bench.range(1) != 0;
  TempDir dir;
  const fs::path file = dir.path() / "f.bin";
  const std::string content(size, 'x');
  for (auto _ : bench) {
    bool written = flushed ? static_cast<bool>(support::replace_file(file, content))
                           : static_cast<bool>(support::write_file(file, content));
    if (!written) throw std::runtime_error("write failed");
  }
  bench.SetBytesProcessed(bench.iterations() * static_cast<std::int64_t>(size));
  bench.SetLabel(flushed ? "temporary+fsync+rename" : "truncate in place");
}
// Each size is run both ways, giving four cases.
BENCHMARK(BM_ReplaceFile)
    ->Args({1 << 20, 0})
    ->Args({1 << 20, 1})
    ->Args({20 << 20, 0})
    ->Args({20 << 20, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
