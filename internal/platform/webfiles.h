// The page's built files, compiled into the executable: looked up by their
// exact URL path, never on the file system.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

struct WebFile {
  std::string_view Body;
  std::string_view Type;  // the Content-Type
  // The body compressed once at build time; empty where that saves nothing.
  std::string_view Gzip{};
  // A digest of the body (hex), the source of its strong validator; empty: none.
  std::string_view Hash{};
};

// URL path ("/index.html", "/assets/...") to file.
using WebFiles = std::map<std::string, WebFile, std::less<>>;

// The content type of a file by its name's extension.
std::string_view WebFileType(std::string_view path);

// What to answer a GET of one of the page's files.
struct WebReply {
  int Status = 404;        // 200, 304 or 404
  std::string_view Body;   // the representation's bytes (none for 304 and 404)
  std::string_view Type;
  std::vector<std::pair<std::string, std::string>> Headers;  // validator, caching, coding
};

// The gzip form goes to a client whose Accept-Encoding allows it, the body
// as it is to any other; If-None-Match naming the chosen form's validator
// gives 304. Files under /assets/ carry their content's hash in their names
// and may be kept for good; the others are revalidated on each use.
WebReply ReplyWebFile(const WebFiles* files, std::string_view path, std::string_view acceptEncoding,
                      std::string_view ifNoneMatch);

}  // namespace platform
