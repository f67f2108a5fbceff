// Signatures, deltas and patches of whole files in the rsync format of the
// protocol: MD4 signatures (RS_MD4_SIG_MAGIC) of 2048-byte blocks with
// 8-byte strong sums.
//
// Every routine opens its files itself (inputs first, then the output; a
// later file is not touched when an earlier one cannot be opened or, for the
// signature, loaded), truncates an existing output, closes everything before
// it returns, and never deletes an output it wrote in part. An output that
// is an input file (under any name) is refused, never truncated. Results: 0,
// or a negative ERR_* code (ERR_NOENT for a missing input, ERR_IO for other
// file errors, ERR_DISKFULL when the output cannot be written for want of
// space (ENOSPC, EDQUOT), ERR_INVAL for a corrupt signature or delta, an
// output that is an input, or a path holding a zero character, ERR_SYS for
// lack of memory, ERR_INT otherwise). Every file must be a regular file: a named
// pipe or a device is refused with ERR_IO at once, never waited on. Safe to
// call from several threads at once.
#ifndef DODORUZAVE_RSAPI_RSAPI_H_
#define DODORUZAVE_RSAPI_RSAPI_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "rsapi/md4.h"

constexpr size_t kRSBlockBytes = 2048;
constexpr size_t kRSStrongSumBytes = 8;

int RSCalcSign(const std::wstring& input, const std::wstring& signature);
// RSCalcSign and RSCalcMD4 (md4.h) of the same content in one read of the
// input: the signature into `signature`, the digest into `digest`.
int RSCalcSignAndMD4(const std::wstring& input, const std::wstring& signature,
                     unsigned char digest[kMD4DigestBytes]);
// The same for content held in memory: its signature into `signature`, its
// digest into `digest`.
int RSCalcSignAndMD4Bytes(const std::string& content, const std::wstring& signature,
                          unsigned char digest[kMD4DigestBytes]);
int RSCalcDelta(const std::wstring& signature, const std::wstring& input,
                const std::wstring& delta);
int RSPatchFile(const std::wstring& basis, const std::wstring& delta, const std::wstring& output);
// The same, for a delta from a peer that is not trusted: one that makes
// more than `max_output` bytes is refused with ERR_INVAL as soon as it
// does (a small delta can repeat its basis without end), with at most
// `max_output` bytes written.
int RSPatchFile(const std::wstring& basis, const std::wstring& delta, const std::wstring& output,
                uint64_t max_output);

#endif  // DODORUZAVE_RSAPI_RSAPI_H_
