// The frames of the message channel: what a visitor's chat sends (decoded
// strictly) and what the node answers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "inbox/inbox.h"

namespace ambrel {

inline constexpr const char* kMessageLabel = "ambrel-message-v1";
inline constexpr size_t kMaxFrameBytes = 16384;
inline constexpr size_t kMaxChunkBytes = 16384;
inline constexpr size_t kMaxMessageFiles = 5;

struct VisitorFrame {
  int64_t v = 0;
  std::string type;
  std::string token;
  std::string name;
  std::string email;
  std::string id;
  std::string text;
  std::optional<std::vector<DeclaredFile>> files;  // absent or null: nullopt
};

struct HistoryItem {
  std::string id, from, text, time;
  std::vector<std::string> files;
};

struct NodeFrame {
  std::string type;
  std::string token;
  std::string owner;
  bool needForm = false;
  std::vector<HistoryItem> history;
  std::string id;
  std::string text;
  std::string time;
  std::string code;
  std::string reason;
};

// "malformed message frame" for anything outside the rules.
Result<VisitorFrame> DecodeVisitorFrame(std::string_view data);
std::string Encode(const NodeFrame& f);
std::string Encode(const VisitorFrame& f);
// For a visitor's client: the node's frame back into fields (lenient).
Result<NodeFrame> decodeNodeFrame(std::string_view data);

HistoryItem historyItem(const ConvMessageRec& m);
bool validFrameID(std::string_view id);

}  // namespace ambrel
