// Driver benchmark: runs the built notes_cli on generated drawings against the local demo
// service, and beside it, in the same run and on the same files, two comparisons:
//  - file_work (bench/file_work.c): the file work that such a run has to do in any program
//    (reading the input, the status file replaces of every stage, writing the output, the
//    history and index lines), in plain C;
//  - bench/driver_job.py: the same job written plainly in Python (Debian's python3, json and
//    hashlib).
// It does so on a tmpfs (where the file work is cheap and the programs' own work shows) and on a
// disk, and prints per size the times, their ratios, and the peak memory of the driver and of
// the Python job, against the goals.
//
//   driver_bench [--tmpfs-sizes 1000,10000,100000] [--disk-sizes 1000,10000] [--repeat N]
//                [--tmpfs-dir DIR] [--disk-dir DIR] [--python PATH] [--build-dir DIR]
//
// Times leave out the service: a program's time is its wall time less the processor time that
// the service spent meanwhile (the service only works while a program waits for its answer).
// Each time is the best of --repeat runs (default 3; 1 from 100,000 notes up); peak memory is
// the largest seen. DIR defaults: the build tree above this program, /dev/shm, the system's
// temporary directory. POSIX only (it forks and reads the children's resource use).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/json.hpp"

#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
namespace zp = ztr_vellum::platform;
using zp::Json;
using Clock = std::chrono::steady_clock;

namespace {

constexpr long kTmpfsMagic = 0x01021994;

// A drawing of `notes` TEXT notes, each far from the others, so each is a text group of its own
// (the heaviest case: every group has its own status stages).
std::string drawing(int notes) {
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
  return zp::dump_indented(Json{{"task_id", ""},
                                {"source_lang", "zh"},
                                {"target_lang", "en"},
                                {"dwg_name", "bench.dwg"},
                                {"dwg_dir", "D:\\bench"},
                                {"entities", entities}});
}

struct ChildRun {
  int status = -1;
  double wall_seconds = 0;
  double service_seconds = 0;  // processor time of the service meanwhile
  long peak_kib = 0;
  std::string out;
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

// Processor seconds (user and system) that a process has used so far.
double cpu_seconds_of(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);  // utime, stime
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

ChildRun run_child(const std::vector<std::string>& args, const std::vector<std::string>& env_add,
                   const fs::path& out_file, pid_t service, bool keep_output = false) {
  ChildRun r;
  const double service_before = cpu_seconds_of(service);
  const auto start = Clock::now();
  const pid_t pid = spawn(args, env_add, out_file);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  r.wall_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.service_seconds = cpu_seconds_of(service) - service_before;
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.peak_kib = usage.ru_maxrss;
  if (keep_output) r.out = zp::read_file(out_file);
  return r;
}

std::vector<int> size_list(const std::string& text) {
  std::vector<int> sizes;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stoi(item));
  }
  return sizes;
}

bool is_tmpfs(const fs::path& dir) {
  struct statfs info {};
  return ::statfs(dir.c_str(), &info) == 0 && static_cast<long>(info.f_type) == kTmpfsMagic;
}

struct Best {
  std::optional<double> seconds;
  long peak_kib = 0;
  void add(double s, long kib) {
    seconds = seconds ? std::min(*seconds, s) : s;
    peak_kib = std::max(peak_kib, kib);
  }
};

std::string cell(std::optional<double> v, const char* format) {
  if (!v) return "-";
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, format, *v);
  return buffer;
}

