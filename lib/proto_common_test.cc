/*
 * Checks the protocol's wire encodings byte for byte: headers, single sections, whole records, and
 * the refusals of writers and readers. Each case is written into a LoopbackWire, and the bytes it
 * sent are compared with a hex table. The same table is then fed to a fresh wire and read back, so
 * writer and reader are held to one layout. ProtoInit changes a global version, so the header test
 * puts the default back when it ends. Readers are judged by their return value, which for sections
 * is the number of bytes consumed.
 */
#include "lib/proto_common.h"

#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>

#include "lib/base/errors.h"
#include "lib/channel.h"
#include "lib/proto_record.h"
#include "lib/test_peer.h"

namespace {

TEST(ProtoHeaderTest, HeaderCarriesMagicVersionCommandAndLength) {
  struct Case {
    const char* label;
    uint8_t version;
    uint16_t pkt_len;
    uint8_t cmd;
    const char* hex;
  };
  // Eight bytes per header: four fixed magic bytes, then version, command and a two-byte length,
  // most significant first, as the third case shows with version 4 giving 04 and length 0x0102
  // giving 01 02.
  const Case cases[] = {
      {"pull request", kProtoDefaultVersion, 0, SCMD_EVT_PULL, "25 52 18 14 28 06 00 00"},
      {"the TLS upgrade constant", kProtoDefaultVersion, 0, SCMD_REQUEST_SSL,
       "25 52 18 14 28 14 00 00"},
      {"version set at start-up", 4, 0x0102, SCMD_AUTH_2, "25 52 18 14 04 12 01 02"},
  };
  for (const Case& c : cases) {
    // Every later ProtoWriteHeader stamps this version, so the version read back must equal
    // c.version.
    ProtoInit(c.version);
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(ProtoWriteHeader(w.ch, c.pkt_len, c.cmd), 0) << c.label;
    EXPECT_EQ(ToHex(w.Sent()), c.hex) << c.label;

    // The reader gets exactly the expected bytes, not what the writer sent, so a writer fault
    // cannot hide a reader fault.
    LoopbackWire r(HexBytes(c.hex));
    ASSERT_TRUE(r.ok());
    uint16_t len = 0;
    uint8_t cmd = 0;
    uint8_t version = 0;
    EXPECT_EQ(ProtoReadHeader(r.ch, len, cmd, version), 0) << c.label;
    EXPECT_EQ(len, c.pkt_len) << c.label;
    EXPECT_EQ(cmd, c.cmd) << c.label;
    EXPECT_EQ(version, c.version) << c.label;
  }
  // The version is process-wide state; later tests expect the default.
  ProtoInit(kProtoDefaultVersion);
}

TEST(ProtoHeaderTest, WrongMagicIsRefusedOnlyAfterTheWholeHeader) {
  // The first eight bytes carry a wrong magic but still a full header with length 5; the second
  // header is well formed and carries SCMD_REQUEST_CONNECT.
  LoopbackWire w(HexBytes("11 22 33 44 28 0C 00 05  25 52 18 14 28 0E 00 00"));
  ASSERT_TRUE(w.ok());
  // A short time-out is set first, so the reset to 60 seconds by ProtoReadHeader can be seen
  // afterwards.
  w.ch.SetTimeout(3);
  uint16_t len = 0;
  uint8_t cmd = 0;
  uint8_t version = 0;
  EXPECT_EQ(ProtoReadHeader(w.ch, len, cmd, version), ERR_PROTO);
  EXPECT_EQ(w.ch.GetTimeout(), 60u) << "the time-out is reset once the magic has arrived";
  // The next header starts right after the bad one.
  EXPECT_EQ(ProtoReadHeader(w.ch, len, cmd, version), 0);
  EXPECT_EQ(cmd, SCMD_REQUEST_CONNECT);
}

// Out-of-range command ids and error codes get fixed fallback texts, and ProtoGetSecAttr gives
// nullptr for ids without a section. Known sections report their name, value width (8 for
// SPROTO_ID_SID) and head length (3 for SPROTO_ID_PATH: id byte plus two length bytes).
TEST(ProtoHeaderTest, NamesOfCommandsAndOutcomes) {
  EXPECT_STREQ(ProtoCmd2String(0), "Unknown command");
  EXPECT_STREQ(ProtoCmd2String(21), "Unknown command");
  EXPECT_STREQ(ProtoCmd2String(SCMD_REQUEST_SSL), "SCMD_REQUEST_SSL");
  EXPECT_STREQ(ProtoCmd2String(SCMD_AUTH), "SCMD_AUTH");
  EXPECT_STREQ(ProtoGetErroString(4), "Protocol aborted due to invalid argument");
  EXPECT_STREQ(ProtoGetErroString(5), "Unknown protocol error");
  EXPECT_EQ(ProtoGetSecAttr(0), nullptr);
  EXPECT_EQ(ProtoGetSecAttr(42), nullptr);
  ASSERT_NE(ProtoGetSecAttr(SPROTO_ID_PROTO_VERSION_2), nullptr);
  EXPECT_STREQ(ProtoGetSecAttr(SPROTO_ID_SID)->name, "SPROTO_ID_SID");
  EXPECT_EQ(ProtoGetSecAttr(SPROTO_ID_SID)->len, 8);
  EXPECT_EQ(ProtoGetSecAttr(SPROTO_ID_PATH)->headLen, 3);
}

// The writer of one section with `value`.
template <typename T>
std::function<int(Channel&)> Writes(uint8_t sec, T value) {
  // Sections are captured by value, so the lambda can outlive this call inside the case table.
  return [sec, value](Channel& c) { return ProtoWriteSection(c, sec, value); };
}
// Its reader, which must find `value` again in a variable that held `start`.
template <typename T>
std::function<int(Channel&)> ReadsBack(uint8_t sec, T value, T start = T{}) {
  // A non-default `start` shows that the reader overwrites the variable rather than leaving it as
  // it was.
  return [sec, value, start](Channel& c) {
    T v = start;
    const int rc = ProtoReadSection(c, sec, v);
    EXPECT_EQ(v, value);
    return rc;
  };
}

// A reader of one section into a `T`, whose value is not looked at.
template <typename T>
std::function<int(Channel&)> Reads(uint8_t sec) {
  return [sec](Channel& c) {
    T v{};
    return ProtoReadSection(c, sec, v);
  };
}

// One section each: what the writer puts on the wire, and what the reader
// makes of exactly those bytes (its result is the bytes consumed).
TEST(ProtoSectionTest, SectionsOnTheWire) {
  // Text must cross as UTF-8 whatever the locale; "C" knows no accents.
  setlocale(LC_ALL, "C");
  struct Case {
    const char* label;
    std::function<int(Channel&)> write;
    const char* hex;
    std::function<int(Channel&)> read;  // checks the value itself
    int consumed;
  };
  // Three code points of 1, 2 and 3 UTF-8 bytes: with the terminator the length field reads 7, and
  // the reader consumes 3 + 7 = 10.
  const std::wstring accented = L"/\u00e9\u4e2d";
  // Fixed sections are the id byte and then the value, most significant byte first. Text sections
  // are the id, a two-byte length that counts the terminator, the UTF-8 bytes and a zero, so "abc"
  // consumes 3 + 4 = 7 bytes.
  const Case cases[] = {
      {"uint8", Writes(SPROTO_ID_RES, uint8_t{1}), "01 01", ReadsBack(SPROTO_ID_RES, uint8_t{1}),
       2},
      {"uint32", Writes(SPROTO_ID_SEQID, uint32_t{0x01020304}), "0C 01 02 03 04",
       ReadsBack(SPROTO_ID_SEQID, uint32_t{0x01020304}), 5},
      {"uint64", Writes(SPROTO_ID_SID, uint64_t{0x0102030405060708ull}),
       "09 01 02 03 04 05 06 07 08", ReadsBack(SPROTO_ID_SID, uint64_t{0x0102030405060708ull}), 9},
      {"wide string with terminator", Writes(SPROTO_ID_PATH, std::wstring(L"abc")),
       "07 00 04 61 62 63 00", ReadsBack(SPROTO_ID_PATH, std::wstring(L"abc")), 7},
      {"wide string beyond ASCII in the C locale", Writes(SPROTO_ID_PATH, accented),
       "07 00 07 2F C3 A9 E4 B8 AD 00", ReadsBack(SPROTO_ID_PATH, accented), 10},
      {"empty wide string", Writes(SPROTO_ID_SESSION, std::wstring()), "06 00 01 00",
       ReadsBack(SPROTO_ID_SESSION, std::wstring(), std::wstring(L"x")), 4},
      {"byte buffer without terminator",
       [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_PATH, "abc", 3); },
       "07 00 03 61 62 63",
       [](Channel& c) {
         char buf[8];
         size_t len = 0;
         // The raw-buffer reader reports the data length through `len` and adds no terminator, so
         // the value is built from `len` bytes.
         const int rc = ProtoReadSection(c, SPROTO_ID_PATH, buf, sizeof(buf), len);
         EXPECT_EQ(std::string(buf, len), "abc");
         return rc;
       },
       6},
      {"byte string", [](Channel& c) { return ProtoWriteString(c, std::string("abc")); },
       "00 03 61 62 63",
       [](Channel& c) {
         std::string v;
         // ProtoReadString has a two-byte length and no id; it returns the data length, 3, not the
         // 5 bytes on the wire.
         const int rc = ProtoReadString(c, v);
         EXPECT_EQ(v, "abc");
         return rc;
       },
       3},
  };
  for (const Case& c : cases) {
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(c.write(w.ch), 0) << c.label;
    EXPECT_EQ(ToHex(w.Sent()), c.hex) << c.label;

    LoopbackWire r(HexBytes(c.hex));
    ASSERT_TRUE(r.ok());
    SCOPED_TRACE(c.label);
    // The trace names the case for the EXPECT_EQ calls inside c.read as well.
    EXPECT_EQ(c.read(r.ch), c.consumed);
  }
}

