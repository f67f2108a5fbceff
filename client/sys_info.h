// The daemon's configuration object.
#ifndef DODORUZAVE_CLIENT_SYS_INFO_H_
#define DODORUZAVE_CLIENT_SYS_INFO_H_

#include <cstdint>
#include <string>

#include "lib/base/mutex.h"
#include "lib/base/thread_annotations.h"

// Settings of one run, read once from the key = value configuration file,
// with built-in defaults when the file cannot be used and values derived
// from the database folder.
//
// One process-wide instance (SFSystemInfoGet) lives from the first call until
// exit; tests may construct their own. Every thread reads it. Only the server
// address and port (ReloadIP, main thread) and the watched folder
// (FolderLocSet) change after construction; they are read under m_lock and
// handed out as copies. The other reference getters return fields that never
// change once construction has finished.
class SFSysInfo {
 public:
  // Reads `conf_path`. Relative `watch` and `db_loc` values are resolved
  // against `base_dir` (the directory the daemon was started in), so a
  // relative database folder never lands inside the synchronised tree.
  SFSysInfo(const std::wstring& conf_path, const std::wstring& base_dir);
  ~SFSysInfo();
  SFSysInfo(const SFSysInfo&) = delete;
  SFSysInfo& operator=(const SFSysInfo&) = delete;

  // The process-wide object; the first call constructs it from `conf_path`
  // and the current directory, later calls ignore the argument.
  static SFSysInfo* SFSystemInfoGet(const std::wstring& conf_path);

  const std::wstring& UserGet() const { return m_info.strUser; }
  const std::wstring& PassGet() const { return m_info.strPass; }
  const std::wstring& ClientGet() const { return m_info.strClient; }
  const std::wstring& SessionGet() const { return m_info.strSession; }
  const std::wstring& DBLocGet() const { return m_info.strDBLoc; }
  const std::wstring& CFEDBLocGet() const { return m_info.strCFEDBLoc; }
  const std::wstring& SignLocGet() const { return m_info.strSignLoc; }
  const std::wstring& CFSTATDBLocGet() const { return m_info.strCFSTATDBLoc; }
  const std::wstring& CWINFODBLocGet() const { return m_info.strCWINFODBLoc; }
  const std::wstring& EXCEPLISTLocGet() const { return m_info.strEXCEPLISTLoc; }

  // Copies under m_lock: ReloadIP and FolderLocSet may replace these while
  // other threads read them.
  std::wstring IPGet() const EXCLUDES(m_lock);
  std::wstring FolderLocGet() const EXCLUDES(m_lock);
  void FolderLocSet(const std::wstring& folder) EXCLUDES(m_lock);

  int ProxySrvPortGet() const { return m_info.ProxySrvPort; }
  int TunnelSrvPortGet() const { return m_info.TunnelPort; }
  bool IsUseProxy() const { return m_info.UseProxy; }
  bool IsUseSysProxy() const { return m_info.UseSysProxy; }
  bool IsUseSSL() const { return m_info.UseSSL; }
  bool IsUseTunnel() const { return m_info.UseTunnel; }
  std::wstring ProxySrvIPGet() const { return m_info.strProxySrvIP; }
  std::wstring ProxyUsrNameGet() const { return m_info.strProxyUsrName; }
  std::wstring ProxyUsrPasswordGet() const { return m_info.strProxyUsrPassword; }
  std::wstring ProxyHostGet() const { return m_info.strProxyHost; }
  std::wstring ProxyDomainGet() const { return m_info.strProxyDomain; }
  std::wstring TunnelSrvIPGet() const { return m_info.strTunnelSrvIP; }
  std::wstring CnModeGet() const { return m_info.strCnMode; }
  // TLS trust: key `TLSCAFile` (an absolute path, empty when not set) and
  // key `TLSFingerprint` (as written). Fixed after construction.
  std::wstring TLSCAFileGet() const { return m_info.strTLSCAFile; }
  std::wstring TLSFingerprintGet() const { return m_info.strTLSFingerprint; }

