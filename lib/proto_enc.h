// Encrypted strings: UTF-8 text scrambled with SyncPassEnc and sent as the
// Base64 text, without terminator. Used for passwords.
#ifndef DODORUZAVE_LIB_PROTO_ENC_H_
#define DODORUZAVE_LIB_PROTO_ENC_H_

#include <cstdint>
#include <string>

class Channel;

// Writers return 0 or an error (ERR_SYS when the text cannot be converted
// or scrambled); readers return the data length or an error (ERR_SYS when
// the text does not decode).
int ProtoWriteEncString(Channel& ch, const std::wstring& value);
int ProtoWriteEncString(Channel& ch, const std::string& value);
int ProtoReadDecString(Channel& ch, std::wstring& value);
int ProtoReadDecString(Channel& ch, std::string& value);

// A section whose value is an encrypted string.
int ProtoWriteEncSection(Channel& ch, uint8_t sec, const std::wstring& value);
int ProtoReadDecSection(Channel& ch, uint8_t sec, std::wstring& value);

#endif  // DODORUZAVE_LIB_PROTO_ENC_H_
