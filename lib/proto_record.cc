/*
 * Writes and reads the fixed records of requests and replies as ordered runs of sections on a
 * channel, each through one SectionWriter or SectionReader, so the first failing section ends the
 * record and the later ones are skipped. Readers return the first error, or else the last
 * section's result, through ReaderResult. The two version records share one text form,
 * "major.minor.build", which one helper pair formats and parses; they differ only in the section
 * and log words held in a VersionKind.
 */
#include "lib/proto_record.h"

#include <cstdio>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/proto_common.h"
#include "lib/proto_sections.h"

namespace {

// Component whose thresholds decide whether the debug lines of these records are written.
constexpr const char* kTag = "proto_common_debug";
// Records are parts of exchanges: their failures are logged at debug level
// and judged by the routine that reads or writes the exchange.
constexpr SectionLog kLog = {kTag, "proto-common"};
// A version text is three decimal numbers; more than this is not one.
constexpr size_t kVersionTextMax = 32;

// A reader's result: the error of its first failure, else that of its last
// section, as a single section reader would return it.
int ReaderResult(SectionReader& r) {
  // Done yields 0 or the first failure's negative error; on success the last section's own result
  // is returned instead, as a reader's byte count.
  const int rc = r.Done();
  return rc < 0 ? rc : r.last();
}

// The two version records: the same text in different sections.
struct VersionKind {
  uint8_t sec;
  const char* name;
  // Log words for a failed send; only "%s" in them is filled, with the error's text.
  const char* send_failed;
  const char* recv_failed;
};
constexpr VersionKind kFilterVersion = {SPROTO_ID_FILTER_VERSION, "FilterVersion",
                                        "WriteFilterVersion: fail to send version. %s.\n",
                                        "ReadFilterVersion: fail to recv version. %s.\n"};
constexpr VersionKind kProtocolVersion = {SPROTO_ID_PROTO_VERSION_2, "ProtocolVersion",
                                          "WriteProtocolVersion: fail to send version. %s.\n",
                                          "ReadProtocolVersion: fail to recv version. %s.\n"};

// The buffer is one byte longer than the limit, so the largest three 32-bit numbers (32
// characters) still fit with the terminator. A formatting error or a longer text is kept as
// ERR_SYS, and Step then runs nothing, so no section is sent.
int WriteVersionText(Channel& ch, const VersionKind& kind, uint32_t major, uint32_t minor,
                     uint32_t build) {
  char text[kVersionTextMax + 1];
  const int n = snprintf(text, sizeof(text), "%u.%u.%u", major, minor, build);
  SectionWriter w(ch, kLog);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(text)) {
    w.Failf(ERR_SYS, __LINE__, "Write%s: snprintf: %s (%d).\n", kind.name, "formatting failed", n);
  }
  // Reached with a usable n only: once Failf has kept a failure, Step skips the lambda and the
  // cast is never used.
  w.Step([&] { return ProtoWriteSection(ch, kind.sec, text, static_cast<size_t>(n)); },
         kind.send_failed);
  return w.Done();
}

int ReadVersionText(Channel& ch, const VersionKind& kind, uint32_t* major, uint32_t* minor,
                    uint32_t* build) {
  // Room for a terminator after at most kVersionTextMax received bytes.
  char text[kVersionTextMax + 1];
  size_t len = 0;
  SectionReader r(ch, kLog);
  r.Section(kind.sec, text, kVersionTextMax, len, kind.recv_failed);
  // Section bytes carry no terminator; len stays 0 when the step is skipped, so sscanf always gets
  // a terminated string.
  text[len] = '\0';
  unsigned a = 0, b = 0, c = 0;
  const int n = sscanf(text, "%u.%u.%u", &a, &b, &c);
  // Only a text parsed into all three numbers counts: "4.0" gives n == 2 and fails with ERR_PROTO.
  // An earlier section failure is kept and not overwritten.
  if (r.ok() && n != 3) {
    r.Failf(ERR_PROTO, __LINE__, "Read%s: sscanf: %s (%d).\n", kind.name, text, n);
  }
  // Outputs change only on full success, so after any failure the caller's record keeps its old
  // values.
  if (r.ok()) {
    *major = a;
    *minor = b;
    *build = c;
  }
  return ReaderResult(r);
}

}  // namespace