  // The local port of the user interface's notification listener: key
  // `ui_port`, 6695 when absent or not a port. Fixed after construction.
  int UIPortGet() const { return m_info.uiPort; }

  // The share of the recorded entries (in percent) that one rescan may
  // remove without the user's confirmation; 0: any share.
  static constexpr int kDefaultMaxDeletePercent = 50;
  int MaxDeletePercentGet() const { return m_info.maxDeletePercent; }

  int PortGet() const EXCLUDES(m_lock);
  int WorkerCountGet() const EXCLUDES(m_lock);
  int ProtoVersionGet() const EXCLUDES(m_lock);
  bool IsNativeClient() const EXCLUDES(m_lock);
  bool IsShare() const EXCLUDES(m_lock);
  bool IsEncrypt() const EXCLUDES(m_lock);

  // Take and release m_lock; both return 0.
  int Lock() ACQUIRE(m_lock);
  int Unlock() RELEASE(m_lock);

  // Re-reads only the server address and port. A file that cannot be used
  // changes nothing and logs nothing.
  void ReloadIP(const std::wstring& conf_path) EXCLUDES(m_lock);

  // Writes the CLIENT_INFO lines, and the warning about an unusable file when
  // the defaults were taken. Construction writes them once; the process
  // entry writes them again once the file log is open.
  void LogClientInfo() const;

  // True when the configuration file was read (false: built-in defaults).
  bool FromFile() const { return m_from_file; }

  // True when the database folder, or the log folder beside it, is the
  // watched folder or lies below it: the daemon would then synchronise its
  // own stores, or log about its own log for ever. Compares the paths as
  // text; the process entry checks the resolved folders again.
  bool DBInsideWatch() const;

 private:
  struct _SF_SYSINFO_tag {
    std::wstring strUser;
    std::wstring strPass;
    std::wstring strClient;
    std::wstring strSession;
    std::wstring strDBLoc;
    std::wstring strCFEDBLoc;
    std::wstring strSignLoc;
    std::wstring strCFSTATDBLoc;
    std::wstring strCWINFODBLoc;
    std::wstring strEXCEPLISTLoc;
    bool UseProxy = false;
    bool UseSysProxy = false;
    std::wstring strProxySrvIP;
    int ProxySrvPort = 0;
    std::wstring strProxyUsrName;
    std::wstring strProxyUsrPassword;
    std::wstring strProxyHost;
    std::wstring strProxyDomain;
    bool UseTunnel = false;
    std::wstring strTunnelSrvIP;
    int TunnelPort = 0;
    std::wstring strCnMode;
    int workerCount = 0;
    int version = 0;
    bool UseSSL = false;
    bool isSSL = false;
    bool nativeClient = false;
    bool isShare = false;
    uint64_t syncId = 0;
    int uiPort = 0;
    int maxDeletePercent = kDefaultMaxDeletePercent;
    std::wstring strTLSCAFile;
    std::wstring strTLSFingerprint;
  };

  // Never changes once construction has finished.
  _SF_SYSINFO_tag m_info;
  mutable Mutex m_lock;
  // What may change afterwards: the server address and port (ReloadIP) and
  // the watched folder (FolderLocSet).
  std::wstring m_ip GUARDED_BY(m_lock);
  int m_port GUARDED_BY(m_lock) = 0;
  std::wstring m_folder GUARDED_BY(m_lock);
  bool m_from_file = false;
  std::wstring m_conf_path;
  std::string m_conf_error;  // why the file was not used; empty when it was
};

// Makes `path` absolute against `base` and removes ".", ".." and repeated
// separators lexically. Exposed for tests.
std::wstring AbsolutePath(const std::wstring& path, const std::wstring& base);

// True when absolute, normalised `inner` is `outer` or lies below it.
bool PathInside(const std::wstring& inner, const std::wstring& outer);

#endif  // DODORUZAVE_CLIENT_SYS_INFO_H_
