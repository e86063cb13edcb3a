/*
 * Checks the way from an order to a photo print: choosing text and colour, compositing them onto
 * the product picture, handing the file to lp and deleting it afterwards. Most tests put fake
 * lpstat and lp scripts on PATH and judge the code by the recorded arguments, the captured output
 * and the file lp received. The spooler tests at the end send the same calls through a real CUPS
 * queue instead, holding a lock on it while they run. The queue is checked first in every
 * order-level print, so the fake lpstat decides whether anything else happens.
 */
#include "services/photo_printer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "cups_queue.h"
#include "fake_tools.h"
#include "platform/image.h"
#include "platform/process.h"
#include "test_catalogue.h"
#include "test_support.h"

namespace pexa {
namespace {

namespace fs = std::filesystem;
using testing::ReadTextFile;
using testing::ScopedEnv;
using testing::TempWorkDir;
using testing::WriteTextFile;

// Builds an order with just the fields the photo code is tested on. Passing {} for the lines means
// no list at all, not an empty one.
Order PhotoOrder(std::optional<std::vector<std::string>> lines, std::string name) {
  Order order;
  order.ID = 7;
  order.ProductID = "p";
  order.CustomizedText = std::move(lines);
  order.CustomerName = std::move(name);
  return order;
}

// An empty image or a missing region gives a product that cannot carry a photo.
ProductForReceipt MakeProduct(std::string image, std::optional<Region> region) {
  ProductForReceipt product;
  product.ID = "p";
  product.Name = "Mug";
  product.ProductImage = std::move(image);
  product.ConfigureRegion = std::move(region);
  return product;
}

// A working directory with a product picture and fake lpstat/lp first on PATH. The fakes record
// their calls and lp keeps a copy of the file it was given.
class PhotoPrinterTest : public ::testing::Test {
 protected:
  // Starts each test from the working case: a picture on disk, a queue that exists and an lp that
  // accepts the job. A test then replaces only the part it wants to fail.
  void SetUp() override {
    auto png = EncodePNG(Image::Filled(300, 200, 250, 250, 250));
    ASSERT_TRUE(png);
    WriteTextFile("resources/images/mug.png", *png);
    FakeLpstat("echo \"printer CitizenCX02 is idle.  enabled since today\"");
    FakeLp("echo \"request id is CitizenCX02-42 (1 file(s))\"");
  }
  void FakeLpstat(const std::string& body) { tools_.Add("lpstat", body); }
  void FakeLp(const std::string& body) {
    // The file is the seventh argument, after -d with the queue and two -o options with their
    // values. The copy is made first because a body may exit early. Its errors are hidden, since
    // some tests name files that do not exist, and the body alone decides the exit status.
    tools_.Add("lp", "cp \"$7\" " + dir_.Path() + "/lp.copy 2>/dev/null\n" + body);
  }
  bool Ran(const std::string& name) { return !tools_.Calls(name).empty(); }
  // The arguments of the latest call.
  std::vector<std::string> Args(const std::string& name) {
    auto calls = tools_.Calls(name);
    // Calling back() on an empty list is undefined, so a tool that never ran yields no arguments.
    return calls.empty() ? std::vector<std::string>{} : calls.back().args;
  }
  // A missing directory counts as empty, because an order refused before compositing never creates
  // it.
  static bool PrintJobsEmpty() { return !fs::exists("print-jobs") || fs::is_empty("print-jobs"); }