TEST(ProtoSectionTest, WritersRefuseMismatchedKindsAndWriteNothing) {
  // kProtoMaxData - 1 characters plus the terminator fill the length field to exactly
  // kProtoMaxData.
  const std::string utf8_limit(kProtoMaxData - 1, 'a');  // plus the terminator: exactly the limit
  struct Case {
    const char* label;
    std::function<int(Channel&)> write;
    int want;
  };
  // A width that does not match the section, an unknown id, or text in a fixed section is
  // ERR_PROTO. An oversize raw buffer is ERR_INVAL, while oversize or unconvertible text fails in
  // conversion as ERR_SYS.
  const Case cases[] = {
      {"4 bytes into a 1-byte section",
       [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_RES, uint32_t{1}); }, ERR_PROTO},
      {"1 byte into an 8-byte section",
       [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_SID, uint8_t{1}); }, ERR_PROTO},
      {"2 bytes: no section has that width",
       [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_SEQID, uint16_t{1}); }, ERR_PROTO},
      {"identifier 0", [](Channel& c) { return ProtoWriteSection(c, 0, uint8_t{1}); }, ERR_PROTO},
      {"identifier 42", [](Channel& c) { return ProtoWriteSection(c, 42, uint8_t{1}); }, ERR_PROTO},
      {"string into a fixed section",
       [](Channel& c) { return ProtoWriteSection(c, SPROTO_ID_SID, std::wstring(L"1")); },
       ERR_PROTO},
      {"buffer beyond 8192 bytes",
       [](Channel& c) {
         const std::string big(kProtoMaxData + 1, 'x');
         return ProtoWriteSection(c, SPROTO_ID_DELTADATA, big.data(), big.size());
       },
       ERR_INVAL},
      {"wide string beyond 8192 UTF-8 bytes",
       [](Channel& c) {
         return ProtoWriteSection(c, SPROTO_ID_PATH, std::wstring(kProtoMaxData, L'a'));
       },
       ERR_SYS},
      {"wide string that is not text",
       [](Channel& c) {
         // 0xD800 is a lone surrogate code unit, which has no UTF-8 form.
         return ProtoWriteSection(c, SPROTO_ID_PATH, std::wstring(1, static_cast<wchar_t>(0xD800)));
       },
       ERR_SYS},
  };
  for (const Case& c : cases) {
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(c.write(w.ch), c.want) << c.label;
    // Each refusal comes before any byte is queued, so a failed write leaves the stream in step
    // with the peer.
    EXPECT_EQ(w.Sent(), "") << c.label;
  }

  LoopbackWire w;
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(
      ProtoWriteSection(w.ch, SPROTO_ID_PATH, std::wstring(utf8_limit.begin(), utf8_limit.end())),
      0);
  // 3 head bytes plus kProtoMaxData bytes of text and terminator.
  EXPECT_EQ(w.Sent().size(), 3 + kProtoMaxData) << "the longest string still goes";
}

