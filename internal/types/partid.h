// The text form of a body part's path: [1, 2, 10] <-> "1.2.10".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace types {

// Each number in decimal, joined with "."; an empty path gives "".
std::string PartIDToString(const std::vector<int>& part_id);

// Splits at every "."; a piece that is not a decimal number in range gives
// 0, so "1.x.3" is [1, 0, 3] and "" is [0].
std::vector<int> StringToPartID(std::string_view text);

}  // namespace types
