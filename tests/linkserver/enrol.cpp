// The enrolment side of the fake link server.
#include <openssl/rand.h>

#include <array>
#include <ctime>
#include <map>
#include <mutex>

#include "internal/base/encoding.h"
#include "internal/base/json.h"
#include "internal/base/json_write.h"
#include "internal/sign/input.h"
#include "internal/sign/key.h"
#include "tests/linkserver/linkserver.h"

namespace velmora::linkserver {

struct LinkServer::EnrolState {
  mutable std::mutex mu;
  std::optional<Enrolment> last;                  // guarded by mu
  std::string approve_with;                       // guarded by mu: approved at the confirmation
  std::string account = "Acme";                   // guarded by mu
  std::string workspace = "Main";                 // guarded by mu
  std::int64_t expires_in = 600;                  // guarded by mu
  std::map<std::string, EnrolHandler> overrides;  // guarded by mu, by path
};

namespace {

constexpr std::string_view kInfo = "/link/v1/info";
constexpr std::string_view kClaim = "/link/v1/enroll/claim";
constexpr std::string_view kConfirm = "/link/v1/enroll/confirm";
constexpr std::string_view kCancel = "/link/v1/enroll/cancel";
constexpr std::string_view kPollPrefix = "/link/v1/enroll/";

std::string Text(const json::Value& body, std::string_view key) {
  const json::Value* value = body.Find(key);
  return value && value->IsString() ? value->AsString() : std::string();
}

std::string Object(std::initializer_list<std::pair<std::string_view, std::string_view>> members,
                   std::optional<std::pair<std::string_view, std::int64_t>> number = {}) {
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, value] : members) w.Key(key).String(value);
  if (number) w.Key(number->first).Int(number->second);
  w.EndObject();
  return w.Finish().value_or("{}");
}

testkit::ScriptedAnswer Error(int status, std::string_view word) {
  return JsonAnswer(status, Object({{"error", word}}));
}

}  // namespace

std::string NewDeviceID() {
  std::array<std::uint8_t, 16> raw{};
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  return "d_" + base::EncodeBase64URL(raw);
}

testkit::ScriptedAnswer JsonAnswer(int status, std::string body) {
  testkit::ScriptedAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

std::string HttpDate(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&t, &utc);
  char text[64];
  std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return text;
}

