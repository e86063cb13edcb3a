/*
 * Checks how the screen rotation is read, applied and saved: first as text and file handling, then
 * with scripted xrandr and xinput, and last against a real Xvfb server. Applying follows one path:
 * a query names the output, a rotate command turns it, the input devices get a matching touch
 * matrix, and the name is saved to a file. A refused rotate must leave the later steps undone,
 * while trouble with the touch devices is only logged. The tools record their calls, so the tests
 * can compare whole command sequences.
 */
#include "services/display.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "fake_tools.h"
#include "platform/files.h"
#include "platform/process.h"
#include "test_support.h"
#include "xvfb.h"

namespace pexa {
namespace {

using testing::FakeTools;
using testing::FileMode;
using testing::ReadTextFile;
using testing::ScopedEnv;
using testing::TempWorkDir;
using testing::WriteTextFile;

using Args = std::vector<std::string>;

// The current rotation stands between the geometry and the bracketed list, and is left out when it
// is normal. The list itself contains "left" and "right", so a search of the whole line would
// report a rotation for an unturned screen. "disconnected" also contains "connected" and must not
// match.
TEST(DisplayQuery, FirstConnectedOutputAndTheRotationBeforeItsList) {
  struct Case {
    const char* output;
    bool found;
    const char* name;
    const char* rotation;
  } cases[] = {
      {"Screen 0: minimum 8 x 8\nHDMI-1 connected primary 1080x1920+0+0 left (normal left inverted right x axis y "
       "axis) 527mm x 296mm\n",
       true, "HDMI-1", "left"},
      {"HDMI-1 connected primary 1920x1080+0+0 (normal left inverted right x axis y axis) 527mm x 296mm\n", true,
       "HDMI-1", "normal"},
      {"DP-1 disconnected (normal left inverted right)\nDP-2 connected 1920x1080+0+0 inverted (normal left)\n"
       "HDMI-1 connected 1080x1920+0+0 right (normal)\n",
       true, "DP-2", "inverted"},
      {"eDP-1 connected 1080x1920+0+0 right", true, "eDP-1", "right"},  // the line ends with it
      {"DP-1 disconnected (normal left)\n", false, "", ""},
      {"", false, "", ""},
  };
  for (const auto& c : cases) {
    DisplayInfo info;
    EXPECT_EQ(ParseXrandrQuery(c.output, info), c.found) << c.output;
    if (!c.found) continue;
    EXPECT_EQ(info.Name, c.name) << c.output;
    EXPECT_EQ(info.CurrentRotation, c.rotation) << c.output;
  }
}

// White space around the word is dropped, but the case has to match: "LEFT" falls back to normal
// just like an unknown word or an empty file.
TEST(DisplayRotationFile, SavedRotationOrNormal) {
  TempWorkDir dir;
  EXPECT_EQ(LoadSavedRotation(), "normal");  // no file
  struct Case {
    const char* content;
    const char* rotation;
  } cases[] = {{"left\n", "left"},   {"  inverted \n\n", "inverted"}, {"right", "right"},
               {"LEFT\n", "normal"}, {"sideways\n", "normal"},        {"", "normal"}};
  for (const auto& c : cases) {
    WriteTextFile(kRotationFile, c.content);
    EXPECT_EQ(LoadSavedRotation(), c.rotation) << c.content;
  }
  ::chmod(kRotationFile, 0600);
  // The file was narrowed to 0600 just before, so the 0644 below shows that saving sets the mode
  // itself and does not keep the old one.
  ASSERT_TRUE(SaveRotation("inverted"));
  EXPECT_EQ(ReadTextFile(kRotationFile), "inverted\n");
  EXPECT_EQ(FileMode(kRotationFile), 0644u);
}

// Fakes of xrandr and xinput against one imaginary X server with a touch screen, a touchpad, two
// mice (one with the matrix property) and keyboards.
class DisplayToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.AddOutput("xrandr",
                     "Screen 0: minimum 320 x 200\nHDMI-1 connected primary 1920x1080+0+0 (normal left inverted right) "
                     "527mm x 296mm\n");
    // The script branches on the xinput subcommand. Only device 12 reports the matrix property,
    // and setting it on device 14 fails, so one listing covers a plain pointer with the property,
    // one without it, and a failing device.
    tools_.Add("xinput", R"(case "$1" in
list) cat <<'EOF'
⎡ Virtual core pointer                    	id=2	[master pointer  (3)]
⎜   ↳ Virtual core XTEST pointer              	id=4	[slave  pointer  (2)]
⎜   ↳ ILITEK ILITEK-TOUCH                     	id=9	[slave  pointer  (2)]
⎜   ↳ SynPS/2 Synaptics TouchPad              	id=11	[slave  pointer  (2)]
⎜   ↳ Logitech USB Optical Mouse              	id=12	[slave  pointer  (2)]
⎜   ↳ Cheap USB Mouse pointer                 	id=13	[slave  pointer  (2)]
⎣ Virtual core keyboard                   	id=3	[master keyboard (2)]
    ↳ Power Button                            	id=6	[slave  keyboard (3)]
    ↳ TouchKeys Keyboard                      	id=14	[slave  keyboard (3)]
EOF
;;
list-props) if [ "$2" = 12 ]; then echo "	Coordinate Transformation Matrix (153):	1.0, 0.0"; else echo "	Device Enabled (152):	1"; fi ;;
set-prop) if [ "$2" = 14 ]; then echo "X Error of failed request: BadMatch" >&2; exit 1; fi ;;
esac)");
  }

  std::vector<Args> Calls(const std::string& tool) {
    std::vector<Args> out;
    for (auto& call : tools_.Calls(tool)) out.push_back(call.args);
    return out;
  }
  // Builds the expected argument list: xinput takes the nine matrix numbers as separate arguments,
  // so the text is split at its spaces into 3 + 9 = 12 arguments.
  static Args SetProp(const std::string& id, const std::string& matrix) {
    Args args{"set-prop", id, "Coordinate Transformation Matrix"};
    size_t i = 0;
    while (i < matrix.size()) {
      // After the last number find() returns npos; min() turns that into the text's length, and i
      // then moves past the end and stops the loop.
      size_t end = std::min(matrix.find(' ', i), matrix.size());
      args.push_back(matrix.substr(i, end - i));
      i = end + 1;
    }
    return args;
  }

  TempWorkDir dir_;
  FakeTools tools_;
};

