/*
 * Loads the client's settings from a key/value configuration file into one process-wide SFSysInfo,
 * using built-in defaults when the file cannot be read. It then resolves paths against the start
 * directory, derives the store locations and fills in unset user, client, worker count, version
 * and UI port. SFSystemInfoGet builds the object on its first call, and the accessors copy fields
 * out under m_lock. ReloadIP rereads only server and port from a file. AbsolutePath and PathInside
 * are pure string path helpers, used for resolution and for DBInsideWatch's check whether the
 * stores sit inside the watched folder.
 */
#include "client/sys_info.h"

#include <unistd.h>

#include <cwctype>
#include <vector>

#include "lib/base/config.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"
#include "lib/sync_pass.h"

namespace {

constexpr char kTag[] = "sysinfo_mgr";

// Neutral stand-ins for a run without a usable configuration file. The empty
// server address makes every connection attempt fail visibly instead of
// reaching some machine on the user's network.
constexpr wchar_t kDefaultUser[] = L"dodoruzave";
constexpr wchar_t kDefaultPass[] = L"47110815";
constexpr wchar_t kDefaultClient[] = L"dodoruzave-client";
constexpr wchar_t kDefaultSession[] = L"wordwuxapedu";
constexpr wchar_t kDefaultFolder[] = L"/dodoruzave";
constexpr wchar_t kDefaultDBLoc[] = L".";
constexpr int kDefaultPort = 6690;
constexpr int kDefaultUIPort = 6695;

// Starts with a 4096-byte buffer and doubles it while getcwd reports ERANGE, trying up to 2 MiB;
// any other error, or a path that still does not fit once the buffer is past 1 MiB, falls back to
// the root.
std::wstring CurrentDir() {
  std::vector<char> buf(4096);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE || buf.size() > (1u << 20)) {
      return L"/";
    }
    buf.resize(buf.size() * 2);
  }
  return FromUTF8(buf.data());
}

// Only the exact lowercase text true counts; True, 1 or yes all read as false.
bool IsTrue(Config& cfg, const wchar_t* key) {
  return cfg[key] == L"true";
}

// The file keeps the proxy password scrambled; a value that does not decode
// yields an empty password rather than the scrambled text.
std::wstring DecodeProxyPassword(const std::wstring& stored) {
  std::string utf8;
  std::string plain;
  std::wstring out;
  if (stored.empty() || NativeStrToUTF8(stored, utf8) != 0) {
    return out;
  }
  // Only the conversion back to native text decides failure here, and it clears any partial
  // output.
  SyncPassDec(utf8, plain);
  if (UTF8ToNativeStr(plain, out) != 0) {
    out.clear();
  }
  return out;
}

}  // namespace

