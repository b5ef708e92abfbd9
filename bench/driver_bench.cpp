// Driver benchmark: runs the built notes_cli on generated drawings against the local demo
// service, and beside it, in the same run and on the same files, two comparisons:
//  - file_work (bench/file_work.c): the file work that such a run has to do in any program
//    (reading the input, the status file replaces of every stage, writing the output, the
//    history and index lines), in plain C;
//  - bench/driver_job.py: the same job written plainly in Python (Debian's python3, json and
//    hashlib).
// It does so on a tmpfs (where the file work is cheap and the programs' own work shows) and on a
// disk, for two shapes of drawing:
//  - notes: one short TEXT note per group, in a folder just below the work folder;
//  - deep: MTEXT notes of two paragraphs of Chinese text, in a folder six levels below the
//    file system's root (the run's status files and logs below it too);
// and prints per size the times, their ratios, and the peak memory of the driver and of the
// Python job, against the goals. Where strace is installed it also counts, once per shape and
// mode, the folder looks (mkdir and stat calls of any kind) of each program per status file
// that it replaced.
//
//   driver_bench [--tmpfs-sizes 1000,10000,100000] [--disk-sizes 1000,10000] [--repeat N]
//                [--shapes notes,deep] [--tmpfs-dir DIR] [--disk-dir DIR] [--python PATH]
//                [--build-dir DIR] [--strace PATH]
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

