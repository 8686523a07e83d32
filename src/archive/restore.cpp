// Restore: stream the archive entry by entry into the two folders. Memory
// stays bounded whatever the archive's size: one read buffer, one copy
// buffer, the open folders of the current path and a queue of finished files.
#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "archive/node_archive.h"
#include "archive/restored_settings.h"
#include "archive/target_folder.h"
#include "base/files.h"
#include "base/strings.h"
#include "config/state.h"
#include "identity/identity.h"

namespace ambrel::archive {

namespace {

constexpr size_t kBlock = 64 * 1024;
constexpr std::string_view kNotExport = "not a ambrelnode export";

// Shared with libarchive as the callback's data, so it must stay at one address and outlive the
// archive. It holds the bytes openArchive peeked at, and keeps the reader's own Error for
// messages.
struct Input {
  const Reader* in = nullptr;
  std::vector<char> buf = std::vector<char>(kBlock);
  size_t pending = 0;  // bytes already in buf (the peeked start)
  bool failed = false;
  Error err;
};

la_ssize_t readInput(struct ::archive* a, void* p, const void** out) noexcept {
  auto* in = static_cast<Input*>(p);
  try {
    *out = in->buf.data();
    // The peeked bytes go out first, and exactly once, because exchange sets pending to 0. If the
    // peek got 65536 bytes, the first call returns those and the reader is next asked on the
    // second.
    if (in->pending > 0) return static_cast<la_ssize_t>(std::exchange(in->pending, 0));
    auto n = (*in->in)(in->buf.data(), in->buf.size());
    if (!n) {
      in->failed = true;
      in->err = n.error();
      archive_set_error(a, EIO, "%s", n.error().message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(*n);
  } catch (...) {
    in->failed = true;
    in->err = Error("read failed");
    archive_set_error(a, EIO, "read failed");
    return -1;
  }
}

struct ArchiveCloser {
  void operator()(struct ::archive* a) const { archive_read_free(a); }
};

// libarchive's message, as a lower-case phrase.
std::string archiveMessage(struct ::archive* a, const Input& in) {
  if (in.failed) return in.err.message();
  const char* m = archive_error_string(a);
  std::string s = m ? m : "unknown error";
  // Only a capital not followed by another is lowered: "Truncated input" becomes "truncated
  // input", while a leading acronym such as "ZIP" stays.
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error damaged(struct ::archive* a, const Input& in) {
  return Error("damaged archive: " + archiveMessage(a, in), ErrorKind::Invalid);
}

bool gzipInUse(struct ::archive* a) {
  for (int i = 0; i < archive_filter_count(a); ++i)
    if (archive_filter_code(a, i) == ARCHIVE_FILTER_GZIP) return true;
  return false;
}

std::string entryName(struct ::archive_entry* e) {
  // The first call can return null when the name doesn't convert to the current locale; the UTF-8
  // form is tried next. An empty result is refused later by splitExportName.
  if (const char* n = archive_entry_pathname(e)) return n;
  if (const char* n = archive_entry_pathname_utf8(e)) return n;
  return "";
}

}  // namespace

namespace {

using ArchivePtr = std::unique_ptr<struct ::archive, ArchiveCloser>;

// Opens the gzip-compressed tar stream of `in`; only a gzip stream is an export.
Result<ArchivePtr> openArchive(Input& in) {
  const Reader& reader = *in.in;
  // The gzip header first: a plain tar or anything else is no export.
  while (in.pending < 2) {
    // A reader may give a single byte at a time, so the loop appends after what is pending until
    // both magic bytes are there or the input ends.
    auto n = reader(in.buf.data() + in.pending, in.buf.size() - in.pending);
    if (!n) return fail(n.error().wrap(kNotExport));
    if (*n == 0) break;
    in.pending += *n;
  }
  if (in.pending == 0) return fail(std::string(kNotExport) + ": empty file", ErrorKind::Invalid);
  if (in.pending < 2 || static_cast<unsigned char>(in.buf[0]) != 0x1f || static_cast<unsigned char>(in.buf[1]) != 0x8b)
    return fail(std::string(kNotExport) + ": gzip: invalid header", ErrorKind::Invalid);

  ArchivePtr a(archive_read_new());
  if (!a) return fail("out of memory");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open2(a.get(), &in, nullptr, readInput, nullptr, nullptr) != ARCHIVE_OK) {
    // The gzip layer was taken, so what is inside is no tar stream.
    if (!in.failed && gzipInUse(a.get())) return fail(damaged(a.get(), in));
    return fail(Error(std::string(kNotExport) + ": " + archiveMessage(a.get(), in), ErrorKind::Invalid));
  }
  // libarchive checks more of the gzip header than the two bytes above and may have passed the
  // data through unfiltered; that is refused too.
  if (!gzipInUse(a.get())) return fail(std::string(kNotExport) + ": gzip: invalid header", ErrorKind::Invalid);
  return a;
}

// Reads an entry's bytes, keeping at most limit + 1 of them.
void readKept(struct ::archive* a, size_t limit, std::string& out, bool& bad) {
  char buf[8192];
  for (;;) {
    la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) {
      bad = true;
      return;
    }
    if (n == 0) return;
    // Keeping one byte past the limit tells an oversized file from one of exactly the limit. With
    // limit 100 and 98 bytes kept, room is 3; after that it is 0, and the rest is read but
    // dropped, which bounds memory.
    size_t room = limit + 1 > out.size() ? limit + 1 - out.size() : 0;
    out.append(buf, std::min(room, static_cast<size_t>(n)));
  }
}

// The first pass: the settings files that choose folders and services, read
// without writing anything. What a damaged or oversized archive holds before
// the damage is all the writing pass can reach, so the scan simply stops there
// and leaves the refusal to that pass.
Result<RestoredSettings> scanSettings(const Reader& reader, const RestoreLimits& limits) {
  Input in;
  in.in = &reader;
  auto a = openArchive(in);
  if (!a) return fail(a.error());
  RestoredSettings out;
  int count = 0;
  struct ::archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a->get(), &e);
    if (r == ARCHIVE_EOF || r < ARCHIVE_WARN) break;
    // Counted as in the writing pass, which refuses the archive at this same entry.
    if (++count > limits.maxEntries) break;
    std::string name = entryName(e);
    ExportName split = splitExportName(name);
    if (!split.ok) break;
    // Only regular files under data/ count: the same name under public/ is ordinary content. Links
    // and special entries are left to the writing pass, which refuses them.
    if (split.top == kDataPrefix && isVettedSetting(split.rel) && archive_entry_filetype(e) == AE_IFREG &&
        archive_entry_hardlink(e) == nullptr) {
      // With two copies only one would be vetted, while the writing pass would meet both.
      if (out.files.count(split.rel))
        return fail(fmt::format("archive entry {} appears twice", quote(name)), ErrorKind::Invalid);
      std::string content;
      bool bad = false;
      readKept(a->get(), vettedSettingLimit(split.rel), content, bad);
      if (bad) break;
      out.files.emplace(split.rel, std::move(content));
    }
  }
  return out;
}

}  // namespace

