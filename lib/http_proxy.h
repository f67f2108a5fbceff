// A TCP connection to a target through an HTTP proxy's CONNECT tunnel,
// made by libcurl, which speaks the proxy's authentication (Basic, Digest,
// NTLM: whichever the proxy offers).
#ifndef DODORUZAVE_LIB_HTTP_PROXY_H_
#define DODORUZAVE_LIB_HTTP_PROXY_H_

#include <cstdint>
#include <string>

#include "lib/connection_settings.h"

// What a failed dialogue ended with, for the caller's one log line.
struct ProxyOutcome {
  long http_code = 0;  // the proxy's answer to CONNECT (407, 502, ...); 0: none
  std::string detail;  // libcurl's words
};

// Asks the proxy of `proxy` for a tunnel to `host`:`port` within
// `timeoutSec` seconds. The proxy is taken from `proxy` alone, never from
// the environment (nor are hosts exempted by it). 0 with `*fd` the
// connected, non-blocking socket, owned by the caller from then on;
// ERR_IO when the proxy cannot be reached, refuses (any answer but 2xx,
// e.g. 407 for credentials it does not accept) or does not answer in time,
// with `*outcome` filled; ERR_INT when `*cancel` (if not null) was set;
// ERR_SYS when libcurl cannot be used. The password reaches the proxy only;
// libcurl's trace, written at debug level under "channel_debug", shows no
// credentials. Any thread may call.
int HttpProxyConnect(const ProxyInfo& proxy, const std::string& host, int port, uint32_t timeoutSec,
                     const int* cancel, int* fd, ProxyOutcome* outcome);

// libcurl's trace lines without what authenticates: a header that carries
// credentials keeps only its name. Pure; exposed for its test.
std::string HttpProxyRedactTrace(const std::string& text);

#endif  // DODORUZAVE_LIB_HTTP_PROXY_H_
