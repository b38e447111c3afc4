/*
 * Runs each Request as one libcurl easy transfer inside its own multi handle, so the wait can wake
 * at least every 100 ms to look at a cancel flag. curl's callbacks fill a Transfer: the body up to
 * a byte cap, and the headers of the last response only. Transport failures are turned into Go
 * net/http style errors, Method "url": reason, with any password masked and an ErrorKind set.
 * Client keeps only a timeout and a body cap, and builds fresh handles on each send, so calls
 * share no curl state. Go-style percent-encoding helpers for queries and path segments follow.
 */
#include "platform/http_client.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>

namespace zerav::http {

namespace {

// Used both as CURLOPT_MAXREDIRS and in the "stopped after N redirects" message.
constexpr long kMaxRedirects = 10;
// Upper bound on how long a transfer goes without looking at the cancel flag.
constexpr int kCancelPollMs = 100;

// ASCII only and independent of the locale, unlike tolower/toupper.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
char upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }


// Header lines arrive from curl with their CRLF; only the right side drops CR and LF.
std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// curl_global_init must not run concurrently with other curl calls; call_once runs it a single
// time even when Clients are built on several threads.
void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "POST" -> "Post", as Go prints the method in its url.Error.
std::string goMethod(std::string_view method) {
  // An empty method prints as "Get", matching send's default of GET.
  if (method.empty()) return "Get";
  std::string out;
  out.reserve(method.size());
  out += upper(method[0]);
  for (size_t i = 1; i < method.size(); ++i) out += lower(method[i]);
  return out;
}

// The URL with any password in its userinfo replaced by "xxxxx", so error
// messages never carry a secret.
std::string redactURL(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.find(':');
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  std::string out(url.substr(0, start + colon + 1));
  out += "xxxxx";
  out += url.substr(start + at);
  return out;
}

struct UrlParts {
  std::string scheme, host, port;
};

// Any part curl cannot produce stays empty; CURLU_DEFAULT_PORT fills in the scheme's port, such as
// "443" for https without an explicit port.
UrlParts urlParts(const std::string& url) {
  UrlParts p;
  CURLU* u = curl_url();
  if (u == nullptr) return p;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* part = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &part, 0) == CURLUE_OK) p.scheme = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK) p.host = part;
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) p.port = part;
    curl_free(part);
  }
  curl_url_cleanup(u);
  return p;
}

// Go never sends requests for localhost or a loopback address through a
// proxy from the environment; curl would. Tests talk to fakes on 127.0.0.1.
bool isLoopbackHost(std::string host) {
  for (char& c : host) c = lower(c);
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || (host.size() > 10 && host.ends_with(".localhost"))) return true;
  if (host == "::1") return true;
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 && (ntohl(v4.s_addr) >> 24) == 127;
}

// Go's rules for what may go on the wire as a header.
bool validHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                 std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!token || c == 0) return false;
  }
  return true;
}

bool validHeaderValue(std::string_view value) {
  for (unsigned char c : value) {
    // Control bytes other than tab, and DEL, are refused; bytes of 0x80 and above pass.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// What one transfer collects through curl's callbacks.
struct Transfer {
  Response resp;
  // SIZE_MAX means no cap; send copies the Client's setting here.
  size_t maxBody = SIZE_MAX;
  bool truncated = false;
  // Lets transportReason tell a timeout while waiting for headers from one while reading the body.
  bool sawStatusLine = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The min keeps this from underflowing. With maxBody 100, 90 bytes kept and a 25-byte chunk,
  // room is 10: those 10 bytes are appended and the transfer is stopped.
  size_t room = t->maxBody - std::min(t->maxBody, t->resp.body.size());
  if (len > room) {
    t->resp.body.append(data, room);
    t->truncated = true;
    return 0;  // stops the transfer with CURLE_WRITE_ERROR
  }
  t->resp.body.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after a redirect or a 1xx): keep only the last.
    t->resp.headers.clear();
    t->sawStatusLine = true;
    return len;
  }
  std::string_view trimmed = trimSpace(line);
  if (trimmed.empty()) return len;
  // The untrimmed line is tested, because trimming has already removed the leading blank that
  // marks a fold.
  if ((line[0] == ' ' || line[0] == '\t') && !t->resp.headers.empty()) {
    // An obsolete folded continuation of the previous header.
    t->resp.headers.back().value += ' ';
    t->resp.headers.back().value += trimmed;
    return len;
  }
  size_t colon = trimmed.find(':');
  // Lines without a colon are skipped.
  if (colon == std::string_view::npos) return len;
  t->resp.headers.push_back(
      {std::string(trimSpace(trimmed.substr(0, colon))), std::string(trimSpace(trimmed.substr(colon + 1)))});
  return len;
}

struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// On success curl_slist_append returns the list head, which is the same node when the list was not
// empty. release comes before reset so the unique_ptr never frees the nodes the new head still
// links to. On failure the old list stays owned.
bool appendHeader(SlistPtr& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  list.release();
  list.reset(next);
  return true;
}