TEST_F(DisplayToolsTest, CommandsRunInTheKioskDisplayEnvironment) {
  // Both variables are set to foreign values first, so the checks below prove that the command
  // gets the kiosk's values and does not inherit these.
  ScopedEnv display("DISPLAY", ":9");
  ScopedEnv authority("XAUTHORITY", "/home/someone/.Xauthority");
  tools_.Add("xterm", "echo '  out  '; echo ' err ' >&2; exit 3");
  auto run = runX11Command("xterm", {"-a", "b c"});
  // Standard output comes before standard error, and only the outer white space of the joined text
  // is trimmed; the spaces after "out" and before "err" stay. The output is kept even though the
  // command failed.
  EXPECT_EQ(run.output, "out  \n err");
  ASSERT_FALSE(run.status);
  EXPECT_EQ(run.status.error().message, "exit status 3");
  auto calls = tools_.Calls("xterm");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].args, (Args{"-a", "b c"}));
  EXPECT_EQ(calls[0].env["DISPLAY"], ":0");
  EXPECT_EQ(calls[0].env["XAUTHORITY"], "/var/lib/pexa-client/xauthority");

  ScopedEnv override_display(kX11DisplayOverrideEnv, ":42");
  EXPECT_EQ(runX11Command("xterm", {}).output, "out  \n err");
  EXPECT_EQ(tools_.Calls("xterm").back().env["DISPLAY"], ":42");
}

