/*
 * Decides whether a TLS server's certificate fingerprint is trusted, by a pin, a CA file or a
 * store of fingerprints seen before. TlsJudgePeer does the comparison, and TlsKnownPeer finds the
 * endpoint's line in the store text. TlsCheckPeer reads the store file, judges the peer, and
 * appends a line for a peer seen the first time. It does all of this under one mutex, so
 * concurrent checks in this process cannot lose each other's lines.
 */
#include "lib/tls_trust.h"

#include <cerrno>
#include <mutex>
#include <sstream>

#include "lib/base/errors.h"
#include "lib/base/scoped_fd.h"
#include "lib/platform/file_write.h"
#include "lib/tls_context.h"

namespace {

// The most that ReadRegularFile may read from the store: 1 MiB.
constexpr size_t kStoreMaxBytes = 1 << 20;

std::mutex& StoreMutex() {
  static std::mutex m;
  return m;
}

}  // namespace

TlsTrustVerdict TlsJudgePeer(const std::string& pinned, const std::string& known,
                             const std::string& presented) {
  const std::string& want = !pinned.empty() ? pinned : known;
  if (want.empty()) {
    return TLS_TRUST_FIRST;
  }
  return want == presented ? TLS_TRUST_OK : TLS_TRUST_CHANGED;
}

std::string TlsKnownPeer(const std::string& storeText, const std::string& endpoint) {
  std::istringstream in(storeText);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string who, fp, rest;
    // A line counts only when it has exactly two words and the first is the endpoint. The first
    // such line with a valid fingerprint wins, and later duplicates are ignored.
    if (words >> who >> fp && !(words >> rest) && who == endpoint) {
      const std::string normal = TlsNormalizeFingerprint(fp);
      if (!normal.empty()) {
        return normal;
      }
    }
  }
  return std::string();
}

int TlsCheckPeer(const TlsTrustInfo& trust, const std::string& endpoint,
                 const std::string& presented, std::string* expected, bool* firstUse) {
  *firstUse = false;
  if (!trust.fingerprint.empty()) {
    const std::string pinned = TlsNormalizeFingerprint(trust.fingerprint);
    if (pinned.empty()) {
      return ERR_INVAL;
    }
    *expected = pinned;
    return TlsJudgePeer(pinned, "", presented) == TLS_TRUST_OK ? 0 : ERR_AUTH;
  }
  // With a CA file, the handshake has already checked the chain; without a store there is nothing
  // to compare. In both cases the peer is trusted and nothing is recorded.
  if (!trust.ca_file.empty() || trust.known_peers.empty()) {
    return 0;
  }
  std::lock_guard<std::mutex> hold(StoreMutex());
  std::string text;
  int err = 0;
  // A missing store is not an error; any other read failure leaves trust unjudged.
  if (ReadRegularFile(trust.known_peers, kOpenNoFollow, kStoreMaxBytes, &text, &err) != 0 &&
      err != ENOENT) {
    return ERR_SYS;
  }
  const std::string known = TlsKnownPeer(text, endpoint);
  switch (TlsJudgePeer("", known, presented)) {
    case TLS_TRUST_OK:
      return 0;
    case TLS_TRUST_CHANGED:
      *expected = known;
      return ERR_AUTH;
    case TLS_TRUST_FIRST:
      break;
  }
  // Ends an unterminated last line so the new entry starts a line of its own; the whole file is
  // then rewritten.
  if (!text.empty() && text.back() != '\n') {
    text.push_back('\n');
  }
  text += endpoint + " " + presented + "\n";
  if (FileWriteWhole(trust.known_peers, text, 0600) != 0) {
    return ERR_SYS;
  }
  *firstUse = true;
  return 0;
}
