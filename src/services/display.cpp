/*
 * Turns the kiosk's X11 screen with xrandr and its touch input with xinput, and keeps the chosen
 * rotation in a small file. A request is decoded first, then the rotation is checked against a
 * table of four names, applied to the first connected output, followed by the input devices, and
 * saved last. The external programs share one runner, which supplies the X environment and
 * collects their text. When no display answers, the saved file stands in as the source of the
 * current rotation.
 */
#include "services/display.h"

#include <algorithm>
#include <array>
#include <cctype>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace pexa {
namespace {

struct RotationEntry {
  std::string_view name;
  std::string_view matrix;
};
// Each matrix is a 3x3 in row order, applied to touch positions scaled to 0..1. For "left", x' = 1
// - y and y' = x, so a touch at (0.25, 0.1) lands at (0.9, 0.25). The names double as the
// arguments of xrandr --rotate, so they must keep xrandr's spelling.
constexpr std::array<RotationEntry, 4> kRotations{{
    {"normal", "1 0 0 0 1 0 0 0 1"},
    {"left", "0 -1 1 1 0 0 0 0 1"},
    {"right", "0 1 0 -1 0 1 0 0 1"},
    {"inverted", "-1 0 1 0 -1 1 0 0 1"},
}};

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 127 can be in a plain char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

constexpr std::string_view kMatrixProperty = "Coordinate Transformation Matrix";

}  // namespace

OrderedJson ToJson(const DisplayInfo& info) {
  OrderedJson j;
  j["name"] = info.Name;
  j["currentRotation"] = info.CurrentRotation;
  return j;
}

Status DecodeValue(const Json& value, RotateRequest& out) {
  if (!value.is_object()) return Failf("json: cannot decode {} into RotateRequest", JsonTypeName(value));
  FieldReader read(value, "RotateRequest");
  read("rotation", out.Rotation);
  // A read error is returned before the emptiness test, so it is not hidden behind the "required"
  // message.
  if (!read.ReadStatus()) return read.ReadStatus();
  if (out.Rotation.empty()) return Fail("json: field \"rotation\" of RotateRequest is required");
  return Ok();
}

std::string_view TouchMatrixFor(std::string_view rotation) {
  for (const auto& r : kRotations) {
    if (r.name == rotation) return r.matrix;
  }
  // An empty view marks an unknown name. Callers use that as their validity test, so no table
  // entry may have an empty matrix.
  return {};
}

X11Run runX11Command(const std::string& program, const std::vector<std::string>& args) {
  std::string display = EnvOrEmpty(kX11DisplayOverrideEnv);
  if (display.empty()) display = kX11Display;
  ProcessOptions options{.env = {{"DISPLAY", display}, {"XAUTHORITY", std::string(kX11Authority)}},
                         .combine_output = true};
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string output;
  auto run = RunProcess(argv, options, &output);
  X11Run result;
  if (run) {
    result.output = std::string(Trim(run->output));
  } else {
    result.output = std::string(Trim(output));
    // On failure the result carries the error, while the text comes from the separate output
    // buffer, so whatever was captured there still reaches the caller.
    result.status = std::unexpected(run.error());
  }
  return result;
}

bool ParseXrandrQuery(std::string_view output, DisplayInfo& info) {
  for (auto line : Split(output, '\n')) {
    // The leading space matters: "HDMI-2 disconnected" does not contain " connected", so unplugged
    // outputs are skipped.
    if (line.find(" connected") == std::string_view::npos) continue;
    auto fields = Fields(line);
    info.Name = fields.empty() ? "" : std::string(fields[0]);
    // The parenthesised list names every supported rotation; only what precedes it is current.
    std::string_view head = line.substr(0, line.find('('));
    std::string_view trimmed = Trim(head);
    info.CurrentRotation = "normal";
    for (std::string_view candidate : {"left", "right", "inverted"}) {
      // In "HDMI-1 connected 1080x1920+0+0 left (normal left ...", the head ends in "left ", so
      // the spaced form matches. The suffix test covers a line whose rotation is the last word
      // with no space after it. If neither matches, "normal" stands.
      std::string spaced = fmt::format(" {} ", candidate);
      if (head.find(spaced) != std::string_view::npos || trimmed.ends_with(candidate)) {
        info.CurrentRotation = std::string(candidate);
        break;
      }
    }
    return true;
  }
  return false;
}