TEST_F(DisplayToolsTest, RotateTurnsDisplayAndTouchThenSaves) {
  ::testing::internal::CaptureStdout();
  auto st = ApplyRotation("left");
  std::string log = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_EQ(Calls("xrandr"), (std::vector<Args>{{"--query"}, {"--output", "HDMI-1", "--rotate", "left"}}));
  std::string matrix(TouchMatrixFor("left"));
  // Read as three rows, the matrix maps a touch at (x, y) to (1 - y, x) on a scale of 0 to 1, so
  // the corner (0, 0) moves to (1, 0).
  EXPECT_EQ(matrix, "0 -1 1 1 0 0 0 0 1");
  // Touch devices (the keyboard too, by its name) get the matrix unasked; plain pointers only with
  // the property; the virtual core devices never.
  EXPECT_EQ(Calls("xinput"), (std::vector<Args>{{"list"},
                                                SetProp("9", matrix),
                                                SetProp("11", matrix),
                                                {"list-props", "12"},
                                                SetProp("12", matrix),
                                                {"list-props", "13"},
                                                SetProp("14", matrix)}));
  // Device 14 refuses the matrix, yet the call as a whole succeeded and the rotation is saved.
  EXPECT_EQ(log, "Warning: failed to set touch matrix for device 14: exit status 1\n");
  EXPECT_EQ(ReadTextFile(kRotationFile), "left\n");
  EXPECT_EQ(FileMode(kRotationFile), 0644u);
  for (auto& call : tools_.Calls("xinput")) EXPECT_EQ(call.env["DISPLAY"], ":0");
}

