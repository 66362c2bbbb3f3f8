/*
 * Decodes autoconfiguration XML with pugixml into autoconfData and reduces it to account settings.
 * Elements and attributes are matched by local name, ignoring any prefix, and text is gathered
 * from direct text and CDATA children, then trimmed of XML white space. decodeAutoconf walks the
 * root's emailProvider children through Provider, Server and Port into one Provider, stopping at
 * the first error; parseAutoconf then applies the last imap incoming and last smtp outgoing
 * server.
 */
#include "internal/emails/autoconfig/autoconfig_xml.h"

#include <pugixml.hpp>

#include <optional>

#include "core/textutil.h"

namespace emails {

namespace {

// The part after the last colon: "c:type" gives "type", a name without a colon stays as it is; the
// namespace URI is never checked.
std::string_view LocalName(std::string_view name) {
  auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// Only element nodes count, so text, comment and CDATA children never match a name.
bool Named(const pugi::xml_node& n, std::string_view name) {
  return n.type() == pugi::node_element && LocalName(n.name()) == name;
}

// XML's white space.
constexpr std::string_view kXMLSpace = " \t\r\n";

// The character data directly inside an element (text and CDATA), without
// the surrounding blanks that pretty-printed documents put around values.
std::string Text(const pugi::xml_node& n) {
  // Trimming after joining keeps blanks between chunks; e.g. " <![CDATA[imap.x.org]]>\n " gives
  // "imap.x.org".
  std::string out;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return std::string(textutil::Trim(out, kXMLSpace));
}

std::optional<std::string> Attr(const pugi::xml_node& n, std::string_view name) {
  std::optional<std::string> out;
  // If several attributes share a local name the last one wins; with none the result is empty, so
  // the caller can keep its earlier value.
  for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
    if (LocalName(a.name()) == name) out = textutil::Trim(a.value(), kXMLSpace);
  }
  return out;
}

util::Result<int64_t> Port(const pugi::xml_node& n) {
  std::string text = Text(n);
  // An empty or missing value reads as port 0 rather than an error.
  if (text.empty()) return 0;
  int64_t port = 0;
  for (char c : text) {
    // Checked digit by digit, stopping once the running value passes 65535, so int64_t cannot
    // overflow: "65536" fails on its last digit, "-1" and " 9 9" on a non-digit.
    if (c < '0' || c > '9' || (port = port * 10 + (c - '0')) > 65535) {
      return util::Failf("invalid port {} at offset {}", util::Quote(text), n.offset_debug());
    }
  }
  return port;
}

// Repeated children overwrite the scalar fields, while authentication values accumulate; a missing
// type attribute leaves Type empty.
util::Result<autoConfServer> Server(const pugi::xml_node& n) {
  autoConfServer s;
  s.Type = Attr(n, "type").value_or("");
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (Named(c, "hostname")) {
      s.Hostname = Text(c);
    } else if (Named(c, "port")) {
      auto port = Port(c);
      if (!port) return util::Fail(port.error());
      s.Port = *port;
    } else if (Named(c, "socketType")) {
      s.SocketType = Text(c);
    } else if (Named(c, "username")) {
      s.Username = Text(c);
    } else if (Named(c, "authentication")) {
      s.Authentication.push_back(Text(c));
    }
  }
  return s;
}

// Merges into p instead of resetting it, so several emailProvider elements add up; a bad server
// stops the merge at once.
util::Status Provider(const pugi::xml_node& n, autoconfData::Provider& p) {
  if (auto id = Attr(n, "id")) p.ID = std::move(*id);
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (Named(c, "displayName")) {
      p.DisplayName = Text(c);
    } else if (Named(c, "displayShortName")) {
      p.DisplayShortName = Text(c);
    } else if (Named(c, "domain")) {
      p.Domains.push_back({Text(c)});
    } else if (Named(c, "incomingServer") || Named(c, "outgoingServer")) {
      auto s = Server(c);
      if (!s) return util::Fail(s.error());
      (Named(c, "incomingServer") ? p.IncomingServer : p.OutgoingServer).push_back(std::move(*s));
    }
  }
  return {};
}

// All four fields are overwritten, so a later matching server fully replaces an earlier one; any
// socket type other than exact "SSL" or "STARTTLS" clears both flags.
void Apply(const autoConfServer& s, types::ConnectionSettings& out) {
  out.Host = s.Hostname;
  out.Port = s.Port;
  out.SSL = s.SocketType == "SSL";
  out.StartTLS = s.SocketType == "STARTTLS";
}

}  // namespace

util::Result<autoconfData> decodeAutoconf(std::string_view document) {
  pugi::xml_document doc;
  // No DTD is read and no entity but the five predefined ones is expanded,
  // so a document cannot pull in files or grow beyond its own size.
  pugi::xml_parse_result parsed =
      doc.load_buffer(document.data(), document.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    return util::Failf("invalid XML at offset {}: {}", parsed.offset, parsed.description());
  }
  pugi::xml_node root = doc.document_element();
  if (!root) return util::Failf("invalid XML: no root element");
  autoconfData data;
  for (pugi::xml_node c = root.first_child(); c; c = c.next_sibling()) {
    // Only direct children of the root are read; an emailProvider nested deeper is ignored.
    if (!Named(c, "emailProvider")) continue;
    if (auto st = Provider(c, data.EmailProvider); !st) return util::Fail(st.error());
  }
  return data;
}

// Each loop overwrites on every match, so the last matching server wins; Name and user names are
// never set here.
types::AccountSettings parseAutoconf(const autoconfData& data) {
  types::AccountSettings out;
  for (const auto& s : data.EmailProvider.IncomingServer) {
    if (s.Type == "imap") Apply(s, out.IMAPSettings);
  }
  for (const auto& s : data.EmailProvider.OutgoingServer) {
    if (s.Type == "smtp") Apply(s, out.SMTPSettings);
  }
  return out;
}

}  // namespace emails
