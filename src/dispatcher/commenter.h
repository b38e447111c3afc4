// The forge commenter: every acknowledgement the dispatcher writes on an
// issue or pull request goes through one of these.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/error.h"
#include "platform/http_client.h"

namespace zerav::dispatcher {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Posts body as a comment on issue (or pull request) `issue` of repo ("owner/name").
  virtual Status PostComment(const std::string& repo, int64_t issue, const std::string& body) = 0;
};

// The commenter over the forge's REST API:
// POST {base}/api/v1/repos/{repo}/issues/{n}/comments with "Authorization: token X".
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const http::Client> client);

  // A status of 300 or more fails with "Forgejo returned HTTP %d: %s" (trimmed body);
  // transport errors come back unchanged.
  Status PostComment(const std::string& repo, int64_t issue, const std::string& body) override;

  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }
  std::shared_ptr<const http::Client> client() const { return client_; }

 private:
  std::string baseURL_;
  std::string token_;
  std::shared_ptr<const http::Client> client_;
};

}  // namespace zerav::dispatcher