DisplayInfo GetCurrentRotation() {
  auto run = runX11Command("xrandr", {"--query"});
  DisplayInfo info;
  if (run.status && ParseXrandrQuery(run.output, info)) return info;
  return DisplayInfo{"unknown", LoadSavedRotation()};
}

std::string LoadSavedRotation() {
  auto data = ReadFile(kRotationFile);
  if (!data) return "normal";
  std::string_view name = Trim(*data);
  // The matrix table vets the file's content, so an edited or damaged file cannot hand an unknown
  // name to callers. The trim above removes the newline that SaveRotation adds.
  if (TouchMatrixFor(name).empty()) return "normal";
  return std::string(name);
}

Status SaveRotation(const std::string& rotation) { return WriteFileAtomic(kRotationFile, rotation + "\n", 0644); }

void applyTouchMatrix(std::string_view matrix) {
  // xinput set-prop takes each number as its own argument, so the matrix text is split into nine.
  auto values = Fields(matrix);
  auto list = runX11Command("xinput", {"list"});
  if (!list.status) {
    Logf("Warning: failed to list xinput devices: {}", list.status.error().message);
    return;
  }
  for (auto line : Split(list.output, '\n')) {
    std::string lower = Lower(line);
    bool touch = lower.find("touch") != std::string::npos;
    // The server's own "Virtual core" entries also contain the word pointer and are left out; real
    // mice and similar devices remain candidates.
    bool pointer = lower.find("pointer") != std::string::npos && lower.find("virtual core") == std::string::npos;
    if (!touch && !pointer) continue;
    size_t at = line.find("id=");
    if (at == std::string_view::npos) continue;
    std::string_view rest = line.substr(at + 3);
    // From "id=11", a tab and "[slave pointer (2)]" this takes "11". The min covers an id that
    // ends the line, where find_first_of returns npos.
    std::string id(rest.substr(0, std::min(rest.find_first_of(" \t"), rest.size())));
    // A device with "touch" in its line gets the matrix without a query. Any other pointer must
    // first list the property, which avoids a failing set-prop on devices that lack it.
    if (!touch) {
      auto props = runX11Command("xinput", {"list-props", id});
      if (!props.status || props.output.find(kMatrixProperty) == std::string::npos) continue;
    }
    std::vector<std::string> args{"set-prop", id, std::string(kMatrixProperty)};
    args.insert(args.end(), values.begin(), values.end());
    if (auto set = runX11Command("xinput", args); !set.status) {
      Logf("Warning: failed to set touch matrix for device {}: {}", id, set.status.error().message);
    }
  }
}

Status ApplyRotation(const std::string& rotation) {
  std::string_view matrix = TouchMatrixFor(rotation);
  if (matrix.empty()) return Failf("invalid rotation: {} (must be normal, left, right, or inverted)", rotation);
  DisplayInfo display = GetCurrentRotation();
  // Without a display to ask there is nothing to turn; the choice is kept for the query.
  if (display.Name == "unknown") return SaveRotation(rotation);
  // A failed turn returns here, before the touch matrix or the saved choice changes, so both still
  // describe the previous rotation.
  if (auto rotate = runX11Command("xrandr", {"--output", display.Name, "--rotate", rotation}); !rotate.status) {
    return Wrap("xrandr rotate failed", rotate.status.error());
  }
  applyTouchMatrix(matrix);
  return SaveRotation(rotation);
}

}  // namespace pexa