  TempWorkDir dir_;
  testing::FakeTools tools_;
  // Lies wholly inside the 300 x 200 picture: it spans x 20 to 280 and y 120 to 170.
  const Region region_{20, 120, 260, 50, "#336699"};
};

TEST_F(PhotoPrinterTest, AvailabilityFollowsLpstat) {
  // The rows show two conditions: lpstat must exit with zero and its output must name the queue.
  // The name alone is not enough, as the row with exit 1 mentions it too. A disabled printer still
  // counts as available.
  struct Row {
    const char* script;
    bool want;
  } rows[] = {
      {"echo 'printer CitizenCX02 is idle.  enabled since today'", true},
      {"echo 'printer CitizenCX02 disabled since today -'; echo '\treason unknown'", true},
      {"echo 'lpstat: CitizenCX02 unknown' >&2", true},  // standard error counts too
      {"echo 'printer Other is idle.'", false},
      {"echo 'lpstat: Invalid destination name in list \"CitizenCX02\".' >&2; exit 1", false},
      {"exit 0", false},
  };
  for (const auto& row : rows) {
    FakeLpstat(row.script);
    EXPECT_EQ(isPhotoPrinterAvailable(), row.want) << row.script;
    EXPECT_EQ(Args("lpstat"), (std::vector<std::string>{"-p", "CitizenCX02"}));
  }
  tools_.Remove("lpstat");
  // PATH is narrowed to the fakes' directory, which no longer has an lpstat. Without this the
  // system's own lpstat could be found and answer instead.
  ScopedEnv no_tools("PATH", tools_.Dir().c_str());
  EXPECT_FALSE(isPhotoPrinterAvailable());
}

TEST_F(PhotoPrinterTest, APhotoIsQueuedAsA4By6PhotoAndLpFailuresSayWhy) {
  ::testing::internal::CaptureStdout();
  // The file does not exist, which the fake lp tolerates; this test is about the command line and
  // the messages.
  ASSERT_TRUE(printPhoto("print-jobs/photo-123.png"));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "Photo print job submitted: request id is CitizenCX02-42 (1 file(s))\n");
  EXPECT_EQ(Args("lp"), (std::vector<std::string>{"-d", "CitizenCX02", "-o", "PageSize=w288h432", "-o",
                                                  "StpImageType=Photo", "print-jobs/photo-123.png"}));

  FakeLp("echo 'lp: The printer or class does not exist.' >&2; exit 3");
  auto failed = printPhoto("x.png");
  ASSERT_FALSE(failed);
  // The error carries both the exit status and lp's own words, with the trailing newline kept.
  EXPECT_EQ(failed.error().message,
            "lp command failed: exit status 3, output: lp: The printer or class does not exist.\n");

  // Points at a directory that does not exist, so starting lp fails. The error keeps the same form
  // with nothing after 'output: '.
  ScopedEnv no_tools("PATH", (dir_.Path() + "/nowhere").c_str());
  auto missing = printPhoto("x.png");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "lp command failed: executable file not found: lp, output: ");
}

// Only the first line is ever used: with an empty first line and 'Birthday' second, the result is
// the customer's name. Blanks count as text and are not trimmed. When both sources are empty the
// result is empty, which compositing later refuses.
TEST(PhotoTextTest, FirstLineElseCustomerName) {
  using Lines = std::optional<std::vector<std::string>>;
  struct Row {
    Lines lines;
    const char* name;
    const char* want;
  } rows[] = {
      {Lines{{"Happy", "Birthday"}}, "Anna", "Happy"},
      {Lines{{"", "Birthday"}}, "Anna", "Anna"},
      {Lines{std::vector<std::string>{}}, "Anna", "Anna"},
      {std::nullopt, "Anna", "Anna"},
      {Lines{{"  "}}, "Anna", "  "},
      {Lines{{""}}, "", ""},
  };
  for (const auto& row : rows) EXPECT_EQ(PhotoText(PhotoOrder(row.lines, row.name)), row.want) << row.want;
  // A region without a colour of its own prints in black.
  EXPECT_EQ(PhotoColour(Region{0, 0, 1, 1, ""}), "#000000");
  EXPECT_EQ(PhotoColour(Region{0, 0, 1, 1, "#ff0000"}), "#ff0000");
}

