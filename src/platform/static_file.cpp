/*
 * Answers an HTTP request for one file on disk, with support for conditional and range requests.
 * ServeFile opens the file, settles status and headers, and describes the body as a list of
 * pieces, each literal text or a span of the file. The reply's content provider walks that list
 * through WritePieces and reads the file as the body is sent, so it shares ownership of the open
 * descriptor. The other functions parse ranges, convert dates and pick a content type, by
 * extension first and by the leading bytes if that fails.
 */
#include "platform/static_file.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace pexa {

// Appends the ranges that overlap the file, in header order and unmerged. False means either a
// malformed header or no range inside the file; ranges found before a bad part stay in the vector,
// so use it only after true. For 1000 bytes, "bytes=0-99,-50" gives start 0 with length 100 and
// start 950 with length 50.
bool ParseByteRanges(std::string_view header, long long size, std::vector<ByteRange>& ranges) {
  constexpr std::string_view kPrefix = "bytes=";
  if (!header.starts_with(kPrefix)) return false;
  header.remove_prefix(kPrefix.size());
  bool overlap = false;
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  auto number = [](std::string_view s, long long& out) {
    // Eighteen digits stay below 10^18, which fits a long long, so the sum cannot overflow.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    return true;
  };
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view part = trim(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    if (part.empty()) continue;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) return false;
    std::string_view first = trim(part.substr(0, dash));
    std::string_view last = trim(part.substr(dash + 1));
    ByteRange r;
    if (first.empty()) {
      // The last n bytes.
      long long n = 0;
      if (!number(last, n)) return false;
      // "-0" asks for no bytes; it is passed over without making the header malformed.
      if (n == 0) continue;
      // A suffix longer than the file means all of it: "-500" of 200 bytes starts at 0.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      long long start = 0;
      if (!number(first, start)) return false;
      // An open end runs to the last byte: "600-" of 1000 bytes has length 400.
      long long end = size - 1;
      if (!last.empty()) {
        // The order is checked before the clamp: "900-2000" of 1000 bytes becomes 900-999, while
        // "5-2" rejects the whole header.
        if (!number(last, end) || end < start) return false;
        if (end >= size) end = size - 1;  // an end past the file is clamped
      }
      if (start >= size) continue;  // no overlap
      r.start = start;
      r.length = end - start + 1;
    }
    overlap = true;
    ranges.push_back(r);
  }
  return overlap;
}

namespace {

// More ranges than this get the whole file.
constexpr size_t kMaxRanges = 16;

// An open file shared by the reply's content provider.
struct OpenFile {
  UniqueFd fd;
};

// One piece of a reply body: literal text, or bytes of the file.
struct Piece {
  std::string text;
  long long file_start = 0;
  // For text this must equal text.size(), since positions in the body are worked out from it.
  long long length = 0;
  bool from_file = false;
};

// `offset` counts through the pieces laid end to end: with pieces of 80 and 1000 bytes, offset 100
// skips the first and starts 20 bytes into the second. Returns false when the sink refuses data or
// the file gives none.
bool WritePieces(const OpenFile& file, const std::vector<Piece>& pieces, size_t offset, size_t length, DataSink& sink) {
  // Serve at most one buffer per call; the library calls again for the rest.
  long long pos = static_cast<long long>(offset);
  long long budget = std::min<long long>(static_cast<long long>(length), 256 * 1024);
  for (const auto& piece : pieces) {
    if (budget <= 0) break;
    if (pos >= piece.length) {
      pos -= piece.length;
      continue;
    }
    long long take = std::min(piece.length - pos, budget);
    if (!piece.from_file) {
      if (!sink.Write(piece.text.data() + pos, static_cast<size_t>(take))) return false;
    } else {
      std::vector<char> buf(static_cast<size_t>(take));
      ssize_t n = ::pread(file.fd.Get(), buf.data(), buf.size(), piece.file_start + pos);
      if (n <= 0) return false;  // the file shrank or failed: end the reply
      if (!sink.Write(buf.data(), static_cast<size_t>(n))) return false;
      take = n;
    }
    budget -= take;
    pos = 0;
  }
  return true;
}

// Headers set earlier stay, so a caller must remove those the status should not carry.
void EmptyReply(HttpResponse& res, int status) {
  res.status = status;
  res.body.clear();
}

}  // namespace

