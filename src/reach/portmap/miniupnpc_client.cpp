/*
 * Finds a router's UPnP port mapping service and turns typed calls into SOAP requests to it.
 * discoverIgd searches for one service kind after another, passes the location in an answer
 * through fetchDescription and igdFromDescription, and returns the first client that can be built.
 * That client keeps the control URL and service type, and its operations share one method that
 * builds the envelope, posts it and tells errors from replies. Both the description URL and the
 * control URL found in it are checked against the host that answered before they are requested.
 */
#include "reach/portmap/miniupnpc_client.h"

#include <miniupnpc/igd_desc_parse.h>
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "reach/portmap/ssdp.h"
#include "reach/portmap/upnp_origin.h"

namespace ambrel::portmap {

namespace {

// strupnperror returns null for a code it does not know; the number alone is then reported, so no
// code is lost.
Error upnpError(int code) {
  const char* text = strupnperror(code);
  return Error(text ? fmt::format("{} {}", code, text) : fmt::format("UPnP error {}", code));
}

// Goes through the input once and does not rescan its output, so the ampersand of an entity just
// written is not escaped a second time.
std::string xmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// The reply's values by name, parsed by libminiupnpc (names and values cut
// to its fixed sizes).
class ReplyValues {
 public:
  explicit ReplyValues(const std::string& body) {
    // The zeroed struct is a valid empty list, so get and the destructor can walk it even when the
    // body yields no values.
    std::memset(&data_, 0, sizeof data_);
    ParseNameValue(body.data(), int(body.size()), &data_);
  }
  // The parser keeps its entries in heap nodes, which are freed here. Copying is deleted below
  // because two objects would free the same nodes.
  ~ReplyValues() { ClearNameValueList(&data_); }
  ReplyValues(const ReplyValues&) = delete;
  ReplyValues& operator=(const ReplyValues&) = delete;
  // The value, or nullopt when the reply has none of that name.
  std::optional<std::string> get(const char* name) {
    char* v = GetValueFromNameValueList(&data_, name);
    if (!v) return std::nullopt;
    // The length is bounded by the library's fixed array, and the result is a copy that stays
    // valid after this object is gone.
    return std::string(v, strnlen(v, sizeof(NameValue::value)));
  }

 private:
  NameValueParserData data_;
};

using Args = std::vector<std::pair<const char*, std::string>>;

// Each operation is one independent request, with no state carried between calls. The control URL
// must be checked before it is passed in, as igdFromDescription does, because it is used here as
// it stands.
class HttpIgd : public IgdClient {
 public:
  HttpIgd(std::string controlURL, std::string serviceType, UpnpHttp http)
      : controlURL_(std::move(controlURL)), serviceType_(std::move(serviceType)), http_(std::move(http)) {}

  Status AddPortMappingCtx(const ContextPtr& ctx, const std::string& remoteHost, uint16_t externalPort,
                           const std::string& protocol, uint16_t internalPort, const std::string& internalClient,
                           bool enabled, const std::string& description, uint32_t leaseSeconds) override {
    // Args is a vector of pairs, so the arguments go out in the order written here. UPnP expects
    // the order of the service definition, which a sorted map would break.
    auto r = action(ctx, "AddPortMapping",
                    {{"NewRemoteHost", remoteHost},
                     {"NewExternalPort", std::to_string(externalPort)},
                     {"NewProtocol", protocol},
                     {"NewInternalPort", std::to_string(internalPort)},
                     {"NewInternalClient", internalClient},
                     {"NewEnabled", enabled ? "1" : "0"},
                     {"NewPortMappingDescription", description},
                     {"NewLeaseDuration", std::to_string(leaseSeconds)}});
    // For this action the absence of an error is the whole answer, so the reply body is dropped.
    if (!r) return fail(r.error());
    return ok();
  }

  Status DeletePortMappingCtx(const ContextPtr& ctx, const std::string& remoteHost, uint16_t externalPort,
                              const std::string& protocol) override {
    // Remote host, external port and protocol together identify a mapping on the router, so they
    // have to match the values it was added with.
    auto r = action(ctx, "DeletePortMapping",
                    {{"NewRemoteHost", remoteHost},
                     {"NewExternalPort", std::to_string(externalPort)},
                     {"NewProtocol", protocol}});
    if (!r) return fail(r.error());
    return ok();
  }

