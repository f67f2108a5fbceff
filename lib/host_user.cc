/*
 * Three independent helpers: the host name read with gethostname, a "domain/user" account name
 * split in place, and a TLS flag read from a JSON settings file with JsonCpp. Each failure is
 * logged under "utility_debug", and the helpers share no state.
 */
#include "lib/host_user.h"

#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>

#include <json/json.h>

#include "lib/base/log.h"

int GetSysHostName(std::string& out) {
  // The buffer is zero-filled and gethostname gets one byte less than its size, so the last byte
  // stays zero and the name is terminated even when the call truncates it.
  char name[HOST_NAME_MAX + 1] = {};
  if (gethostname(name, sizeof(name) - 1) != 0) {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): A system error has occurred: %d\n", __LINE__, errno);
    return -1;
  }
  // out is assigned only here, after success, which is why a failure leaves it untouched.
  out = name;
  Logger::LogMsg(Logger::L_DEBUG, "utility_debug", "[DEBUG] utility(%d): Host:   %s\n", __LINE__,
                 out.c_str());
  return 0;
}

void ParseUsrName(std::string& user, std::string& domain) {
  // A backslash is looked for only when there is no slash at all, so in "x\\y/alice" the domain is
  // "x\\y".
  size_t pos = user.rfind('/');
  if (pos == std::string::npos) {
    pos = user.rfind('\\');
  }
  if (pos == std::string::npos) {
    return;
  }
  // For "a/b/alice" pos is 3: domain becomes "a/b" and erasing four characters leaves "alice".
  domain = user.substr(0, pos);
  user.erase(0, pos + 1);
}

bool GetUseSSL(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): GetUseSSL failed from %s: not open\n", __LINE__,
                   path.c_str());
    return false;
  }
  Json::CharReaderBuilder builder;
  Json::Value root;
  std::string errors;
  bool parsed = false;
  // The reader reports ordinary syntax errors by its result but throws for
  // some inputs (nesting beyond its limit); nothing of ours throws on.
  try {
    parsed = Json::parseFromStream(builder, in, &root, &errors);
  } catch (...) {
    parsed = false;
  }
  if (!parsed) {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): GetUseSSL failed from %s: parse error\n", __LINE__,
                   path.c_str());
    return false;
  }
  // The type check comes before isMember, so each member is only looked up in an object.
  if (!root.isObject() || !root.isMember("ssl_info")) {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): GetUseSSL failed from %s: ssl_info not found\n", __LINE__,
                   path.c_str());
    return false;
  }
  const Json::Value& info = root["ssl_info"];
  if (!info.isObject() || !info.isMember("use_ssl")) {
    Logger::LogMsg(Logger::L_ERR, "utility_debug",
                   "[ERROR] utility(%d): GetUseSSL failed from %s: use_ssl not found\n", __LINE__,
                   path.c_str());
    return false;
  }
  const Json::Value& use = info["use_ssl"];
  // The comparison is exact, so the JSON boolean true, "True" or "1" all give false.
  return use.isString() && use.asString() == "true";
}
