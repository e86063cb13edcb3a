#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/json.h"

namespace pexa {

// A 128-bit identifier. The default value is the nil UUID (all zero).
struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Reads the 8-4-4-4-12 hexadecimal form in either case, also inside braces or after "urn:uuid:".
  static Result<Uuid> Parse(std::string_view text);
  // Canonical lower-case 8-4-4-4-12 form.
  std::string ToString() const;
  bool IsNil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

// A JSON string holding a UUID; any other text or type is a decoding error.
Status DecodeValue(const Json& value, Uuid& out);

}  // namespace pexa
