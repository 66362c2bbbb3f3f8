// The page's built files, compiled into the executable: looked up by their
// exact URL path, never on the file system.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace platform {

struct WebFile {
  std::string_view Body;
  std::string_view Type;  // the Content-Type
};

// URL path ("/index.html", "/assets/...") to file.
using WebFiles = std::map<std::string, WebFile, std::less<>>;

// The content type of a file by its name's extension.
std::string_view WebFileType(std::string_view path);

}  // namespace platform