// Looks only behind the last slash, so a dot in a directory name is no extension, and ignores
// case: "a/photo.JPG" is image/jpeg. An empty result tells ServeFile to look at the content.
std::string ContentTypeByExtension(std::string_view name) {
  auto slash = name.rfind('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string ext(name.substr(dot + 1));
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> kTypes[] = {
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"avif", "image/avif"},
      {"ico", "image/vnd.microsoft.icon"},
      {"bmp", "image/bmp"},
      {"mp4", "video/mp4"},
      {"m4v", "video/x-m4v"},
      {"webm", "video/webm"},
      {"mov", "video/quicktime"},
      {"ogv", "video/ogg"},
      {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"},
      {"ogg", "audio/ogg"},
      {"css", "text/css; charset=utf-8"},
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"json", "application/json"},
      {"pdf", "application/pdf"},
      {"txt", "text/plain; charset=utf-8"},
      {"xml", "text/xml; charset=utf-8"},
      {"ttf", "font/ttf"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"wasm", "application/wasm"},
  };
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return type;
  }
  return "";
}

std::string SniffContentType(std::string_view head) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // RIFF holds other formats too, so the tag at byte 8 must match as well.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  // The first four bytes are the box size, which varies, so the tag is looked for after them.
  if (starts("ftyp", 4)) return "video/mp4";
  if (starts("\x1a\x45\xdf\xa3")) return "video/webm";
  if (starts("%PDF-")) return "application/pdf";
  if (starts("OggS")) return "application/ogg";
  // Control bytes other than these five mean binary. Bytes from 0x80 up pass, so UTF-8 counts as
  // text, and so does an empty head.
  for (unsigned char c : head) {
    if (c < 0x20 && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != 0x1b) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// The names come from fixed English tables, so the locale has no effect. 0 gives "Thu, 01 Jan 1970
// 00:00:00 GMT".
std::string FormatHttpDate(long long unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

bool ParseHttpDate(std::string_view text, long long& unix_seconds) {
  std::string s(text);
  // HTTP's preferred form comes first, then the two obsolete ones. A form counts only if it uses
  // up the whole text.
  for (const char* format : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %d %H:%M:%S %Y"}) {
    std::tm tm{};
    const char* end = ::strptime(s.c_str(), format, &tm);
    if (end != nullptr && *end == '\0') {
      // timegm takes the fields as UTC; mktime would shift the result by the local time zone.
      unix_seconds = static_cast<long long>(::timegm(&tm));
      return true;
    }
  }
  return false;
}

void ServeFile(const RawRequest& req, HttpResponse& res, const std::string& path) {
  auto file = std::make_shared<OpenFile>();
  file->fd.Reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file->fd) {
    if (errno == ENOENT || errno == ENOTDIR) return EmptyReply(res, 404);
    return EmptyReply(res, errno == EACCES || errno == EPERM ? 403 : 500);
  }
  struct stat st{};
  // Asking the descriptor, not the path, ties type, size and time to the file that will be read,
  // even if the path is replaced meanwhile.
  if (::fstat(file->fd.Get(), &st) != 0) return EmptyReply(res, 500);
  // No directory listings.
  if (!S_ISREG(st.st_mode)) return EmptyReply(res, 404);
  const long long size = st.st_size;
  // Whole seconds, as HTTP dates carry nothing finer; a kept fraction would make a client's copy
  // of our own Last-Modified look out of date.
  const long long mtime = st.st_mtim.tv_sec;
  const std::string last_modified = FormatHttpDate(mtime);

  res.SetHeader("Last-Modified", last_modified);
  res.SetHeader("Accept-Ranges", "bytes");

  long long since = 0;
  // A date that does not parse is ignored and the request goes on as if it had none.
  if (req.HasHeader("If-Modified-Since") && mtime > 0 && ParseHttpDate(req.HeaderValue("If-Modified-Since"), since) &&
      mtime <= since) {
    res.headers.erase("Accept-Ranges");
    return EmptyReply(res, 304);
  }

  std::string type = ContentTypeByExtension(path);
  if (type.empty()) {
    char head[512];
    ssize_t n = ::pread(file->fd.Get(), head, sizeof head, 0);
    type = SniffContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
  }

  std::vector<ByteRange> ranges;
  std::string range_header = req.HeaderValue("Range");
  bool use_ranges = !range_header.empty();
  if (use_ranges && req.HasHeader("If-Range")) {
    // A range of a file that changed since the client's copy would mix two versions: send it whole.
    long long if_range = 0;
    // Only the exact date keeps the ranges. An entity tag does not parse as a date, so it also
    // leads to the whole file.
    use_ranges = ParseHttpDate(req.HeaderValue("If-Range"), if_range) && if_range == mtime;
  }
  if (use_ranges) {
    if (!ParseByteRanges(range_header, size, ranges)) {
      // The size tells the client which ranges it could ask for.
      res.SetHeader("Content-Range", fmt::format("bytes */{}", size));
      return EmptyReply(res, 416);
    }
    // For 1000 bytes, "0-799,500-999" adds up to 1300, so the whole file goes out with status 200.
    long long total = 0;
    for (const auto& r : ranges) total += r.length;
    // Asking for more than the file (overlaps), or for so many pieces that their part heads
    // outweigh them, is answered with the whole file.
    if (total > size || ranges.size() > kMaxRanges) ranges.clear();
  }

  std::vector<Piece> pieces;
  std::string reply_type = type;
  if (ranges.empty()) {
    res.status = 200;
    pieces.push_back(Piece{{}, 0, size, true});
  } else if (ranges.size() == 1) {
    res.status = 206;
    // The end position is inclusive: start 100 with length 50 gives "bytes 100-149".
    res.SetHeader("Content-Range",
                  fmt::format("bytes {}-{}/{}", ranges[0].start, ranges[0].start + ranges[0].length - 1, size));
    pieces.push_back(Piece{{}, ranges[0].start, ranges[0].length, true});
  } else {
    res.status = 206;
    // One generator per thread needs no lock. Two 64-bit numbers make 32 hex digits, which are
    // most unlikely to turn up in the file's own bytes.
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    std::string boundary = fmt::format("{:016x}{:016x}", rng(), rng());
    reply_type = "multipart/byteranges; boundary=" + boundary;
    for (const auto& r : ranges) {
      std::string head = fmt::format("\r\n--{}\r\nContent-Range: bytes {}-{}/{}\r\nContent-Type: {}\r\n\r\n", boundary,
                                     r.start, r.start + r.length - 1, size, type);
      pieces.push_back(Piece{head, 0, static_cast<long long>(head.size()), false});
      pieces.push_back(Piece{{}, r.start, r.length, true});
    }
    std::string tail = fmt::format("\r\n--{}--\r\n", boundary);
    pieces.push_back(Piece{tail, 0, static_cast<long long>(tail.size()), false});
  }
  // The announced length has to cover part heads and tail too, since the provider's offsets run
  // over them as well.
  long long length = 0;
  for (const auto& p : pieces) length += p.length;
  // An empty file ends here, with its type but no provider.
  if (length == 0) {
    res.SetContent("", reply_type);
    return;
  }
  res.SetContentProvider(static_cast<size_t>(length), reply_type,
                         [file, pieces = std::move(pieces)](size_t offset, size_t len, DataSink& sink) {
                           return WritePieces(*file, pieces, offset, len, sink);
                         });
}

}  // namespace pexa
