// What the e-mail service needs of files the user picks: a safe name to
// propose for a download, and the media type of an attachment by its
// extension.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace services {

// The name a save dialog proposes for a part named name (a sender's text):
// its last path element, without control or bidirectional-formatting
// characters, invalid UTF-8 or leading dots, at most 255 bytes.
std::string SafeBaseName(std::string_view name);

// Extension (lower case, with its dot) to media type, from the text of a
// mime.types file: "type ext ext ..." lines, "#" comments.
std::map<std::string, std::string> ParseMimeTypes(std::string_view text);

// Where the media types are read (Debian's media-types package).
inline constexpr std::string_view kSystemMimeTypes = "/etc/mime.types";

// The media type of an extension (".gz"; matched without letter case): the
// system's list over a few common built-in types; "" when none is known.
std::string TypeByExtension(std::string_view ext);

}  // namespace services