  Result<std::string> GetExternalIPAddressCtx(const ContextPtr& ctx) override {
    auto r = action(ctx, "GetExternalIPAddress", {});
    if (!r) return fail(r.error());
    ReplyValues v(*r);
    // A reply without this element gives an empty string rather than an error, so the caller has
    // to allow for one.
    return v.get("NewExternalIPAddress").value_or("");
  }

  Result<PortMappingEntry> GetGenericPortMappingEntryCtx(const ContextPtr& ctx, uint16_t index) override {
    auto r = action(ctx, "GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(index)}});
    if (!r) return fail(r.error());
    ReplyValues v(*r);
    // A missing or non-numeric value reads as 0. The temporary string lives until the end of the
    // full expression, so the pointer stays valid while strtoul reads it.
    auto num = [&](const char* n) { return std::strtoul(v.get(n).value_or("0").c_str(), nullptr, 10); };
    PortMappingEntry e;
    e.remoteHost = v.get("NewRemoteHost").value_or("");
    e.externalPort = uint16_t(num("NewExternalPort"));
    e.protocol = v.get("NewProtocol").value_or("");
    e.internalPort = uint16_t(num("NewInternalPort"));
    e.internalClient = v.get("NewInternalClient").value_or("");
    e.enabled = v.get("NewEnabled").value_or("") == "1";
    e.description = v.get("NewPortMappingDescription").value_or("");
    e.leaseDuration = uint32_t(num("NewLeaseDuration"));
    return e;
  }

 private:
  // One SOAP action: the reply body, or the router's UPnP error ("725
  // OnlyPermanentLeasesSupported"), or why there was no reply.
  Result<std::string> action(const ContextPtr& ctx, const char* name, const Args& args) {
    if (ctx->done()) return fail(ctx->err());
    // The service type stands inside a quoted attribute, where a bare quote would end the value
    // early; hence the escaping.
    std::string body = "<?xml version=\"1.0\"?>\r\n"
                       "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       std::string(name) + " xmlns:u=\"" + xmlEscape(serviceType_) + "\">";
    // Only the values are escaped, since the names are literals from the methods above.
    for (const auto& [k, v] : args) body += fmt::format("<{0}>{1}</{0}>", k, xmlEscape(v));
    body += "</u:" + std::string(name) + "></s:Body></s:Envelope>\r\n";
    ClientRequest req;
    req.method = "POST";
    req.url = controlURL_;
    // The header joins service type and action with a hash inside double quotes, as in
    // "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping". Both parts have to agree
    // with the namespace and element in the envelope.
    req.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                   {"SOAPAction", "\"" + serviceType_ + "#" + name + "\""}};
    req.body = std::move(body);
    req.maxBody = kMaxActionReply;
    req.direct = true;
    auto res = http_(ctx, req);
    if (!res) return fail(res.error());
    ReplyValues v(res->body);
    // The body is searched for an error code before the status is looked at. Routers send SOAP
    // faults with HTTP status 500, so testing the status first would replace a reason such as 725
    // with a bare status line.
    if (auto code = v.get("errorCode")) return fail(upnpError(std::atoi(code->c_str())));
    if (res->status != 200) return fail("the router replied " + res->statusLine, ErrorKind::Invalid);
    return std::move(res->body);
  }

