// UPnP IGD through libminiupnpc: its SSDP search, its parsers for the device
// description and the SOAP answers. The HTTP exchanges are our own (http.h):
// the library's reader grows its buffers for as long as a device keeps sending.
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnperrors.h>
#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <utility>

#include "base/log.h"
#include "libp2p/nat/gateway.h"

namespace velkaris::libp2p::nat {

namespace {

// At most this many answering devices are looked at per search round.
constexpr size_t kMaxDevices = 8;

// The service type comes from the device and the description from the caller; unescaped, a markup
// character in either could end an element or the quoted xmlns attribute of the request body.
std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// `ref` made absolute as a UPnP device means it: a full URL stands alone, a
// path is taken against the base's host.
base::Result<HttpUrl> Absolute(std::string_view ref, const HttpUrl& base) {
  if (ref.size() >= 7 && ref.substr(0, 7) == "http://") return ParseHttpUrl(ref);
  if (ref.empty()) return base::Fail("empty control URL");
  HttpUrl u = base;
  // The directory of the base path plays no part: with a base path of /igd/desc.xml, ctl/wan
  // becomes /ctl/wan, not /igd/ctl/wan.
  u.path = ref.front() == '/' ? std::string(ref) : "/" + std::string(ref);
  // The path is copied into the request line, where a space or a line break would cut it short or
  // start another header.
  for (char c : u.path)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return base::Fail("bad character in control URL");
  return u;
}

// What the router said, as opposed to whether it could be asked: call() reports transport and HTTP
// failures through its Result, while a refusal arrives here as a nonzero upnpError, so that Map
// and Unmap can react to single codes.
struct SoapReply {
  int upnpError = 0;  // 0: the call succeeded
  std::string errorText;
  std::map<std::string, std::string> values;
};

class UpnpGateway final : public Gateway {
 public:
  UpnpGateway(IgdService s, uint32_t lan, std::string desc, std::chrono::milliseconds t)
      : service(std::move(s)), lanIp(lan), description(std::move(desc)), timeout(t) {}

  std::string Protocol() const override { return "UPnP"; }
  std::string Name() const override { return "UPnP gateway " + service.control.ToString(); }

  base::Result<uint32_t> ExternalIp(const base::Context& ctx) override {
    auto r = call(ctx, "GetExternalIPAddress", {});
    if (!r) return base::Fail(r.error());
    if (r->upnpError) return base::Fail(base::Sprintf("refused: %d %s", r->upnpError, r->errorText.c_str()));
    auto it = r->values.find("NewExternalIPAddress");
    if (it == r->values.end()) return base::Fail("answer without an external address");
    auto ip = ParseIp4(it->second);
    if (!ip) return base::Fail("answer with a bad external address " + base::Quote(it->second));
    return *ip;
  }

  // The second attempt is reached only after error 725 and asks for lease 0, which means
  // permanent; any other outcome returns at once. A granted lease of 0 thus tells the caller that
  // the mapping does not run out.
  base::Result<Granted> Map(const base::Context& ctx, Transport t, uint16_t internalPort, uint16_t externalPort,
                            std::chrono::seconds lease) override {
    if (permanentOnly) lease = std::chrono::seconds(0);
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto r = call(ctx, "AddPortMapping",
                    {{"NewRemoteHost", ""},
                     {"NewExternalPort", std::to_string(externalPort)},
                     {"NewProtocol", proto(t)},
                     {"NewInternalPort", std::to_string(internalPort)},
                     {"NewInternalClient", Ip4Text(lanIp)},
                     {"NewEnabled", "1"},
                     {"NewPortMappingDescription", description},
                     {"NewLeaseDuration", std::to_string(lease.count())}});
      if (!r) return base::Fail(r.error());
      if (r->upnpError == 0) return Granted{externalPort, lease};
      // OnlyPermanentLeasesSupported: older routers refuse any lease but none
      if (r->upnpError == 725 && lease.count() != 0) {
        permanentOnly = true;
        lease = std::chrono::seconds(0);
        continue;
      }
      // ConflictInMappingEntry: another device holds that external port
      if (r->upnpError == 718)
        return base::Fail(base::Sprintf("external port %u taken", externalPort), base::Kind::Exists);
      return base::Fail(base::Sprintf("refused: %d %s", r->upnpError, r->errorText.c_str()));
    }
    return base::Fail("refused");
  }

  // The router finds the entry by external port and protocol, so this must be the external port
  // that Map returned; the internal port is ignored.
  base::Status Unmap(const base::Context& ctx, Transport t, uint16_t, uint16_t externalPort) override {
    auto r = call(ctx, "DeletePortMapping",
                  {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(externalPort)}, {"NewProtocol", proto(t)}});
    if (!r) return base::Fail(r.error());
    // NoSuchEntryInArray: already gone (a lease that ran out)
    if (r->upnpError != 0 && r->upnpError != 714)
      return base::Fail(base::Sprintf("refused: %d %s", r->upnpError, r->errorText.c_str()));
    return base::Ok();
  }

 private:
  static const char* proto(Transport t) { return t == Transport::Tcp ? "TCP" : "UDP"; }

