/*
 * Turns the settings texts of an archive into status lines for the owner, or into the first
 * refusal met. VetRestoredSettings checks sizes, reads the config file and public_dir into one
 * list of public folders, settles which Inbox applies, and only then judges folders against each
 * other. That order matters: the Inbox, public folder and protected folder checks need the
 * finished list, and the last two need the final Inbox path as well. A refusal drops the lines
 * gathered so far.
 */
#include "archive/restored_settings.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "config/config.h"
#include "net/url.h"
#include "site/public_folder.h"

namespace ambrel::archive {

namespace {

constexpr std::string_view kConf = "ambrelnode.conf";
constexpr std::string_view kPublicDir = "public_dir";
constexpr std::string_view kInboxDir = "inbox_dir";
constexpr std::string_view kProtected = "protected.json";
constexpr size_t kSmallFileLimit = 1 << 16;  // public_dir, inbox_dir: as the node reads them
// Comes to 4194304 bytes, and serves twice: as the size limit of the entry and as the limit handed
// to the JSON decoder.
constexpr size_t kProtectedLimit = 4 << 20;  // as the protected folders are read

std::string entry(std::string_view rel) { return "data/" + std::string(rel); }

// The cause keeps only its message. Whatever kind it had, the result is Invalid, so callers cannot
// tell an unreadable file from a forbidden folder by kind.
Error refused(std::string_view rel, const Error& cause) {
  return Error(fmt::format("archive entry {}: {}", quote(entry(rel)), cause.message()), ErrorKind::Invalid);
}
Error refused(std::string_view rel, const std::string& text) { return refused(rel, Error(text)); }

// Pads the label and its colon to 16 columns so that the values line up: "Service:" has 8
// characters and gets 8 spaces. A label of 16 or more characters with its colon would touch its
// value.
std::string line(std::string_view label, std::string_view value) {
  return fmt::format("{:<16}{}", std::string(label) + ":", value);
}

// A folder a restored setting names, with the entry that names it.
struct Named {
  std::string path;  // absolute
  std::string rel;   // the settings file; "" for the folder restored into
};

Status checkInbox(const std::string& inbox, const std::vector<Named>& publics) {
  // A path that is its own parent is a root, as "/" is.
  if (dirName(inbox) == inbox)
    return fail(refused(kInboxDir, fmt::format("refusing {} as the Inbox folder: it is a filesystem root; pick a "
                                               "dedicated folder such as ~/Ambrel/Inbox",
                                               inbox)));
  for (const auto& p : publics) {
    // The paths as written catch plain nesting, such as /a and /a/in. The resolved ones catch
    // folders that meet only through a symbolic link.
    if (pathsOverlap(inbox, p.path) || pathsOverlap(realFolderPath(inbox), realFolderPath(p.path)))
      return fail(refused(kInboxDir, fmt::format("refusing {} as the Inbox folder: it overlaps your public folder {}, "
                                                 "so messages could become public; pick a folder outside it, such as "
                                                 "~/Ambrel/Inbox",
                                                 inbox, p.path)));
  }
  return ok();
}

Status checkProtectedFolder(const std::string& abs, const RestoreTargets& t, const std::vector<Named>& publics,
                            const std::string& inbox) {
  std::string real = realFolderPath(abs);
  auto refuse = [&](const std::string& why) { return fail(refused(kProtected, "refusing " + abs + ": " + why)); };
  // The second test catches a path that has a parent as written but resolves to the root through a
  // link.
  if (dirName(abs) == abs || real == "/") return refuse("it is a filesystem root; share a dedicated folder");
  // Home is compared for equality, not overlap: with home /home/u, the folder /home/u itself is
  // refused here while /home/u/Share goes on to the next checks.
  if (!t.home.empty() && (samePath(abs, t.home) || samePath(real, realFolderPath(t.home))))
    return refuse("it is your home directory; share a dedicated folder");
  if (pathsOverlap(abs, absPath(t.dataDir)) || pathsOverlap(real, realFolderPath(t.dataDir)))
    return refuse("it overlaps the settings folder " + t.dataDir + ", which holds the node's private key");
  for (const auto& p : publics) {
    if (pathsOverlap(abs, p.path) || pathsOverlap(real, realFolderPath(p.path)))
      return refuse("it overlaps your public folder " + p.path + ", where everything is public; pick a folder "
                    "outside it");
  }
  if (!inbox.empty() && (pathsOverlap(abs, inbox) || pathsOverlap(real, realFolderPath(inbox))))
    return refuse("it overlaps your Inbox folder " + inbox + ", which holds visitors' messages");
  return ok();
}

// The protected folders' paths and addresses, read as the node reads them.
struct SharedFolder {
  std::string path;
  std::vector<std::string> emails;
};

// Strict about wrong types but lenient about null: missing or null "folders" gives an empty list,
// a null folder is skipped, and null "emails" means no addresses. Whether a path is blank is left
// to VetRestoredSettings.
Result<std::vector<SharedFolder>> readProtected(std::string_view text) {
  auto parsed = json::decode(text, kProtectedLimit);
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail("json: cannot unmarshal into the protected folders", ErrorKind::Invalid);
  std::vector<SharedFolder> out;
  const json::Json* folders = json::member(*parsed, "folders");
  if (!folders || folders->is_null()) return out;
  if (!folders->is_array()) return fail(json::typeError(*folders, "folders", "[]ProtectedFolder"));
  for (const auto& fj : *folders) {
    if (fj.is_null()) continue;
    if (!fj.is_object()) return fail(json::typeError(fj, "folders", "ProtectedFolder"));
    SharedFolder f;
    if (auto s = json::get(fj, "path", f.path); !s) return fail(s.error());
    const json::Json* emails = json::member(fj, "emails");
    if (emails && !emails->is_null()) {
      if (!emails->is_array()) return fail(json::typeError(*emails, "emails", "[]string"));
      for (const auto& e : *emails) {
        if (!e.is_string()) return fail(json::typeError(e, "emails", "string"));
        f.emails.push_back(e.get<std::string>());
      }
    }
    out.push_back(std::move(f));
  }
  return out;
}

}  // namespace

bool isVettedSetting(std::string_view rel) {
  return rel == kConf || rel == kPublicDir || rel == kInboxDir || rel == kProtected;
}

size_t vettedSettingLimit(std::string_view rel) {
  if (rel == kConf) return kMaxConfigFileSize;
  if (rel == kProtected) return kProtectedLimit;
  // Any other name gets this limit too, not just public_dir and inbox_dir.
  return kSmallFileLimit;
}

Result<std::vector<std::string>> VetRestoredSettings(const RestoredSettings& settings, const RestoreTargets& t) {
  std::vector<std::string> lines;
  // Every size is checked before any content is parsed. The limit itself is allowed: a public_dir
  // of 65536 bytes passes and one of 65537 is refused.
  for (const auto& [rel, content] : settings.files) {
    if (content.size() > vettedSettingLimit(rel))
      return fail(refused(rel, fmt::format("larger than {} bytes", vettedSettingLimit(rel))));
  }
  // Null means the archive has no such entry, which differs from an entry with empty text. The
  // pointer leads into settings.files, so nothing is copied.
  auto file = [&](std::string_view rel) -> const std::string* {
    auto it = settings.files.find(rel);
    return it == settings.files.end() ? nullptr : &it->second;
  };

  std::vector<Named> publics;
  // The config file, as the run applies the one inside the settings folder.
  if (const std::string* conf = file(kConf)) {
    auto c = SettingsFolderConfig(*conf, entry(kConf));
    if (!c) return fail(refused(kConf, c.error()));
    // In this block an empty field means the file makes no choice, so it is neither checked nor
    // listed.
    if (!c->Server.empty()) {
      if (auto st = CheckServerURL(c->Server); !st) return fail(refused(kConf, st.error()));
      lines.push_back(line("Service", redactURL(c->Server)));
    }
    if (!c->PublicDir.empty()) {
      publics.push_back(Named{absPath(c->PublicDir), std::string(kConf)});
      lines.push_back(line("Public folder", publics.back().path));
    }
    if (!c->PreviewAddr.empty()) {
      if (auto st = CheckPreviewAddr(c->PreviewAddr); !st) return fail(refused(kConf, st.error()));
      lines.push_back(line("Local preview", c->PreviewAddr));
    }
    if (!c->UIAddr.empty()) {
      if (auto st = CheckUIAddr(c->UIAddr); !st) return fail(refused(kConf, st.error()));
      lines.push_back(line("Settings page", c->UIAddr));
    }
    if (!c->STUN.empty()) lines.push_back(line("STUN servers", join(c->STUN, ", ")));
  }
  // Adds to the config file's choice instead of replacing it: when both name a folder, both are
  // listed and both must pass.
  if (const std::string* saved = file(kPublicDir)) {
    std::string dir(trimSpace(*saved));
    if (!dir.empty()) {
      publics.push_back(Named{absPath(dir), std::string(kPublicDir)});
      lines.push_back(line("Public folder", publics.back().path));
    }
  }

  // The Inbox the next run opens: the archive's choice, else this computer's.
  std::string inbox;
  // Only an Inbox named by the archive goes through checkInbox and gets a status line. A path from
  // this computer serves just as something the other folders are checked against.
  bool inboxFromArchive = false;
  // A file holding nothing but white space, such as a lone newline, counts as no choice and falls
  // through to this computer's Inbox.
  if (const std::string* saved = file(kInboxDir); saved && !trimSpace(*saved).empty()) {
    inbox = absPath(trimSpace(*saved));
    inboxFromArchive = true;
    lines.push_back(line("Inbox folder", inbox));
  } else if (!t.savedInbox.empty()) {
    inbox = absPath(t.savedInbox);
  } else if (!t.home.empty()) {
    // With home /home/u this gives /home/u/Ambrel/Inbox. When home is unknown too, inbox stays
    // empty and checkProtectedFolder skips its Inbox test.
    inbox = pathJoin(t.home, "Ambrel", "Inbox");
  }

  // The folder the archive's public files go to is served by the next run too.
  publics.push_back(Named{absPath(t.publicDir), ""});
  // An Inbox of the archive's choosing is judged first, as the Inbox judges
  // itself; then every public folder, against that Inbox.
  if (inboxFromArchive) {
    if (auto st = checkInbox(inbox, publics); !st) return fail(st.error());
  }
  for (const auto& p : publics) {
    // The folder restored into has an empty rel because no archive entry named it, so its error is
    // passed on without an entry name.
    if (auto st = checkPublicDirWithHome(p.path, t.dataDir, t.home, inbox); !st)
      return fail(p.rel.empty() ? st.error() : refused(p.rel, st.error()));
  }

  if (const std::string* prot = file(kProtected)) {
    auto folders = readProtected(*prot);
    if (!folders) return fail(refused(kProtected, folders.error()));
    for (const auto& f : *folders) {
      std::string given(trimSpace(f.path));
      if (given.empty()) return fail(refused(kProtected, "every protected folder needs a path"));
      std::string abs = absPath(given);
      // The error already names the entry, so it is not wrapped again, unlike the one from
      // readProtected above.
      if (auto st = checkProtectedFolder(abs, t, publics, inbox); !st) return fail(st.error());
      std::string who = f.emails.empty() ? std::string("nobody") : join(f.emails, ", ");
      lines.push_back(line("Protected", abs + ", shared with " + who));
    }
  }
  return lines;
}

}  // namespace ambrel::archive
