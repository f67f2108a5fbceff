// Whom a TLS client trusts: a pinned fingerprint, a CA file, or the
// certificate each server showed the first time (trust on first use).
#ifndef DODORUZAVE_LIB_TLS_TRUST_H_
#define DODORUZAVE_LIB_TLS_TRUST_H_

#include <string>

// The TLS trust settings of a client; strings are UTF-8 paths and text.
struct TlsTrustInfo {
  // PEM certificates the server's chain must lead to, and whose name must
  // carry the address connected to (key TLSCAFile). Empty: none.
  std::string ca_file;
  // The SHA-256 fingerprint the server's certificate must have, as the
  // user wrote it (key TLSFingerprint). Empty: none.
  std::string fingerprint;
  // The file of fingerprints seen first, one "address:port fingerprint"
  // line per TLS peer (<db_loc>/tls-known-peers for the daemon). Empty:
  // nothing is recorded or compared.
  std::string known_peers;
};

enum TlsTrustVerdict {
  TLS_TRUST_OK = 0,       // matches the pin or what was recorded
  TLS_TRUST_FIRST = 1,    // nothing recorded: to be recorded and trusted
  TLS_TRUST_CHANGED = 2,  // differs from the pin or from what was recorded
};

// The pure judgement: `pinned` (normalised, or empty) wins over `known`
// (what the store holds for this peer, or empty); `presented` is what the
// peer showed. All in the TlsFingerprint form.
TlsTrustVerdict TlsJudgePeer(const std::string& pinned, const std::string& known,
                             const std::string& presented);

// The fingerprint recorded for `endpoint` in the text of a store, or
// empty. Lines that do not parse are skipped.
std::string TlsKnownPeer(const std::string& storeText, const std::string& endpoint);

// Checks `presented` for the peer `endpoint` ("address:port") by the
// settings: with a pin, against the pin; else, with a CA file, nothing more
// (the handshake verified the chain); else against the store, recording a
// peer seen for the first time. 0 when trusted (`*firstUse` says whether it
// was just recorded); ERR_AUTH when it differs, with the expected
// fingerprint in `*expected`; ERR_INVAL for a pin that is not a SHA-256
// fingerprint; ERR_SYS when the store cannot be read or written (trust
// then cannot be judged, so the peer is not trusted). The store is read
// and updated under a process-wide lock; any thread may call.
int TlsCheckPeer(const TlsTrustInfo& trust, const std::string& endpoint,
                 const std::string& presented, std::string* expected, bool* firstUse);

#endif  // DODORUZAVE_LIB_TLS_TRUST_H_