// Joins a relative path to base, splits on slashes, drops empty and . segments and lets .. remove
// the previous one, never climbing above the root; the result has no trailing slash and is / when
// nothing remains. Example: a/../b/./c with base /home/u gives /home/u/b/c, and ../../.. with base
// /x gives /. Symlinks are not consulted.
std::wstring AbsolutePath(const std::wstring& path, const std::wstring& base) {
  const std::wstring joined = (!path.empty() && path[0] == L'/') ? path : base + L"/" + path;
  std::vector<std::wstring> parts;
  size_t i = 0;
  // Using <= lets the segment after the last slash, even an empty one, be handled once; i then
  // passes the size and the loop ends.
  while (i <= joined.size()) {
    size_t j = joined.find(L'/', i);
    if (j == std::wstring::npos) {
      j = joined.size();
    }
    const std::wstring part = joined.substr(i, j - i);
    if (part == L"..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != L".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::wstring out;
  for (const auto& p : parts) {
    out += L"/" + p;
  }
  return out.empty() ? L"/" : out;
}

// `max_delete_percent`: missing or not a number keeps the default; the
// value is a share, so it is kept within 0 (no guard) and 100.
static int MaxDeletePercent(const Config& cfg) {
  const auto it = cfg.entries().find(L"max_delete_percent");
  // Checking the first character makes a value like abc keep the default; a leading digit or minus
  // goes on to get_int and is clamped, so -5 gives 0 and 250 gives 100.
  if (it == cfg.entries().end() || it->second.empty() ||
      !(iswdigit(it->second[0]) || it->second[0] == L'-')) {
    return SFSysInfo::kDefaultMaxDeletePercent;
  }
  const int v = cfg.get_int(L"max_delete_percent");
  return v < 0 ? 0 : (v > 100 ? 100 : v);
}

SFSysInfo::SFSysInfo(const std::wstring& conf_path, const std::wstring& base_dir)
    : m_conf_path(conf_path) {
  // Nothing else can reach the object before construction ends (the
  // singleton is built under the static-initialisation guard), so the fields
  // are filled without m_lock; LogClientInfo below takes it.

  Config cfg;
  // A return of 0 means the file was read; each key is taken as read, and the fix-ups after this
  // branch replace empty or non-positive results.
  if (cfg.read(conf_path) == 0) {
    m_from_file = true;
    m_info.strUser = cfg[L"user"];
    m_info.strPass = cfg[L"password"];
    m_info.strClient = cfg[L"client"];
    m_info.strSession = cfg[L"session"];
    m_ip = cfg[L"server"];
    m_folder = cfg[L"watch"];
    m_info.strDBLoc = cfg[L"db_loc"];
    m_port = cfg.get_int(L"port");
    m_info.nativeClient = IsTrue(cfg, L"native_client");
    m_info.isShare = IsTrue(cfg, L"is_share");
    m_info.workerCount = cfg.get_int(L"worker_count");
    m_info.version = cfg.get_int(L"proto_version");
    m_info.UseProxy = IsTrue(cfg, L"UseProxy");
    m_info.UseSysProxy = IsTrue(cfg, L"UseSysProxy");
    m_info.strProxySrvIP = cfg[L"ProxySrvIP"];
    m_info.ProxySrvPort = cfg.get_int(L"ProxySrvPort");
    m_info.strProxyUsrName = cfg[L"ProxyUsrName"];
    m_info.strProxyHost = cfg[L"ProxyHost"];
    m_info.strProxyDomain = cfg[L"ProxyDomain"];
    m_info.strProxyUsrPassword = DecodeProxyPassword(cfg[L"ProxyPassword"]);
    m_info.UseTunnel = IsTrue(cfg, L"UseTunnel");
    m_info.strTunnelSrvIP = cfg[L"TunnelSrvIP"];
    m_info.TunnelPort = cfg.get_int(L"TunnelSrvPort");
    m_info.strCnMode = cfg[L"ConnectionMode"];
    m_info.UseSSL = IsTrue(cfg, L"UseSSL");
    m_info.uiPort = cfg.get_int(L"ui_port");
    m_info.maxDeletePercent = MaxDeletePercent(cfg);
    m_info.strTLSCAFile = cfg[L"TLSCAFile"];
    m_info.strTLSFingerprint = cfg[L"TLSFingerprint"];
  } else {
    // The read error is kept so LogClientInfo can report why the file was not used.
    m_conf_error = cfg.error();
    m_info.strUser = kDefaultUser;
    m_info.strPass = kDefaultPass;
    m_info.strClient = kDefaultClient;
    m_info.strSession = kDefaultSession;
    m_ip.clear();
    m_folder = kDefaultFolder;
    m_info.strDBLoc = kDefaultDBLoc;
    m_port = kDefaultPort;
    m_info.UseSSL = false;
    m_info.nativeClient = false;
  }

  // Resolve before anything changes the working directory; an empty value
  // stands for the start directory itself.
  m_folder = AbsolutePath(m_folder, base_dir);
  // strDBLoc always becomes absolute; an empty TLS CA file stays empty instead of turning into
  // base_dir.
  m_info.strDBLoc = AbsolutePath(m_info.strDBLoc, base_dir);
  if (!m_info.strTLSCAFile.empty()) {
    m_info.strTLSCAFile = AbsolutePath(m_info.strTLSCAFile, base_dir);
  }
  // Derived in both cases: a run on the defaults must not open its stores
  // with empty paths and lose its state.
  m_info.strCFEDBLoc = m_info.strDBLoc + L"/event-db.sqlite";
  m_info.strSignLoc = m_info.strDBLoc + L"/sign";
  m_info.strCFSTATDBLoc = m_info.strDBLoc + L"/file-status.sqlite";
  m_info.strCWINFODBLoc = m_info.strDBLoc + L"/watch-info.sqlite";
  m_info.strEXCEPLISTLoc = m_info.strDBLoc + L"/excep.list";

  // User falls back to session, then client to user plus a fixed suffix, so with both empty and
  // session s the client becomes s followed by that suffix.
  if (m_info.strUser.empty()) {
    m_info.strUser = m_info.strSession;
  }
  if (m_info.strClient.empty()) {
    m_info.strClient = m_info.strUser + L"@Brimvault";
  }
  // A non-positive count counts as unset: 2 workers for the native client, 3 otherwise.
  if (m_info.workerCount <= 0) {
    m_info.workerCount = m_info.nativeClient ? 2 : 3;
  }
  if (m_info.version <= 0) {
    m_info.version = 40;
  }
  // Ports outside 1 to 65535, including 0, take the default 6695.
  if (m_info.uiPort <= 0 || m_info.uiPort > 65535) {
    m_info.uiPort = kDefaultUIPort;
  }
  LogClientInfo();
}

SFSysInfo::~SFSysInfo() = default;

// The function-local static is initialised once and thread-safely on the first call; that call's
// conf_path and current directory decide every later result, and later arguments are ignored.
SFSysInfo* SFSysInfo::SFSystemInfoGet(const std::wstring& conf_path) {
  // Never destroyed: threads may still read it while the process exits.
  static SFSysInfo* instance = new SFSysInfo(conf_path, CurrentDir());
  return instance;
}

// Reads watch, server and port through the getters, so m_lock is taken once per getter call.
void SFSysInfo::LogClientInfo() const {
  if (!m_from_file) {
    Logger::LogMsg(Logger::L_WARNING, kTag,
                   "[WARNING] sysinfo-mgr(%d): configuration file '%s' not used (%s); "
                   "running on the built-in defaults\n",
                   __LINE__, ToUTF8(m_conf_path).c_str(), m_conf_error.c_str());
  }
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d): CLIENT_INFO:\n", __LINE__);
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d):   watch: %s\n", __LINE__,
                 ToUTF8(FolderLocGet()).c_str());
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d):   db_loc: %s\n", __LINE__,
                 ToUTF8(m_info.strDBLoc).c_str());
  if (m_info.nativeClient) {
    Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d):   domain socket: /tmp/sfsock\n",
                   __LINE__);
  } else {
    Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d):   server: %s\n", __LINE__,
                   ToUTF8(IPGet()).c_str());
    Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d):   port: %llu\n", __LINE__,
                   static_cast<unsigned long long>(PortGet()));
  }
}

