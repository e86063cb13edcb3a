// The operator's pairing page: pairing requests with Approve and Reject buttons.
#include "simulator.h"

#include <string_view>

#include <fmt/format.h>

#include "helpers.h"
#include "platform/url.h"

namespace adminsim {

using pexa::HttpRequest;
using pexa::HttpResponse;

namespace {

// One field of an application/x-www-form-urlencoded body (the operator page's forms); the kiosk's
// server reads form bodies as they are, so nothing has parsed it before.
std::string FormField(const std::string& body, const std::string& name) {
  // Turns '+' into a space and %XX into one byte: "a%2Fb+c" becomes "a/b c". A '%' without two hex
  // digits after it is kept as it stands.
  auto decode = [](std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '+') {
        out += ' ';
      } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
        // Both characters were checked to be hex digits, so std::stoi cannot throw here.
        out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
        // Skips the two digits; the loop's own ++i steps over the '%'.
        i += 2;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  std::string_view rest = body;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    // With no '&' left, amp is npos and substr takes the whole remainder, after which rest becomes
    // empty and ends the loop.
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = pair.find('=');
    // The pair is split before it is decoded, so an encoded '&' or '=' inside a value stays data.
    // The first matching name wins, and a field without '=' reads as empty, just like an absent
    // one.
    if (decode(pair.substr(0, eq)) == name) return eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1));
  }
  return "";
}

// Covers both quote characters too, so the result fits in element text and in quoted attributes.
// Each input character is handled once, so the ampersands written here are not escaped again.
std::string HtmlEscape(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

void Simulator::AdminPage(const HttpRequest&, HttpResponse& res) {
  std::string rows;
  {
    // Held only while the rows are built; the page is assembled from the local copy afterwards.
    std::lock_guard lock(mu_);
    // Keys are appended as they first register, so walking backwards lists the newest first.
    for (auto it = registration_order_.rbegin(); it != registration_order_.rend(); ++it) {
      // operator[] would insert a blank registration for an unknown key; AddRegistrationLocked
      // prevents that by adding to the order list and the map together.
      auto& r = registrations_[*it];
      // Done before the status is read, so a lapsed request is shown as expired and gets no
      // buttons.
      ExpireLocked(r);
      std::string action;
      if (r.status == "pending") {
        // Two layers, in this order: the key is first made a single path segment, then escaped for
        // the attribute that holds it.
        std::string base = "/admin/registrations/" + HtmlEscape(pexa::EscapePathSegment(*it));
        action = fmt::format(
            "<form method=\"post\" action=\"{0}/approve\">"
            "<select name=\"kioskType\"><option{1}>order</option><option{2}>print</option></select> "
            "<input name=\"kioskNumber\" type=\"number\" min=\"0\" placeholder=\"number (auto)\"> "
            "<button>Approve</button></form>"
            "<form method=\"post\" action=\"{0}/reject\"><button>Reject</button></form>",
            base, approve_type_ == "order" ? " selected" : "", approve_type_ == "print" ? " selected" : "");
      } else if (r.status == "approved") {
        action = fmt::format("{} kiosk {}", HtmlEscape(r.kiosk_type), r.kiosk_number);
      }
      rows += fmt::format("<tr><td>{}</td><td>{}</td><td>{}</td><td>{}</td></tr>\n", HtmlEscape(r.friendly_name),
                          HtmlEscape(r.expires_at), HtmlEscape(r.status), action);
    }
  }
  // Joined with + rather than fmt::format, so the braces in the style rules need no doubling.
  std::string page =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>Pairing requests</title>"
      "<meta http-equiv=\"refresh\" content=\"5\">"
      "<style>body{font-family:sans-serif;margin:2em}td,th{padding:.4em 1em;text-align:left}"
      "form{display:inline}</style></head><body>\n<h1>Pairing requests</h1>\n"
      "<table><tr><th>Kiosk</th><th>Expires</th><th>Status</th><th></th></tr>\n" +
      (rows.empty() ? std::string("<tr><td colspan=\"4\">No pairing requests yet.</td></tr>\n") : rows) +
      "</table></body></html>\n";
  res.status = 200;
  res.SetContent(page, "text/html; charset=utf-8");
}

void Simulator::AdminDecide(const HttpRequest& req, HttpResponse& res) {
  std::string decision = req.Param("decision");
  if (decision != "approve" && decision != "reject") return pexa::ReplyError(res, 404, "unknown decision");
  std::lock_guard lock(mu_);
  auto it = registrations_.find(req.Param("authKey"));
  if (it == registrations_.end()) return pexa::ReplyError(res, 404, "registration not found");
  // The request may have lapsed between the page being drawn and the button being pressed.
  ExpireLocked(it->second);
  // A request already decided or expired is left alone and the browser is still sent back, so a
  // second click cannot issue another API key.
  if (it->second.status == "pending") {
    if (decision == "reject") {
      it->second.status = "rejected";
    } else {
      std::string type = FormField(req.raw.body, "kioskType");
      if (type.empty()) type = req.Query("kioskType");
      // The form field comes first, then the query, and anything but the two known types falls
      // back to the current default.
      if (type != "order" && type != "print") type = approve_type_;
      std::string number_text = FormField(req.raw.body, "kioskNumber");
      if (number_text.empty()) number_text = req.Query("kioskNumber");
      auto number = pexa::ParseDecimal(number_text);
      // Keeps 1 to 999999, which also makes the cast to int fit. Other input, such as 0 or
      // 1000000, becomes 0, which tells ApproveLocked to choose the number.
      ApproveLocked(it->second, type, number && *number > 0 && *number < 1000000 ? static_cast<int>(*number) : 0);
    }
  }
  // 303 makes the browser fetch the list with GET, so reloading it does not post the decision
  // again.
  res.status = 303;
  res.SetHeader("Location", "/admin");
}

}  // namespace adminsim
