#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pexa {

// The read-only tree of files built into the program: the interface under "build/client",
// "fonts/LiberationSans-Bold.ttf" and "images/receipt-logo.png".
std::optional<std::string_view> EmbeddedFile(std::string_view name);
// True when some embedded file lies below `name` (the name is a directory of the tree).
bool EmbeddedIsDirectory(std::string_view name);
std::vector<std::string> EmbeddedNames();

}  // namespace pexa
