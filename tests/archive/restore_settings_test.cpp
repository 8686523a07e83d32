// Restore and the settings an archive chooses: an archive made by someone
// else may name any public folder, Inbox, protected folder or service. What
// the next run would refuse, or what would publish a hidden or private
// folder, is refused before anything is written; a node moved between two
// computers of the same owner still comes back whole, and the owner is told
// what its settings choose.
#include <filesystem>
#include <functional>

#include "archive_fixture.h"
#include "base/strings.h"
#include "tar_builder.h"

namespace ambrel::testing {
namespace {

namespace fs = std::filesystem;

// Restores archives whose settings files name folders and services, with a home folder inside the
// temporary directory so that rules about home can be tested without touching the real one.
class RestoreSettingsTest : public ArchiveTest {
 protected:
  std::string home() const { return tmp.sub("home"); }
  // Success becomes text too, so comparing with an expected refusal fails readably instead of
  // asking a success for its error.
  std::string message(const Status& st) { return st ? std::string("(success)") : st.error().message(); }
  // {home}, {data} and {public} stand for the folders.
  std::string fill(std::string s) const {
    for (auto [key, val] : {std::pair<std::string, std::string>{"{home}", home()}, {"{data}", data()},
                            {"{public}", pub()}}) {
      // Replaces every occurrence, searching from the start each time; "{home}/.ssh: {home}/.ssh"
      // takes two passes. It ends because the folder paths do not contain the placeholders.
      for (size_t k; (k = s.find(key)) != std::string::npos;) s.replace(k, key.size(), val);
    }
    return s;
  }
  // Runs without force, so the settings folder must not already hold an identity when this is
  // called.
  Status restore(const std::string& gz, std::vector<std::string>* report = nullptr) {
    archive::RestoreOptions opts;
    opts.home = home();
    opts.report = report;
    return restoreFromMemory(gz, opts);
  }
};

// An archive as an export makes it: the identity, the given settings files,
// then a public page.
std::string nodeArchive(const std::vector<std::pair<std::string, std::string>>& settings) {
  // Entries keep the order given and duplicates stay, which is why settings is a list of pairs and
  // not a map: one case below sends public_dir twice.
  TarBuilder b;
  b.file("data/identity.json", "{}");
  for (const auto& [name, body] : settings) b.file("data/" + name, body);
  return b.file("public/index.html", "<p>theirs</p>").end().gz();
}

// Path and email are pasted in without JSON escaping, so callers must pass text with no quotes or
// backslashes.
std::string protectedJSON(const std::string& path, const std::string& email = "them@example.test") {
  return "{\"session_days\":30,\"folders\":[{\"id\":\"0123456789ab\",\"name\":\"f\",\"path\":\"" + path +
         "\",\"emails\":[\"" + email + "\"]}]}";
}

// Each case restores an archive with one or two settings files into empty folders, and expects the
// refusal to name the settings entry at fault and leave both folders empty.
TEST_F(RestoreSettingsTest, ChoicesTheRunWouldRefuseAreRefusedBeforeAnythingIsWritten) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> settings;
    std::string want;  // a prefix of the message, with {home}, {data}, {public}
  };
  const std::vector<Case> cases = {
      {"public folder ~/.ssh", {{"public_dir", "{home}/.ssh\n"}},
       "archive entry \"data/public_dir\": refusing to serve {home}/.ssh: {home}/.ssh is a hidden folder"},
      {"public folder deep in a hidden one", {{"public_dir", "{home}/.config/app/site"}},
       "archive entry \"data/public_dir\": refusing to serve {home}/.config/app/site: {home}/.config is a hidden "
       "folder"},
      {"public folder: a repository's insides", {{"public_dir", "{home}/code/.git"}},
       "archive entry \"data/public_dir\": refusing to serve {home}/code/.git: {home}/code/.git is a hidden folder"},
      {"public folder: home", {{"public_dir", "{home}/"}},
       "archive entry \"data/public_dir\": refusing to serve {home}: it is your home directory"},
      {"public folder: above home", {{"public_dir", fs::path(home()).parent_path().string()}},
       "archive entry \"data/public_dir\": refusing to serve " + fs::path(home()).parent_path().string() +
           ": it contains your home directory {home}"},
      {"public folder: the root", {{"public_dir", "/"}},
       "archive entry \"data/public_dir\": refusing to serve /: it is a filesystem root"},
      {"public folder: Documents", {{"public_dir", "{home}/Documents"}},
       "archive entry \"data/public_dir\": refusing to serve {home}/Documents: it is your Documents folder"},
      {"public folder: the settings folder", {{"public_dir", "{data}"}},
       "archive entry \"data/public_dir\": refusing to serve {data}: it contains the settings folder {data}"},
      {"public folder holding the Inbox", {{"public_dir", "{home}/Ambrel"}},
       "archive entry \"data/public_dir\": refusing to serve {home}/Ambrel: it overlaps your Inbox folder "
       "{home}/Ambrel/Inbox"},
      {"Inbox holding a public folder", {{"inbox_dir", "{home}/site"}, {"public_dir", "{home}/site/www"}},
       "archive entry \"data/inbox_dir\": refusing {home}/site as the Inbox folder: it overlaps your public folder "
       "{home}/site/www"},
      {"config file's public folder", {{"ambrelnode.conf", "public-dir = {home}/.ssh\n"}},
       "archive entry \"data/ambrelnode.conf\": refusing to serve {home}/.ssh: {home}/.ssh is a hidden folder"},
      {"plain http service", {{"ambrelnode.conf", "server = http://example.net\n"}},
       "archive entry \"data/ambrelnode.conf\": service address \"http://example.net\" is plain http"},
      {"service with another scheme", {{"ambrelnode.conf", "server = ftp://example.net\n"}},
       "archive entry \"data/ambrelnode.conf\": service address \"ftp://example.net\" is not an https address"},
      {"data-dir in the settings folder's file", {{"ambrelnode.conf", "# moved\ndata-dir = /elsewhere\n"}},
       "archive entry \"data/ambrelnode.conf\": data/ambrelnode.conf line 2: data-dir cannot be set in the config "
       "file inside the settings folder"},
      {"preview on every interface", {{"ambrelnode.conf", "preview-addr = 0.0.0.0:7465\n"}},
       "archive entry \"data/ambrelnode.conf\": preview address \"0.0.0.0:7465\" is not loopback"},
      {"settings page on every interface", {{"ambrelnode.conf", "ui-addr = [::]:7466\n"}},
       "archive entry \"data/ambrelnode.conf\": settings page address \"[::]:7466\" is not loopback"},
      {"a switch that is no boolean", {{"ambrelnode.conf", "portmap = maybe\n"}},
       "archive entry \"data/ambrelnode.conf\": data/ambrelnode.conf line 1: portmap: parse error"},
      {"a line that is no setting", {{"ambrelnode.conf", "stun\n"}},
       "archive entry \"data/ambrelnode.conf\": data/ambrelnode.conf: line 1: expected key = value"},
      {"a config file over 64 KiB", {{"ambrelnode.conf", std::string(65537, '#')}},
       "archive entry \"data/ambrelnode.conf\": larger than 65536 bytes"},
      {"Inbox at the root", {{"inbox_dir", "/"}},
       "archive entry \"data/inbox_dir\": refusing / as the Inbox folder: it is a filesystem root"},
      {"Inbox inside the public folder", {{"inbox_dir", "{public}/messages"}},
       "archive entry \"data/inbox_dir\": refusing {public}/messages as the Inbox folder: it overlaps your public "
       "folder {public}"},
      {"home shared as a protected folder", {{"protected.json", protectedJSON("{home}")}},
       "archive entry \"data/protected.json\": refusing {home}: it is your home directory"},
      {"settings folder shared", {{"protected.json", protectedJSON("{data}")}},
       "archive entry \"data/protected.json\": refusing {data}: it overlaps the settings folder {data}"},
      {"protected folder inside the public folder", {{"protected.json", protectedJSON("{public}/private")}},
       "archive entry \"data/protected.json\": refusing {public}/private: it overlaps your public folder {public}"},
      {"protected folders that are no JSON", {{"protected.json", "{\"folders\":[{\"path\":7}]}"}},
       "archive entry \"data/protected.json\": json: cannot unmarshal"},
      {"the same settings file twice", {{"public_dir", "{home}/site"}, {"public_dir", "{home}/.ssh"}},
       "archive entry \"data/public_dir\" appears twice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(data());
    fs::remove_all(pub());
    // Makes the folders again, since treeOf needs an existing root and an identity left by a
    // previous case would change the outcome.
    SetUp();
    tmp.write("home/.ssh/id_ed25519", "key");
    std::vector<std::pair<std::string, std::string>> settings;
    for (const auto& [n, b] : c.settings) settings.emplace_back(n, fill(b));
    auto st = restore(nodeArchive(settings));
    std::string want = fill(c.want);
    ASSERT_FALSE(st) << c.label;
    // Cuts the message to the length of the expected prefix; a shorter message stays whole and so
    // fails the comparison.
    EXPECT_EQ(message(st).substr(0, want.size()), want) << message(st);
    // treeOf lists folders as well, so even an empty folder created too early fails here.
    EXPECT_TRUE(treeOf(data()).empty()) << "written before the refusal: " << join(treeOf(data()), " ");
    EXPECT_TRUE(treeOf(pub()).empty()) << "written before the refusal: " << join(treeOf(pub()), " ");
  }
}

// A restore that checked settings only as it met them would already have written index.html by the
// time it reached ambrelnode.conf.
TEST_F(RestoreSettingsTest, ASettingsFileAfterThePublicFilesIsStillReadFirst) {
  // Out of the export's order: the refused choice comes last.
  std::string gz = TarBuilder()
                       .file("data/identity.json", "{}")
                       .file("public/index.html", "theirs")
                       .file("data/ambrelnode.conf", "server = http://example.net\n")
                       .end()
                       .gz();
  auto st = restore(gz);
  EXPECT_NE(message(st).find("is plain http"), std::string::npos) << message(st);
  EXPECT_TRUE(treeOf(data()).empty());
  EXPECT_TRUE(treeOf(pub()).empty());
}

// Here the archive carries no choice at all; the hidden folder is the restore's own target, so the
// check must cover the folder passed in as well.
TEST_F(RestoreSettingsTest, ARestoreIntoAFolderTheRunWouldRefuseIsRefused) {
  archive::RestoreOptions opts;
  opts.home = home();
  tmp.write("home/.config/keep", "x");
  auto st = restoreInto(nodeArchive({}), data(), home() + "/.config", opts);
  EXPECT_NE(message(st).find("refusing to serve " + home() + "/.config: "), std::string::npos) << message(st);
  EXPECT_EQ(treeOf(home() + "/.config"), std::vector<std::string>{"keep"});
}

// The accepting counterpart of the refusals: home folders that are neither hidden nor overlapping,
// loopback addresses and an https service.
TEST_F(RestoreSettingsTest, AMovedNodeComesBackWholeAndItsChoicesAreShown) {
  const std::vector<std::pair<std::string, std::string>> settings = {
      {"ambrelnode.conf", "server = https://ambrel.test\nstun = stun:ambrel.test:3478, stun:b.test\n"
                          "preview-addr = 127.0.0.1:8465\nui-addr = localhost:8466\nportmap = false\n"},
      {"inbox_dir", "{home}/Ambrel/Inbox\n"},
      {"protected.json", protectedJSON("{home}/Shared/Family")},
      {"public_dir", "{home}/Ambrel/public\n"},
      {"published", "on\n"},
  };
  std::vector<std::pair<std::string, std::string>> filled;
  for (const auto& [n, b] : settings) filled.emplace_back(n, fill(b));
  std::vector<std::string> report;
  auto st = restore(nodeArchive(filled), &report);
  ASSERT_TRUE(st) << message(st);
  // The whole list is compared, so order matters and extra lines fail. portmap and published add
  // no line, and the line breaks ending the one-line files are not part of the reported paths.
  EXPECT_EQ(report, (std::vector<std::string>{
                        "Service:        https://ambrel.test",
                        "Local preview:  127.0.0.1:8465",
                        "Settings page:  localhost:8466",
                        "STUN servers:   stun:ambrel.test:3478, stun:b.test",
                        "Public folder:  " + home() + "/Ambrel/public",
                        "Inbox folder:   " + home() + "/Ambrel/Inbox",
                        "Protected:      " + home() + "/Shared/Family, shared with them@example.test",
                    }));
  // Settings are written byte for byte, including the final line break that the report drops.
  for (const auto& [n, b] : filled) EXPECT_EQ(readFileOrEmpty(data() + "/" + n), b) << n;
  // The page lands in the public folder given to the restore, not in the {home}/Ambrel/public that
  // the archive names.
  EXPECT_EQ(tmp.read("public/index.html"), "<p>theirs</p>");

  // A service on this computer (the tests' and `make run`'s) is fine in clear.
  fs::remove_all(data());
  // Removing the settings folder also removed the identity, which would stop a restore without
  // force. SetUp makes the folder again; its mkdir calls have no effect on the folders still
  // there.
  SetUp();
  // The same report list is passed again; the single line expected below means a restore replaces
  // what it held.
  st = restore(nodeArchive({{"ambrelnode.conf", "server = http://127.0.0.1:8080\n"}}), &report);
  ASSERT_TRUE(st) << message(st);
  EXPECT_EQ(report, std::vector<std::string>{"Service:        http://127.0.0.1:8080"});
}

// A restore opens its source twice, first to vet the settings and then to write. This source
// serves an acceptable archive first and a different one second.
TEST_F(RestoreSettingsTest, ASettingsFileThatChangesBetweenTheTwoReadsIsNotWritten) {
  std::string vetted = nodeArchive({{"public_dir", fill("{home}/site\n")}});
  std::string swapped = nodeArchive({{"public_dir", fill("{home}/.ssh\n")}});
  int opened = 0;
  // One position shared by the source and its readers, rewound at each opening.
  auto pos = std::make_shared<size_t>(0);
  archive::ReaderSource source = [&]() -> Result<archive::Reader> {
    // The reference binds to one of the two strings above, which outlive the restore; capturing it
    // in the reader refers to that string, not to this local.
    const std::string& bytes = opened++ == 0 ? vetted : swapped;
    *pos = 0;
    return archive::Reader([&bytes, pos](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, bytes.size() - *pos);
      std::memcpy(buf, bytes.data() + *pos, k);
      *pos += k;
      return k;
    });
  };
  archive::RestoreOptions opts;
  opts.home = home();
  // Called directly, because the helper's source would give the same bytes on both openings.
  auto st = archive::Restore(source, data(), pub(), opts);
  EXPECT_EQ(message(st), "archive entry \"data/public_dir\" changed while it was restored");
  EXPECT_EQ(opened, 2);
  EXPECT_FALSE(fs::exists(data() + "/public_dir"));
}

}  // namespace
}  // namespace ambrel::testing