Status Restore(const ReaderSource& source, const std::string& dataDir, const std::string& publicDir,
               const RestoreOptions& opts) {
  // Without force, an existing identity ends the restore before the source is even asked for a
  // reader.
  if (!opts.force && pathExists(pathJoin(dataDir, kIdentityFileName)))
    return fail("an identity already exists here; use --force to replace it", ErrorKind::Exist);

  // First the settings that choose folders and services: what the next run
  // would refuse is refused here, before anything is written.
  RestoredSettings settings;
  {
    auto first = source();
    if (!first) return fail(first.error());
    auto scanned = scanSettings(*first, opts.limits);
    if (!scanned) return fail(scanned.error());
    settings = std::move(*scanned);
  }
  RestoreTargets targets;
  targets.dataDir = dataDir;
  targets.publicDir = publicDir;
  if (auto home = homeDir(); home) targets.home = *home;
  // Read before the writing pass, so it reflects the folder as it is now, not as the archive will
  // leave it.
  targets.savedInbox = SavedInboxDir(dataDir);
  if (opts.home) targets.home = *opts.home;
  auto chosen = VetRestoredSettings(settings, targets);
  if (!chosen) return fail(chosen.error());
  // Filled before anything is written, so the caller has the lines even if the restore fails
  // afterwards.
  if (opts.report) *opts.report = std::move(*chosen);

  auto second = source();
  if (!second) return fail(second.error());
  const Reader& reader = *second;
  // Declared before the archive that reads from it, so it is destroyed after it.
  Input in;
  in.in = &reader;
  auto opened = openArchive(in);
  if (!opened) return fail(opened.error());
  ArchivePtr a = std::move(*opened);

  auto data = TargetFolder::open(dataDir, opts.durable);
  if (!data) return fail(data.error());
  auto pub = TargetFolder::open(publicDir, opts.durable);
  if (!pub) return fail(pub.error());
  // A restore that was killed left its unfinished files under temporary
  // names; this one replaces whatever they were meant to become.
  for (TargetFolder* t : {&*data, &*pub}) {
    auto removed = t->removeLeftovers();
    if (!removed) return fail(removed.error());
  }

  std::vector<char> buf(kBlock);
  int count = 0;
  int64_t total = 0;
  bool identity = false;
  struct ::archive_entry* e = nullptr;
  // Both folders are flushed even when the first fails, so files already finished in either get
  // their turn; if both fail, the settings folder's error is returned.
  auto flushBoth = [&]() -> Status {
    auto s1 = data->flush();
    auto s2 = pub->flush();
    return !s1 ? s1 : s2;
  };
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) {
      Error err = damaged(a.get(), in);
      (void)flushBoth();  // files already written stay
      return fail(err);
    }
    if (++count > opts.limits.maxEntries) {
      (void)flushBoth();
      return fail("archive holds too many entries", ErrorKind::TooLarge);
    }
    std::string name = entryName(e);
    ExportName split = splitExportName(name);
    if (!split.ok) {
      (void)flushBoth();
      return fail(fmt::format("archive entry {} does not belong to a ambrelnode export", quote(name)),
                  ErrorKind::Invalid);
    }
    bool isData = split.top == kDataPrefix;
    TargetFolder& target = isData ? *data : *pub;
    mode_t type = archive_entry_filetype(e);
    Status st = ok();
    // A hard link can carry the regular file type, so the type alone doesn't reveal it.
    if (archive_entry_hardlink(e) != nullptr || (type != AE_IFDIR && type != AE_IFREG)) {
      st = fail(fmt::format("archive entry {} has a type that does not restore", quote(name)), ErrorKind::Invalid);
    } else if (type == AE_IFDIR) {
      st = target.makeFolder(split.rel, name);
    } else {
      int64_t size = archive_entry_size(e);
      // The size is bounded before it is added, so total can't overflow at the default limits.
      // Four files of 256 MiB reach exactly 1 GiB and pass; one more byte is refused. Folders add
      // nothing.
      if (size > opts.limits.maxEntrySize || size < 0) {
        st = fail(fmt::format("archive entry {} is unreasonably large", quote(name)), ErrorKind::TooLarge);
      } else if ((total += size) > opts.limits.maxTotalSize) {
        st = fail("archive is unreasonably large", ErrorKind::TooLarge);
      } else {
        bool isIdentity = isData && split.rel == kIdentityFileName;
        // A vetted settings file must be what the first pass read (the
        // archive may have changed in between).
        const bool vetted = isData && isVettedSetting(split.rel);
        std::string seen;
        auto file = target.create(split.rel, name, isData ? 0600 : 0644);
        if (!file) {
          st = fail(file.error());
        } else {
          // Compared with the header's size twice: during the loop, to stop before writing excess
          // bytes, and after it, to catch an entry that ends early.
          int64_t copied = 0;
          for (;;) {
            la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
            if (n < 0) {
              st = fail(damaged(a.get(), in));
              break;
            }
            if (n == 0) break;
            copied += n;
            if (copied > size) {
              st = fail(Error(fmt::format("damaged archive: entry {} is longer than its header says", quote(name)),
                              ErrorKind::Invalid));
              break;
            }
            // Keeps at most limit + 1 bytes, the same cut readKept makes, so the two copies
            // compare equal for an unchanged file of any length.
            if (vetted && seen.size() <= vettedSettingLimit(split.rel))
              seen.append(buf.data(), std::min(static_cast<size_t>(n), vettedSettingLimit(split.rel) + 1 - seen.size()));
            if (st = file->write(buf.data(), static_cast<size_t>(n)); !st) break;
          }
          if (st && vetted) {
            // A file the first pass never recorded is refused like one with other content.
            auto it = settings.files.find(split.rel);
            if (it == settings.files.end() || it->second != seen)
              st = fail(Error(fmt::format("archive entry {} changed while it was restored", quote(name)),
                              ErrorKind::Invalid));
          }
          if (st && copied != size)
            st = fail(Error(fmt::format("damaged archive: entry {} is shorter than its header says", quote(name)),
                            ErrorKind::Invalid));
          // Runs only when the data is complete and every check above has passed.
          if (st) st = target.finish(std::move(*file), isIdentity);
          if (st && isIdentity) identity = true;
        }
      }
    }
    if (!st) {
      (void)flushBoth();
      return st;
    }
    if (opts.onEntry) opts.onEntry(name);
  }
  // The last batch must be flushed before syncRenames, so that its renames are covered as well.
  if (auto st = flushBoth(); !st) return st;
  if (auto st = data->syncRenames(); !st) return st;
  if (auto st = pub->syncRenames(); !st) return st;
  // The identity may come anywhere in the stream, so its absence is known only after the last
  // entry.
  if (!identity) return fail("archive holds no identity; nothing was a ambrelnode export", ErrorKind::Invalid);
  return ok();
}

Status Restore(int fd, const std::string& dataDir, const std::string& publicDir, const RestoreOptions& opts) {
  // Returns what one read gives, which may be less than n; an interrupted read is repeated, and 0
  // means the end of the file.
  Reader reader = [fd](char* buf, size_t n) -> Result<size_t> {
    for (;;) {
      ssize_t r = ::read(fd, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return fail(errnoError(errno, "read", ""));
    }
  };
  ReaderSource source = [fd, reader]() -> Result<Reader> {
    // Both passes share the descriptor and its position, so each starts with a rewind; a pipe
    // can't seek and is refused before anything is written.
    if (::lseek(fd, 0, SEEK_SET) != 0)
      return fail("restore reads the archive twice, so it must be a file, not a pipe", ErrorKind::Invalid);
    return reader;
  };
  return Restore(source, dataDir, publicDir, opts);
}

}  // namespace ambrel::archive
