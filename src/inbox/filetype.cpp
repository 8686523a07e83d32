/*
 * Decides from a file's bytes whether it is accepted and which extension it is stored under.
 * sniffKind names a kind from the head alone; finishKind then takes that kind with the complete
 * file, reads a text through to its end and hands a zip to officeKind, which puts the entries
 * through zipEntryOK. For text and zip the first answer is therefore provisional until the second
 * call. The declared name only chooses between .csv and .txt; otherwise it serves as raw material
 * for the stored base name and the refusal sentences.
 */
#include "inbox/filetype.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include <memory>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "inbox/text.h"
#include "inbox/zip_names.h"

namespace ambrel {

namespace {

constexpr size_t kMaxZipEntries = 5000;
constexpr size_t kMaxContentTypes = 1048576;
constexpr size_t kMaxTextFile = 64u << 20;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Extension from the last "." of the last "/"-separated element, with the dot.
std::string extOf(std::string_view name, bool backslashToo = false) {
  size_t slash = name.find_last_of(backslashToo ? "/\\" : "/");
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  // A leading dot counts as well: ".bashrc" is all extension, and "a." has the extension ".".
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  return std::string(name.substr(dot));
}

const std::set<std::string, std::less<>>& blockedTable() {
  static const std::set<std::string, std::less<>> table = [] {
    // Each piece but the last ends in a space; without it the words on either side of the break
    // would merge into one entry. The words have no dot, which is added below because extOf keeps
    // it.
    const char* list =
        "exe com scr pif bat cmd ps1 psm1 psd1 ps1xml vbs vbe js jse mjs wsf wsh wsc ws msc msi msp mst msix "
        "msixbundle appx appxbundle appinstaller cpl dll sys drv ocx lnk url scf inf reg hta htm html xhtml mht "
        "mhtml svg chm hlp jnlp jar class gadget application appref-ms settingcontent-ms library-ms search-ms "
        "diagcab xll iqy slk mde mdb accde accdb py pyw pyc pl rb php sh bash zsh csh ksh fish command tool app "
        "action workflow scpt scptd applescript dmg pkg mpkg kext deb rpm snap flatpak appimage run bin out elf "
        "so dylib ko apk ipa xpi crx docm dotm xlsm xltm xlsb xlam pptm potm ppsm ppam sldm zip zipx 7z rar tar "
        "gz tgz bz2 tbz xz txz zst lz lzma lzh arj cab z iso img vhd vhdx vmdk ova ovf";
    std::set<std::string, std::less<>> t;
    for (auto& w : split(list, " "))
      if (!w.empty()) t.insert("." + w);
    return t;
  }();
  return table;
}

// Lets tab, line feed, form feed and carriage return through, and bytes from 0x80 up, which UTF-8
// text needs. The parameter must be unsigned: as a negative signed char such a byte would satisfy
// c <= 0x08.
bool controlByte(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1F) || c == 0x7F;
}

bool hasControlBytes(std::string_view s) {
  for (unsigned char c : s)
    if (controlByte(c)) return true;
  return false;
}

// Deleter for the unique_ptr in officeKind, so that each of its early returns frees the reader.
struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};

}  // namespace

bool blockedExtension(std::string_view ext) { return blockedTable().count(ext) > 0; }

bool looksLikeText(std::string_view b) {
  if (b.empty()) return false;
  // The head may end inside a character of up to four bytes, so at most three bytes are dropped: a
  // head ending in E2 82, the start of a euro sign, loses two. finishKind checks the complete file
  // without this tolerance.
  for (int i = 0; i < 3 && !validUtf8(b) && !b.empty(); i++) b.remove_suffix(1);
  if (!validUtf8(b) || b.empty()) return false;
  if (hasControlBytes(b)) return false;
  // The byte order mark and leading white space go first, or markup behind them would miss the
  // prefix test.
  if (startsWith(b, "\xEF\xBB\xBF")) b.remove_prefix(3);
  while (!b.empty() && (b[0] == ' ' || b[0] == '\t' || b[0] == '\r' || b[0] == '\n')) b.remove_prefix(1);
  // Sixteen bytes are enough, as the longest prefix below, "<!doctype", has nine.
  std::string low = toLower(b.substr(0, 16));
  for (const char* p : {"<!doctype", "<html", "<svg", "<?xml", "<script", "<head", "<body", "<iframe"})
    if (startsWith(low, p)) return false;
  return true;
}

