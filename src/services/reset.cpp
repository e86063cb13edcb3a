#include "services/reset.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "platform/files.h"
#include "platform/http_client.h"
#include "platform/log.h"
#include "platform/write_gate.h"
#include "services/config.h"
#include "services/order_upload.h"
#include "services/print_status_upload.h"
#include "services/registration.h"

namespace pexa {

namespace fs = std::filesystem;

namespace {

// One flush of the queued print reports while the API key is still valid. The service shares the
// queue's locks with the running one, so it waits for (or follows) a running flush.
void FlushPrintReportsBeforeReset(const SyncConfig& settings, std::chrono::steady_clock::time_point deadline) {
  FlushResult result = NewPrintStatusUploadService(settings.BaseURL, settings.APIKey)->FlushQueue(deadline);
  if (result.Sent > 0 || result.Failed > 0) {
    Logf("Factory reset: sent {} print reports, {} failed (continuing with reset)", result.Sent, result.Failed);
  }
}

}  // namespace

Status DeregisterFromAdmin(std::chrono::milliseconds timeout) {
  auto settings = ResolvePerCallSettings();
  if (!settings) return Fail("no config available to deregister");
  std::string url = settings->BaseURL + "/api/kiosk/deregister";
  if (auto st = CheckRequestURL(url); !st) return Wrap("failed to create deregister request", st.error());
  HttpClient client(timeout);
  auto res = client.Post(url, {{"X-API-Key", settings->APIKey}});
  if (!res) return Wrap("deregister request failed", res.error());
  if (res->status != 200) return Failf("deregister returned status {}", res->status);
  return Ok();
}

Status PerformFactoryReset(const std::function<void()>& before_deregister) {
  if (before_deregister) before_deregister();
  if (auto st = DeregisterFromAdmin(); !st) {
    Logf("Deregistration from PexaAdmin failed (continuing with reset): {}", st.error().message);
  } else {
    LogLine("Successfully deregistered from PexaAdmin");
  }

  // Writes under way finish first and new ones wait. Only a reset that succeeds ends the
  // generation: the services made before it then write no more, so an upload or flush that ends
  // after the reset cannot bring the old state back. A failed reset leaves them writing as before.
  auto closed = WriteGate::Close();
  std::error_code ec;
  if (!EntryExists(kResourcesDir)) {
    closed.End();
    return Ok();
  }
  std::vector<std::string> names;
  fs::directory_iterator it(kResourcesDir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) names.push_back(it->path().filename().string());
  if (ec) return Failf("failed to read resources directory: open {}: {}", kResourcesDir, ec.message());

  // One step: the whole tree goes aside at once and an empty one takes its place. A symlinked
  // "resources" is emptied where it points instead: renaming the link would leave every file.
  bool linked = fs::is_symlink(kResourcesDir, ec);
  if (!linked) {
    RemoveAll(kResetLeftoverDir);
    if (::rename(kResourcesDir, kResetLeftoverDir) == 0) {
      if (::mkdir(kResourcesDir, 0755) != 0) {
        int err = errno;
        if (::rename(kResetLeftoverDir, kResourcesDir) != 0) {
          return Failf("failed to recreate {}: {} (the old state stays in {})", kResourcesDir, ErrnoText(err),
                       kResetLeftoverDir);
        }
        return Failf("failed to recreate {}: {}", kResourcesDir, ErrnoText(err));
      }
      SyncDirectory(".");
      closed.End();
      RemoveAll(kResetLeftoverDir);
      if (EntryExists(kResetLeftoverDir)) {
        Logf("Factory reset: could not delete all of {}; the next start finishes it", kResetLeftoverDir);
      }
      return Ok();
    }
  }

  // No rename here (resources a mount point or a link, its parent not writable): entry by entry.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    std::string path = std::string(kResourcesDir) + "/" + name;
    // remove_all does not follow links and treats an entry that vanished meanwhile as removed.
    fs::remove_all(path, ec);
    if (ec) return Failf("failed to remove {}: {}", path, ec.message());
  }
  if (!fs::is_empty(kResourcesDir, ec) || ec) {
    return Failf("failed to empty {}: {}", kResourcesDir, ec ? ec.message() : "entries remain");
  }
  SyncDirectory(kResourcesDir);
  closed.End();
  return Ok();
}

void SavePendingBeforeReset() {
  auto settings = ResolvePerCallSettings();
  if (!settings) {
    LogLine("Factory reset: no API key, pending orders and print reports are not sent");
    return;
  }
  auto deadline = std::chrono::steady_clock::now() + kPreResetSaveDeadline;
  auto uploader = NewOrderUploadService(settings->BaseURL, settings->APIKey, "");
  if (auto reply = uploader->UploadPendingOrders(deadline); !reply) {
    Logf("Factory reset: order upload failed (continuing with reset): {}", reply.error().message);
  } else if (reply->Received > 0 || reply->Duplicates > 0) {
    Logf("Factory reset: uploaded {} orders ({} duplicates)", reply->Received, reply->Duplicates);
  }
  FlushPrintReportsBeforeReset(*settings, deadline);
}

void FinishInterruptedReset() {
  if (!EntryExists(kResetLeftoverDir)) return;
  RemoveAll(kResetLeftoverDir);
  LogLine("Factory reset: finished deleting the state of the last reset");
}

}  // namespace pexa