std::wstring SFSysInfo::IPGet() const {
  MutexLock guard(&m_lock);
  return m_ip;
}

std::wstring SFSysInfo::FolderLocGet() const {
  MutexLock guard(&m_lock);
  return m_folder;
}

void SFSysInfo::FolderLocSet(const std::wstring& folder) {
  MutexLock guard(&m_lock);
  m_folder = folder;
}

int SFSysInfo::PortGet() const {
  MutexLock guard(&m_lock);
  return m_port;
}

int SFSysInfo::WorkerCountGet() const {
  MutexLock guard(&m_lock);
  return m_info.workerCount;
}

int SFSysInfo::ProtoVersionGet() const {
  MutexLock guard(&m_lock);
  return m_info.version;
}

bool SFSysInfo::IsNativeClient() const {
  MutexLock guard(&m_lock);
  return m_info.nativeClient;
}

bool SFSysInfo::IsShare() const {
  MutexLock guard(&m_lock);
  return m_info.isShare;
}

bool SFSysInfo::IsEncrypt() const {
  MutexLock guard(&m_lock);
  return m_info.isSSL;
}

// Both always return 0; calls must be paired, and every getter takes this same mutex.
int SFSysInfo::Lock() {
  m_lock.lock();
  return 0;
}

int SFSysInfo::Unlock() {
  m_lock.unlock();
  return 0;
}

// An unreadable file leaves the old server and port untouched; a readable one replaces both, even
// with empty or zero values. Copies are taken inside the lock so the log shows exactly what was
// stored.
void SFSysInfo::ReloadIP(const std::wstring& conf_path) {
  Config cfg;
  if (cfg.read(conf_path) != 0) {
    return;
  }
  std::wstring ip;
  int port;
  {
    MutexLock guard(&m_lock);
    m_ip = cfg[L"server"];
    m_port = cfg.get_int(L"port");
    ip = m_ip;
    port = m_port;
  }
  // Logged after the lock is released: the log takes its own lock.
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d): CLIENT_INFO Reload ip & port:\n",
                 __LINE__);
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d):   ip: %s\n", __LINE__,
                 ToUTF8(ip).c_str());
  Logger::LogMsg(Logger::L_INFO, kTag, "[INFO] sysinfo-mgr(%d):   port: %d\n", __LINE__, port);
}

// A prefix test on whole segments: /data/w is inside /data but /database is not, because the
// prefix carries a trailing slash, and with outer / every absolute path matches. Both arguments
// need AbsolutePath's form, without trailing slashes.
bool PathInside(const std::wstring& inner, const std::wstring& outer) {
  if (inner == outer) {
    return true;
  }
  const std::wstring prefix = outer == L"/" ? outer : outer + L"/";
  return inner.compare(0, prefix.size(), prefix) == 0;
}

// True when the database directory, or the log directory beside it (its parent plus log), lies in
// the watched folder. Example: db /w/data with watch /w is inside; db /srv/db gives log path
// /srv/log, inside only when watch is /srv or /. strDBLoc is read without m_lock.
bool SFSysInfo::DBInsideWatch() const {
  const std::wstring watch = FolderLocGet();
  const std::wstring& db = m_info.strDBLoc;
  return PathInside(db, watch) || PathInside(AbsolutePath(db + L"/../log", L"/"), watch);
}
