// Page snippets over a folder of 5000 pages: status, insertion and removal,
// beside a `sed -i` pass that makes the same edit to the same pages (sed
// neither reads the page's structure nor syncs the new file to disk).
//
//   build/bench/snippet_bench [pages] [page-bytes]
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "site/page_snippets.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double msSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Blocks until the command ends, so clock readings around a call give its time, the start of the
// shell included.
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  size_t pages = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
  size_t bytes = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 8192;
  char tmpl[] = "/tmp/ambrel-snippet-bench-XXXXXX";
  // mkdtemp writes the chosen name over the X's, so this must be a writable array; the cleanup at
  // the end reads the name from it.
  if (!::mkdtemp(tmpl)) return 1;
  std::string root = std::string(tmpl) + "/public";
  std::string para = "    <p>Some text of the page, written by its owner, with a <a href=\"/x.html\">link</a>.</p>\n";
  // Whole 91-byte paragraphs are added while they stay under the wanted size: 8192 gives 90 of
  // them, 8190 bytes, and the markup around them makes the page 8268.
  std::string body;
  while (body.size() + para.size() < bytes) body += para;
  std::string page = "<!doctype html>\n<html>\n<head><title>t</title></head>\n<body>\n" + body + "  </body>\n</html>\n";
  for (size_t i = 0; i < pages; ++i) {
    std::string dir = root + "/d" + std::to_string(i % 50);
    fs::create_directories(dir);
    std::ofstream(dir + "/p" + std::to_string(i) + ".html") << page;
  }
  auto site = ambrel::Site::open(root);
  if (!site) return 1;
  auto snippet = ambrel::chatSnippet("https://ambrel.example", "abcd2345");
  std::printf("%zu pages of %zu bytes in 50 folders\n", pages, page.size());
  // Gets the new pages written out first, so that their write-back does not fall into the first
  // timings.
  sh("sync");

  // Each round takes out what it put in, first with our code and then with sed, so the next one
  // starts from pages without the tag.
  for (int round = 0; round < 3; ++round) {
    auto t0 = Clock::now();
    auto st = ambrel::SnippetStatus(**site, snippet);
    double tStatus = msSince(t0);
    t0 = Clock::now();
    auto ins = ambrel::InsertSnippet(**site, snippet);
    double tInsert = msSince(t0);
    t0 = Clock::now();
    auto rem = ambrel::RemoveSnippet(**site, snippet);
    double tRemove = msSince(t0);
    if (!st || !ins || !rem || ins->Changed.size() != pages || rem->Changed.size() != pages) {
      std::printf("unexpected result\n");
      return 1;
    }
    // The same edits with sed: the tag before "</body>", then taken out again.
    std::string files = "find " + root + " -name '*.html' -print0 | xargs -0 -n 1000 ";
    t0 = Clock::now();
    // With # as the delimiter the slashes need no escapes. The pattern relies on the two spaces
    // that the page template puts before the closing tag.
    sh(files + "sed -i 's#^  </body>#  <script src=\"https://ambrel.example/chat.js\" data-node=\"abcd2345\" "
               "defer></script>\\n  </body>#'");
    double tSedIn = msSince(t0);
    t0 = Clock::now();
    sh(files + "sed -i '/<script src=\"https:\\/\\/ambrel.example\\/chat.js\"/d'");
    double tSedOut = msSince(t0);
    std::printf("round %d: status %.0f ms, insert %.0f ms, remove %.0f ms | sed -i insert %.0f ms, sed -i remove %.0f ms\n",
                round + 1, tStatus, tInsert, tRemove, tSedIn, tSedOut);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
  return 0;
}