TEST_F(PhotoPrinterTest, WithProductPrintsTheCompositeThenDeletesIt) {
  ::testing::internal::CaptureStdout();
  auto st =
      PrintOrderPhotoWithProduct(PhotoOrder({{"Happy", "Birthday"}}, "Anna"), MakeProduct("images/mug.png", region_));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message;
  auto args = Args("lp");
  // Seven arguments put the file at index 6, the one the fake lp copies as its seventh.
  ASSERT_EQ(args.size(), 7u);
  EXPECT_TRUE(testing::RegexMatch(args[6], R"(print-jobs/photo-[^/]+\.png)")) << args[6];
  EXPECT_FALSE(fs::exists(args[6]));
  EXPECT_TRUE(PrintJobsEmpty());
  EXPECT_EQ(out, "Photo print job submitted: request id is CitizenCX02-42 (1 file(s))\n");
  // What lp got is the product picture with the text in it.
  auto printed = DecodeImage(ReadTextFile(dir_.Path() + "/lp.copy"));
  ASSERT_TRUE(printed);
  EXPECT_EQ(printed->width, 300);
  EXPECT_EQ(printed->height, 200);
  // The corner lies outside the region, so it must still have the picture's own grey of 250.
  Rgba64 ink = printed->At(0, 0);
  bool found = false;
  // Searches the region, y 120 to 169 and x 20 to 279, for one pixel in the exact text colour.
  // Glyph edges are blended, so most inked pixels may differ from it.
  for (int y = 120; y < 170 && !found; ++y)
    for (int x = 20; x < 280 && !found; ++x) {
      Rgba64 c = printed->At(x, y);
      // Shifting by 8 keeps the upper byte of a channel: 0x3333 >> 8 is 0x33, comparable with the
      // digits of #336699.
      found = c.r >> 8 == 0x33 && c.g >> 8 == 0x66 && c.b >> 8 == 0x99;
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(ink.r >> 8, 250u);

  // A failing lp: its error unchanged, and the file still goes.
  FakeLp("echo 'lp: Unable to print.'; exit 1");
  auto failed = PrintOrderPhotoWithProduct(PhotoOrder({}, "Anna"), MakeProduct("images/mug.png", region_));
  ASSERT_FALSE(failed);
  // This function passes lp's error on as it is, while PrintOrderPhotoWith puts 'failed to print
  // photo: ' in front.
  EXPECT_EQ(failed.error().message, "lp command failed: exit status 1, output: lp: Unable to print.\n");
  EXPECT_TRUE(PrintJobsEmpty());
}

TEST_F(PhotoPrinterTest, WithProductQuietCasesAndErrors) {
  // Products that cannot carry a photo print nothing and report nothing.
  for (const auto& product : {MakeProduct("", region_), MakeProduct("images/mug.png", std::nullopt),
                              MakeProduct("images/mug.png", Region{0, 0, 0, 50, ""})}) {
    ::testing::internal::CaptureStdout();
    // A region of zero width is treated like no region at all.
    EXPECT_TRUE(PrintOrderPhotoWithProduct(PhotoOrder({}, "Anna"), product));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_FALSE(Ran("lp"));

  // Once a product has both a picture and a region, problems are no longer silent. In the last row
  // the path is joined to the resources directory and simplified: resources/../../etc/passwd
  // becomes ../etc/passwd, and loading that is refused.
  struct Row {
    Order order;
    ProductForReceipt product;
    const char* want_prefix;
  } rows[] = {
      {PhotoOrder({{""}}, ""), MakeProduct("images/mug.png", region_),
       "failed to composite image: no customer name specified"},
      {PhotoOrder({}, "Anna"), MakeProduct("images/none.png", region_),
       "failed to composite image: failed to load product image resources/images/none.png: "},
      {PhotoOrder({}, "Anna"), MakeProduct("../../etc/passwd", region_),
       "failed to composite image: failed to load product image ../etc/passwd: "},
  };
  for (const auto& row : rows) {
    auto st = PrintOrderPhotoWithProduct(row.order, row.product);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with(row.want_prefix)) << st.error().message;
  }
  EXPECT_FALSE(Ran("lp"));
  EXPECT_TRUE(PrintJobsEmpty());

  // No photo queue: success without looking further.
  FakeLpstat("exit 1");
  // This order has no text and its picture is missing, either of which would fail above. Success
  // shows that the queue is checked before both.
  EXPECT_TRUE(PrintOrderPhotoWithProduct(PhotoOrder({}, ""), MakeProduct("images/none.png", region_)));
  EXPECT_FALSE(Ran("lp"));
}

// The cases the previous test expects to pass quietly, no picture and no usable region, are errors
// here. The product comes from a lookup function, so its failure can be tested without a
// catalogue.
TEST_F(PhotoPrinterTest, EachReasonAnOrderGetsNoPhotoIsItsOwnError) {
  const ProductForReceipt good = MakeProduct("images/mug.png", region_);
  // Turns a fixed answer into a lookup function. The answer is copied into it and the requested ID
  // is ignored.
  auto lookup_of = [](Result<ProductForReceipt> answer) { return [answer](const std::string&) { return answer; }; };
  struct Row {
    Result<ProductForReceipt> product;
    Order order;
    std::string want;  // prefix of the error; empty: success
  } rows[] = {
      {Fail("product not found: p"), PhotoOrder({}, "Anna"), "failed to get product details: product not found: p"},
      {MakeProduct("", region_), PhotoOrder({}, "Anna"), "product has no image"},
      {MakeProduct("images/mug.png", std::nullopt), PhotoOrder({}, "Anna"), "product has no configure region"},
      {MakeProduct("images/mug.png", Region{1, 1, 0, 9, ""}), PhotoOrder({}, "Anna"),
       "product has no configure region"},
      {good, PhotoOrder({{""}}, ""), "failed to composite image: no customer name specified"},
      {MakeProduct("images/x.jpg", region_), PhotoOrder({}, "Anna"),
       "failed to composite image: failed to load product image resources/images/x.jpg: "},
  };
  for (const auto& row : rows) {
    auto st = PrintOrderPhotoWith(row.order, "p", lookup_of(row.product));
    ASSERT_FALSE(st) << row.want;
    EXPECT_TRUE(st.error().message.starts_with(row.want)) << st.error().message;
  }
  // Every row stopped before printing, so the call recorded further down can only come from the
  // successful order.
  EXPECT_FALSE(Ran("lp"));

  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(PrintOrderPhotoWith(PhotoOrder({}, "Anna"), "p", lookup_of(good)));
  ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(Ran("lp"));
  EXPECT_TRUE(PrintJobsEmpty());

  FakeLp("echo 'lp: Unable to print.'; exit 1");
  // The composite exists by the time lp fails, so it has to be removed on this path as well.
  auto failed = PrintOrderPhotoWith(PhotoOrder({}, "Anna"), "p", lookup_of(good));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message,
            "failed to print photo: lp command failed: exit status 1, output: lp: Unable to print.\n");
  EXPECT_TRUE(PrintJobsEmpty());

  // Without the queue nothing else happens: no lookup, no lp.
  FakeLpstat("echo 'lpstat: Invalid destination name in list \"CitizenCX02\".' >&2; exit 1");
  // Earlier orders in this test did reach lp; without clearing their records the final check would
  // find those calls.
  tools_.ClearCalls();
  bool looked = false;
  // Records being called and then fails, so a lookup made too early shows up both in the flag and
  // in the result.
  EXPECT_TRUE(PrintOrderPhotoWith(PhotoOrder({}, "Anna"), "p", [&](const std::string&) -> Result<ProductForReceipt> {
    looked = true;
    return Fail("unexpected");
  }));
  EXPECT_FALSE(looked);
  EXPECT_FALSE(Ran("lp"));
}

