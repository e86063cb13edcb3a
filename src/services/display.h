#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/json.h"

namespace pexa {

// The kiosk's X server and its credentials; every display command runs with these two variables
// replacing inherited ones.
inline constexpr std::string_view kX11Display = ":0";
inline constexpr std::string_view kX11Authority = "/var/lib/pexa-client/xauthority";
// A development aid for tests: another display (a private Xvfb) in place of ":0"; inert when unset.
inline constexpr const char* kX11DisplayOverrideEnv = "PEXA_X11_DISPLAY";

// Beside "resources", so a factory reset leaves the operator's choice alone.
inline constexpr const char* kRotationFile = "screen-rotation";

struct DisplayInfo {
  std::string Name;             // the X11 output, or "unknown"
  std::string CurrentRotation;  // "normal", "left", "right" or "inverted"
};
OrderedJson ToJson(const DisplayInfo& info);

struct RotateRequest {
  std::string Rotation;
};
// "rotation" is required and must be non-empty; its value is checked by ApplyRotation.
Status DecodeValue(const Json& value, RotateRequest& out);

// The touch matrix of a rotation name; "" for a name that is not one of the four.
std::string_view TouchMatrixFor(std::string_view rotation);

struct X11Run {
  std::string output;  // standard output and error together, surrounding white space removed
  Status status;       // failure to start, or a non-zero exit
};
// Runs a program with the X11 environment; no shell, no time-out.
X11Run runX11Command(const std::string& program, const std::vector<std::string>& args);

// The first connected output of `xrandr --query` and its rotation; with no display to ask,
// "unknown" and the saved rotation. Never fails.
DisplayInfo GetCurrentRotation();
// Reads the output of `xrandr --query`: false when it lists no connected output.
bool ParseXrandrQuery(std::string_view output, DisplayInfo& info);

// The saved rotation, "normal" when there is no valid one.
std::string LoadSavedRotation();
// Replaces the rotation file atomically, mode 0644.
Status SaveRotation(const std::string& rotation);
// Turns the display and the touch input, then saves the choice.
Status ApplyRotation(const std::string& rotation);
// Gives touch devices and capable pointers the matrix; failures only print warnings.
void applyTouchMatrix(std::string_view matrix);

}  // namespace pexa
