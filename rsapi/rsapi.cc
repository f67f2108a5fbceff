#include "rsapi/rsapi.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <librsync.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"
#include "rsapi/md4.h"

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

// Owns one stdio stream of a regular file; the close of an output is
// checked by Close, since buffered data meets the disk only then.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  int Open(const std::wstring& path) { return OpenWith(path, 0, "rb"); }

  // Opens `path` for writing and empties it, unless it is one of the open
  // `inputs` under this or another name: emptying it would destroy the very
  // input the output is made from. The check is made on the opened file, so
  // nothing can change places between the check and the truncation.
  int OpenOutput(const std::wstring& path, std::initializer_list<const File*> inputs) {
    const int rc = OpenWith(path, kOpenWrite, "wb");
    if (rc != ERR_OK) {
      return rc;
    }
    struct stat out_st;
    if (fstat(m_fd, &out_st) != 0) {
      m_file.reset();
      return ERR_IO;
    }
    for (const File* in : inputs) {
      struct stat in_st;
      if (in->m_file != nullptr && fstat(in->m_fd, &in_st) == 0 && in_st.st_dev == out_st.st_dev &&
          in_st.st_ino == out_st.st_ino) {
        Logger::LogMsg(Logger::L_ERR, "rsapi_debug",
                       "[ERROR] rsapi(%d): output %s is also an input\n", __LINE__,
                       m_native.c_str());
        m_file.reset();
        return ERR_INVAL;
      }
    }
    // An empty output (a temporary file made for it) is not truncated: on
    // ext4 that would make the close write the file out at once.
    if (out_st.st_size > 0 && ftruncate(m_fd, 0) != 0) {
      const int err = errno;
      Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): cannot open %s: %d\n",
                     __LINE__, m_native.c_str(), err);
      m_file.reset();
      return ERR_IO;
    }
    return ERR_OK;
  }

  int Close() {
    FILE* fp = m_file.release();
    m_fd = -1;
    return fp != nullptr && fclose(fp) != 0 ? ERR_IO : ERR_OK;
  }

  FILE* get() const { return m_file.get(); }

 private:
  // A zero character would end the path early and name another file; a
  // named pipe would block the open (and a device the whole run).
  int OpenWith(const std::wstring& path, int flags, const char* mode) {
    if (WideToNativePath(path, m_native) != 0) {
      return ERR_INVAL;
    }
    ScopedFd fd;
    int err = 0;
    if (OpenRegularFile(m_native, flags, &fd, &err) == 0) {
      const int number = fd.get();
      m_file = FdStream(&fd, mode);
      if (m_file != nullptr) {
        m_fd = number;
        return ERR_OK;
      }
      err = errno;
    }
    Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): cannot open %s: %d\n",
                   __LINE__, m_native.c_str(), err);
    return err == ENOENT ? ERR_NOENT : ERR_IO;
  }

  ScopedFile m_file;
  int m_fd = -1;  // the stream's descriptor, which a writing stream does not show
  std::string m_native;
};

struct SumsetFree {
  void operator()(rs_signature_t* sumset) const { rs_free_sumset(sumset); }
};
using ScopedSumset = std::unique_ptr<rs_signature_t, SumsetFree>;

// A stream that passes writes to `out` until `left` bytes have gone, and
// refuses the rest. Lives on the stack of one patch.
struct CappedSink {
  FILE* out;
  uint64_t left;
  bool over = false;
};

// A cookie stream's write reports a failure as 0 bytes written: glibc takes
// a negative count for a length.
ssize_t CappedWrite(void* cookie, const char* buf, size_t len) {
  CappedSink* sink = static_cast<CappedSink*>(cookie);
  if (len > sink->left) {
    sink->over = true;
    errno = EFBIG;
    return 0;
  }
  const size_t n = fwrite(buf, 1, len, sink->out);
  sink->left -= n;
  return static_cast<ssize_t>(n);
}

struct JobFree {
  void operator()(rs_job_t* job) const { rs_job_free(job); }
};
using ScopedJob = std::unique_ptr<rs_job_t, JobFree>;

constexpr size_t kStreamBytes = 256 * 1024;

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
  // A full disk is no fault of the input: the caller waits for space
  // instead of blaming the basis or the delta.
  const int write_err = StreamWriteErrno();
  if (rc != ERR_OK && (write_err == ENOSPC || write_err == EDQUOT)) {
    rc = ERR_DISKFULL;
  }
  return rc;
}

}  // namespace

int RSCalcSign(const std::wstring& input, const std::wstring& signature) {
  SetUpTrace();
  File in;
  File out;
  int rc = in.Open(input);
  if (rc != ERR_OK || (rc = out.OpenOutput(signature, {&in})) != ERR_OK) {
    return rc;
  }
  const rs_result r =
      rs_sig_file(in.get(), out.get(), kRSBlockBytes, kRSStrongSumBytes, RS_MD4_SIG_MAGIC, nullptr);
  return Finish(r, "signature", out);
}