  std::string controlURL_;
  std::string serviceType_;
  UpnpHttp http_;
};

}  // namespace

UpnpHttp upnpHttp() {
  return [](const ContextPtr& ctx, const ClientRequest& req) -> Result<ClientResponse> {
    // One client, built on the first request, serves the functions returned by every call of
    // upnpHttp.
    static HttpClient client(kUpnpRequestTimeout);
    return client.Do(ctx, req);
  };
}

Result<std::string> fetchDescription(const ContextPtr& ctx, const UpnpHttp& http, const std::string& descURL,
                                     const std::string& responder) {
  // Checked before anything is sent, so a location that fails is refused without being contacted.
  if (auto st = checkRouterURL(descURL, responder); !st) return fail(st.error());
  ClientRequest req;
  req.url = descURL;
  // One byte beyond the limit tells a description that is too large.
  req.maxBody = kMaxDescription + 1;
  req.direct = true;
  auto res = http(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail("the router replied " + res->statusLine, ErrorKind::Invalid);
  // With the limit at 65536 the request admits 65537 bytes: a body of 65536 passes here, one of
  // 65537 is refused.
  if (res->body.size() > kMaxDescription) return fail("the UPnP device description is too large", ErrorKind::TooLarge);
  return std::move(res->body);
}

Result<std::shared_ptr<IgdClient>> igdFromDescription(std::string_view description, const std::string& descURL,
                                                      const std::string& kind, const std::string& responder,
                                                      UpnpHttp http) {
  // The upper bound also keeps the size within the int that the parser takes.
  if (description.empty() || description.size() > kMaxDescription)
    return fail("unusable UPnP device description", ErrorKind::Invalid);
  IGDdatas data;
  // The parser fills in only what it finds, so the fields must start as empty strings for the
  // comparisons below.
  std::memset(&data, 0, sizeof data);
  parserootdesc(description.data(), int(description.size()), &data);
  // The service of this kind becomes `first`, which GetUPNPUrls resolves.
  if (std::strncmp(data.first.servicetype, kind.c_str(), sizeof data.first.servicetype) != 0) {
    if (std::strncmp(data.second.servicetype, kind.c_str(), sizeof data.second.servicetype) != 0)
      return fail("no " + kind + " service in the device description", ErrorKind::NotFound);
    // If a device lists a PPP service first and an IP service second, a search for the IP kind
    // ends up here and overwrites the PPP entry.
    std::memcpy(&data.first, &data.second, sizeof data.first);
  }
  // Tested before the path is joined to the base URL, because afterwards an absent path could no
  // longer be told from a real one.
  if (data.first.controlurl[0] == '\0') return fail("the device description has no control URL", ErrorKind::Invalid);
  UPNPUrls urls;
  std::memset(&urls, 0, sizeof urls);
  GetUPNPUrls(&urls, &data, descURL.c_str(), 0);
  // GetUPNPUrls allocates its strings, so the control URL is copied before they are freed.
  std::string control = urls.controlURL ? urls.controlURL : "";
  FreeUPNPUrls(&urls);
  // The description may name any address (its own base URL or an absolute
  // control URL): only one on the host that answered is used.
  if (auto st = checkRouterURL(control, responder); !st) return fail(st.error());
  return std::shared_ptr<IgdClient>(std::make_shared<HttpIgd>(control, kind, std::move(http)));
}

Result<std::shared_ptr<IgdClient>> discoverIgd(const ContextPtr& ctx) {
  UpnpHttp http = upnpHttp();
  for (const char* kind : kUpnpServiceKinds) {
    if (ctx->done()) return fail(ctx->err());
    auto delay = std::chrono::milliseconds(2000);
    if (auto left = ctx->remaining()) {
      // The wait shrinks with the time left: 5 s left gives 2000 ms, 350 ms left gives 350 ms, and
      // 60 ms left ends the discovery as out of time.
      delay = std::min(delay, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
      if (delay < std::chrono::milliseconds(100))
        return fail(ctx->done() ? ctx->err() : Error("context deadline exceeded", ErrorKind::DeadlineExceeded));
    }
    auto answers = ssdpSearch(ctx, kind, delay);
    // A failed search ends the discovery, whereas a description that cannot be fetched or used
    // only moves on to the next answer.
    if (!answers) return fail(answers.error());
    for (const auto& a : *answers) {
      if (ctx->done()) return fail(ctx->err());
      auto xml = fetchDescription(ctx, http, a.location, a.responder);
      if (!xml) continue;
      auto c = igdFromDescription(*xml, a.location, kind, a.responder, http);
      if (c) return *c;
    }
  }
  // Keeps a context that ended during the last kind from being reported as a missing gateway.
  if (ctx->done()) return fail(ctx->err());
  return fail("no UPnP gateway found", ErrorKind::NotFound);
}

}  // namespace ambrel::portmap
