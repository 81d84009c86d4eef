// The one network step of a report, kept behind an interface so the rest can be tested without
// a network and the HTTP client can be swapped.
#pragma once

#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/secret.h"
#include "internal/proxychoice/choice.h"

namespace velmora::errreport {

struct Header {
  std::string name;
  base::Secret value;  // the auth header carries the endpoint's key
};

struct PostRequest {
  std::string url;
  std::vector<Header> headers;
  std::string body;
  proxychoice::ProxyFunc proxy;  // asked once for url
};

class Poster {
 public:
  virtual ~Poster() = default;
  // POSTs the request and drops the answer unread. Failures of any kind may be thrown or
  // swallowed: the reporter ignores them. Runs on the reporter's worker, which bounds it with
  // its time-out by cancelling it.
  virtual base::Task<void> Post(const PostRequest& request) = 0;
};

}  // namespace velmora::errreport
