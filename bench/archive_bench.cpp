// Export and restore of a large public folder, beside GNU tar with gzip on the
// same folders in the same run: wall time, throughput and peak memory (each
// side runs in a child process, its peak resident size read from wait4).
//   archive_bench [total MiB (1024)] [files (10000)]
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>

#include "archive/node_archive.h"

namespace fs = std::filesystem;

namespace {

// What one timed child leaves behind. status is the raw wait status, so 0 means a clean exit with
// code 0, and a nonzero exit code or death by signal both count as failure.
struct Run {
  double seconds = 0;
  long maxRssKiB = 0;
  int status = 0;
};

// Runs fn in a child process; its time and peak memory.
Run inChild(const std::function<int()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the flush of stdio buffers copied by fork, so text the
  // parent has buffered is not printed twice.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  Run r;
  r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // On Linux ru_maxrss is in KiB, which row divides by 1024.
  r.maxRssKiB = ru.ru_maxrss;
  r.status = status;
  return r;
}

// A shell command's time and the largest peak memory among its processes.
Run shell(const std::string& cmd) {
  return inChild([&] {
    ::execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails, since on success the shell replaces this process.
    return 127;
  });
}

void makeTree(const std::string& root, size_t totalBytes, int files) {
  fs::create_directories(root + "/data");
  {
    std::FILE* f = std::fopen((root + "/data/identity.json").c_str(), "w");
    std::fputs("{\"public_key\":\"bench\",\"private_key\":\"bench\"}", f);
    std::fclose(f);
  }
  // Text-like content that gzip shrinks to roughly half, like a real site's mix.
  std::mt19937_64 rng(42);
  std::string pool(4 << 20, ' ');
  const char* words[] = {"the ", "node ", "serves ", "files ", "<p>", "</p>\n", "photo ", "visitor ", "page "};
  // About one draw in three appends a word and the others a single byte from 33 to 122. The inner
  // loop checks the size again because a word can reach the end of the pool midway.
  for (size_t i = 0; i < pool.size();) {
    if (rng() % 3 == 0) {
      const char* w = words[rng() % 9];
      for (; *w && i < pool.size(); ++w) pool[i++] = *w;
    } else {
      pool[i++] = static_cast<char>(33 + rng() % 90);
    }
  }
  // The remainder is dropped: 1024 MiB over 10000 files gives 107374 bytes each, 1824 bytes short
  // of the total.
  size_t per = totalBytes / static_cast<size_t>(files);
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/public/d" + std::to_string(i / 100);
    // The first file of each hundred creates the directory: file 250 goes into d2, made when i was
    // 200.
    if (i % 100 == 0) fs::create_directories(dir);
    std::FILE* f = std::fopen((dir + "/f" + std::to_string(i) + ".html").c_str(), "wb");
    // Each file is a slice of the pool at a random offset. The bound keeps the slice inside the
    // pool, so per has to be below 4 MiB.
    size_t off = rng() % (pool.size() - per);
    std::fwrite(pool.data() + off, 1, per, f);
    std::fclose(f);
  }
}

void row(const char* what, const Run& r, double mib) {
  // mib is the size of the source files, so the rate counts uncompressed data for export and
  // restore alike.
  std::printf("%-28s %8.2f s %8.1f MiB/s   peak RSS %7.1f MiB%s\n", what, r.seconds, mib / r.seconds,
              r.maxRssKiB / 1024.0, r.status == 0 ? "" : "   (FAILED)");
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  int files = argc > 2 ? std::atoi(argv[2]) : 10000;
  const char* tmp = std::getenv("TMPDIR");
  std::string base = std::string(tmp ? tmp : "/tmp") + "/ambrel-archive-bench-" + std::to_string(::getpid());
  fs::create_directories(base);
  std::printf("making %zu MiB in %d files under %s\n", mib, files, base.c_str());
  // The sync that follows gets the new tree written out before timing starts, so that its
  // writeback does not weigh on the first run.
  makeTree(base + "/src", mib << 20, files);
  ::sync();

  std::string ours = base + "/ours.tar.gz", theirs = base + "/tar.tar.gz";
  Run ex = inChild([&] {
    int fd = ::open(ours.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    auto st = ambrel::archive::Export(fd, base + "/src/data", base + "/src/public");
    ::close(fd);
    return st ? 0 : 1;
  });
  Run tarc = shell("tar czf " + theirs + " -C " + base + "/src data public");
  fs::create_directories(base + "/r1/data");
  fs::create_directories(base + "/r1/public");
  Run rs = inChild([&] {
    int fd = ::open(ours.c_str(), O_RDONLY | O_CLOEXEC);
    auto st = ambrel::archive::Restore(fd, base + "/r1/data", base + "/r1/public");
    // stderr is unbuffered, so this message gets out even though the child ends with _exit.
    if (!st) std::fprintf(stderr, "restore: %s\n", st.error().message().c_str());
    return st ? 0 : 1;
  });
  fs::create_directories(base + "/r2");
  Run tarx = shell("tar xzf " + theirs + " -C " + base + "/r2");
  // Unpacks over the tree the previous run left in r2. The sync runs only if tar succeeds, and its
  // time counts.
  Run tarxs = shell("tar xzf " + theirs + " -C " + base + "/r2 --overwrite && sync");

  double m = static_cast<double>(mib);
  std::printf("\narchive: ours %.1f MiB, tar %.1f MiB\n", fs::file_size(ours) / 1048576.0,
              fs::file_size(theirs) / 1048576.0);
  row("export (ours)", ex, m);
  row("tar czf", tarc, m);
  row("restore (ours, synced)", rs, m);
  row("tar xzf", tarx, m);
  row("tar xzf + sync", tarxs, m);
  // Ratios of times: below 1 means ours was faster.
  std::printf("export / tar czf: %.2f   restore / tar xzf: %.2f   restore / (tar xzf + sync): %.2f\n",
              ex.seconds / tarc.seconds, rs.seconds / tarx.seconds, rs.seconds / tarxs.seconds);
  fs::remove_all(base);
  return 0;
}
