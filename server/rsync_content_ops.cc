/*
 * Provides the content routines through librsync and the rsapi helpers. Digest, signature,
 * combined signature-and-digest and patch go straight to rsapi, with paths converted from UTF-8.
 * Delta drives a librsync delta job itself: it loads and hashes the signature, opens input and
 * output, then repeats three steps: refill a fixed input buffer, run one job step, write what it
 * produced. The time limit is checked before each step. Codes from rsapi pass through, librsync
 * failures become ERR_INVAL, and file failures become ERR_IO.
 */
#include "server/rsync_content_ops.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include <librsync.h>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"
#include "rsapi/md4.h"
#include "rsapi/rsapi.h"

namespace {

const char kTag[] = "server_debug";

// Input and output are moved in pieces of this size, and the time limit is
// looked at between pieces.
constexpr size_t kDeltaPieceBytes = 1 << 16;

// Deleters that free the sumset and the job on every return path.
struct SumsetFreer {
  void operator()(rs_signature_t* s) const { rs_free_sumset(s); }
};
struct JobFreer {
  void operator()(rs_job_t* j) const { rs_job_free(j); }
};

int LoadSignature(const std::string& path, std::unique_ptr<rs_signature_t, SumsetFreer>* out) {
  // The "e" mode flag opens the file close-on-exec on glibc.
  ScopedFile fp(fopen(path.c_str(), "rbe"));
  if (fp == nullptr) {
    return ERR_IO;
  }
  rs_signature_t* sumset = nullptr;
  rs_result r = rs_loadsig_file(fp.get(), &sumset, nullptr);
  // Taken into *out before the result is checked, so a partly loaded sumset is still freed on
  // failure.
  out->reset(sumset);
  if (r == RS_DONE) {
    // The hash table must exist before a delta job can match input blocks against the sumset.
    r = rs_build_hash_table(sumset);
  }
  if (r != RS_DONE) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server(%d): signature '%s': %s\n", __LINE__,
                   path.c_str(), rs_strerror(r));
    return ERR_INVAL;
  }
  return 0;
}

}  // namespace

int RsyncContentOps::Md4Hex(const std::string& path, std::string* hex) {
  unsigned char digest[kMD4DigestBytes];
  const int rc = RSCalcMD4(FromUTF8(path), digest);
  if (rc < 0) {
    return rc;
  }
  *hex = ToUTF8(RSMD4Hex(digest));
  return 0;
}

int RsyncContentOps::Signature(const std::string& in, const std::string& sig_out) {
  return RSCalcSign(FromUTF8(in), FromUTF8(sig_out));
}

int RsyncContentOps::SignatureAndMd4Hex(const std::string& in, const std::string& sig_out,
                                        std::string* hex) {
  unsigned char digest[kMD4DigestBytes];
  // One read of the file feeds both the signature and the digest.
  const int rc = RSCalcSignAndMD4(FromUTF8(in), FromUTF8(sig_out), digest);
  if (rc < 0) {
    return rc;
  }
  *hex = ToUTF8(RSMD4Hex(digest));
  return 0;
}

int RsyncContentOps::Delta(const std::string& sig, const std::string& in,
                           const std::string& delta_out, int64_t limit_ms) {
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<rs_signature_t, SumsetFreer> sumset;
  int rc = LoadSignature(sig, &sumset);
  if (rc < 0) {
    return rc;
  }
  ScopedFile input(fopen(in.c_str(), "rbe"));
  // The output is created only once the input opened, so a missing input leaves no delta file
  // behind.
  ScopedFile output(input != nullptr ? fopen(delta_out.c_str(), "wbe") : nullptr);
  std::unique_ptr<rs_job_t, JobFreer> job(rs_delta_begin(sumset.get()));
  if (input == nullptr || output == nullptr || job == nullptr) {
    return ERR_IO;
  }
  // Driven piece by piece rather than in one call, so that a delta of a
  // huge file can be given up before the client tires of waiting.
  std::vector<char> in_buf(kDeltaPieceBytes), out_buf(kDeltaPieceBytes);
  rs_buffers_t b;
  memset(&b, 0, sizeof(b));
  b.next_in = in_buf.data();
  rs_result r = RS_BLOCKED;
  while (r == RS_BLOCKED) {
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // A limit of 0 fails on the first pass, before any input is read.
    if (limit_ms >= 0 && spent.count() >= limit_ms) {
      return ERR_TIMEOUT;
    }
    // Refills only while input remains and the buffer has room. Unconsumed bytes move to the front
    // and the rest is read in. Example: 1000 bytes left of 65536 are moved down, and up to 64536
    // more are read.
    if (!b.eof_in && b.avail_in < in_buf.size()) {
      memmove(in_buf.data(), b.next_in, b.avail_in);
      const size_t n =
          fread(in_buf.data() + b.avail_in, 1, in_buf.size() - b.avail_in, input.get());
      if (ferror(input.get())) {
        return ERR_IO;
      }
      b.next_in = in_buf.data();
      b.avail_in += n;
      // eof_in tells librsync no more input will come, which lets the job finish its last
      // commands.
      b.eof_in = feof(input.get()) ? 1 : 0;
    }
    b.next_out = out_buf.data();
    b.avail_out = out_buf.size();
    // RS_BLOCKED means the job wants more input or output room; any other result ends the loop.
    r = rs_job_iter(job.get(), &b);
    const size_t produced = out_buf.size() - b.avail_out;
    if (produced > 0 && fwrite(out_buf.data(), 1, produced, output.get()) != produced) {
      return ERR_IO;
    }
  }
  if (r != RS_DONE) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] server(%d): delta of '%s': %s\n", __LINE__,
                   in.c_str(), rs_strerror(r));
    return ERR_INVAL;
  }
  // The written delta meets the disk only at its close.
  return fclose(output.release()) == 0 ? 0 : ERR_IO;
}

int RsyncContentOps::Patch(const std::string& basis, const std::string& delta,
                           const std::string& out) {
  return RSPatchFile(FromUTF8(basis), FromUTF8(delta), FromUTF8(out));
}