std::string errnoText(long err) {
  std::string s = std::strerror(static_cast<int>(err));
  if (!s.empty()) s[0] = lower(s[0]);
  return s;
}

// "HOST:PORT" of the address curl last tried, as Go's dialer prints it.
std::string dialAddress(CURL* easy, const std::string& url) {
  char* ip = nullptr;
  long port = 0;
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
  curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
  if (ip != nullptr && *ip != '\0' && port > 0) {
    std::string host = ip;
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    return host + ":" + std::to_string(port);
  }
  UrlParts p = urlParts(url);
  std::string host = p.host;
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  return host + ":" + p.port;
}

// The reason part of a transport error, and its kind.
Error transportReason(CURLcode code, CURL* easy, const char* errbuf, const Request& req,
                      const Transfer& t) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      if (t.sawStatusLine) {
        return Error("context deadline exceeded (Client.Timeout or context cancellation while reading body)",
                     ErrorKind::Timeout);
      }
      return Error("context deadline exceeded (Client.Timeout exceeded while awaiting headers)",
                   ErrorKind::Timeout);
    case CURLE_COULDNT_CONNECT: {
      long err = 0;
      curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &err);
      // The OS errno text, for example "connection refused", is preferred over curl's own wording.
      std::string why = err != 0 ? errnoText(err) : std::string(errbuf);
      return Error("dial tcp " + dialAddress(easy, req.url) + ": connect: " + why, ErrorKind::Connection);
    }
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("dial tcp: lookup " + urlParts(req.url).host + ": no such host", ErrorKind::Connection);
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error(std::string("proxyconnect tcp: ") + (*errbuf ? errbuf : curl_easy_strerror(code)),
                   ErrorKind::Connection);
    case CURLE_TOO_MANY_REDIRECTS:
      return Error(fmt::format("stopped after {} redirects", kMaxRedirects));
    case CURLE_GOT_NOTHING:
      return Error("EOF");
    default: {
      std::string msg = curl_easy_strerror(code);
      // curl's detail is appended only when it adds something beyond the generic text.
      if (*errbuf != '\0' && msg != errbuf) msg += std::string(": ") + errbuf;
      return Error(msg);
    }
  }
}

Error requestError(const Request& req, Error reason) {
  reason.message = fmt::format("{} \"{}\": {}", goMethod(req.method), redactURL(req.url), reason.message);
  return reason;
}

bool methodIs(const std::string& method, std::string_view want) { return method == want; }

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string headerValue(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (equalFold(h.name, name)) return h.value;
  }
  return "";
}

Client::Client(std::chrono::milliseconds timeout) : timeout_(timeout) { globalInit(); }