FileKind sniffKind(std::string_view h) {
  if (h.size() > kSniffBytes) h = h.substr(0, kSniffBytes);
  if (h.size() >= 3 && startsWith(h, "\xFF\xD8\xFF")) return FileKind::Jpeg;
  if (h.size() >= 8 && startsWith(h, std::string_view("\x89PNG\r\n\x1A\n", 8))) return FileKind::Png;
  if (h.size() >= 6 && (startsWith(h, "GIF87a") || startsWith(h, "GIF89a"))) return FileKind::Gif;
  // Bytes 4 to 7 hold the RIFF length, which varies, so they are stepped over.
  if (h.size() >= 12 && h.substr(0, 4) == "RIFF" && h.substr(8, 4) == "WEBP") return FileKind::Webp;
  // Bytes 0 to 3 are the box length. Only the major brand at 8 to 11 is compared; another brand
  // goes on to the tests below.
  if (h.size() >= 12 && h.substr(4, 4) == "ftyp") {
    std::string_view brand = h.substr(8, 4);
    for (const char* b : {"heic", "heix", "hevc", "hevx", "heim", "heis", "mif1", "msf1"})
      if (brand == b) return FileKind::Heic;
  }
  if (h.size() >= 5 && startsWith(h, "%PDF-")) return FileKind::Pdf;
  // This is the signature of a local file header. An empty archive starts with PK\x05\x06 instead,
  // fails the text test for its control bytes and ends as Unknown.
  if (h.size() >= 4 && startsWith(h, std::string_view("PK\x03\x04", 4))) return FileKind::Zip;
  // Text has to come last: "%PDF-" and "GIF89a" are printable and could pass as text.
  if (looksLikeText(h)) return FileKind::Text;
  return FileKind::Unknown;
}