std::string judged(std::optional<double> v, double goal, const char* format) {
  if (!v) return "-";
  return cell(v, format) + (*v <= goal ? " ok" : " OVER");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> tmpfs_sizes = {1000, 10000, 100000};
  std::vector<int> disk_sizes = {1000, 10000};
  int repeat = 3;
  fs::path build_dir = zp::executable_path().parent_path().parent_path();
  fs::path tmpfs_dir = "/dev/shm";
  fs::path disk_dir = fs::temp_directory_path();
  fs::path python = "/usr/bin/python3";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const std::string value = argv[i + 1];
    if (opt == "--tmpfs-sizes") tmpfs_sizes = size_list(value);
    else if (opt == "--disk-sizes") disk_sizes = size_list(value);
    else if (opt == "--repeat") repeat = std::max(1, std::stoi(value));
    else if (opt == "--build-dir") build_dir = value;
    else if (opt == "--tmpfs-dir") tmpfs_dir = value;
    else if (opt == "--disk-dir") disk_dir = value;
    else if (opt == "--python") python = value;
    else {
      std::cerr << "unknown option " << opt << "\n";
      return 2;
    }
  }
  const fs::path driver = build_dir / "ztr_vellum" / "notes_cli";
  const fs::path service = build_dir / "demo_service";
  const fs::path file_work = build_dir / "ztr_vellum" / "driver_bench_file_work";
  const fs::path job_script = fs::path(ZT_BENCH_SOURCE_DIR) / "driver_job.py";
  const bool have_python = fs::exists(python);
  if (!have_python) std::cerr << "no " << python << ": the Python comparison is left out\n";

  struct Mode {
    std::string name;
    fs::path root;
    std::vector<int> sizes;
    double file_goal;
    std::optional<double> python_goal;
  };
  std::vector<Mode> modes;
  if (!tmpfs_sizes.empty()) {
    if (is_tmpfs(tmpfs_dir)) modes.push_back({"tmpfs", tmpfs_dir, tmpfs_sizes, 1.3, 0.4});
    else std::cerr << tmpfs_dir << " is no tmpfs: the tmpfs mode is left out\n";
  }
  if (!disk_sizes.empty()) {
    if (is_tmpfs(disk_dir)) std::cerr << disk_dir << " is a tmpfs, not a disk\n";
    modes.push_back({"disk", disk_dir, disk_sizes, 1.5, std::nullopt});
  }

  const std::string tag = "ztv-bench-" + std::to_string(::getpid());
  const fs::path scratch = fs::temp_directory_path() / tag;
  fs::create_directories(scratch);
  const fs::path port_file = scratch / "port";
  const pid_t service_pid = spawn({service.string(), "--port-file", port_file.string(), "--token",
                                   "bench-token"},
                                  {}, scratch / "service.log");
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

  std::printf("Times in seconds without the service's; peak memory in MiB. Goals: driver/files <= 1.3 "
              "on tmpfs, <= 1.5 on disk; driver/python <= 0.4 on tmpfs; driver peak <= 40 MiB at "
              "10,000 notes, <= 300 MiB at 100,000.\n");
  std::printf("%-6s %7s %9s %9s %13s %9s %13s %13s %13s %10s\n", "mode", "notes", "driver", "files",
              "driver/files", "python", "driver/python", "files/python", "driver peak", "py peak");
  int failures = 0;
  std::vector<std::pair<int, long>> peaks;  // notes, driver peak KiB (tmpfs mode)
  for (const Mode& mode : modes) {
    const fs::path work = mode.root / tag;
    fs::create_directories(work / "auth");
    fs::create_directories(work / "cfg");
    fs::create_directories(work / "logs");
    zp::write_file(work / "auth" / "localStorage.json",
                   R"({"__IfcmmfsWwgwe__": {"tokenid": 1, "token": "bench-token", "uid": 1}})");
    const std::vector<std::string> env = {
        "ZT_AUTH_ROOT=" + (work / "auth").string(), "ZT_CONFIG_DATA_ROOT=" + (work / "cfg").string(),
        "ZT_LOG_ROOT=" + (work / "logs").string(), "ZT_CONFIG_DIR=" + work.string(),
        "ZT_API_BASE_URL=http://127.0.0.1:" + port, "ZT_TRANSLATOR_API_TIMEOUT=600"};

    if (&mode == &modes.front()) {
      // The fixed part of every run: the driver on a drawing without notes (its start-up, the
      // five stages and the files of a run), beside the file work of such a run.
      const fs::path job = work / "job";
      const std::string empty_drawing = drawing(0);
      Best start;
      for (int run = 0; run < repeat; ++run) {
        fs::remove_all(job);
        fs::create_directories(job);
        zp::write_file(job / "drawing.json", empty_drawing);
        const ChildRun d = run_child({driver.string(), "-i", (job / "drawing.json").string(),
                                      "--task-id", "bench", "--status-file",
                                      (job / "panel.json").string()},
                                     env, scratch / "start.log", service_pid);
        if (d.status == 0) start.add(d.wall_seconds - d.service_seconds, d.peak_kib);
      }
      if (start.seconds) {
        std::printf("%-6s %7d %9.3f %9s %13s  (the fixed part of a run: start-up and five stages)\n",
                    mode.name.c_str(), 0, *start.seconds, "", "");
      }
      fs::remove_all(job);
    }
    for (int notes : mode.sizes) {
      // The drawing goes to a file first and the bench gives its memory back: a child's peak
      // memory counts what it shares with this process when it is forked.
      const fs::path input_file = scratch / ("drawing-" + std::to_string(notes) + ".json");
      if (!fs::exists(input_file)) {
        zp::write_file(input_file, drawing(notes));
        ::malloc_trim(0);
      }
      const int runs = notes >= 100000 ? 1 : repeat;
      Best drv, files, py;
      const fs::path job = work / "job";
      const fs::path log = scratch / ("run-" + mode.name + "-" + std::to_string(notes) + ".log");
      auto fresh_job = [&] {
        fs::remove_all(job);
        fs::create_directories(job);
        fs::copy_file(input_file, job / "drawing.json");
      };
      for (int run = 0; run < runs; ++run) {
        fresh_job();
        const ChildRun d = run_child({driver.string(), "-i", (job / "drawing.json").string(),
                                      "--task-id", "bench", "--status-file",
                                      (job / "panel.json").string()},
                                     env, log, service_pid);
        fs::path output;
        for (const auto& entry : fs::recursive_directory_iterator(job)) {
          if (entry.path().filename() == "bench_out.json") output = entry.path();
        }
        if (d.status != 0 || output.empty()) {
          std::printf("%-6s %7d driver failed with status %d (see %s)\n", mode.name.c_str(), notes,
                      d.status, log.c_str());
          ++failures;
          break;
        }
        drv.add(d.wall_seconds - d.service_seconds, d.peak_kib);
        const fs::path output_copy = scratch / "output.json";
        fs::copy_file(output, output_copy, fs::copy_options::overwrite_existing);

        fresh_job();
        const ChildRun f = run_child({file_work.string(), (job / "drawing.json").string(),
                                      output_copy.string(), job.string(), std::to_string(notes)},
                                     {}, log, service_pid, /*keep_output=*/true);
        if (f.status != 0) {
          std::printf("%-6s %7d file_work failed (see %s)\n", mode.name.c_str(), notes, log.c_str());
          ++failures;
          break;
        }
        files.add(std::stod(f.out), f.peak_kib);

        if (have_python) {
          fresh_job();
          const ChildRun p = run_child({python.string(), job_script.string(), "-i",
                                        (job / "drawing.json").string(), "--task-id", "bench",
                                        "--status-file", (job / "panel.json").string()},
                                       env, log, service_pid);
          if (p.status != 0) {
            std::printf("%-6s %7d the Python job failed (see %s)\n", mode.name.c_str(), notes,
                        log.c_str());
            ++failures;
            break;
          }
          py.add(p.wall_seconds - p.service_seconds, p.peak_kib);
        }
      }
      if (!drv.seconds || !files.seconds) continue;
      const double drv_mib = static_cast<double>(drv.peak_kib) / 1024.0;
      std::optional<double> peak_goal;
      if (notes == 10000) peak_goal = 40.0;
      if (notes == 100000) peak_goal = 300.0;
      std::optional<double> vs_python;
      std::optional<double> files_vs_python;
      if (py.seconds) {
        vs_python = *drv.seconds / *py.seconds;
        files_vs_python = *files.seconds / *py.seconds;
      }
      std::printf("%-6s %7d %9.3f %9.3f %13s %9s %13s %13s %13s %10s\n", mode.name.c_str(), notes,
                  *drv.seconds, *files.seconds,
                  judged(*drv.seconds / *files.seconds, mode.file_goal, "%.2f").c_str(),
                  cell(py.seconds, "%.3f").c_str(),
                  mode.python_goal ? judged(vs_python, *mode.python_goal, "%.2f").c_str()
                                   : cell(vs_python, "%.2f").c_str(),
                  cell(files_vs_python, "%.2f").c_str(),
                  peak_goal ? judged(drv_mib, *peak_goal, "%.1f").c_str() : cell(drv_mib, "%.1f").c_str(),
                  py.seconds ? cell(static_cast<double>(py.peak_kib) / 1024.0, "%.1f").c_str() : "-");
      std::fflush(stdout);
      if (mode.name == "tmpfs") peaks.emplace_back(notes, drv.peak_kib);
      fs::remove_all(job);
    }
    fs::remove_all(work);
  }
  // Linear growth: the peak's increase per 1,000 notes between neighbouring sizes.
  for (std::size_t i = 1; i < peaks.size(); ++i) {
    const double per_thousand = static_cast<double>(peaks[i].second - peaks[i - 1].second) / 1024.0 /
                                (static_cast<double>(peaks[i].first - peaks[i - 1].first) / 1000.0);
    std::printf("driver peak growth from %d to %d notes: %.2f MiB per 1,000 notes\n",
                peaks[i - 1].first, peaks[i].first, per_thousand);
  }

  ::kill(service_pid, SIGTERM);
  ::waitpid(service_pid, nullptr, 0);
  if (failures != 0) {
    std::printf("logs kept in %s\n", scratch.c_str());
    return 1;
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