Result<Response> Client::send(const Request& req, const std::atomic<bool>* cancel) const {
  globalInit();
  // Validation happens before any curl handle exists, so a bad header never reaches the wire.
  for (const Header& h : req.headers) {
    if (!validHeaderName(h.name)) {
      return requestError(req, Error(fmt::format("net/http: invalid header field name \"{}\"", h.name)));
    }
    if (!validHeaderValue(h.value)) {
      return requestError(req, Error(fmt::format("net/http: invalid header field value for \"{}\"", h.name)));
    }
  }
  if (cancel != nullptr && cancel->load()) return requestError(req, Error("context canceled", ErrorKind::Canceled));

  EasyPtr easy(curl_easy_init());
  MultiPtr multi(curl_multi_init());
  if (!easy || !multi) return requestError(req, Error("cannot start a curl transfer"));
  CURL* e = easy.get();

  Transfer t;
  t.maxBody = maxBodyBytes_;
  // curl writes failure details into this stack buffer while the transfer runs; it outlives the
  // transfer because send waits for completion.
  char errbuf[CURL_ERROR_SIZE] = {0};
  const std::string method = req.method.empty() ? "GET" : req.method;

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  // Stops curl from using signals, which would otherwise be raised on whichever thread runs the
  // transfer.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_USERAGENT, "zerav");
  // An empty proxy string turns off any proxy from the environment for this one transfer.
  if (isLoopbackHost(urlParts(req.url).host)) curl_easy_setopt(e, CURLOPT_PROXY, "");
  if (timeout_.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  if (req.basicAuth) {
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
    curl_easy_setopt(e, CURLOPT_USERNAME, req.basicAuth->first.c_str());
    curl_easy_setopt(e, CURLOPT_PASSWORD, req.basicAuth->second.c_str());
  }

  // Go sends a body (maybe empty) for POST, PUT and PATCH, and for any other
  // method that has one. curl keeps POST's redirect rules only for CURLOPT_POST.
  const bool hasBody = !methodIs(method, "HEAD") &&
                       (!req.body.empty() || methodIs(method, "POST") || methodIs(method, "PUT") ||
                        methodIs(method, "PATCH"));
  if (methodIs(method, "HEAD")) {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (hasBody) {
    // CURLOPT_POSTFIELDS points into req.body without copying it; req outlives the transfer
    // because send returns only after it ends. Any method other than POST is then named through
    // CUSTOMREQUEST, keeping the body.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data());
    if (!methodIs(method, "POST")) curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (methodIs(method, "GET")) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  SlistPtr headers;
  // An empty "Expect:" stops curl from adding "Expect: 100-continue" and waiting on it.
  bool listOk = appendHeader(headers, "Expect:");
  bool callerContentType = false;
  for (const Header& h : req.headers) {
    // Framing is curl's business, as it is net/http's.
    if (equalFold(h.name, "Content-Length") || equalFold(h.name, "Transfer-Encoding")) continue;
    if (equalFold(h.name, "Content-Type")) callerContentType = true;
    // "Name;" is curl's way to send a header with an empty value.
    listOk = listOk && appendHeader(headers, h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  // An empty "Content-Type:" removes the form-encoded type curl would otherwise add to a body.
  if (hasBody && !callerContentType) listOk = listOk && appendHeader(headers, "Content-Type:");
  if (!listOk) return requestError(req, Error("out of memory building request headers"));
  // The list must stay alive for the whole transfer; headers is destroyed only when send returns.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());

  if (curl_multi_add_handle(multi.get(), e) != CURLM_OK) {
    return requestError(req, Error("cannot start a curl transfer"));
  }
  bool canceled = false;
  int running = 1;
  // Each turn drives the transfer, stops when it is finished, checks cancel, then sleeps in
  // curl_multi_poll for at most kCancelPollMs or until a socket is ready.
  while (running > 0) {
    CURLMcode mc = curl_multi_perform(multi.get(), &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      return requestError(req, Error(curl_multi_strerror(mc)));
    }
    if (running == 0) break;
    if (cancel != nullptr && cancel->load()) {
      canceled = true;
      break;
    }
    mc = curl_multi_poll(multi.get(), nullptr, 0, kCancelPollMs, nullptr);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi.get(), e);
      return requestError(req, Error(curl_multi_strerror(mc)));
    }
  }

  CURLcode code = CURLE_OK;
  if (!canceled) {
    int left = 0;
    CURLMsg* msg = nullptr;
    bool done = false;
    // Reads every queued message; if none reports this handle as done, the transfer is treated as
    // a receive error.
    while ((msg = curl_multi_info_read(multi.get(), &left)) != nullptr) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) {
        code = msg->data.result;
        done = true;
      }
    }
    if (!done) code = CURLE_RECV_ERROR;
  }
  // Detached before the unique_ptrs clean up the multi and easy handles.
  curl_multi_remove_handle(multi.get(), e);

  if (canceled) return requestError(req, Error("context canceled", ErrorKind::Canceled));
  // A WRITE_ERROR raised by onBody's cap is the expected way to stop, so the first maxBody bytes
  // are returned as a success.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.truncated)) {
    return requestError(req, transportReason(code, e, errbuf, req, t));
  }
  long status = 0;
  // The status of the final response after redirects; a 404 or 500 is still returned as a
  // Response, not an Error.
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  t.resp.status = static_cast<int>(status);
  return std::move(t.resp);
}

Result<Response> Client::get(std::string url, Headers headers) const {
  Request req;
  req.url = std::move(url);
  req.headers = std::move(headers);
  return send(req);
}

Result<Response> Client::post(std::string url, std::string body, std::string contentType,
                              Headers headers) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.body = std::move(body);
  if (!contentType.empty()) {
    // Removes every spelling of Content-Type so that exactly one goes out.
    std::erase_if(headers, [](const Header& h) { return equalFold(h.name, "Content-Type"); });
    headers.push_back({"Content-Type", std::move(contentType)});
  }
  req.headers = std::move(headers);
  return send(req);
}

namespace {

bool unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

void appendPercent(std::string& out, unsigned char c) {
  // Upper-case hex: '/' (0x2F) becomes "%2F".
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// For example "a b&c" becomes "a+b%26c".
std::string urlQueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

std::string urlPathEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // A path segment may keep the sub-delimiters Go leaves alone.
    if (unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@') {
      out += static_cast<char>(c);
    } else {
      appendPercent(out, c);
    }
  }
  return out;
}

Result<std::string> urlQueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // The bounds checks make a trailing "%" or "%4" invalid; the message shows at most three
      // characters from the '%'.
      int hi = i + 1 < s.size() ? hexValue(s[i + 1]) : -1;
      int lo = i + 2 < s.size() ? hexValue(s[i + 2]) : -1;
      if (hi < 0 || lo < 0) {
        return errorf("invalid URL escape \"{}\"", std::string(s.substr(i, std::min<size_t>(3, s.size() - i))));
      }
      // A decoded byte can have any value, including NUL.
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string buildQuery(const std::vector<std::pair<std::string, std::string>>& params) {
  std::string out;
  for (const auto& [k, v] : params) {
    // '&' goes only between pairs, so an empty list gives "" and a single pair gives "k=v".
    if (!out.empty()) out += '&';
    out += urlQueryEscape(k);
    out += '=';
    out += urlQueryEscape(v);
  }
  return out;
}

}  // namespace zerav::http
