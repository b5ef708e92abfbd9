// Driver benchmark: runs the built notes_cli on generated drawings of 100, 1,000 and 10,000 notes
// against the local demo service, and reports per size the driver's wall time and peak memory
// beside the time of the file work a run has to do anyway (reading the input, the status file
// replaces of every stage, writing the output), measured in the same run.
//
//   driver_bench [--sizes 100,1000,10000] [--build-dir DIR]
//
// DIR defaults to the directory above this program (the build tree), where it finds
// ztr_vellum/notes_cli and demo_service. POSIX only (it forks and reads the child's rusage).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"
#include "ztr_vellum/json_io.hpp"
#include "ztr_vellum/progress_feed.hpp"

// POSIX only (the build leaves it out on Windows): it runs and measures child processes.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace zp = ztr_vellum::platform;
namespace pf = ztr_vellum::progress_feed;
using zp::Json;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A drawing of `notes` TEXT notes, each far from the others, so each is a text group of its own
// (the heaviest case: every group has its own status stages).
Json drawing(int notes) {
  Json entities = Json::array();
  for (int i = 0; i < notes; ++i) {
    entities.push_back({{"handle", "H" + std::to_string(i)},
                        {"type", "TEXT"},
                        {"text", "钢筋混凝土柱 第" + std::to_string(i) + "号"},
                        {"style", "Standard"},
                        {"height", 2.5},
                        {"rotation", 0.0},
                        {"insert_point", Json::array({static_cast<double>(i % 100) * 100.0,
                                                      static_cast<double>(i / 100) * 100.0})}});
  }
  return Json{{"task_id", ""},
              {"source_lang", "zh"},
              {"target_lang", "en"},
              {"dwg_name", "bench.dwg"},
              {"dwg_dir", "D:\\bench"},
              {"entities", entities}};
}

struct ChildRun {
  int status = -1;
  double wall_seconds = 0;
  long peak_kib = 0;
};

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env_add,
            const fs::path& out_file) {
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  for (const auto& kv : env_add) ::putenv(const_cast<char*>(kv.c_str()));
  std::FILE* out = std::fopen(out_file.c_str(), "w");
  if (out != nullptr) {
    ::dup2(::fileno(out), 1);
    ::dup2(::fileno(out), 2);
  }
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(argv[0], argv.data());
  ::_exit(127);
}

ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env_add,
                   const fs::path& out_file) {
  ChildRun r;
  const auto start = Clock::now();
  const pid_t pid = spawn(args, env_add, out_file);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.wall_seconds = seconds_since(start);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_kib = usage.ru_maxrss;
  return r;
}

