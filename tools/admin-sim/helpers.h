#pragma once

// Small pieces the simulator's route files share.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/json.h"
#include "platform/text.h"

namespace adminsim {

// How many recorded requests and heartbeats are kept.
constexpr size_t kMaxRequests = 5000;

std::string RandomHex(int bytes);

// Percent-encodes everything but unreserved characters and "/", so a path becomes a URL path.
std::string EncodePath(const std::string& path);

std::string NowUtc();

std::optional<pexa::OrderedJson> ParseBody(const pexa::HttpRequest& req);

void Reply(pexa::HttpResponse& res, int status, const pexa::OrderedJson& body);
void BadRequest(pexa::HttpResponse& res, const std::string& message);

// Writes a file under a temporary name and renames it into place, so a download never sees half of
// it. No fsync: these are test files, regenerated at every start.
pexa::Status WriteFileQuick(const std::string& path, std::string_view data);

}  // namespace adminsim