namespace {

// Runs a signature job over the content that `fill` hands out, piece by
// piece into `bufs` (eof_in set with the last; false on a read failure),
// feeding each piece to the digest as well; the signature goes to `out`.
template <class Fill>
int SignAndDigest(Fill fill, File& out, unsigned char digest[kMD4DigestBytes]) {
  MD4Stream md4;
  if (!md4.Ok()) {
    return ERR_SYS;
  }
  ScopedJob job(rs_sig_begin(kRSBlockBytes, kRSStrongSumBytes, RS_MD4_SIG_MAGIC));
  std::vector<char> out_buf(kStreamBytes);
  rs_buffers_t bufs = {};
  rs_result r = RS_BLOCKED;
  while (r == RS_BLOCKED) {
    // Each piece goes to the digest and to the signature job, which may take
    // it over several turns.
    if (bufs.avail_in == 0 && !bufs.eof_in) {
      if (!fill(&bufs)) {
        r = RS_IO_ERROR;
        break;
      }
      if (!md4.Update(bufs.next_in, bufs.avail_in)) {
        r = RS_MEM_ERROR;
        break;
      }
    }
    bufs.next_out = out_buf.data();
    bufs.avail_out = out_buf.size();
    r = rs_job_iter(job.get(), &bufs);
    const size_t produced = out_buf.size() - bufs.avail_out;
    if (produced > 0 && fwrite(out_buf.data(), 1, produced, out.get()) != produced) {
      r = RS_IO_ERROR;
    }
  }
  if (r == RS_DONE && !md4.Final(digest)) {
    r = RS_MEM_ERROR;
  }
  return Finish(r, "signature", out);
}

}  // namespace

int RSCalcSignAndMD4(const std::wstring& input, const std::wstring& signature,
                     unsigned char digest[kMD4DigestBytes]) {
  SetUpTrace();
  File in;
  File out;
  int rc = in.Open(input);
  if (rc != ERR_OK || (rc = out.OpenOutput(signature, {&in})) != ERR_OK) {
    return rc;
  }
  std::vector<char> in_buf(kStreamBytes);
  auto read_piece = [&](rs_buffers_t* bufs) {
    const size_t n = fread(in_buf.data(), 1, in_buf.size(), in.get());
    if (n < in_buf.size()) {
      if (ferror(in.get())) {
        return false;
      }
      bufs->eof_in = 1;
    }
    bufs->next_in = in_buf.data();
    bufs->avail_in = n;
    return true;
  };
  return SignAndDigest(read_piece, out, digest);
}

int RSCalcSignAndMD4Bytes(const std::string& content, const std::wstring& signature,
                          unsigned char digest[kMD4DigestBytes]) {
  SetUpTrace();
  File out;
  const int rc = out.OpenOutput(signature, {});
  if (rc != ERR_OK) {
    return rc;
  }
  // librsync reads through a non-const pointer but never writes there.
  auto whole = [&](rs_buffers_t* bufs) {
    bufs->next_in = const_cast<char*>(content.data());
    bufs->avail_in = content.size();
    bufs->eof_in = 1;
    return true;
  };
  return SignAndDigest(whole, out, digest);
}

int RSCalcDelta(const std::wstring& signature, const std::wstring& input,
                const std::wstring& delta) {
  SetUpTrace();
  File sig;
  int rc = sig.Open(signature);
  if (rc != ERR_OK) {
    return rc;
  }
  rs_signature_t* loaded = nullptr;
  rs_result r = rs_loadsig_file(sig.get(), &loaded, nullptr);
  ScopedSumset sumset(loaded);
  sig.Close();
  if (r == RS_DONE) {
    r = rs_build_hash_table(sumset.get());
  }
  if (r != RS_DONE) {
    Logger::LogMsg(Logger::L_ERR, "rsapi_debug", "[ERROR] rsapi(%d): load signature: %s\n",
                   __LINE__, rs_strerror(r));
    return FromRsResult(r);
  }
  File in;
  File out;
  rc = in.Open(input);
  if (rc == ERR_OK && (rc = out.OpenOutput(delta, {&in})) == ERR_OK) {
    rc = Finish(rs_delta_file(sumset.get(), in.get(), out.get(), nullptr), "delta", out);
  }
  return rc;
}

namespace {

// The basis and the delta for reading and the output for writing, as a
// patch needs them; ERR_OK or the first failure.
int OpenPatchFiles(const std::wstring& basis, const std::wstring& delta, const std::wstring& output,
                   File* base, File* del, File* out) {
  int rc = base->Open(basis);
  if (rc != ERR_OK || (rc = del->Open(delta)) != ERR_OK ||
      (rc = out->OpenOutput(output, {base, del})) != ERR_OK) {
    return rc;
  }
  return ERR_OK;
}

}  // namespace

int RSPatchFile(const std::wstring& basis, const std::wstring& delta, const std::wstring& output) {
  SetUpTrace();
  File base;
  File del;
  File out;
  const int rc = OpenPatchFiles(basis, delta, output, &base, &del, &out);
  if (rc != ERR_OK) {
    return rc;
  }
  return Finish(rs_patch_file(base.get(), del.get(), out.get(), nullptr), "patch", out);
}

int RSPatchFile(const std::wstring& basis, const std::wstring& delta, const std::wstring& output,
                uint64_t max_output) {
  SetUpTrace();
  File base;
  File del;
  File out;
  const int rc = OpenPatchFiles(basis, delta, output, &base, &del, &out);
  if (rc != ERR_OK) {
    return rc;
  }
  CappedSink sink{out.get(), max_output};
  cookie_io_functions_t io = {nullptr, CappedWrite, nullptr, nullptr};
  FILE* capped = fopencookie(&sink, "w", io);
  if (capped == nullptr) {
    out.Close();
    return ERR_SYS;
  }
  rs_result r = rs_patch_file(base.get(), del.get(), capped, nullptr);
  // The cookie's buffer reaches the sink only here.
  if (fclose(capped) != 0 && r == RS_DONE) {
    r = RS_IO_ERROR;
  }
  if (sink.over) {
    Logger::LogMsg(Logger::L_ERR, "rsapi_debug",
                   "[ERROR] rsapi(%d): patch: the delta makes more than %llu bytes\n", __LINE__,
                   static_cast<unsigned long long>(max_output));
    out.Close();
    return ERR_INVAL;
  }
  return Finish(r, "patch", out);
}
