/*
 * Checks the two steps that turn an uploaded file into a kind and an extension. sniffKind sees
 * just the head of the data, then finishKind reads the file on disk, with the kind and the
 * declared name, and gives either an extension or a refusal message. Archives get the most cases,
 * since a zip can be a plain archive, an Office document or something to refuse, depending on its
 * entries. The last tests cover the helpers that work on names alone: base names, refusal texts,
 * picture types and openable names.
 */
#include "inbox/filetype.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zip_maker.h"

namespace ambrel {
namespace {

using testing::makeZip;
using testing::TempDir;
using testing::ZipItem;

// Builds a string from byte values. Bytes above 0x7F go through the cast, and a zero is stored
// like any other byte, where a C string literal would end at it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s.push_back(static_cast<char>(c));
  return s;
}

// Literals with NUL bytes are given an explicit length, or they would be cut at the first one.
// Markup counts when it comes first, after an optional byte order mark and white space, in either
// letter case; "hello <html>" starts with words and stays Text. An ftyp box is not enough for
// Heic: the brand after it decides, so "mp42" is Unknown.
TEST(SniffKind, DecidesFromContentOnly) {
  struct Case {
    std::string head;
    FileKind want;
  } cases[] = {
      {bytes({0xFF, 0xD8, 0xFF, 0xE0}) + "JFIF", FileKind::Jpeg},
      {bytes({0xFF, 0xD8}), FileKind::Unknown},  // too short for JPEG, not text either
      {bytes({0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0}), FileKind::Png},
      {"GIF89a....", FileKind::Gif},
      {"GIF87a", FileKind::Gif},
      {"RIFF" + std::string(4, '\0') + "WEBPVP8 ", FileKind::Webp},
      {std::string("\0\0\0\x18", 4) + "ftypheic" + std::string(8, '\0'), FileKind::Heic},
      {std::string("\0\0\0\x18", 4) + "ftypmp42" + std::string(8, '\0'), FileKind::Unknown},
      {"%PDF-1.7\n", FileKind::Pdf},
      {std::string("PK\x03\x04", 4) + "rest", FileKind::Zip},
      {"MZ\x90" + std::string(60, '\0'), FileKind::Unknown},  // a Windows program
      {"\x7F" "ELF\x02\x01\x01", FileKind::Unknown},
      {"plain notes\r\nline two\tand a form feed \f", FileKind::Text},
      {"\xEF\xBB\xBF\n\n  <!DOCTYPE html><p>", FileKind::Unknown},
      {"  <SVG onload=x>", FileKind::Unknown},
      {"<?xml version='1.0'?>", FileKind::Unknown},
      {"hello <html> later is fine", FileKind::Text},
      {"", FileKind::Unknown},
  };
  // The leading :: is needed because plain testing means ambrel::testing here. PrintToString keeps
  // heads with binary bytes readable in a failure message.
  for (const auto& c : cases) EXPECT_EQ(sniffKind(c.head), c.want) << ::testing::PrintToString(c.head);
}

TEST(SniffKind, TextCutInsideAMultiByteCharacterIsStillText) {
  std::string s(510, 'a');
  s += "\xE2\x82\xAC";  // "€" straddles byte 512
  // The string is 510 + 3 = 513 bytes, so the cut keeps E2 82 and drops AC. An unfinished
  // character at the end must not make the text Unknown.
  EXPECT_EQ(sniffKind(s.substr(0, 512)), FileKind::Text);
  // Markup after the first 512 bytes is not looked at while sniffing.
  std::string later = std::string(600, 'x') + "<html>";
  EXPECT_EQ(sniffKind(later.substr(0, 512)), FileKind::Text);
  // Four invalid bytes at the end are more than a cut character.
  EXPECT_EQ(sniffKind(std::string(100, 'a') + "\xFF\xFF\xFF\xFF"), FileKind::Unknown);
}

class FinishKind : public ::testing::Test {
 protected:
  // Writes the data under a new name each time (f0, f1, ...) and gives its path, so a test can
  // hold several files at once without one replacing another.
  std::string file(const std::string& data) { return tmp.write("f" + std::to_string(n++), data); }
  TempDir tmp;
  int n = 0;
};

TEST_F(FinishKind, TextExtensionFollowsTheDeclaredCsvNameOnly) {
  std::string p = file("a,b\n1,2\n");
  // The same file is used for all three names, so the declared name alone makes the difference.
  // Its extension is matched without regard to case, and just the last path component counts: the
  // ".csv" in "dir.csv/notes.md" belongs to a folder.
  EXPECT_EQ(*finishKind(p, FileKind::Text, "data.CSV"), ".csv");
  EXPECT_EQ(*finishKind(p, FileKind::Text, "notes"), ".txt");
  EXPECT_EQ(*finishKind(p, FileKind::Text, "dir.csv/notes.md"), ".txt");
  // A NUL byte after the first 512 bytes passes sniffing but not the whole-file check.
  std::string late = file(std::string(700, 'a') + std::string(1, '\0'));
  // These are the same first 512 bytes as in the late file, which shows that the refusal below
  // comes from finishKind and not from sniffing.
  EXPECT_EQ(sniffKind(std::string(700, 'a').substr(0, 512)), FileKind::Text);
  auto r = finishKind(late, FileKind::Text, "x.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kKindRefused);
  // The extension follows the kind passed in. Here the content is CSV text and the name says PDF,
  // yet Png gives ".png".
  EXPECT_EQ(*finishKind(p, FileKind::Png, "report.pdf"), ".png");
}

TEST_F(FinishKind, ZipContainers) {
  // In this table a bad entry in an ordinary archive gives kArchivePrograms, while an archive with
  // [Content_Types].xml that is not an accepted document gives kKindRefused. The oversized case
  // declares a valid docx type, so it is the padding, 1 MiB plus one byte, that gets it refused.
  struct Case {
    const char* what;
    std::vector<ZipItem> items;
    std::string want;  // extension, or the error text
  } cases[] = {
      {"photos and notes", {{"photos/", "", S_IFDIR | 0755}, {"photos/a.jpg", "jpg"}, {"notes.txt", "n"}}, ".zip"},
      {"folder named x.app", {{"x.app/", "", S_IFDIR | 0755}, {"x.app/run", "r"}}, kArchivePrograms},
      {"program", {{"setup.exe", "MZ"}}, kArchivePrograms},
      {"nested archive", {{"inner.zip", "PK"}}, kArchivePrograms},
      {"climbing path", {{"a/../../etc/x.txt", "x"}}, kArchivePrograms},
      {"backslashes climbing out", {{"a\\..\\..\\x.txt", "x"}}, kArchivePrograms},
      {"executable file", {{"tool", "#!/bin/sh", S_IFREG | 0755}}, kArchivePrograms},
      {"symbolic link", {{"link", "", S_IFLNK | 0777}}, kArchivePrograms},
      {"upper-case program", {{"SETUP.EXE", "MZ"}}, kArchivePrograms},
      {"docx", {{"[Content_Types].xml", testing::officeTypes(testing::kDocxType)}, {"word/document.xml", "<w/>"}},
       ".docx"},
      {"xlsx", {{"[Content_Types].xml", testing::officeTypes(testing::kXlsxType)}}, ".xlsx"},
      {"macro-enabled docm",
       {{"[Content_Types].xml",
         testing::officeTypes("application/vnd.ms-word.document.macroEnabled.main+xml")}},
       kKindRefused},
      {"docx carrying vbaProject.bin",
       {{"[Content_Types].xml", testing::officeTypes(testing::kDocxType)}, {"word/vbaProject.bin", "x"}},
       kKindRefused},
      {"docx with vba data bin",
       {{"[Content_Types].xml", testing::officeTypes(testing::kDocxType)}, {"word/vbaData.bin", "x"}},
       kKindRefused},
      {"content types of no Office kind", {{"[Content_Types].xml", "<Types/>"}}, kKindRefused},
      {"oversized content types",
       {{"[Content_Types].xml", testing::officeTypes(testing::kDocxType) + std::string(1048577, ' ')}},
       kKindRefused},
  };
  for (const auto& c : cases) {
    // The declared name is the same for every case, so ".docx" and ".xlsx" can come only from the
    // entries.
    auto r = finishKind(file(makeZip(c.items)), FileKind::Zip, "whatever.zip");
    // One string holds either outcome: the extension on success, the error text on refusal. This
    // lets the table use a single want column.
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.what;
  }
}

TEST_F(FinishKind, ZipNamesAreJudgedAsTheArchiveRecordsThem) {
  // A reader turns a backslash into a slash for archives made on MS-DOS or
  // Windows; the name as recorded is what counts, whoever made the archive.
  using testing::RawZipItem;
  // In each item the third value is the system recorded as the archive's maker, 0 for MS-DOS and 3
  // for Unix. The fourth is a different name for the local header and the fifth a Unicode path.
  // Each recorded name has to pass: "a.txt" in the directory does not help if another field says
  // "a.exe".
  struct Case {
    const char* what;
    std::vector<RawZipItem> items;
    std::string want;
  } cases[] = {
      {"plain, made on MS-DOS", {{"a/b.txt", "x", 0}, {"c.jpg", "y", 0}}, ".zip"},
      {"plain, made on Unix", {{"a/b.txt", "x", 3}}, ".zip"},
      {"backslash, made on MS-DOS", {{"a\\b.txt", "x", 0}}, kArchivePrograms},
      {"backslash, made on Unix", {{"a\\b.txt", "x", 3}}, kArchivePrograms},
      {"backslash climbing out, made on MS-DOS", {{"..\\..\\x.txt", "x", 0}}, kArchivePrograms},
      {"colon, made on MS-DOS", {{"C:x.txt", "x", 0}}, kArchivePrograms},
      {"local header names a program", {{"a.txt", "x", 3, "a.exe"}}, kArchivePrograms},
      {"Unicode path names a program", {{"a.txt", "x", 3, "", "a.exe"}}, kArchivePrograms},
      {"Unicode path with a backslash", {{"a.txt", "x", 0, "", "d\\a.txt"}}, kArchivePrograms},
      {"Office part behind a backslash",
       {{"[Content_Types].xml", testing::officeTypes(testing::kDocxType), 0}, {"word\\vbaProject.bin", "x", 0}},
       kKindRefused},
      {"Office document made on MS-DOS",
       {{"[Content_Types].xml", testing::officeTypes(testing::kDocxType), 0}, {"word/document.xml", "<w/>", 0}},
       ".docx"},
  };
  for (const auto& c : cases) {
    auto r = finishKind(file(testing::makeRawZip(c.items)), FileKind::Zip, "whatever.zip");
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.what;
  }
  // A directory that does not add up is refused, not guessed at.
  std::string zip = testing::makeRawZip({{"a.txt", "x"}});
  // The end record closes with a four-byte directory offset and a two-byte comment length, so the
  // offset starts six bytes from the end. This holds only while the archive has no trailing
  // comment.
  zip[zip.size() - 6] = '\x7f';  // the directory's offset points past its start
  EXPECT_EQ(finishKind(file(zip), FileKind::Zip, "a.zip").error().message(), kKindRefused);
}

TEST_F(FinishKind, EntryCountIsBoundedAndBrokenArchivesRefused) {
  std::vector<ZipItem> many;
  // One entry over the limit: 5001 are refused, and after pop_back the remaining 5000 are
  // accepted. The entries are empty and harmlessly named, so only their number can matter.
  for (int i = 0; i < 5001; i++) many.push_back({"f" + std::to_string(i) + ".txt", ""});
  auto r = finishKind(file(makeZip(many)), FileKind::Zip, "a.zip");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kKindRefused);
  many.pop_back();
  EXPECT_EQ(*finishKind(file(makeZip(many)), FileKind::Zip, "a.zip"), ".zip");
  // The signature is enough for sniffKind to say Zip, but no directory follows it, so finishKind
  // has to fail. Which message it gives is left open.
  auto broken = finishKind(file(std::string("PK\x03\x04", 4) + std::string(100, 'z')), FileKind::Zip, "a.zip");
  EXPECT_FALSE(broken);
}

TEST_F(FinishKind, AZipBombIsJudgedWithoutExpandingIt) {
  // 200 MiB of zeros compress to about 200 KiB; the check must not inflate them.
  std::vector<ZipItem> items{{"zeros.txt", std::string(200u << 20, '\0')}};
  std::string zip = makeZip(items);
  // Makes sure the zeros were really compressed. With a stored copy the time limit below would say
  // nothing about inflating.
  ASSERT_LT(zip.size(), 1u << 20);
  // The clock starts after makeZip, so compressing 200 MiB is not counted; writing the small
  // archive to disk is.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(*finishKind(file(zip), FileKind::Zip, "bomb.zip"), ".zip");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // The same bomb posing as an Office part is refused by its declared size.
  std::vector<ZipItem> office{{"[Content_Types].xml", std::string(200u << 20, ' ')}};
  EXPECT_FALSE(finishKind(file(makeZip(office)), FileKind::Zip, "bomb.docx"));
}

TEST(SafeFileBase, MakesDeclaredNamesSafe) {
  // The folder part and a short extension go first, then characters are replaced and the length is
  // cut to 80. Trimming has to follow the cut: 79 letters plus " .b" is 82 long, the cut leaves a
  // space in place 80, and the result is 79 letters. Device names such as CON get a prefix because
  // Windows reserves them even with an extension. A name with nothing left becomes "file".
  struct Case {
    std::string in, want;
  } cases[] = {
      {"CON.txt", "file-CON"},
      {"lpt9.tar", "file-lpt9"},
      {"../../evil", "evil"},
      {"C:\\Users\\x\\report.pdf", "report"},
      {"C:evil.txt", "evil"},
      {"x<y>z.jpg", "x_y_z"},
      {"....", "file"},
      {"", "file"},
      {"  _.hidden name._  ", "hidden name"},
      {"Zoë's photo.jpeg", "Zoë_s photo"},
      {"archive.verylongext", "archive.verylongext"},
      {std::string(100, 'a') + ".txt", std::string(80, 'a')},
      {std::string(79, 'a') + " .b.txt", std::string(79, 'a')},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFileBase(c.in), c.want) << c.in;
}

TEST(TypeRefusal, NamesTheFileClipped) {
  EXPECT_EQ(typeRefusal("dir\\virus.exe"),
            "virus.exe can't be sent. Images, PDF, Word, Excel, PowerPoint, plain text and zip files are fine (no "
            "macros or programs).");
  std::string longName = std::string(70, 'n') + ".exe";
  // The name is 74 characters long and is clipped to 60: 59 letters and the ellipsis, which counts
  // towards the limit.
  std::string s = archiveRefusal(longName);
  EXPECT_EQ(s, std::string(59, 'n') + "… can't be sent: it contains programs, scripts or other archives.");
}

// The two helpers differ on purpose for HEIC: it may be opened but gets no picture type. Both
// refuse a name with a path separator after the extension, and "pdf" without a dot is not an
// extension.
TEST(SettingsHelpers, PictureTypesAndOpenableNames) {
  EXPECT_EQ(imageContentType("a.JPG"), "image/jpeg");
  EXPECT_EQ(imageContentType("a.webp"), "image/webp");
  EXPECT_EQ(imageContentType("a.heic"), "");
  EXPECT_EQ(imageContentType("report.pdf"), "");
  EXPECT_EQ(imageContentType("x.png/evil"), "");
  EXPECT_TRUE(openable("Report.PDF"));
  EXPECT_TRUE(openable("a.heic"));
  EXPECT_FALSE(openable("a.exe"));
  EXPECT_FALSE(openable("a.pdf\\b"));
  EXPECT_FALSE(openable("pdf"));
}

}  // namespace
}  // namespace ambrel
