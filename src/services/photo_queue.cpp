/*
 * Reads the state of a CUPS queue by running lpstat and matching its English text, and resumes a
 * queue that stopped with photos waiting. ReadPhotoQueueStatus puts up to four lpstat answers into
 * one PhotoQueueStatus, which ToJson turns into JSON and PhotoQueueStoppedSentence into a warning
 * text. PhotoQueueWatch::Observe takes such a status, asks for that sentence and, when there is
 * one, calls EnablePhotoQueue over the system bus. The last logged sentence is the only state kept
 * between looks, and the watch's mutex guards it.
 */
#include "services/photo_queue.h"

#include <algorithm>

#include <fmt/format.h>

#include "platform/files.h"
#include "platform/log.h"
#include "platform/process.h"
#include "platform/text.h"

namespace pexa {
namespace {

std::vector<std::string_view> Lines(std::string_view text) { return Split(text, '\n'); }

// The output is kept when the run failed too, because ReadPhotoQueueStatus reads lpstat's error
// text to tell a missing queue from a spooler without an answer.
struct LpstatRun {
  bool ok = false;
  std::string output;
};

LpstatRun Lpstat(std::vector<std::string> args) {
  ProcessOptions options;
  options.combine_output = true;
  options.env["LC_ALL"] = "C";
  args.insert(args.begin(), "lpstat");
  std::string output;
  auto result = RunProcess(args, options, &output);
  if (!result) return {false, output};
  return {true, result->output};
}

// The tab-indented lines after the state line, up to the long listing's first field: the
// spooler's message about the state ("media-empty: load paper", "closed for service").
std::string StateMessage(const std::vector<std::string_view>& lines) {
  std::string message;
  for (size_t i = 1; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    // Lines "media-empty" and "load paper" become "media-empty; load paper"; the first line
    // without a tab ends the message, so other text is not mixed in.
    if (line.empty() || line.front() != '\t' || line.starts_with("\tForm mounted:")) break;
    std::string_view text = Trim(line);
    if (text.empty()) continue;
    if (!message.empty()) message += "; ";
    message += text;
  }
  return message;
}

// Job numbers of "<queue>-<n> user size date" lines.
std::vector<long> JobNumbers(std::string_view output, std::string_view queue) {
  std::vector<long> jobs;
  std::string prefix = std::string(queue) + "-";
  for (auto line : Lines(output)) {
    if (!line.starts_with(prefix)) continue;
    std::string_view rest = line.substr(prefix.size());
    long n = 0;
    bool digits = false;
    while (!rest.empty() && rest.front() >= '0' && rest.front() <= '9') {
      n = n * 10 + (rest.front() - '0');
      rest.remove_prefix(1);
      digits = true;
    }
    // With the queue CitizenCX02, "CitizenCX02-17 user" gives 17, while "CitizenCX02-spare-3" has
    // no digit after the prefix and is skipped.
    if (digits) jobs.push_back(n);
  }
  return jobs;
}

}  // namespace

PhotoQueueStatus ReadPhotoQueueStatus(std::string_view queue) {
  PhotoQueueStatus status;
  status.Queue = std::string(queue);
  if (!LookPath("lpstat")) {
    status.Status = "none";
    status.Reason = "the CUPS tools are not installed";
    return status;
  }
  LpstatRun printer = Lpstat({"-l", "-p", status.Queue});
  auto lines = Lines(printer.output);
  // The closing space makes the whole name match, so a longer name that begins with this one is
  // not taken for it.
  std::string state_line = "printer " + status.Queue + " ";
  if (!printer.ok || lines.empty() || !lines.front().starts_with(state_line)) {
    std::string_view said = lines.empty() ? std::string_view() : Trim(lines.front());
    if (said.find("Invalid destination") != std::string_view::npos ||
        said.find("does not exist") != std::string_view::npos) {
      status.Status = "none";
      status.Reason = "no photo printer queue";
    } else {
      status.Status = "unknown";
      status.Reason = said.empty() ? "lpstat gave no answer" : std::string(said);
    }
    return status;
  }
  std::string_view head = lines.front().substr(state_line.size());
  bool stopped = head.starts_with("disabled");
  bool printing = head.starts_with("now printing");
  long printing_job = -1;
  if (printing) {
    auto jobs = JobNumbers(head.substr(std::string_view("now printing ").size()), status.Queue);
    if (!jobs.empty()) printing_job = jobs.front();
  }
  status.Reason = StateMessage(lines);
  for (auto line : lines) {
    if (!line.starts_with("\tAlerts:")) continue;
    for (auto word : Fields(line.substr(std::string_view("\tAlerts:").size()))) {
      if (word != "none") status.Alerts.emplace_back(word);
    }
  }

  LpstatRun accepting = Lpstat({"-a", status.Queue});
  auto accept_lines = Lines(accepting.output);
  // Both phrases are tested because " not accepting" contains " accepting" as well; the second
  // test alone would take a refusing queue for an accepting one.
  status.Accepting = accepting.ok && !accept_lines.empty() &&
                     accept_lines.front().find(" not accepting") == std::string_view::npos &&
                     accept_lines.front().find(" accepting") != std::string_view::npos;
  if (!status.Accepting) {
    std::string why = StateMessage(accept_lines);
    if (!why.empty() && why != status.Reason) status.Reason = status.Reason.empty() ? why : status.Reason + "; " + why;
  }
  // Refusing new jobs outranks being stopped, and that outranks printing. A queue both stopped and
  // refusing is thus "disabled", and PhotoQueueWatch leaves it alone.
  status.Status = !status.Accepting ? "disabled" : stopped ? "paused" : printing ? "printing" : "idle";

  auto active = JobNumbers(Lpstat({"-o", status.Queue}).output, status.Queue);
  auto done = JobNumbers(Lpstat({"-W", "completed", "-o", status.Queue}).output, status.Queue);
  status.JobsWaiting = static_cast<int>(active.size());
  // Job numbers from both lists compete for the highest. With 17 and 18 active, 16 completed and
  // 17 at the printer, JobsWaiting is 2, the last job is 18 and its state is "waiting".
  long last = -1;
  for (long n : active) last = std::max(last, n);
  for (long n : done) last = std::max(last, n);
  if (last >= 0) {
    status.LastJobID = fmt::format("{}-{}", status.Queue, last);
    bool is_active = std::find(active.begin(), active.end(), last) != active.end();
    status.LastJobState = !is_active ? "finished" : last == printing_job ? "printing" : "waiting";
  }
  return status;
}

Json ToJson(const PhotoQueueStatus& s) {
  Json j;
  j["queue"] = s.Queue;
  j["status"] = s.Status;
  j["reason"] = s.Reason;
  j["alerts"] = s.Alerts;
  j["accepting"] = s.Accepting;
  j["jobsWaiting"] = s.JobsWaiting;
  j["lastJob"] = s.LastJobID.empty() ? Json() : Json{{"id", s.LastJobID}, {"state", s.LastJobState}};
  return j;
}

Status EnablePhotoQueue(std::string_view queue) {
  ProcessOptions options;
  options.combine_output = true;
  std::string output;
  auto run = RunProcess({"busctl", "call", "--system", "org.opensuse.CupsPkHelper.Mechanism", "/",
                         "org.opensuse.CupsPkHelper.Mechanism", "PrinterSetEnabled", "sb", std::string(queue), "true"},
                        options, &output);
  if (!run) return Failf("busctl: {}: {}", run.error().message, Trim(output));
  // The helper answers with an error text, empty when the queue is enabled.
  std::string_view said = Trim(run->output);
  if (said != "s \"\"") return Failf("cups-pk-helper: {}", said);
  return Ok();
}

std::optional<std::string> PhotoQueueStoppedSentence(const PhotoQueueStatus& status) {
  if (status.Status != "paused" || status.JobsWaiting <= 0) return std::nullopt;
  return fmt::format("photo printer stopped: {} {} waiting", status.JobsWaiting,
                     status.JobsWaiting == 1 ? "photo" : "photos");
}

bool PhotoQueueWatch::Observe(const PhotoQueueStatus& status) {
  auto sentence = PhotoQueueStoppedSentence(status);
  std::lock_guard lock(mu_);
  // The sentence holds the count, so going from 2 to 3 waiting photos while resuming fails is a
  // change and is logged again; the same count stays silent.
  const bool changed = sentence.value_or("") != logged_;
  if (!sentence) {
    if (changed) Logf("Photo printer: queue {} running again", status.Queue);
    logged_.clear();
    return false;
  }
  if (changed) Logf("Warning: {}", *sentence);
  // CUPS stopped the queue after a failed job; a refilled printer would wait for someone to
  // resume it, and every photo after that with it.
  auto enabled = EnablePhotoQueue(status.Queue);
  // The resume is tried on each look that finds the queue stopped with photos waiting; only the
  // logging of a failure depends on a change.
  if (!enabled) {
    if (changed) Logf("Warning: Could not resume photo queue {}: {}", status.Queue, enabled.error().message);
    logged_ = *sentence;
    return false;
  }
  Logf("Photo printer: resumed queue {}", status.Queue);
  // Forgetting the stop keeps the next look at a running queue silent and lets a later stop be
  // logged anew, even with the same count.
  logged_.clear();
  return true;
}

}  // namespace pexa
