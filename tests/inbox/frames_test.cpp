/*
 * Fixes both directions of the chat protocol: which JSON frames DecodeVisitorFrame takes from a
 * visitor, and the exact text Encode writes for the node's frames. Decoding is judged by accept or
 * refuse, with one error message for every refusal. Encoding is compared as a whole string, so
 * member order and escaping are part of the contract.
 */
#include "inbox/frames.h"

#include <gtest/gtest.h>

namespace ambrel {
namespace {

TEST(VisitorFrames, StrictDecoding) {
  const std::string tok(32, 'a');
  // Each type allows its own members, and one that belongs to another type is refused, as is an
  // unknown one. A null counts as absent, so "files":null passes in a hello where an empty list
  // does not. Member names match in either case, but a token must be 32 characters in lower case.
  // A message needs text that is not blank or at least one file.
  struct Case {
    std::string frame;
    bool ok;
  } cases[] = {
      {R"({"v":1,"type":"hello"})", true},
      {R"({"v":1,"type":"hello","token":")" + tok + R"("})", true},
      {R"({"v":1,"type":"hello","token":")" + std::string(31, 'a') + R"("})", false},
      {R"({"v":1,"type":"hello","token":")" + std::string(32, 'A') + R"("})", false},
      {R"({"v":1,"type":"hello","text":"x"})", false},
      {R"({"v":1,"type":"hello","files":[]})", false},
      {R"({"v":1,"type":"hello","files":null})", true},
      {R"({"v":2,"type":"hello"})", false},
      {R"({"type":"hello"})", false},
      {R"({"v":1,"type":"hello","extra":1})", false},
      {R"({"v":1,"type":"hello"} {})", false},
      {R"([1])", false},
      {R"({"v":"1","type":"hello"})", false},
      {R"({"V":1,"TYPE":"hello"})", true},
      {R"({"v":1,"type":"form","name":"Ann","email":"a@b.co"})", true},
      {R"({"v":1,"type":"form","id":"x"})", false},
      {R"({"v":1,"type":"msg","id":"m-1_A","text":"hi"})", true},
      {R"({"v":1,"type":"msg","id":"m 1","text":"hi"})", false},
      {R"({"v":1,"type":"msg","id":")" + std::string(41, 'i') + R"(","text":"hi"})", false},
      {R"({"v":1,"type":"msg","id":"m","text":"  \n "})", false},
      {R"({"v":1,"type":"msg","id":"m","files":[{"name":"a","size":1}]})", true},
      {R"({"v":1,"type":"msg","id":"m","files":[{"name":"a","size":0}]})", false},
      {R"({"v":1,"type":"msg","id":"m","files":[{"name":"","size":3}]})", false},
      {R"({"v":1,"type":"msg","id":"m","files":[{"name":"a","size":3,"path":"/x"}]})", false},
      {R"({"v":1,"type":"msg","id":"m","files":[{"name":")" + std::string(121, 'n') + R"(","size":3}]})", false},
      {R"({"v":1,"type":"msg","id":"m","text":"x","files":[{"name":"a","size":1},{"name":"a","size":1},{"name":"a","size":1},{"name":"a","size":1},{"name":"a","size":1},{"name":"a","size":1}]})",
       false},
      {R"({"v":1,"type":"msg","id":"m","text":"x","token":")" + tok + R"("})", false},
      {R"({"v":1,"type":"ack","id":"abc"})", true},
      {R"({"v":1,"type":"ack"})", false},
      {R"({"v":1,"type":"bye"})", false},
      {std::string(R"({"v":1,"type":"msg","id":"m","text":")") + std::string(16400, 'x') + "\"}", false},
      {"{\"v\":1,\"type\":\"msg\",\"id\":\"m\",\"text\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    auto f = DecodeVisitorFrame(c.frame);
    // The frame is clipped because one case is over 16,000 characters long.
    EXPECT_EQ(bool(f), c.ok) << c.frame.substr(0, 200);
    // The error may be read only when decoding failed.
    if (!f) {
      EXPECT_EQ(f.error().message(), "malformed message frame");
    }
  }
}

TEST(NodeFrames, EncodeLeavesOutEmptyMembers) {
  NodeFrame w;
  w.type = "welcome";
  w.owner = "Site <b>";
  w.needForm = true;
  EXPECT_EQ(Encode(w), R"({"v":1,"type":"welcome","owner":"Site \u003cb\u003e","need_form":true})");
  NodeFrame h;
  h.type = "welcome";
  // The values are id, sender, text, time and files. Inside a history entry an empty text is still
  // written as "text":"", while an empty file list is left out.
  h.history.push_back({"i1", "owner", "", "2026-11-17T14:01:05Z", {}});
  h.history.push_back({"i2", "visitor", "x", "2026-11-17T14:01:06Z", {"a.png"}});
  EXPECT_EQ(Encode(h),
            R"({"v":1,"type":"welcome","history":[{"id":"i1","from":"owner","text":"","time":"2026-11-17T14:01:05Z"},)"
            R"({"id":"i2","from":"visitor","text":"x","time":"2026-11-17T14:01:06Z","files":["a.png"]}]})");
  NodeFrame r;
  r.type = "refused";
  r.id = "m1";
  r.code = "limit";
  r.reason = "Slow down.";
  EXPECT_EQ(Encode(r), R"({"v":1,"type":"refused","id":"m1","code":"limit","reason":"Slow down."})");
}

}  // namespace
}  // namespace ambrel
