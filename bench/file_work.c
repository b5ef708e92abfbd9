/* The file work that a translation run of N text groups has to do whatever program does it,
 * in plain C with nothing else: the baseline of driver_bench.
 *
 *   file_work INPUT OUTPUT_TEXT WORK_DIR GROUPS
 *
 * Reads INPUT whole; looks through the folder that holds it (the stale-folder sweep); makes the
 * drawing's run folder in WORK_DIR with its marker and moves INPUT into it; writes the status
 * record of each of the 2 * GROUPS + 5 stages to the run's three status files (the task's own,
 * the given one, the stable one), each write making its folder, writing a temporary file and
 * renaming it over the target; writes OUTPUT_TEXT (the driver's output, read beforehand) through
 * a temporary file renamed into place; appends the history and file index lines. Prints the
 * seconds that this work took. POSIX only. */
#define _POSIX_C_SOURCE 200809L
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what, const char* path) {
  fprintf(stderr, "file_work: %s %s: %s\n", what, path, strerror(errno));
  exit(1);
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static char* read_whole(const char* path, size_t* size) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open", path);
  struct stat st;
  if (fstat(fd, &st) != 0) die("stat", path);
  char* bytes = malloc((size_t)st.st_size + 1);
  size_t done = 0;
  while (done < (size_t)st.st_size) {
    ssize_t n = read(fd, bytes + done, (size_t)st.st_size - done);
    if (n <= 0) die("read", path);
    done += (size_t)n;
  }
  close(fd);
  *size = done;
  return bytes;
}

static void write_all(int fd, const char* bytes, size_t size, const char* path) {
  while (size > 0) {
    ssize_t n = write(fd, bytes, size);
    if (n < 0) die("write", path);
    bytes += n;
    size -= (size_t)n;
  }
}

/* The folder of `path` (made when missing), then `bytes` through `path`.tmp renamed over it.
 * The folder costs one look per write, whatever its depth: the least that a program making it
 * at every write can do (mkdir, whose EEXIST says that it is there). */
static void replace(const char* dir, const char* path, const char* bytes, size_t size) {
  if (mkdir(dir, 0777) != 0 && errno != EEXIST) die("mkdir", dir);
  char tmp[4200];
  const int n = snprintf(tmp, sizeof tmp, "%s.tmp", path);
  if (n < 0 || n >= (int)sizeof tmp) die("path too long", path);
  int fd = open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) die("open", tmp);
  write_all(fd, bytes, size, tmp);
  if (close(fd) != 0) die("close", tmp);
  if (rename(tmp, path) != 0) die("rename", tmp);
}

/* `dir`/`name` into `out` (of kPath bytes). */
enum { kPath = 4096 };
static void join(char* out, const char* dir, const char* name) {
  const int n = snprintf(out, kPath, "%s/%s", dir, name);
  if (n < 0 || n >= kPath) {
    fprintf(stderr, "file_work: path too long: %s/%s\n", dir, name);
    exit(1);
  }
}

static void append(const char* path, const char* line) {
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) die("open", path);
  write_all(fd, line, strlen(line), path);
  close(fd);
}

int main(int argc, char** argv) {
  if (argc != 5) {
    fprintf(stderr, "usage: file_work INPUT OUTPUT_TEXT WORK_DIR GROUPS\n");
    return 2;
  }
  const char* input = argv[1];
  const char* work = argv[3];
  const long groups = atol(argv[4]);
  size_t output_size = 0;
  char* output = read_whole(argv[2], &output_size);

  if (strlen(work) > 1000) return 2;
  char run_dir[kPath], stable_dir[kPath], stable_parent[kPath];
  char status[3][kPath], dirs[3][kPath], path[kPath];
  join(run_dir, work, "0e7117888beac947");
  join(stable_parent, work, "logs");
  join(stable_dir, work, "logs/dist-run-log");
  strcpy(dirs[0], run_dir);
  join(status[0], run_dir, "t_status.json");
  strcpy(dirs[1], work);
  join(status[1], work, "panel.json");
  strcpy(dirs[2], stable_dir);
  join(status[2], stable_dir, "palette-status.json");

  const double start = now();

  size_t input_size = 0;
  free(read_whole(input, &input_size));

  char input_dir[kPath];
  if (strlen(input) >= sizeof input_dir) return 2;
  strcpy(input_dir, input);
  char* slash = strrchr(input_dir, '/');
  if (slash != NULL) *slash = '\0';
  DIR* d = opendir(input_dir);
  if (d != NULL) {
    struct dirent* e;
    while ((e = readdir(d)) != NULL) {
      struct stat st;
      join(path, input_dir, e->d_name);
      stat(path, &st);
    }
    closedir(d);
  }

  if (mkdir(run_dir, 0777) != 0 && errno != EEXIST) die("mkdir", run_dir);
  join(path, run_dir, ".ztr-task");
  replace(run_dir, path, "1\n", 2);
  join(path, run_dir, "t_input.json");
  if (rename(input, path) != 0) die("rename", input);
  if (mkdir(stable_parent, 0777) != 0 && errno != EEXIST) die("mkdir", stable_parent);

  /* A status record of the size the driver writes (about 650 bytes). */
  char record[2048];
  const long stages = 2 * groups + 5;
  for (long stage = 0; stage < stages; ++stage) {
    const int n = snprintf(
        record, sizeof record,
        "{\n  \"schema_version\": 1,\n  \"status\": \"translating\",\n  \"message\": \"x\",\n"
        "  \"updated_at\": \"2026-01-01T00:00:00\",\n  \"task_id\": \"bench\",\n"
        "  \"input_path\": \"%s/t_input.json\",\n  \"output_path\": \"%s/t_out.json\",\n"
        "  \"dwg_name\": \"bench.dwg\",\n  \"dwg_dir\": \"D:\\\\bench\",\n"
        "  \"current_group_index\": %ld,\n  \"completed_groups\": %ld,\n  \"model\": \"m\",\n"
        "  \"total_groups\": %ld,\n  \"source_char_count\": %ld,\n  \"current_group_id\": \"G%ld\",\n"
        "  \"current_group_paragraph_count\": 1,\n  \"quota_multiplier\": \"1\",\n"
        "  \"billable_char_count\": %ld,\n  \"available_chars\": 1000000,\n  \"error\": \"\",\n"
        "  \"error_code\": 0\n}\n",
        run_dir, run_dir, stage, stage, groups, groups * 12, stage, groups * 12);
    for (int f = 0; f < 3; ++f) replace(dirs[f], status[f], record, (size_t)n);
  }

  join(path, run_dir, "t_out.json");
  replace(run_dir, path, output, output_size);
  join(path, run_dir, "history.jsonl");
  append(path, "{\"ok\": true, \"task_id\": \"t\", \"total_groups\": 1}\n");
  join(path, input_dir, "translate_files.jsonl");
  append(path, "{\"ok\": true, \"task_id\": \"t\", \"total_groups\": 1}\n");

  printf("%.6f\n", now() - start);
  free(output);
  return 0;
}
