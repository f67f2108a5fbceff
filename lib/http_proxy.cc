/*
 * Opens a TCP tunnel through an HTTP proxy with libcurl in connect-only mode, then keeps the
 * connected socket after the easy handle is destroyed. The path runs from GlobalInit, once per
 * process, through building the handle and setting proxy, target, time-outs, credentials and
 * callbacks, to the perform call. After that it reads the proxy's CONNECT code and the active
 * socket, then records that socket in a SocketKeeper so that CloseSocket skips it during cleanup.
 * Progress polls the caller's cancel flag during the transfer. Trace logs header and text lines
 * only after HttpProxyRedactTrace has stripped credentials.
 */
#include "lib/http_proxy.h"

#include <curl/curl.h>
#include <strings.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <sstream>

#include "lib/base/errors.h"
#include "lib/base/log.h"

namespace {

constexpr const char* kTag = "channel_debug";

// Lets unique_ptr call curl_easy_cleanup on every return path.
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// The socket libcurl opened for the tunnel is kept when the handle goes:
// libcurl closes every other socket of its own as usual.
struct SocketKeeper {
  curl_socket_t keep = CURL_SOCKET_BAD;
};

// libcurl calls this in place of close for each socket it drops. keep stays CURL_SOCKET_BAD until
// success, so until then every socket is closed. Returning 0 reports success.
int CloseSocket(void* data, curl_socket_t fd) {
  if (fd != static_cast<SocketKeeper*>(data)->keep) {
    close(fd);
  }
  return 0;
}

int Progress(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const int* cancel = static_cast<const int*>(data);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. The atomic load reads a
  // flag that another thread may set; a null pointer never aborts.
  return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED) != 0 ? 1 : 0;
}

int Trace(CURL*, curl_infotype type, char* data, size_t size, void*) {
  // Data frames are skipped, so only informational text and headers are ever logged.
  if (type != CURLINFO_TEXT && type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) {
    return 0;
  }
  // One chunk may hold several lines. Each is logged on its own, without its CR, marked ">" when
  // sent, "<" when received and "*" for libcurl's notes.
  const std::string text = HttpProxyRedactTrace(std::string(data, size));
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (!line.empty()) {
      Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] channel(%d): proxy: %s %s\n", __LINE__,
                     type == CURLINFO_HEADER_OUT ? ">" : (type == CURLINFO_HEADER_IN ? "<" : "*"),
                     line.c_str());
    }
  }
  return 0;
}

bool GlobalInit() {
  static CURLcode rc = CURLE_FAILED_INIT;
  static std::once_flag once;
  // call_once runs curl_global_init a single time even with concurrent callers. Its result is
  // cached, so a failure stays a failure for the life of the process.
  std::call_once(once, [] { rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return rc == CURLE_OK;
}

}  // namespace

// Splits the text into lines that keep their "\n". A line starting, in any case, with one of the
// two header names is cut to that name as written, plus " (hidden)" and CRLF when the line ended
// with a newline. For example, "proxy-authorization: Basic x\r\n" becomes "proxy-authorization:
// (hidden)\r\n".
std::string HttpProxyRedactTrace(const std::string& text) {
  static const char* const kSecret[] = {"Proxy-Authorization:", "Authorization:"};
  std::string out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    // A last line without "\n" runs to the end of the text.
    end = end == std::string::npos ? text.size() : end + 1;
    std::string line = text.substr(at, end - at);
    for (const char* name : kSecret) {
      const size_t n = strlen(name);
      if (line.size() >= n && strncasecmp(line.c_str(), name, n) == 0) {
        const bool lf = !line.empty() && line.back() == '\n';
        line = line.substr(0, n) + " (hidden)" + (lf ? "\r\n" : "");
        break;
      }
    }
    out += line;
    at = end;
  }
  return out;
}

int HttpProxyConnect(const ProxyInfo& proxy, const std::string& host, int port, uint32_t timeoutSec,
                     const int* cancel, int* fd, ProxyOutcome* outcome) {
  *fd = -1;
  if (!GlobalInit()) {
    outcome->detail = "libcurl cannot be initialised";
    return ERR_SYS;
  }
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) {
    outcome->detail = "libcurl cannot make a handle";
    return ERR_SYS;
  }
  CURL* c = curl.get();
  SocketKeeper keeper;
  char error[CURL_ERROR_SIZE] = "";
  const std::string proxy_url = "http://" + proxy.proxy_ip + ":" + std::to_string(proxy.proxy_port);
  // With a connect-only tunnel, this URL only names host and port for CONNECT; nothing is
  // requested from the target.
  const std::string target = "http://" + host + ":" + std::to_string(port);
  // The user name carries the domain where NTLM needs one.
  const std::string user =
      proxy.domain.empty() ? proxy.user_name : proxy.domain + "\\" + proxy.user_name;
  // libcurl treats 0 as no time-out, so 0 seconds is raised to 1.
  const long timeout = timeoutSec == 0 ? 1 : static_cast<long>(timeoutSec);
  curl_easy_setopt(c, CURLOPT_URL, target.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, proxy_url.c_str());
  curl_easy_setopt(c, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
  curl_easy_setopt(c, CURLOPT_NOPROXY, "");  // no host bypasses it, whatever no_proxy says
  curl_easy_setopt(c, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeout);
  // This caps the whole exchange, including any rounds of proxy authentication.
  curl_easy_setopt(c, CURLOPT_TIMEOUT, timeout);
  // Stops libcurl from using signals for its time-outs, which the header's any-thread use needs.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETFUNCTION, CloseSocket);
  curl_easy_setopt(c, CURLOPT_CLOSESOCKETDATA, &keeper);
  // The progress callback, and with it the cancel check, runs only when progress is turned on.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, Progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, cancel);
  // Credentials go to libcurl only when a user or a password is given. CURLAUTH_ANY lets libcurl
  // pick whichever scheme the proxy offers.
  if (!user.empty() || !proxy.password.empty()) {
    curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, user.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, proxy.password.c_str());
    curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_ANY));
  }
  // libcurl's own trace would print the credentials it sends; ours hides
  // them, and runs only when the trace would be written at all.
  if (Logger::Enabled(Logger::L_DEBUG, kTag)) {
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, Trace);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  }
  const CURLcode rc = curl_easy_perform(c);
  // The code is read even after a failure so that a refusal such as 407 reaches the caller; it
  // stays 0 when the proxy never answered.
  curl_easy_getinfo(c, CURLINFO_HTTP_CONNECTCODE, &outcome->http_code);
  if (rc != CURLE_OK) {
    outcome->detail = error[0] != '\0' ? error : curl_easy_strerror(rc);
    // Only a cancel gives ERR_INT; every other libcurl failure is ERR_IO.
    return rc == CURLE_ABORTED_BY_CALLBACK ? ERR_INT : ERR_IO;
  }
  curl_socket_t sock = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) != CURLE_OK || sock == CURL_SOCKET_BAD) {
    outcome->detail = "libcurl gave no socket";
    return ERR_IO;
  }
  // keep must be set before the handle goes; resetting it first would make CloseSocket close the
  // tunnel.
  keeper.keep = sock;
  curl.reset();  // libcurl lets the kept socket be
  *fd = static_cast<int>(sock);
  return 0;
}
