/*
 * Converts a body part's path between a list of numbers and dotted decimal text, parsing leniently
 * so that a bad piece becomes 0 rather than an error.
 */
#include "internal/types/partid.h"

#include <charconv>

namespace types {

std::string PartIDToString(const std::vector<int>& part_id) {
  std::string out;
  for (size_t i = 0; i < part_id.size(); ++i) {
    if (i) out += '.';
    out += std::to_string(part_id[i]);
  }
  return out;
}

std::vector<int> StringToPartID(std::string_view text) {
  std::vector<int> out;
  for (;;) {
    size_t dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    // A leading "+" is a number too, as for strconv-style parsers.
    if (piece.size() > 1 && piece[0] == '+' && piece[1] != '-') piece.remove_prefix(1);
    int n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // Text left over, as in "2a", or a value out of int range also gives 0, never a partial value.
    if (ec != std::errc() || end != piece.data() + piece.size()) n = 0;
    out.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

}  // namespace types
