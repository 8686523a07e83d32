// Export: what goes into the archive, in which order, with which kinds,
// modes and times, and in which tar form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "archive_fixture.h"
#include "tar_builder.h"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

void setMtime(const std::string& path, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  // A link's own time is set, not its target's. A fatal assertion here ends this helper, not the
  // calling test.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << path;
}

class ExportTest : public ArchiveTest {};

// Builds trees that mix modes, hidden names, empty folders, links and a pipe, exports them to
// memory and compares the listing entry by entry.
TEST_F(ExportTest, BothTreesDepthFirstSortedWithFixedModesAndWholeSecondTimes) {
  tmp.write("data/identity.json", "{\"k\":1}", 0600);
  tmp.write("data/published", "on\n", 0644);
  tmp.write("data/.hidden", "h", 0600);
  tmp.write("data/cache/thumbs/t1.jpg", "jpeg", 0600);
  tmp.write("public/index.html", "<h1>home</h1>", 0644);
  tmp.write("public/Z.txt", "upper first", 0755);
  tmp.write("public/a/z.txt", "z", 0640);
  fs::create_directories(pub() + "/a/y");
  fs::create_directories(pub() + "/b");
  tmp.write("outside/secret", "secret");
  // Links and special files are left out, and a link to a folder is not walked.
  fs::create_symlink(outside() + "/secret", pub() + "/link");
  fs::create_symlink(outside(), pub() + "/ldir");
  ASSERT_EQ(::mkfifo((pub() + "/pipe").c_str(), 0644), 0);
  // The largest nanosecond part shows that times are cut, not rounded: 1700000000.999999999 must
  // come back as 1700000000.
  setMtime(data() + "/identity.json", 1700000000, 999999999);
  setMtime(pub() + "/a/z.txt", 1600000123, 500);

  auto entries = listArchive(exportToMemory(data(), pub()));
  struct Want {
    std::string name;
    char kind;
    unsigned perm;
    std::string body;
  };
  // Order is bytewise, so "Z.txt" (0x5A) comes before "a/" (0x61), and a folder comes just before
  // its contents. The top folders have no entry of their own. Files expect 0600 even where the
  // source has 0644, 0755 or 0640.
  std::vector<Want> want = {
      {"data/.hidden", 'f', 0600, "h"},
      {"data/cache/", 'd', 0755, ""},
      {"data/cache/thumbs/", 'd', 0755, ""},
      {"data/cache/thumbs/t1.jpg", 'f', 0600, "jpeg"},
      {"data/identity.json", 'f', 0600, "{\"k\":1}"},
      {"data/published", 'f', 0600, "on\n"},
      {"public/Z.txt", 'f', 0600, "upper first"},
      {"public/a/", 'd', 0755, ""},
      {"public/a/y/", 'd', 0755, ""},
      {"public/a/z.txt", 'f', 0600, "z"},
      {"public/b/", 'd', 0755, ""},
      {"public/index.html", 'f', 0600, "<h1>home</h1>"},
  };
  // Fatal on a mismatch, because the loop below indexes entries by positions in want.
  ASSERT_EQ(entries.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(entries[i].name, want[i].name);
    EXPECT_EQ(entries[i].kind, want[i].kind);
    EXPECT_EQ(entries[i].perm, want[i].perm);
    EXPECT_EQ(entries[i].body, want[i].body);
    EXPECT_EQ(entries[i].size, static_cast<int64_t>(want[i].body.size()));
  }
  // Positions in want: 4 is data/identity.json and 9 is public/a/z.txt, the two files given a set
  // time.
  EXPECT_EQ(entries[4].mtime, 1700000000);
  EXPECT_EQ(entries[9].mtime, 1600000123);
}

// Reads the ustar header blocks of a plain tar stream: typeflag and magic.
struct Block {
  char type;
  std::string magic;
  std::string name;
};
// Walks the raw tar so that extended headers show up as blocks of their own, which a reader such
// as listArchive folds into the entry they describe.
std::vector<Block> headerBlocks(const std::string& tar) {
  std::vector<Block> out;
  size_t pos = 0;
  while (pos + 512 <= tar.size()) {
    std::string_view h(tar.data() + pos, 512);
    // A block of zeros marks the end of the archive.
    if (h.find_first_not_of('\0') == std::string_view::npos) break;
    Block b{h[156], std::string(h.substr(257, 8)), std::string(h.substr(0, h.find('\0')))};
    size_t size = std::stoull(std::string(h.substr(124, 12)), nullptr, 8);
    out.push_back(b);
    // Skips the header and the body padded to whole blocks: a size of 5 advances 1024 bytes, a
    // size of 0 advances 512.
    pos += 512 + (size + 511) / 512 * 512;
  }
  return out;
}