TEST_F(PhotoPrinterTest, OrderPhotoTakesTheProductFromTheCatalogue) {
  WriteTextFile("resources/manifest.json", testing::kTestCatalogue);
  // The product is looked up by the ID passed here, not by the 'p' stored in the order, as the
  // message shows.
  auto unknown = PrintOrderPhoto(PhotoOrder({}, "Anna"), "55555555-5555-5555-5555-555555555555");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message,
            "failed to get product details: product not found with ID: 55555555-5555-5555-5555-555555555555");
  auto no_region = PrintOrderPhoto(PhotoOrder({}, "Anna"), "44444444-4444-4444-4444-444444444444");
  ASSERT_FALSE(no_region);
  EXPECT_EQ(no_region.error().message, "product has no configure region");
  EXPECT_FALSE(Ran("lp"));
}

// The real spooler: Debian's cupsd with the Gutenprint Citizen CX-02 driver and a file device.
class PhotoSpoolerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of this suite. Its lock is released on return, before the
  // fixture's own lock is taken for a test. If the script cannot be run, the device path stays
  // empty.
  static void SetUpTestSuite() {
    // The setup enables and accepts the queue: never under another test that has paused it.
    testing::CupsQueueLock lock;
    auto out = RunProcess({testing::SourcePath("scripts/setup-cups-queue")}, {});
    ASSERT_TRUE(out) << out.error().message;
    // The script's first line of output is the device path. Without a newline, find returns npos
    // and the whole output is taken.
    device_ = std::string(out->output.substr(0, out->output.find('\n')));
  }
  // Polls the list of completed jobs, because lp returns once a job is queued, not once it is
  // printed. A failed lpstat call counts as not yet done and is tried again.
  static bool JobCompleted(const std::string& job) {
    // A deadline, not a speed check: the filters are slow under ASan load.
    return testing::Eventually(
        [&] {
          auto done = RunProcess({"lpstat", "-W", "completed", "-o", "CitizenCX02"}, {});
          // The space after the job name keeps CitizenCX02-4 from matching CitizenCX02-42.
          return done && done->output.find(job + " ") != std::string::npos;
        },
        std::chrono::seconds(120), std::chrono::milliseconds(200));
  }
  // Static because the suite's setup fills it once, before any fixture object exists.
  static inline std::string device_;
  // Held for the whole of each test, so no other holder of the lock can change the queue while a
  // job is in it.
  testing::CupsQueueLock queue_lock_;
  TempWorkDir dir_;
};