TEST(ProtoSectionTest, ReadersRefuseWhatTheyDidNotAskFor) {
  struct Case {
    const char* label;
    const char* hex;
    std::function<int(Channel&)> read;
    int want;
  };
  // A wrong id or width is checked before the value is taken. A length over the buffer or over the
  // limit is refused from the head alone: 20 01 is 8193. Invalid UTF-8 fails in conversion.
  const Case cases[] = {
      {"another section id", "02 01", Reads<uint8_t>(SPROTO_ID_RES), ERR_PROTO},
      {"a width the section does not have", "01 01", Reads<uint32_t>(SPROTO_ID_RES), ERR_PROTO},
      {"data longer than the buffer", "07 00 05 61 62 63 64 65",
       [](Channel& c) {
         char buf[4];
         size_t len = 0;
         return ProtoReadSection(c, SPROTO_ID_PATH, buf, sizeof(buf), len);
       },
       ERR_PROTO},
      {"a string longer than 8192 bytes", "07 20 01", Reads<std::wstring>(SPROTO_ID_PATH),
       ERR_PROTO},
      {"bytes that are not UTF-8", "07 00 02 C3 28", Reads<std::wstring>(SPROTO_ID_PATH), ERR_SYS},
      {"a stream that stops inside a value", "09 00 00", Reads<uint64_t>(SPROTO_ID_SID),
       ERR_TIMEOUT},
  };
  for (const Case& c : cases) {
    LoopbackWire r(HexBytes(c.hex));
    ASSERT_TRUE(r.ok());
    // One second is enough for the truncated 64-bit value to end in ERR_TIMEOUT rather than hang.
    r.ch.SetTimeout(1);
    EXPECT_EQ(c.read(r.ch), c.want) << c.label;
  }
}