// A drawing of `notes` notes, each far from the others, so each is a text group of its own
// (the heaviest case: every group has its own status stages): short TEXT notes, or MTEXT notes
// of two paragraphs of Chinese text as a structural drawing's notes have them.
std::string drawing(int notes, bool two_paragraphs = false) {
  Json entities = Json::array();
  for (int i = 0; i < notes; ++i) {
    const std::string number = std::to_string(i);
    Json entity = {{"handle", (two_paragraphs ? "M" : "H") + number},
                   {"type", two_paragraphs ? "MTEXT" : "TEXT"},
                   {"text", two_paragraphs
                                ? "钢筋混凝土柱第" + number +
                                      "号：混凝土强度等级C30，采用商品混凝土现场浇筑并振捣密实"
                                      "\\P箍筋采用HRB400级钢筋，加密区间距100毫米，非加密区间距200"
                                      "毫米，保护层厚度30毫米"
                                : "钢筋混凝土柱 第" + number + "号"},
                   {"style", "Standard"},
                   {"height", 2.5},
                   {"rotation", 0.0},
                   {"insert_point", Json::array({static_cast<double>(i % 100) * 100.0,
                                                 static_cast<double>(i / 100) * 100.0})}};
    if (two_paragraphs) entity["width"] = 80.0;
    entities.push_back(std::move(entity));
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

// The folder looks of a program run under strace: its mkdir calls and its stat calls of every
// kind on a path (fstat on an open file is no look at a folder); nullopt when strace failed.
std::optional<long> folder_looks(const fs::path& summary_file) {
  std::ifstream summary(summary_file);
  if (!summary) return std::nullopt;
  long looks = 0;
  bool any = false;
  for (std::string line; std::getline(summary, line);) {
    std::istringstream fields(line);
    std::vector<std::string> words;
    for (std::string word; fields >> word;) words.push_back(word);
    if (words.size() < 5) continue;
    const std::string& call = words.back();
    if (call == "total") any = true;
    if (call == "mkdir" || call == "mkdirat" || call == "stat" || call == "lstat" ||
        call == "newfstatat" || call == "fstatat64" || call == "statx") {
      looks += std::stol(words[3]);
    }
  }
  if (!any) return std::nullopt;
  return looks;
}

// `path` joined with folders until it lies `depth` levels below the root.
fs::path deepened(fs::path path, int depth) {
  int levels = 0;
  for (const auto& part : path.relative_path()) levels += part.empty() ? 0 : 1;
  for (int i = 1; levels < depth; ++i, ++levels) path /= "level" + std::to_string(i);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> tmpfs_sizes = {1000, 10000, 100000};
  std::vector<int> disk_sizes = {1000, 10000};
  std::vector<std::string> shape_names = {"notes", "deep"};
  int repeat = 3;
  fs::path build_dir = zp::executable_path().parent_path().parent_path();
  fs::path tmpfs_dir = "/dev/shm";
  fs::path disk_dir = fs::temp_directory_path();
  fs::path python = "/usr/bin/python3";
  fs::path strace = "/usr/bin/strace";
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
    else if (opt == "--strace") strace = value;
    else if (opt == "--shapes") {
      shape_names.clear();
      std::stringstream list(value);
      for (std::string item; std::getline(list, item, ',');) {
        if (item == "notes" || item == "deep") shape_names.push_back(item);
        else if (!item.empty()) {
          std::cerr << "unknown shape " << item << "\n";
          return 2;
        }
      }
    } else {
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
  const bool have_strace = fs::exists(strace);
  if (!have_strace) std::cerr << "no " << strace << ": the folder looks are not counted\n";

  // Goals per shape: driver/files on tmpfs and on a disk, driver/python on tmpfs, the driver's
  // peak at 10,000 and at 100,000 notes, folder looks per replaced status file.
  struct Shape {
    std::string name;
    bool two_paragraphs;
    int depth;  // levels of the job's folder below the root; 0: just below the work folder
    double tmpfs_file_goal, disk_file_goal, python_goal, peak_10k, peak_100k, looks_goal;
  };
  std::vector<Shape> shapes;
  for (const std::string& name : shape_names) {
    if (name == "notes") shapes.push_back({"notes", false, 0, 1.3, 1.5, 0.4, 40.0, 300.0, 2.0});
    if (name == "deep") shapes.push_back({"deep", true, 6, 1.25, 1.5, 0.6, 40.0, 250.0, 2.0});
  }

  struct Mode {
    std::string name;
    fs::path root;
    std::vector<int> sizes;
  };
  std::vector<Mode> modes;
  if (!tmpfs_sizes.empty()) {
    if (is_tmpfs(tmpfs_dir)) modes.push_back({"tmpfs", tmpfs_dir, tmpfs_sizes});
    else std::cerr << tmpfs_dir << " is no tmpfs: the tmpfs mode is left out\n";
  }
  if (!disk_sizes.empty()) {
    if (is_tmpfs(disk_dir)) std::cerr << disk_dir << " is a tmpfs, not a disk\n";
    modes.push_back({"disk", disk_dir, disk_sizes});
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

  std::printf("Times in seconds without the service's; peak memory in MiB. Goals, notes: driver/files "
              "<= 1.3 on tmpfs, <= 1.5 on disk, driver/python <= 0.4 on tmpfs, peak <= 40 MiB at "
              "10,000 notes and <= 300 at 100,000; deep: driver/files <= 1.25 on tmpfs, driver/python "
              "<= 0.6 on tmpfs, peak <= 40 MiB at 10,000 and <= 250 at 100,000; both: at most 2 "
              "folder looks per replaced status file.\n");
  std::printf("%-6s %-6s %7s %9s %9s %13s %9s %13s %13s %13s %10s\n", "mode", "shape", "notes",
              "driver", "files", "driver/files", "python", "driver/python", "files/python",
              "driver peak", "py peak");
  std::fflush(stdout);
  int failures = 0;
  struct Looks {
    std::string mode, shape;
    int notes;
    std::optional<double> driver, files, python;
    double goal;
  };
  std::vector<Looks> looks;
  std::vector<std::pair<std::string, std::vector<std::pair<int, long>>>> peaks;  // tmpfs, per shape
  for (const Mode& mode : modes) {
    for (const Shape& shape : shapes) {
      // The shape's own work folder; the deep shape's job folder lies `depth` levels below the
      // root, and its settings, token and logs beside it.
      const fs::path base = mode.root / tag / shape.name;
      const fs::path work = shape.depth > 0 ? deepened(base, shape.depth - 1) : base;
      fs::create_directories(work / "auth");
      fs::create_directories(work / "cfg");
      fs::create_directories(work / "logs");
      zp::write_file(work / "auth" / "localStorage.json",
                     R"({"__IfcmmfsWwgwe__": {"tokenid": 1, "token": "bench-token", "uid": 1}})");
      const std::vector<std::string> env = {
          "ZT_AUTH_ROOT=" + (work / "auth").string(), "ZT_CONFIG_DATA_ROOT=" + (work / "cfg").string(),
          "ZT_LOG_ROOT=" + (work / "logs").string(), "ZT_CONFIG_DIR=" + work.string(),
          "ZT_API_BASE_URL=http://127.0.0.1:" + port, "ZT_TRANSLATOR_API_TIMEOUT=600"};
      const fs::path job = work / "job";
      auto driver_args = [&](const std::vector<std::string>& wrapper) {
        std::vector<std::string> args = wrapper;
        for (const std::string& a : {driver.string(), std::string("-i"), (job / "drawing.json").string(),
                                     std::string("--task-id"), std::string("bench"),
                                     std::string("--status-file"), (job / "panel.json").string()}) {
          args.push_back(a);
        }
        return args;
      };
      auto python_args = [&](const std::vector<std::string>& wrapper) {
        std::vector<std::string> args = wrapper;
        for (const std::string& a : {python.string(), job_script.string(), std::string("-i"),
                                     (job / "drawing.json").string(), std::string("--task-id"),
                                     std::string("bench"), std::string("--status-file"),
                                     (job / "panel.json").string()}) {
          args.push_back(a);
        }
        return args;
      };

      if (&mode == &modes.front() && &shape == &shapes.front()) {
        // The fixed part of every run: the driver on a drawing without notes (its start-up, the
        // five stages and the files of a run).
        const std::string empty_drawing = drawing(0);
        Best start;
        for (int run = 0; run < repeat; ++run) {
          fs::remove_all(job);
          fs::create_directories(job);
          zp::write_file(job / "drawing.json", empty_drawing);
          const ChildRun d = run_child(driver_args({}), env, scratch / "start.log", service_pid);
          if (d.status == 0) start.add(d.wall_seconds - d.service_seconds, d.peak_kib);
        }
        if (start.seconds) {
          std::printf("%-6s %-6s %7d %9.3f %9s %13s  (the fixed part of a run: start-up and five "
                      "stages)\n",
                      mode.name.c_str(), shape.name.c_str(), 0, *start.seconds, "", "");
        }
        fs::remove_all(job);
      }
      std::vector<std::pair<int, long>> shape_peaks;
      for (int notes : mode.sizes) {
        // The drawing goes to a file first and the bench gives its memory back: a child's peak
        // memory counts what it shares with this process when it is forked.
        const fs::path input_file =
            scratch / ("drawing-" + shape.name + "-" + std::to_string(notes) + ".json");
        if (!fs::exists(input_file)) {
          zp::write_file(input_file, drawing(notes, shape.two_paragraphs));
          ::malloc_trim(0);
        }
        const int runs = notes >= 100000 ? 1 : repeat;
        Best drv, files, py;
        const fs::path log =
            scratch / ("run-" + mode.name + "-" + shape.name + "-" + std::to_string(notes) + ".log");
        auto fresh_job = [&] {
          fs::remove_all(job);
          fs::create_directories(job);
          fs::copy_file(input_file, job / "drawing.json");
        };
        const fs::path output_copy = scratch / "output.json";
        for (int run = 0; run < runs; ++run) {
          fresh_job();
          const ChildRun d = run_child(driver_args({}), env, log, service_pid);
          fs::path output;
          for (const auto& entry : fs::recursive_directory_iterator(job)) {
            if (entry.path().filename() == "bench_out.json") output = entry.path();
          }
          if (d.status != 0 || output.empty()) {
            std::printf("%-6s %-6s %7d driver failed with status %d (see %s)\n", mode.name.c_str(),
                        shape.name.c_str(), notes, d.status, log.c_str());
            ++failures;
            break;
          }
          drv.add(d.wall_seconds - d.service_seconds, d.peak_kib);
          fs::copy_file(output, output_copy, fs::copy_options::overwrite_existing);

          fresh_job();
          const ChildRun f = run_child({file_work.string(), (job / "drawing.json").string(),
                                        output_copy.string(), job.string(), std::to_string(notes)},
                                       {}, log, service_pid, /*keep_output=*/true);
          if (f.status != 0) {
            std::printf("%-6s %-6s %7d file_work failed (see %s)\n", mode.name.c_str(),
                        shape.name.c_str(), notes, log.c_str());
            ++failures;
            break;
          }
          files.add(std::stod(f.out), f.peak_kib);

          if (have_python) {
            fresh_job();
            const ChildRun p = run_child(python_args({}), env, log, service_pid);
            if (p.status != 0) {
              std::printf("%-6s %-6s %7d the Python job failed (see %s)\n", mode.name.c_str(),
                          shape.name.c_str(), notes, log.c_str());
              ++failures;
              break;
            }
            py.add(p.wall_seconds - p.service_seconds, p.peak_kib);
          }
        }
        if (!drv.seconds || !files.seconds) continue;

        // The folder looks, once per shape and mode (at its first size): each program under
        // strace, its mkdir and stat calls over the 3 * (2N + 5) status files it replaced.
        if (have_strace && notes == mode.sizes.front()) {
          const double replaced = 3.0 * (2.0 * notes + 5.0);
          const fs::path summary = scratch / "strace.txt";
          auto traced = [&](std::vector<std::string> args, const std::vector<std::string>& run_env)
              -> std::optional<double> {
            fresh_job();
            fs::remove(summary);
            std::vector<std::string> wrapped = {strace.string(), "-f", "-c", "-o", summary.string()};
            wrapped.insert(wrapped.end(), args.begin(), args.end());
            if (run_child(wrapped, run_env, log, service_pid).status != 0) return std::nullopt;
            const std::optional<long> n = folder_looks(summary);
            if (!n) return std::nullopt;
            return static_cast<double>(*n) / replaced;
          };
          Looks row{mode.name, shape.name, notes, std::nullopt, std::nullopt, std::nullopt,
                    shape.looks_goal};
          row.driver = traced(driver_args({}), env);
          row.files = traced({file_work.string(), (job / "drawing.json").string(), output_copy.string(),
                              job.string(), std::to_string(notes)},
                             {});
          if (have_python) row.python = traced(python_args({}), env);
          looks.push_back(row);
        }

        const double drv_mib = static_cast<double>(drv.peak_kib) / 1024.0;
        std::optional<double> peak_goal;
        if (notes == 10000) peak_goal = shape.peak_10k;
        if (notes == 100000) peak_goal = shape.peak_100k;
        std::optional<double> vs_python;
        std::optional<double> files_vs_python;
        if (py.seconds) {
          vs_python = *drv.seconds / *py.seconds;
          files_vs_python = *files.seconds / *py.seconds;
        }
        const bool on_tmpfs = mode.name == "tmpfs";
        std::printf("%-6s %-6s %7d %9.3f %9.3f %13s %9s %13s %13s %13s %10s\n", mode.name.c_str(),
                    shape.name.c_str(), notes, *drv.seconds, *files.seconds,
                    judged(*drv.seconds / *files.seconds,
                           on_tmpfs ? shape.tmpfs_file_goal : shape.disk_file_goal, "%.2f")
                        .c_str(),
                    cell(py.seconds, "%.3f").c_str(),
                    on_tmpfs ? judged(vs_python, shape.python_goal, "%.2f").c_str()
                             : cell(vs_python, "%.2f").c_str(),
                    cell(files_vs_python, "%.2f").c_str(),
                    peak_goal ? judged(drv_mib, *peak_goal, "%.1f").c_str() : cell(drv_mib, "%.1f").c_str(),
                    py.seconds ? cell(static_cast<double>(py.peak_kib) / 1024.0, "%.1f").c_str() : "-");
        std::fflush(stdout);
        if (on_tmpfs) shape_peaks.emplace_back(notes, drv.peak_kib);
        fs::remove_all(job);
      }
      if (!shape_peaks.empty()) peaks.emplace_back(shape.name, shape_peaks);
    }
    fs::remove_all(mode.root / tag);
  }
  // Linear growth: the peak's increase per 1,000 notes between neighbouring sizes.
  for (const auto& [shape, shape_peaks] : peaks) {
    for (std::size_t i = 1; i < shape_peaks.size(); ++i) {
      const double per_thousand =
          static_cast<double>(shape_peaks[i].second - shape_peaks[i - 1].second) / 1024.0 /
          (static_cast<double>(shape_peaks[i].first - shape_peaks[i - 1].first) / 1000.0);
      std::printf("%s: driver peak growth from %d to %d notes on tmpfs: %.2f MiB per 1,000 notes\n",
                  shape.c_str(), shape_peaks[i - 1].first, shape_peaks[i].first, per_thousand);
    }
  }
  if (!looks.empty()) {
    std::printf("Folder looks (mkdir and stat calls) per replaced status file, counted with strace:\n");
    std::printf("%-6s %-6s %7s %13s %9s %9s\n", "mode", "shape", "notes", "driver", "files", "python");
    for (const Looks& row : looks) {
      std::printf("%-6s %-6s %7d %13s %9s %9s\n", row.mode.c_str(), row.shape.c_str(), row.notes,
                  judged(row.driver, row.goal, "%.2f").c_str(), cell(row.files, "%.2f").c_str(),
                  cell(row.python, "%.2f").c_str());
    }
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
