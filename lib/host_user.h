// Small routines of the shared layer about the host and the account: the
// computer's name, a user name that carries a domain, and the TLS switch of
// a JSON settings file.
#ifndef DODORUZAVE_LIB_HOST_USER_H_
#define DODORUZAVE_LIB_HOST_USER_H_

#include <string>

// The host name (as gethostname gives it, normally ASCII). 0, or -1 with
// `out` untouched.
int GetSysHostName(std::string& out);

// "domain/user" (else "domain\user") is split at the last separator: the
// part before goes to `domain`, the rest stays in `user` (empty when the
// separator ends the text). Without a separator nothing changes.
void ParseUsrName(std::string& user, std::string& domain);

// True only when the JSON file at `path` (UTF-8) is an object whose member
// "ssl_info" is an object whose member "use_ssl" is the string "true".
bool GetUseSSL(const std::string& path);

#endif  // DODORUZAVE_LIB_HOST_USER_H_