  // Builds the envelope, posts it and flattens the answer into name/value pairs. An error result
  // means there was no usable SOAP answer; a refusal comes back as a successful Result with
  // upnpError set.
  base::Result<SoapReply> call(const base::Context& ctx, const std::string& action,
                               const std::vector<std::pair<std::string, std::string>>& args) {
    std::string body =
        "<?xml version=\"1.0\"?>\r\n"
        "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
        action + " xmlns:u=\"" + XmlEscape(service.serviceType) + "\">";
    for (const auto& [k, v] : args) body += "<" + k + ">" + XmlEscape(v) + "</" + k + ">";
    body += "</u:" + action + "></s:Body></s:Envelope>\r\n";
    std::string req = "POST " + service.control.path + " HTTP/1.1\r\nHost: " + service.control.HostPort() +
                      "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + service.serviceType +
                      "#" + action + "\"\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
    auto res = HttpExchange(ctx, service.control, req, kMaxSoapAnswer, timeout);
    if (!res) return base::Fail(res.error().Wrap(action));
    const auto& resp = res->response;
    // A SOAP fault travels with status 500, so that one still has a body worth parsing.
    if (resp.status != 200 && resp.status != 500)
      return base::Fail(base::Error::New(base::Sprintf("HTTP status %d", resp.status)).Wrap(action));
    NameValueParserData pdata;
    ParseNameValue(resp.body.data(), static_cast<int>(resp.body.size()), &pdata);
    SoapReply reply;
    // The strings are copied before the list is freed; emplace keeps the first value when a name
    // occurs twice.
    for (NameValue* nv = pdata.l_head; nv; nv = nv->l_next) reply.values.emplace(nv->name, nv->value);
    ClearNameValueList(&pdata);
    if (resp.status == 500) {
      auto code = reply.values.find("errorCode");
      int n = code == reply.values.end() ? 0 : std::atoi(code->second.c_str());
      // 0 stands for success, so a fault without a positive errorCode is given 501 instead.
      reply.upnpError = n > 0 ? n : 501;
      auto d = reply.values.find("errorDescription");
      reply.errorText = d != reply.values.end() ? d->second : "";
    }
    return reply;
  }

  const IgdService service;
  const uint32_t lanIp;
  const std::string description;
  const std::chrono::milliseconds timeout;
  // Set for good once the router refuses a timed lease, so later Map calls skip the attempt that
  // would be refused again.
  bool permanentOnly = false;
};

}  // namespace

// Turns a device description into the services a mapping can be sent to. A service with an
// unusable type or control URL is skipped, but a bad URLBase fails the call, as relative control
// URLs depend on it. Success means at least one service.
base::Result<std::vector<IgdService>> ServicesFromDescription(std::string_view xml, const HttpUrl& descUrl) {
  if (xml.size() > kMaxDescription) return base::Fail("description too large");
  auto data = std::make_unique<IGDdatas>();
  // Zeroed first so that the tests for an empty urlbase or servicetype below also hold for
  // elements the description lacks.
  std::memset(data.get(), 0, sizeof(IGDdatas));
  parserootdesc(xml.data(), static_cast<int>(xml.size()), data.get());
  HttpUrl base = descUrl;
  if (data->urlbase[0] != '\0') {
    auto b = ParseHttpUrl(data->urlbase);
    if (!b) return base::Fail(b.error().Wrap("URLBase"));
    base = *b;
  }
  std::vector<IgdService> out;
  for (const IGDdatas_service* s : {&data->first, &data->second}) {
    if (s->servicetype[0] == '\0') continue;
    // it goes into our SOAPAction header as it is
    std::string_view type = s->servicetype;
    if (std::any_of(type.begin(), type.end(), [](char c) {
          return static_cast<unsigned char>(c) < ' ' || c == '"' || c == 0x7f;
        }))
      continue;
    auto u = Absolute(s->controlurl, base);
    if (!u) continue;
    // A description may name another host through URLBase or a full control URL; such a service is
    // dropped, so requests go only to the host that served the description.
    if (u->ip != descUrl.ip) continue;
    out.push_back(IgdService{*u, s->servicetype});
  }
  if (out.empty()) return base::Fail("no WAN connection service on the device's own host");
  return out;
}

std::unique_ptr<Gateway> NewUpnpGateway(IgdService service, uint32_t lanIp, std::string description,
                                        std::chrono::milliseconds timeout) {
  return std::make_unique<UpnpGateway>(std::move(service), lanIp, std::move(description), timeout);
}

// Blocks the calling thread for the search and returns distinct description URLs, at most
// kMaxDevices of them. Nothing found and a failed search both give an empty vector.
std::vector<std::string> SearchUpnp() {
  static const char* const kTypes[] = {
      "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
      "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
      "urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANIPConnection:2",
      "urn:schemas-upnp-org:service:WANPPPConnection:1",
      nullptr,
  };
  int err = 0;
  // All types in one round (searchalltypes), one second: the shortest wait the
  // library has, so a stop never waits long on it.
  UPNPDev* list = upnpDiscoverDevices(kTypes, 1000, nullptr, nullptr, UPNP_LOCAL_PORT_ANY, 0, 2, &err, 1);
  std::vector<std::string> out;
  // One router can answer for several of the types with the same URL, and a repeat does not count
  // toward the limit.
  for (UPNPDev* d = list; d && out.size() < kMaxDevices; d = d->pNext) {
    std::string url = d->descURL ? d->descURL : "";
    if (!url.empty() && std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  }
  freeUPNPDevlist(list);
  return out;
}

}  // namespace velkaris::libp2p::nat