TEST_F(ExportTest, GzipAtDefaultLevelOverUstarWithPaxOnlyForWhatUstarCannotHold) {
  tmp.write("data/identity.json", "{}");
  // Ustar can split a path only at a slash, into a prefix and a name of at most 100 bytes, so 150
  // letters in one component do not fit.
  std::string longName(150, 'n');
  tmp.write("public/" + longName, "long");
  tmp.write("public/short.txt", "short");
  tmp.write("public/caf\xC3\xA9.txt", "utf-8 name");
  std::string gz = exportToMemory(data(), pub());
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(static_cast<unsigned char>(gz[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(gz[1]), 0x8b);
  EXPECT_EQ(gz[2], 8);                    // deflate
  EXPECT_EQ(static_cast<int>(gz[8]), 0);  // neither the fastest nor the best level: the default

  auto blocks = headerBlocks(gunzipBytes(gz));
  std::vector<std::string> paxFor;
  for (size_t i = 0; i < blocks.size(); ++i) {
    // The literal is split because "\0" followed by 00 would be read as one octal escape; the
    // length 8 keeps the embedded zero byte.
    EXPECT_EQ(blocks[i].magic, std::string("ustar\0" "00", 8)) << blocks[i].name;
    // An extended header of type x describes the entry after it, so the next block's name is the
    // one recorded.
    if (blocks[i].type == 'x' && i + 1 < blocks.size()) paxFor.push_back(blocks[i + 1].name);
    EXPECT_NE(blocks[i].type, 'L') << "GNU long names are not ustar";
  }
  // Only the entries whose names ustar cannot hold carry an extended header.
  ASSERT_EQ(paxFor.size(), 2u);
  for (const auto& n : paxFor) EXPECT_TRUE(n.find("short") == std::string::npos) << n;

  // And a standard tool reads every name back.
  std::string file = tmp.sub("x.tar.gz");
  { std::FILE* f = std::fopen(file.c_str(), "wb"); std::fwrite(gz.data(), 1, gz.size(), f); std::fclose(f); }
  auto r = runProgram("/bin/tar", {"-tzf", file});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "data/identity.json\npublic/caf\xC3\xA9.txt\npublic/" + longName + "\npublic/short.txt\n");
}

TEST_F(ExportTest, LeavesOutTheArchiveItIsWritingWhereverItLies) {
  for (std::string where : {"data", "public", "public/sub"}) {
    SCOPED_TRACE(where);
    fs::remove_all(data());
    fs::remove_all(pub());
    tmp.write("data/identity.json", "{}");
    tmp.write("public/index.html", "home");
    fs::create_directories(tmp.sub(where));
    std::string target = tmp.sub(where + "/backup.tar.gz");
    // The target exists before the walk starts, so the export meets its own output as a file in
    // the tree.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(archive::Export(fd, data(), pub()));
    ::close(fd);
    std::vector<std::string> names;
    for (const auto& e : listArchive(tmp.read(where + "/backup.tar.gz"))) names.push_back(e.name);
    std::vector<std::string> want = {"data/identity.json", "public/index.html"};
    // The subfolder made for this case is still exported; the archive inside it is not.
    if (where == "public/sub") want.push_back("public/sub/");
    EXPECT_EQ(names, want);
  }
}

TEST_F(ExportTest, FailuresOfTheWalkAndOfTheWriterEndTheExport) {
  tmp.write("data/identity.json", "{}");
  std::string missing = tmp.sub("nope");
  std::string sink;
  auto collect = [&](std::string_view b) -> Status { sink.append(b); return ok(); };
  auto st = archive::Export(collect, data(), missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + missing + ": no such file or directory");

  // The writer's own error must come back unchanged.
  auto broken = [](std::string_view) -> Status { return fail("write backup.tar.gz: no space left on device"); };
  st = archive::Export(broken, data(), pub());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write backup.tar.gz: no space left on device");

}

}  // namespace
}  // namespace ambrel::testing