TEST_F(PhotoSpoolerTest, AJobGoesThroughTheRealQueue) {
  EXPECT_TRUE(isPhotoPrinterAvailable());
  // 1200 x 1800 has the same 2:3 shape as the 288 x 432 page that lp is asked for.
  WriteTextFile("resources/images/mug.png", *EncodePNG(Image::Filled(1200, 1800, 240, 240, 240)));
  // Taken before printing, as a job of an earlier test may already have written to the device.
  auto before = fs::last_write_time(device_);
  ::testing::internal::CaptureStdout();
  auto st = PrintOrderPhotoWithProduct(PhotoOrder({{"Happy"}}, "Anna"),
                                       MakeProduct("images/mug.png", Region{100, 1300, 1000, 200, "#c00000"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message;
  // The captured group is the job name that the completed list is searched for.
  auto m = testing::RegexSearch(out, R"(Photo print job submitted: request id is (CitizenCX02-\d+) )");
  ASSERT_TRUE(m) << out;
  EXPECT_TRUE(fs::is_empty("print-jobs"));  // the spooler has its own copy
  // The device is examined only after this wait; before it the filters may still be writing.
  ASSERT_TRUE(JobCompleted((*m)[1])) << (*m)[1];
  EXPECT_GT(fs::file_size(device_), 0u);
  // An equal time is accepted, since file times can be too coarse to separate two writes.
  EXPECT_GE(fs::last_write_time(device_), before);
}

// Covers the longest path: catalogue lookup, compositing, the real lp and the driver. The first
// line is empty, so the printed text is the customer's name.
TEST_F(PhotoSpoolerTest, AnOrderPhotoFromTheCatalogueReachesTheDevice) {
  WriteTextFile("resources/manifest.json", testing::kTestCatalogue);
  // Written where the catalogue's product expects its picture; without it compositing would fail
  // before lp is reached.
  WriteTextFile("resources/images/mug.png", *EncodePNG(Image::Filled(1200, 1800, 30, 90, 200)));
  ::testing::internal::CaptureStdout();
  auto st = PrintOrderPhoto(PhotoOrder({{"", "Birthday"}}, "Anna"), "33333333-3333-3333-3333-333333333333");
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st) << st.error().message;
  auto m = testing::RegexSearch(out, R"(request id is (CitizenCX02-\d+) )");
  ASSERT_TRUE(m) << out;
  EXPECT_TRUE(fs::is_empty("print-jobs"));
  EXPECT_TRUE(JobCompleted((*m)[1])) << (*m)[1];
}

}  // namespace
}  // namespace pexa