int ProtoWriteObjectId(Channel& ch, const ObjectID& obj) {
  SectionWriter w(ch, kLog);
  // No words: these steps keep an empty text on failure, so Done logs nothing and the layer below
  // speaks for it.
  w.Section(SPROTO_ID_SID, obj.sync_id, nullptr);
  w.Section(SPROTO_ID_PATH, obj.path, nullptr);
  return w.Done();
}

int ProtoReadObjectId(Channel& ch, ObjectID& obj) {
  SectionReader r(ch, kLog);
  r.Section(SPROTO_ID_SID, obj.sync_id, nullptr);
  r.Section(SPROTO_ID_PATH, obj.path, nullptr);
  return ReaderResult(r);
}

int ProtoWriteView(Channel& ch, const View& view) {
  SectionWriter w(ch, kLog);
  w.Section(SPROTO_ID_VIEW_ID, view.view_id, "WriteView: fail to send view id. %s.\n");
  w.Section(SPROTO_ID_VIEW_NAME, view.name, "WriteView: fail to send view name. %s.\n");
  return w.Done();
}

int ProtoReadView(Channel& ch, View& view) {
  SectionReader r(ch, kLog);
  r.Section(SPROTO_ID_VIEW_ID, view.view_id, "ReadView: fail to recv view id. %s.\n");
  r.Section(SPROTO_ID_VIEW_NAME, view.name, "ReadView: fail to recv view name. %s.\n");
  return ReaderResult(r);
}

int ProtoWriteObjectMetadata(Channel& ch, const ObjectMetadata& meta) {
  SectionWriter w(ch, kLog);
  // The reader expects this same order: size, time, hash.
  w.Section(SPROTO_ID_FILESIZE, meta.size, "WriteObjectMetadata: Failed to send size. %s\n");
  w.Section(SPROTO_ID_FILETIME, meta.mtime,
            "WriteObjectMetadata: Failed to send modified time. %s\n");
  w.Section(SPROTO_ID_FILEHASH, meta.hash,
            "WriteObjectMetadata: Failed to send file checksum. %s\n");
  return w.Done();
}

int ProtoReadObjectMetadata(Channel& ch, ObjectMetadata& meta) {
  SectionReader r(ch, kLog);
  r.Section(SPROTO_ID_FILESIZE, meta.size, "ReadObjectMetadata: Failed to parse size. %s\n");
  r.Section(SPROTO_ID_FILETIME, meta.mtime,
            "ReadObjectMetadata: Failed to parse modified time. %s\n");
  r.Section(SPROTO_ID_FILEHASH, meta.hash, "ReadObjectMetadata: Failed to parse file hash. %s\n");
  return ReaderResult(r);
}

int ProtoWriteCommonAttributeBlock(Channel& ch, const CommonAttributeBlock& attr) {
  // A single section needs no step tracking; its own result is returned as is.
  return ProtoWriteSection(ch, SPROTO_ID_FILETIME, attr.mtime);
}

int ProtoReadCommonAttributeBlock(Channel& ch, CommonAttributeBlock& attr) {
  return ProtoReadSection(ch, SPROTO_ID_FILETIME, attr.mtime);
}

int ProtoWriteFilterVersion(Channel& ch, const FilterVersion& v) {
  return WriteVersionText(ch, kFilterVersion, v.major, v.minor, v.build);
}

int ProtoReadFilterVersion(Channel& ch, FilterVersion& v) {
  return ReadVersionText(ch, kFilterVersion, &v.major, &v.minor, &v.build);
}

int ProtoWriteProtocolVersion(Channel& ch, const ProtocolVersion& v) {
  return WriteVersionText(ch, kProtocolVersion, v.major, v.minor, v.build);
}

int ProtoReadProtocolVersion(Channel& ch, ProtocolVersion& v) {
  return ReadVersionText(ch, kProtocolVersion, &v.major, &v.minor, &v.build);
}
