#pragma once

#include <string>
#include <string_view>

#include <vector>

#include "platform/http_server.h"

namespace pexa {

// Answers a GET or HEAD with a file: "Content-Type" from the extension (else from the first bytes),
// "Last-Modified", 304 for a matching "If-Modified-Since", and byte ranges (206 for one range or a
// multipart/byteranges reply for several; 416 with "Content-Range: bytes */size" when none can be
// served; "If-Range" with a date honoured). The file is streamed, never read whole. A directory or
// a missing file answers 404, a file that cannot be opened 403 when access is denied, else 500;
// those replies have empty bodies.
void ServeFile(const RawRequest& req, HttpResponse& res, const std::string& path);

struct ByteRange {
  long long start = 0;
  long long length = 0;
};
// Parses "bytes=a-b,c-,-n" against a size. Returns false when the header is malformed or no range
// overlaps the content (both answer 416); `ranges` stays empty when the header asks for nothing.
bool ParseByteRanges(std::string_view header, long long size, std::vector<ByteRange>& ranges);

// The content type for a file name's extension; empty when the extension is not known.
std::string ContentTypeByExtension(std::string_view name);
// The content type sniffed from a file's first bytes.
std::string SniffContentType(std::string_view head);

// An HTTP date ("Mon, 02 Jan 2006 15:04:05 GMT") and back (also the two obsolete forms).
std::string FormatHttpDate(long long unix_seconds);
bool ParseHttpDate(std::string_view text, long long& unix_seconds);

}  // namespace pexa
