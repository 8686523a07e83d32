/*
 * Runs the renew and delete operations stored in a Mapping, failing when none was set, and turns
 * addresses into text by way of rtc::SocketAddress.
 */
#include "reach/portmap/mapping.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "rtc/ice/socket_address.h"

namespace ambrel::portmap {

Result<Mapping> Mapping::Renew(const ContextPtr& ctx) const {
  // Calling an empty std::function would throw, so a mapping made without this operation returns
  // an error instead.
  if (!renew) return fail("mapping cannot be renewed");
  return renew(ctx);
}

Status Mapping::Delete(const ContextPtr& ctx) const {
  if (!del) return fail("mapping cannot be deleted");
  return del(ctx);
}

std::string Mapping::String() const {
  return fmt::format("{} {}:{} for :{} ({})", Protocol, ExternalIP, ExternalPort, InternalPort,
                     formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(Lifetime)));
}

std::string ipText(std::string_view raw) {
  if (raw.size() != 4 && raw.size() != 16) return "";
  // Port 0 only fills the parameter; the text is the address alone.
  auto a = rtc::SocketAddress::fromBytes(raw, 0);
  return a ? a->ip() : std::string();
}

std::string canonicalIP(std::string_view text) {
  auto a = rtc::SocketAddress::parse(text, 0);
  return a ? a->ip() : std::string();
}

}  // namespace ambrel::portmap
