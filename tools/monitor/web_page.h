// The monitor's web page, pure: the page itself, the state as the JSON it
// receives, and the token that guards every request.
#ifndef DODORUZAVE_TOOLS_MONITOR_WEB_PAGE_H_
#define DODORUZAVE_TOOLS_MONITOR_WEB_PAGE_H_

#include <cstddef>
#include <string>

#include "tools/monitor/monitor_state.h"

// The page: it reads its token from its own address, follows the state
// through Server-Sent Events on /events and posts its buttons to
// /command/NAME, each with the token. Data is put in with textContent
// only, so a file name cannot become markup.
const std::string& WebPageHtml();

// The headers that keep the token in the page: no referrer, nothing loaded
// from elsewhere.
const char* WebPageSecurityPolicy();

// One JSON object: status, folder, session, last_error {code, text},
// link_error, counts {known, syncing, unsupported}, daemon {exited,
// status, said}, files [{time, action, path}] and errors [{time, code,
// text}], newest first, and version.
std::string StateJson(const MonitorState& state);

// `bytes` as lower-case hex: the token is made of 16 random bytes.
std::string TokenFromBytes(const unsigned char* bytes, size_t len);

// Whether `given` is `token`, in a time that does not depend on how much of
// it is right. An empty token matches nothing.
bool TokenMatches(const std::string& given, const std::string& token);

#endif  // DODORUZAVE_TOOLS_MONITOR_WEB_PAGE_H_
