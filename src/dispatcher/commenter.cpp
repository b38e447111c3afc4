/*
 * Sends issue comments through the forge's REST API: each call POSTs {"body": ...} with a token
 * header and maps the response status to a Status. When no client is supplied, the constructor
 * creates a default http::Client.
 */
#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "platform/json.h"
#include "platform/quote.h"

namespace zerav::dispatcher {

HTTPCommenter::HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const http::Client> client)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), client_(std::move(client)) {
  if (!client_) client_ = std::make_shared<const http::Client>();
}

Status HTTPCommenter::PostComment(const std::string& repo, int64_t issue, const std::string& body) {
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", baseURL_, repo, issue);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + token_}};
  json::Value payload = json::Value::object();
  payload["body"] = body;
  req.body = json::encode(payload);

  auto resp = client_->send(req);
  if (!resp) return resp.error();
  // Any status below 300 is success; an error keeps the status code in its kind and value.
  if (resp->status < 300) return okStatus();
  return Error(fmt::format("Forgejo returned HTTP {}: {}", resp->status, trimSpace(resp->body)),
               ErrorKind::HttpStatus, resp->status);
}

}  // namespace zerav::dispatcher