TEST_F(DisplayToolsTest, FailurePaths) {
  // Unknown name: nothing run, nothing written.
  EXPECT_EQ(ApplyRotation("sideways").error().message,
            "invalid rotation: sideways (must be normal, left, right, or inverted)");
  // The name is checked before the first query, so a bad one never reaches a tool.
  EXPECT_TRUE(Calls("xrandr").empty());
  EXPECT_FALSE(PathExists(kRotationFile));

  // The rotate run fails: the touch input and the file stay as they were.
  tools_.Add("xrandr",
             R"x([ "$1" = --query ] && { echo "DP-2 connected 800x600+0+0 (normal left)"; exit 0; }; exit 1)x");
  // The file holds a different rotation from the one requested, so an unwanted save would show.
  WriteTextFile(kRotationFile, "right\n");
  EXPECT_EQ(ApplyRotation("inverted").error().message, "xrandr rotate failed: exit status 1");
  EXPECT_EQ(Calls("xrandr").back(), (Args{"--output", "DP-2", "--rotate", "inverted"}));
  EXPECT_TRUE(Calls("xinput").empty());
  EXPECT_EQ(ReadTextFile(kRotationFile), "right\n");

  // The listing fails: a warning, and the rotation still counts and is saved.
  tools_.Add("xrandr", "echo 'DP-2 connected 800x600+0+0 (normal left)'");
  tools_.Add("xinput", "exit 2");
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(ApplyRotation("normal"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: failed to list xinput devices: exit status 2\n");
  EXPECT_EQ(ReadTextFile(kRotationFile), "normal\n");

  // The file cannot be written: the write's error, after the display was turned.
  ASSERT_TRUE(::remove(kRotationFile) == 0);
  // A directory in the file's place makes the write fail even for root, whom file permissions
  // would not stop.
  ASSERT_TRUE(MakeDirs(kRotationFile));
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(ApplyRotation("left"));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(Calls("xrandr").back(), (Args{"--output", "DP-2", "--rotate", "left"}));
}

TEST_F(DisplayToolsTest, WithoutADisplayOnlyTheFileCounts) {
  // Two ways to have no display: xrandr fails outright, or it succeeds but lists no connected
  // output. Both must give the same result.
  for (const char* body : {"echo 'Can'\\''t open display :0' >&2; exit 1", "echo 'DP-1 disconnected (normal)'"}) {
    tools_.Add("xrandr", body);
    tools_.ClearCalls();
    ::remove(kRotationFile);
    EXPECT_EQ(ToJson(GetCurrentRotation()).dump(), R"({"name":"unknown","currentRotation":"normal"})");
    ASSERT_TRUE(ApplyRotation("right"));
    EXPECT_EQ(ReadTextFile(kRotationFile), "right\n");
    EXPECT_EQ(ToJson(GetCurrentRotation()).dump(), R"({"name":"unknown","currentRotation":"right"})");
    // One query for each read and one for the apply between them; no rotate command is tried.
    EXPECT_EQ(Calls("xrandr"), (std::vector<Args>{{"--query"}, {"--query"}, {"--query"}}));
    EXPECT_TRUE(Calls("xinput").empty());
  }
}

// A real X server: the query and listing paths against the real xrandr and xinput (recorded on
// their way through), and the rotate path that Xvfb refuses.
TEST(DisplayXvfb, RealServerQueryTouchAndRefusedRotation) {
  testing::XvfbServer xvfb;
  ASSERT_TRUE(xvfb.Started()) << xvfb.Error();
  TempWorkDir dir;
  // The real paths are looked up before the recording scripts take over the names. Found later, a
  // name could lead to its own script, which would then start itself without end.
  auto xrandr = LookPath("xrandr");
  auto xinput = LookPath("xinput");
  ASSERT_TRUE(xrandr && xinput) << "scripts/install-deps installs x11-xserver-utils and xinput";
  FakeTools tools;
  tools.Add("xrandr", "exec " + *xrandr + " \"$@\"");
  tools.Add("xinput", "exec " + *xinput + " \"$@\"");
  ScopedEnv display(kX11DisplayOverrideEnv, xvfb.Display().c_str());

  auto info = GetCurrentRotation();
  EXPECT_EQ(info.Name, "screen");
  EXPECT_EQ(info.CurrentRotation, "normal");
  EXPECT_EQ(tools.Calls("xrandr").at(0).env["DISPLAY"], xvfb.Display());
  EXPECT_EQ(tools.Calls("xrandr").at(0).env["XAUTHORITY"], "/var/lib/pexa-client/xauthority");

  auto st = ApplyRotation("left");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message.rfind("xrandr rotate failed: exit status ", 0), 0u) << st.error().message;
  // The refusal ends the run before the touch devices are listed and before anything is saved.
  EXPECT_TRUE(tools.Calls("xinput").empty());
  EXPECT_FALSE(PathExists(kRotationFile));

  // Xvfb's own mouse is a plain pointer with the matrix property; its virtual core devices and
  // keyboard are left alone.
  ::testing::internal::CaptureStdout();
  // Called directly, because ApplyRotation never gets as far as the touch step on this server.
  applyTouchMatrix(TouchMatrixFor("inverted"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  auto calls = tools.Calls("xinput");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].args, Args{"list"});
  ASSERT_EQ(calls[1].args.size(), 2u);
  EXPECT_EQ(calls[1].args[0], "list-props");
  // The server hands out device numbers itself, so the number is taken from the recorded call and
  // not written into the test.
  std::string id = calls[1].args[1];
  EXPECT_EQ(calls[2].args,
            (Args{"set-prop", id, "Coordinate Transformation Matrix", "-1", "0", "1", "0", "-1", "1", "0", "0", "1"}));
  auto props = runX11Command("xinput", {"list-props", id});
  ASSERT_TRUE(props.status);
  EXPECT_NE(props.output.find("Coordinate Transformation Matrix"), std::string::npos);
  // Reading the property back proves that the server took the values, not just that the command
  // ran. Inverted maps (x, y) to (1 - x, 1 - y).
  EXPECT_NE(props.output.find("-1.000000, 0.000000, 1.000000, 0.000000, -1.000000, 1.000000"), std::string::npos)
      << props.output;
}

}  // namespace
}  // namespace pexa