bool zipEntryOK(const ZipEntryInfo& e) {
  const std::string& n = e.name;
  if (n.empty() || n.size() > 512) return false;
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  if (n.find_first_of(std::string_view("\\:\0", 3)) != std::string::npos) return false;
  if (n[0] == '/') return false;
  std::string_view v = n;
  // Folder entries end in one slash, which is dropped so that it does not yield an empty part.
  if (v.back() == '/') v.remove_suffix(1);
  for (const auto& part : split(v, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
    // Each part of the path is tested, not just the last, so a folder such as "Tool.app/" is
    // refused too.
    std::string ext = toLower(extOf(part));
    if (!ext.empty() && blockedExtension(ext)) return false;
  }
  unsigned type = e.mode & S_IFMT;
  // A regular file must carry no execute bit: 0100644 passes, 0100755 does not. Folders may have
  // them, while links, devices and entries without a type are refused.
  if (type == S_IFREG) return (e.mode & 0111) == 0;
  return type == S_IFDIR;
}

Result<std::string> officeKind(const std::string& path) {
  std::unique_ptr<archive, ArchiveCloser> a(archive_read_new());
  if (!a) return fail(kKindRefused);
  // The seekable reader works from the central directory, so nothing is
  // decompressed unless read, and the entry list is the one an unzip tool sees.
  archive_read_support_format_zip_seekable(a.get());
  if (archive_read_open_filename(a.get(), path.c_str(), 65536) != ARCHIVE_OK) return fail(kKindRefused);
  size_t count = 0;
  // The flags are gathered over the whole listing and judged afterwards, because
  // [Content_Types].xml, which separates an Office container from a plain zip, may come at any
  // position.
  bool haveTypes = false;
  bool typesOK = false;
  bool vba = false;
  bool programs = false;
  std::string types;
  archive_entry* e = nullptr;
  for (;;) {
    int r = archive_read_next_header(a.get(), &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return fail(kKindRefused);
    if (++count > kMaxZipEntries) return fail(kKindRefused);
    const char* np = archive_entry_pathname(e);
    // An entry without a readable name becomes "", which zipEntryOK refuses, so it sets the
    // programs flag.
    std::string name = np ? np : "";
    ZipEntryInfo info{name, static_cast<unsigned>(archive_entry_mode(e))};
    if (!zipEntryOK(info)) programs = true;
    std::string low = toLower(name);
    if (endsWith(low, "vbaproject.bin") || (endsWith(low, ".bin") && low.find("vba") != std::string::npos))
      vba = true;
    if (name == "[Content_Types].xml" && !haveTypes) {
      haveTypes = true;
      // The recorded size is tested before anything is decompressed. If it is unset or too large,
      // typesOK stays false and the file is refused after the loop.
      if (archive_entry_size_is_set(e) && archive_entry_size(e) >= 0 &&
          static_cast<uint64_t>(archive_entry_size(e)) <= kMaxContentTypes) {
        std::string buf;
        char chunk[16384];
        bool good = true;
        for (;;) {
          la_ssize_t n = archive_read_data(a.get(), chunk, sizeof chunk);
          if (n < 0) {
            good = false;
            break;
          }
          if (n == 0) break;
          buf.append(chunk, static_cast<size_t>(n));
          // Counts the bytes that really come out, so the limit does not rest on the recorded size
          // alone.
          if (buf.size() > kMaxContentTypes) {
            good = false;
            break;
          }
        }
        if (good) {
          typesOK = true;
          types = std::move(buf);
        }
      }
    }
    // Nothing else is read: the next header call skips the entry's data
    // without decompressing it.
  }
  if (count == 0) return fail(kKindRefused);
  // The names as the archive records them: the reader above turns a
  // backslash into a slash for archives made on Windows, and a name may be
  // written differently in the local header or a Unicode path field.
  auto recorded = zipRecordedNamesOfFile(path, kMaxZipEntries);
  if (!recorded) return fail(kKindRefused);
  for (const auto& name : *recorded) {
    std::string low = toLower(name);
    if (endsWith(low, "vbaproject.bin") || (endsWith(low, ".bin") && low.find("vba") != std::string::npos))
      vba = true;
    // Only names come back from this second listing, so a mode that passes is made up from the
    // trailing slash; zipEntryOK then judges the name alone. The recorded modes were judged in the
    // loop above.
    unsigned mode = !name.empty() && name.back() == '/' ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (!zipEntryOK(ZipEntryInfo{name, mode})) programs = true;
  }
  // The programs flag decides only for a plain zip. An Office container is judged by vba and its
  // content types; spreadsheets, for one, can carry printer settings as .bin parts, an extension
  // in the blocked table.
  if (!haveTypes) {
    if (programs) return fail(kArchivePrograms);
    return std::string(".zip");
  }
  if (vba || !typesOK) return fail(kKindRefused);
  std::string low = toLower(types);
  if (low.find("macroenabled") != std::string::npos || low.find("vbaproject") != std::string::npos)
    return fail(kKindRefused);
  // The text was lower-cased, so these search strings must stay lower-case. Templates declare
  // "template.main+xml" instead and reach the refusal at the end.
  if (low.find("application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml") !=
      std::string::npos)
    return std::string(".docx");
  if (low.find("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml") != std::string::npos)
    return std::string(".xlsx");
  if (low.find("application/vnd.openxmlformats-officedocument.presentationml.presentation.main+xml") !=
      std::string::npos)
    return std::string(".pptx");
  return fail(kKindRefused);
}

Result<std::string> finishKind(const std::string& path, FileKind kind, std::string_view declaredName) {
  switch (kind) {
    case FileKind::Jpeg: return std::string(".jpg");
    case FileKind::Png: return std::string(".png");
    case FileKind::Gif: return std::string(".gif");
    case FileKind::Webp: return std::string(".webp");
    case FileKind::Heic: return std::string(".heic");
    case FileKind::Pdf: return std::string(".pdf");
    case FileKind::Zip: return officeKind(path);
    case FileKind::Text: {
      // Sniffing saw at most 512 bytes; a control byte or broken UTF-8 further on is found only
      // here.
      auto data = readBounded(path, kMaxTextFile);
      if (!data || !validUtf8(*data) || hasControlBytes(*data)) return fail(kKindRefused);
      // A text declared as "page.html" is stored as .txt; only .csv, in whatever case, is taken
      // over.
      if (equalFold(extOf(declaredName), ".csv")) return std::string(".csv");
      return std::string(".txt");
    }
    default: return fail(kKindRefused);
  }
}

// A name that ends in a separator gives "", which safeFileBase turns into "file".
std::string declaredBaseName(std::string_view declared) {
  std::string s(declared);
  for (auto& c : s)
    if (c == '\\') c = '/';
  size_t slash = s.rfind('/');
  if (slash != std::string::npos) s = s.substr(slash + 1);
  return s;
}

std::string safeFileBase(std::string_view declared) {
  std::string s = declaredBaseName(declared);
  // A drive prefix can remain when no separator follows it: "C:report.pdf" becomes "report.pdf".
  if (s.size() >= 2 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')) && s[1] == ':')
    s = s.substr(2);
  size_t dot = s.rfind('.');
  // The limit of 6 bytes includes the dot: "a.xhtml" becomes "a", while "notes.backup" keeps its
  // 7-byte ending. Only the last extension goes, so "a.pdf.exe" becomes "a.pdf".
  if (dot != std::string::npos && s.size() - dot <= 6) s.resize(dot);
  std::vector<uint32_t> runes;
  for (uint32_t cp : decodeRunes(s)) {
    if (isLetterOrDigit(cp) || cp == ' ' || cp == '-' || cp == '.' || cp == '_')
      runes.push_back(cp);
    else
      runes.push_back('_');
  }
  // The end is trimmed on each call; front adds the beginning.
  auto trim = [&](std::u32string_view set, bool front) {
    if (front) {
      size_t i = 0;
      while (i < runes.size() && set.find(static_cast<char32_t>(runes[i])) != std::u32string_view::npos) i++;
      runes.erase(runes.begin(), runes.begin() + static_cast<long>(i));
    }
    while (!runes.empty() && set.find(static_cast<char32_t>(runes.back())) != std::u32string_view::npos)
      runes.pop_back();
  };
  trim(U" ._", true);
  // The cut can expose a space or dot at the new end, so that end is trimmed again. The name
  // cannot become empty here, since its first character has already passed the front trim.
  if (runes.size() > 80) {
    runes.resize(80);
    trim(U" .", false);
  }
  std::string out;
  for (uint32_t cp : runes) appendUtf8(out, cp);
  if (out.empty()) return "file";
  // Windows reserves these device names whatever extension follows, so the part before the first
  // dot is compared: "CON.tar" becomes "file-CON.tar".
  std::string stem = toLower(out.substr(0, out.find('.')));
  static const std::set<std::string, std::less<>> reserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  if (reserved.count(stem)) out = "file-" + out;
  return out;
}

std::string typeRefusal(std::string_view declared) {
  return clipRunes(declaredBaseName(declared), 60) +
         " can't be sent. Images, PDF, Word, Excel, PowerPoint, plain text and zip files are fine (no macros or "
         "programs).";
}

std::string archiveRefusal(std::string_view declared) {
  return clipRunes(declaredBaseName(declared), 60) +
         " can't be sent: it contains programs, scripts or other archives.";
}

// Knows the spellings finishKind gives out, so ".jpeg" yields "", as does ".heic".
std::string imageContentType(std::string_view name) {
  std::string ext = toLower(extOf(name));
  if (ext == ".gif") return "image/gif";
  if (ext == ".jpg") return "image/jpeg";
  if (ext == ".png") return "image/png";
  if (ext == ".webp") return "image/webp";
  return "";
}

bool openable(std::string_view name) {
  std::string ext = toLower(extOf(name, true));
  // These are exactly the extensions finishKind can return; a kind added there needs its extension
  // here before such files can be opened.
  for (const char* e : {".jpg", ".png", ".gif", ".webp", ".heic", ".pdf", ".docx", ".xlsx", ".pptx", ".txt",
                        ".csv", ".zip"})
    if (ext == e) return true;
  return false;
}

}  // namespace ambrel