void LinkServer::ServeEnrolment() {
  enrol_ = std::make_shared<EnrolState>();
  const auto e = enrol_;
  // The test's handler for the path when it set one, else the server's own answer.
  const auto route = [this, e](std::string path, auto own, std::string key = {}) {
    if (key.empty()) key = path;
    server_.Handle(path, [e, key, own](const testkit::RecordedRequest& request) {
      EnrolHandler handler;
      {
        const std::lock_guard lock(e->mu);
        if (const auto it = e->overrides.find(key); it != e->overrides.end()) {
          handler = it->second;
        }
      }
      return handler ? handler(request) : own(request);
    });
  };

  route(std::string(kInfo), [](const testkit::RecordedRequest&) {
    auto answer = JsonAnswer(200, R"({"protocols":[1],"min_connector":"1.0.0"})");
    answer.date = HttpDate(std::chrono::system_clock::now());
    return answer;
  });

  route(std::string(kClaim), [this, e, route](const testkit::RecordedRequest& request) {
    auto body = json::Parse(request.body);
    if (!body || !body->IsObject()) return Error(400, "malformed");
    auto key = base::DecodeBase64URL(Text(*body, "public_key"));
    if (!key || key->size() != sign::kPublicKeySize) return Error(400, "malformed");
    auto fingerprint = sign::Fingerprint(*key);
    if (!fingerprint) return Error(400, "malformed");
    Enrolment made;
    std::array<std::uint8_t, 16> raw{};
    RAND_bytes(raw.data(), static_cast<int>(raw.size()));
    made.id = "e_" + base::EncodeBase64URL(raw);
    made.nonce = NewNonce();
    made.code = Text(*body, "code");
    made.public_key = Text(*body, "public_key");
    made.fingerprint = *fingerprint;
    made.hostname = Text(*body, "hostname");
    made.os = Text(*body, "os");
    made.version = Text(*body, "version");
    made.state = "claimed";
    std::string account, workspace;
    std::int64_t expires = 0;
    {
      const std::lock_guard lock(e->mu);
      e->last = made;
      account = e->account;
      workspace = e->workspace;
      expires = e->expires_in;
    }
    route(
        std::string(kPollPrefix) + made.id,
        [e](const testkit::RecordedRequest&) {
          const std::lock_guard lock(e->mu);
          const Enrolment& now = *e->last;
          if (now.state == "approved") {
            return JsonAnswer(200, Object({{"state", now.state}, {"device_id", now.device_id}}));
          }
          if (now.state == "claimed" || now.state == "confirmed") {
            return JsonAnswer(200, Object({{"state", now.state}}, {{"expires_in", e->expires_in}}));
          }
          return JsonAnswer(200, Object({{"state", now.state}}));
        },
        "poll");
    return JsonAnswer(200, Object({{"enrolment_id", made.id},
                                   {"nonce", made.nonce},
                                   {"account", account},
                                   {"workspace", workspace},
                                   {"fingerprint", made.fingerprint}},
                                  {{"expires_in", expires}}));
  });

  // Confirm and cancel: the signature of the enrolment's key, then the move.
  const auto answer = [e](const testkit::RecordedRequest& request, sign::Purpose purpose,
                          std::string_view to) {
    auto body = json::Parse(request.body);
    if (!body || !body->IsObject()) return Error(400, "malformed");
    const std::lock_guard lock(e->mu);
    if (!e->last || e->last->id != Text(*body, "enrolment_id")) return Error(404, "not_found");
    Enrolment& now = *e->last;
    auto key = base::DecodeBase64URL(now.public_key);
    auto input = sign::Input(purpose, now.id, now.nonce);
    if (!key || !input || !sign::Verify(*key, *input, Text(*body, "sig"))) {
      return Error(401, "unauthorized");
    }
    if (now.state != "claimed" && now.state != to) {
      return JsonAnswer(409, Object({{"error", "wrong_state"}, {"state", now.state}}));
    }
    now.state = std::string(to);
    if (to == "confirmed" && !e->approve_with.empty()) {
      now.state = "approved";
      now.device_id = e->approve_with;
    }
    return JsonAnswer(200, Object({{"state", to}}));
  };
  route(std::string(kConfirm), [answer](const testkit::RecordedRequest& request) {
    return answer(request, sign::kPurposeConfirm, "confirmed");
  });
  route(std::string(kCancel), [answer](const testkit::RecordedRequest& request) {
    return answer(request, sign::kPurposeCancel, "cancelled");
  });
}

namespace {
void Override(LinkServer::EnrolState& e, std::string key, EnrolHandler handler) {
  const std::lock_guard lock(e.mu);
  if (handler) {
    e.overrides[key] = std::move(handler);
  } else {
    e.overrides.erase(key);
  }
}
}  // namespace

void LinkServer::OnInfo(EnrolHandler handler) { Override(*enrol_, std::string(kInfo), handler); }
void LinkServer::OnClaim(EnrolHandler handler) { Override(*enrol_, std::string(kClaim), handler); }
void LinkServer::OnConfirm(EnrolHandler handler) {
  Override(*enrol_, std::string(kConfirm), handler);
}
void LinkServer::OnCancel(EnrolHandler handler) {
  Override(*enrol_, std::string(kCancel), handler);
}
void LinkServer::OnPoll(EnrolHandler handler) { Override(*enrol_, "poll", handler); }

void LinkServer::SetAccount(std::string account, std::string workspace, std::int64_t expires_in) {
  const std::lock_guard lock(enrol_->mu);
  enrol_->account = std::move(account);
  enrol_->workspace = std::move(workspace);
  enrol_->expires_in = expires_in;
}

void LinkServer::Approve(std::string device_id) {
  const std::lock_guard lock(enrol_->mu);
  enrol_->approve_with = device_id;
  if (enrol_->last && enrol_->last->state == "confirmed") {
    enrol_->last->state = "approved";
    enrol_->last->device_id = std::move(device_id);
  }
}

void LinkServer::Refuse() {
  const std::lock_guard lock(enrol_->mu);
  if (enrol_->last) enrol_->last->state = "refused";
}

void LinkServer::Expire() {
  const std::lock_guard lock(enrol_->mu);
  if (enrol_->last) enrol_->last->state = "expired";
}

std::optional<Enrolment> LinkServer::LastEnrolment() const {
  const std::lock_guard lock(enrol_->mu);
  return enrol_->last;
}

}  // namespace velmora::linkserver
