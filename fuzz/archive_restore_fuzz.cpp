// The restore of an export from arbitrary bytes: the first byte chooses
// whether the rest is fed as it is or gzip-compressed first (so the tar
// layer is reached); the target folders hold links that lead outside. Nothing
// may ever appear outside the two folders, and every failure is an error
// value, never a crash.
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <filesystem>
#include <string>

#include "archive/node_archive.h"

namespace {

namespace fs = std::filesystem;

std::string gBase;

std::string gzip(const uint8_t* data, size_t size) {
  z_stream z{};
  deflateInit2(&z, 1, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, size) + 64, '\0');
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

void reset() {
  fs::remove_all(gBase + "/data");
  fs::remove_all(gBase + "/public");
  fs::create_directories(gBase + "/data");
  fs::create_directories(gBase + "/public/real");
  fs::create_symlink(gBase + "/outside", gBase + "/public/a");
  fs::create_symlink("../outside", gBase + "/data/cache");
  fs::create_symlink(gBase + "/outside/file", gBase + "/public/f");
}

void checkOutside() {
  size_t n = 0;
  for (auto& e : fs::directory_iterator(gBase + "/outside")) {
    (void)e;
    ++n;
  }
  struct stat st {};
  if (n != 1 || ::stat((gBase + "/outside/file").c_str(), &st) != 0 || st.st_size != 4) {
    std::fprintf(stderr, "a restore wrote outside its folders\n");
    std::abort();
  }
  if (fs::exists(gBase + "/escape") || fs::exists(gBase + "/x")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (gBase.empty()) {
    char tmpl[] = "/tmp/ambrel-fuzz-restore-XXXXXX";
    gBase = ::mkdtemp(tmpl);
    fs::create_directories(gBase + "/outside");
    std::FILE* f = std::fopen((gBase + "/outside/file").c_str(), "w");
    std::fputs("keep", f);
    std::fclose(f);
  }
  if (size == 0) return 0;
  std::string input = (data[0] & 1) ? gzip(data + 1, size - 1) : std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  reset();
  ambrel::archive::ReaderSource source = [&]() -> ambrel::Result<ambrel::archive::Reader> {
    auto pos = std::make_shared<size_t>(0);
    return ambrel::archive::Reader([&input, pos](char* buf, size_t n) -> ambrel::Result<size_t> {
      size_t k = std::min(n, input.size() - *pos);
      std::memcpy(buf, input.data() + *pos, k);
      *pos += k;
      return k;
    });
  };
  ambrel::archive::RestoreOptions opts;
  opts.force = true;
  opts.durable = false;
  opts.limits = {64, 1 << 20, 4 << 20};
  auto st = ambrel::archive::Restore(source, gBase + "/data", gBase + "/public", opts);
  if (!st && st.error().message().empty()) std::abort();
  checkOutside();
  return 0;
}