TEST(ProtoSectionTest, TextEndsAtTheFirstZeroByte) {
  // The length field says 6 and all 3 + 6 = 9 bytes are consumed, but the text stops at the zero
  // after "ab".
  LoopbackWire r(HexBytes("07 00 06 61 62 00 78 79 00"));
  ASSERT_TRUE(r.ok());
  std::wstring v;
  EXPECT_EQ(ProtoReadSection(r.ch, SPROTO_ID_PATH, v), 9);
  EXPECT_EQ(v, L"ab");
}

TEST(ProtoRecordTest, RecordsOnTheWire) {
  ObjectMetadata meta;
  meta.mtime = 0x11223344;
  meta.size = 5;
  meta.hash = L"ab";
  ObjectID obj;
  obj.sync_id = 7;
  obj.path = L"/d";
  View view;
  view.view_id = 2;
  view.name = L"v";
  FilterVersion fv{1, 2, 30};
  ProtocolVersion pv{4, 0, 0};

  struct Case {
    const char* label;
    std::function<int(Channel&)> write;
    const char* hex;
    std::function<bool(Channel&)> read_back;
  };
  // A metadata record is three sections in turn: the 8-byte size, the 4-byte time and the hash as
  // text. Versions go as dotted text without terminator, so "1.2.30" has length 6.
  const Case cases[] = {
      {"metadata: size, time, hash", [&](Channel& c) { return ProtoWriteObjectMetadata(c, meta); },
       "12 00 00 00 00 00 00 00 05  11 11 22 33 44  10 00 03 61 62 00",
       [&](Channel& c) {
         ObjectMetadata m;
         return ProtoReadObjectMetadata(c, m) > 0 && m.size == meta.size && m.mtime == meta.mtime &&
                m.hash == meta.hash;
       }},
      {"object id", [&](Channel& c) { return ProtoWriteObjectId(c, obj); },
       "09 00 00 00 00 00 00 00 07  07 00 03 2F 64 00",
       [&](Channel& c) {
         ObjectID o;
         return ProtoReadObjectId(c, o) > 0 && o.sync_id == 7 && o.path == L"/d";
       }},
      {"view", [&](Channel& c) { return ProtoWriteView(c, view); },
       "24 00 00 00 00 00 00 00 02  25 00 02 76 00",
       [&](Channel& c) {
         View v;
         return ProtoReadView(c, v) > 0 && v.view_id == 2 && v.name == L"v";
       }},
      {"common attributes",
       [&](Channel& c) { return ProtoWriteCommonAttributeBlock(c, CommonAttributeBlock{9}); },
       "11 00 00 00 09",
       [&](Channel& c) {
         CommonAttributeBlock a;
         return ProtoReadCommonAttributeBlock(c, a) > 0 && a.mtime == 9;
       }},
      {"filter version text", [&](Channel& c) { return ProtoWriteFilterVersion(c, fv); },
       "28 00 06 31 2E 32 2E 33 30",
       [&](Channel& c) {
         FilterVersion f;
         return ProtoReadFilterVersion(c, f) > 0 && f.major == 1 && f.minor == 2 && f.build == 30;
       }},
      {"protocol version text", [&](Channel& c) { return ProtoWriteProtocolVersion(c, pv); },
       "29 00 05 34 2E 30 2E 30",
       [&](Channel& c) {
         ProtocolVersion p;
         return ProtoReadProtocolVersion(c, p) > 0 && p.major == 4 && p.minor == 0;
       }},
  };
  for (const Case& c : cases) {
    LoopbackWire w;
    ASSERT_TRUE(w.ok());
    EXPECT_GE(c.write(w.ch), 0) << c.label;
    // Both sides go through HexBytes and ToHex, so the double spaces that group sections in the
    // tables do not count.
    EXPECT_EQ(ToHex(w.Sent()), ToHex(HexBytes(c.hex))) << c.label;
    LoopbackWire r(HexBytes(c.hex));
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(c.read_back(r.ch)) << c.label;
  }
}

TEST(ProtoRecordTest, VersionTextsMustBeShortAndComplete) {
  const struct {
    const char* label;
    std::string bytes;
  } cases[] = {
      {"40-byte text into the 32-byte buffer", HexBytes("28 00 28") + std::string(40, '1')},
      {"two numbers only", HexBytes("28 00 03 31 2E 32")},
  };
  for (const auto& c : cases) {
    LoopbackWire r(c.bytes);
    ASSERT_TRUE(r.ok());
    FilterVersion f;
    EXPECT_EQ(ProtoReadFilterVersion(r.ch, f), ERR_PROTO) << c.label;
  }
}

}  // namespace