// The file work of a run with `groups` groups, done the way the driver's modules do it.
double file_work_seconds(const fs::path& input, const fs::path& output, std::int64_t groups,
                         const fs::path& scratch) {
  const Json output_data = zp::parse_json(zp::read_file(output));
  const auto start = Clock::now();
  const Json input_data = ztr_vellum::json_io::load_json_auto_encoding(input);
  pf::TranslationStatusReporter reporter(
      // The same three files the driver writes with --status-file: the task's own status file,
      // the given one and the stable one.
      std::vector<std::optional<fs::path>>{scratch / "task_status.json", scratch / "panel.json",
                                           scratch / "palette-status.json"});
  reporter.started({.task_id = "t", .input_path = input, .output_path = output});
  reporter.analyzing({.task_id = "t", .dwg_name = "", .dwg_dir = "", .model = ""});
  reporter.groups_ready({.total_groups = groups, .source_char_count = groups * 10});
  for (std::int64_t i = 1; i <= groups; ++i) {
    reporter.group_started({.index = i, .total = groups, .group_id = "G" + std::to_string(i),
                            .paragraph_count = 1});
  }
  for (std::int64_t i = 1; i <= groups; ++i) {
    reporter.group_done({.completed_groups = i, .model = "demo", .quota_multiplier = "1",
                         .billable_char_count = groups * 10, .available_chars = 1000});
  }
  reporter.writing_result();
  ztr_vellum::json_io::save_json_ascii(scratch / "out.json", output_data);
  reporter.completed({.available_chars = 1000, .model = "demo", .billable_char_count = 1});
  (void)input_data;
  return seconds_since(start);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {100, 1000, 10000};
  fs::path build_dir = zp::executable_path().parent_path().parent_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--sizes") {
      sizes.clear();
      std::stringstream list(argv[i + 1]);
      for (std::string item; std::getline(list, item, ',');) sizes.push_back(std::stoi(item));
    } else if (opt == "--build-dir") {
      build_dir = argv[i + 1];
    }
  }
  const fs::path driver = build_dir / "ztr_vellum" / "notes_cli";
  const fs::path service = build_dir / "demo_service";

  const fs::path work = fs::temp_directory_path() / ("ztv-bench-" + std::to_string(::getpid()));
  fs::create_directories(work / "auth");
  fs::create_directories(work / "cfg");
  fs::create_directories(work / "logs");
  zp::write_file(work / "auth" / "localStorage.json",
                 R"({"__IfcmmfsWwgwe__": {"tokenid": 1, "token": "bench-token", "uid": 1}})");

  const fs::path port_file = work / "port";
  const pid_t service_pid = spawn({service.string(), "--port-file", port_file.string(), "--token",
                                   "bench-token"},
                                  {}, work / "service.log");
  std::string port;
  for (int i = 0; i < 100 && port.empty(); ++i) {
    ::usleep(50000);
    if (fs::exists(port_file)) {
      port = zp::read_file(port_file);
      while (!port.empty() && (port.back() == '\n' || port.back() == '\r')) port.pop_back();
    }
  }
  if (port.empty()) {
    std::cerr << "the demo service did not start\n";
    ::kill(service_pid, SIGTERM);
    return 1;
  }

  const std::vector<std::string> env = {
      "ZT_AUTH_ROOT=" + (work / "auth").string(), "ZT_CONFIG_DATA_ROOT=" + (work / "cfg").string(),
      "ZT_LOG_ROOT=" + (work / "logs").string(), "ZT_CONFIG_DIR=" + work.string(),
      "ZT_API_BASE_URL=http://127.0.0.1:" + port, "ZT_TRANSLATOR_API_TIMEOUT=600"};

  std::printf("%8s %12s %12s %14s %10s %14s\n", "notes", "driver [s]", "peak [MiB]",
              "file work [s]", "ratio", "driver/note [ms]");
  int failures = 0;
  for (int notes : sizes) {
    const fs::path job = work / ("job" + std::to_string(notes));
    fs::create_directories(job);
    const fs::path input = job / "drawing.json";
    zp::write_file(input, zp::dump_indented(drawing(notes)));
    const fs::path copy = work / ("input-copy-" + std::to_string(notes) + ".json");
    fs::copy_file(input, copy, fs::copy_options::overwrite_existing);

    const ChildRun r = run_child({driver.string(), "-i", input.string(), "--task-id", "bench",
                                  "--status-file", (job / "panel.json").string()},
                                 env, work / ("driver-" + std::to_string(notes) + ".log"));
    fs::path output;
    for (const auto& entry : fs::recursive_directory_iterator(job)) {
      if (entry.path().filename() == "bench_out.json") output = entry.path();
    }
    if (r.status != 0 || output.empty()) {
      std::printf("%8d driver failed with status %d (see %s)\n", notes, r.status,
                  (work / ("driver-" + std::to_string(notes) + ".log")).c_str());
      ++failures;
      continue;
    }
    const fs::path scratch = work / ("scratch" + std::to_string(notes));
    fs::create_directories(scratch);
    const double file_work = file_work_seconds(copy, output, notes, scratch);
    std::printf("%8d %12.3f %12.1f %14.3f %10.2f %14.4f\n", notes, r.wall_seconds,
                static_cast<double>(r.peak_kib) / 1024.0, file_work, r.wall_seconds / file_work,
                r.wall_seconds * 1000.0 / notes);
  }

  ::kill(service_pid, SIGTERM);
  ::waitpid(service_pid, nullptr, 0);
  if (failures != 0) {
    std::printf("logs kept in %s\n", work.c_str());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
