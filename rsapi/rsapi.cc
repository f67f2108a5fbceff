#include "rsapi/rsapi.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>

#include <librsync.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/utf8.h"

namespace {

// librsync writes its own diagnostics to standard error unless told
// otherwise; they belong in the process log.
void TraceToLog(rs_loglevel level, const char* msg) {
  // Its lines carry their own "librsync: " prefix and newline.
  std::string text = msg;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) {
    text.pop_back();
  }
  if (level <= RS_LOG_ERR) {
    Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): %s\n", __LINE__, text.c_str());
  } else {
    Logger::LogMsg(Logger::L_DEBUG, "rsapi_debug", "[DEBUG] rsapi(%d): %s\n", __LINE__,
                   text.c_str());
  }
}

void SetUpTrace() {
  static std::once_flag once;
  std::call_once(once, [] { rs_trace_to(TraceToLog); });
}

int FromRsResult(rs_result r) {
  switch (r) {
    case RS_DONE:
      return ERR_OK;
    case RS_IO_ERROR:
      return ERR_IO;
    case RS_MEM_ERROR:
      return ERR_SYS;
    case RS_SYNTAX_ERROR:
    case RS_INPUT_ENDED:
    case RS_BAD_MAGIC:
    case RS_CORRUPT:
    case RS_UNIMPLEMENTED:
    case RS_PARAM_ERROR:
      return ERR_INVAL;
    default:
      return ERR_INT;
  }
}

// Owns one stdio stream; the close of an output is checked by Close, since
// buffered data meets the disk only then.
class File {
 public:
  File() = default;
  ~File() {
    if (m_fp != nullptr) {
      fclose(m_fp);
    }
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int Open(const std::wstring& path, const char* mode) {
    std::string native;
    // A zero character would end the path early and name another file.
    if (NativeStrToUTF8(path, native) != 0 || native.find('\0') != std::string::npos) {
      return ERR_INVAL;
    }
    m_fp = fopen(native.c_str(), mode);
    if (m_fp == nullptr) {
      const int err = errno;
      Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): cannot open %s: %d\n",
                     __LINE__, native.c_str(), err);
      return err == ENOENT ? ERR_NOENT : ERR_IO;
    }
    return ERR_OK;
  }

  // Opens `path` for writing, truncating it, unless it is one of the open
  // `inputs` under this or another name: truncating it would destroy the
  // very input the output is made from.
  int OpenOutput(const std::wstring& path, std::initializer_list<const File*> inputs) {
    std::string native;
    if (NativeStrToUTF8(path, native) != 0 || native.find('\0') != std::string::npos) {
      return ERR_INVAL;
    }
    struct stat out_st;
    if (stat(native.c_str(), &out_st) == 0) {
      for (const File* in : inputs) {
        struct stat in_st;
        if (in->m_fp != nullptr && fstat(fileno(in->m_fp), &in_st) == 0 &&
            in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino) {
          Logger::LogMsg(Logger::L_ERR, "rsapi_debug",
                         "[ERROR] rsapi(%d): output %s is also an input\n", __LINE__,
                         native.c_str());
          return ERR_INVAL;
        }
      }
    }
    return Open(path, "wbe");
  }

  int Close() {
    FILE* fp = m_fp;
    m_fp = nullptr;
    return fp != nullptr && fclose(fp) != 0 ? ERR_IO : ERR_OK;
  }

  FILE* get() const { return m_fp; }

 private:
  FILE* m_fp = nullptr;
};

int Finish(rs_result r, const char* what, File& out) {
  int rc = FromRsResult(r);
  if (r != RS_DONE) {
    Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): %s: %s\n", __LINE__, what,
                   rs_strerror(r));
  }
  const int close_rc = out.Close();
  if (rc == ERR_OK && close_rc != ERR_OK) {
    Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): %s: write error %d\n",
                   __LINE__, what, errno);
    rc = close_rc;
  }
  return rc;
}

}  // namespace

int RSCalcSign(const std::wstring& input, const std::wstring& signature) {
  SetUpTrace();
  File in;
  File out;
  int rc = in.Open(input, "rbe");
  if (rc != ERR_OK || (rc = out.OpenOutput(signature, {&in})) != ERR_OK) {
    return rc;
  }
  const rs_result r =
      rs_sig_file(in.get(), out.get(), kRSBlockBytes, kRSStrongSumBytes, RS_MD4_SIG_MAGIC, nullptr);
  return Finish(r, "signature", out);
}

int RSCalcDelta(const std::wstring& signature, const std::wstring& input,
                const std::wstring& delta) {
  SetUpTrace();
  File sig;
  int rc = sig.Open(signature, "rbe");
  if (rc != ERR_OK) {
    return rc;
  }
  rs_signature_t* sumset = nullptr;
  rs_result r = rs_loadsig_file(sig.get(), &sumset, nullptr);
  sig.Close();
  if (r == RS_DONE) {
    r = rs_build_hash_table(sumset);
  }
  if (r != RS_DONE) {
    Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): load signature: %s\n",
                   __LINE__, rs_strerror(r));
    if (sumset != nullptr) {
      rs_free_sumset(sumset);
    }
    return FromRsResult(r);
  }
  File in;
  File out;
  rc = in.Open(input, "rbe");
  if (rc == ERR_OK && (rc = out.OpenOutput(delta, {&in})) == ERR_OK) {
    rc = Finish(rs_delta_file(sumset, in.get(), out.get(), nullptr), "delta", out);
  }
  rs_free_sumset(sumset);
  return rc;
}

int RSPatchFile(const std::wstring& basis, const std::wstring& delta, const std::wstring& output) {
  SetUpTrace();
  File base;
  File del;
  File out;
  int rc = base.Open(basis, "rbe");
  if (rc != ERR_OK || (rc = del.Open(delta, "rbe")) != ERR_OK ||
      (rc = out.OpenOutput(output, {&base, &del})) != ERR_OK) {
    return rc;
  }
  return Finish(rs_patch_file(base.get(), del.get(), out.get(), nullptr), "patch", out);
}
