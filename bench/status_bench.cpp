// Cost of one status stage against temporary files, beside the cost of the bare file
// operations it cannot avoid (write a temporary file, rename it over the target), measured in
// the same run. A run writes every status file at every stage, twice per text group, so a
// stage must stay close to those bare operations.
//
//   status_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "ztr_vellum/progress_feed.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;
namespace p = ztr_vellum::platform;
using ztr_vellum::progress_feed::TranslationStatusReporter;

namespace {

constexpr int kStages = 4000;

struct Scratch {
  fs::path root;
  Scratch() {
    root = fs::temp_directory_path() / ("ztv-status-bench-" + std::to_string(p::process_id()));
    fs::create_directories(root / "log" / "dist-run-log");
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::optional<fs::path>> files() const {
    return {root / "log" / "t1_status.json", root / "given.json",
            root / "log" / "dist-run-log" / "palette-status.json"};
  }
};

// A reporter in the middle of a run: every key of a successful run is present.
TranslationStatusReporter running_reporter(const Scratch& scratch) {
  TranslationStatusReporter reporter(scratch.files());
  reporter.started({.task_id = "t1", .input_path = scratch.root / "in.json",
                    .output_path = scratch.root / "out.json", .dwg_name = "总图.dwg",
                    .dwg_dir = "D:\\项目"});
  reporter.analyzing({.task_id = "t1", .dwg_name = "总图.dwg", .dwg_dir = "D:\\项目", .model = "m"});
  reporter.groups_ready({.total_groups = kStages, .source_char_count = 123456});
  reporter.group_done({.completed_groups = 1, .model = "m", .quota_multiplier = "1.5",
                       .billable_char_count = 100, .available_chars = 100000});
  return reporter;
}

// Two stages per group, as a run makes them.
void BM_StatusStages(benchmark::State& state) {
  Scratch scratch;
  TranslationStatusReporter reporter = running_reporter(scratch);
  std::int64_t i = 0;
  for (auto _ : state) {
    ++i;
    if (i % 2 == 0) {
      reporter.group_started({.index = i, .total = kStages, .group_id = "G" + std::to_string(i),
                              .paragraph_count = 3});
    } else {
      reporter.group_done({.completed_groups = i, .model = "m", .quota_multiplier = "1.5",
                           .billable_char_count = 100 + i, .available_chars = 100000 - i});
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["files"] = 3;
}

// Serialising the record alone.
void BM_SerialiseRecord(benchmark::State& state) {
  Scratch scratch;
  TranslationStatusReporter reporter = running_reporter(scratch);
  for (auto _ : state) {
    std::string text = p::to_platform_text(p::dump_indented(reporter.data()) + "\n");
    benchmark::DoNotOptimize(text);
  }
}

// The bare file operations of one stage over the same three files: open, write, close the
// temporary file and rename it over the target, with no folder check and no serialising.
void BM_BareReplace(benchmark::State& state) {
  Scratch scratch;
  TranslationStatusReporter reporter = running_reporter(scratch);
  std::string text = p::dump_indented(reporter.data()) + "\n";
  std::vector<std::pair<std::string, std::string>> files;
  for (const auto& file : scratch.files()) files.emplace_back(file->string() + ".tmp", file->string());
  for (auto _ : state) {
    for (const auto& [temporary, target] : files) {
#ifdef _WIN32
      std::FILE* out = std::fopen(temporary.c_str(), "wb");
      std::fwrite(text.data(), 1, text.size(), out);
      std::fclose(out);
      std::remove(target.c_str());
      std::rename(temporary.c_str(), target.c_str());
#else
      int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (::write(fd, text.data(), text.size()) < 0) state.SkipWithError("write failed");
      ::close(fd);
      ::rename(temporary.c_str(), target.c_str());
#endif
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["files"] = 3;
}

}  // namespace

BENCHMARK(BM_StatusStages)->Iterations(kStages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BareReplace)->Iterations(kStages)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialiseRecord)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
