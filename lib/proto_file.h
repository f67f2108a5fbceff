// The file transfer framing: the body of an upload or a download, in both
// directions.
//
//   SPROTO_ID_DELTATYPE  is_delta (whole content 0, rsync delta 1)
//   SPROTO_ID_DELTALEN   total length in bytes
//   then, while bytes remain: SPROTO_ID_DELTAID (block number from 0) and
//   SPROTO_ID_DELTADATA (1..8192 bytes). A zero total sends no blocks.
#ifndef DODORUZAVE_LIB_PROTO_FILE_H_
#define DODORUZAVE_LIB_PROTO_FILE_H_

#include <cstdint>
#include <cstdio>
#include <string>

class Channel;

// Sends the content of an open stream, from its start, block by block, each
// block flushed at once. The total announced is the stream's size when the
// call begins; exactly that many bytes are sent. Returns 0, the channel's
// error, or ERR_SYS when the size cannot be taken, a read fails or the
// stream ends before the announced total (the receiver could never finish).
int ProtoWriteFile(Channel& ch, uint8_t is_delta, FILE* fp);
// The same for the file at `path`: ERR_SYS when it cannot be opened.
int ProtoWriteFile(Channel& ch, uint8_t is_delta, const std::wstring& path);
// The same for content held in memory.
int ProtoWriteBytes(Channel& ch, uint8_t is_delta, const std::string& bytes);

// Receives a transfer into `path` (created or truncated). The peer is not
// trusted: a block number out of order, an empty block, or a block that
// would go past the announced total is ERR_PROTO, so that a broken or
// hostile peer can neither fill the disk nor keep us reading for ever.
// Returns 0, the channel's error, ERR_PROTO, ERR_DISKFULL when `path`
// cannot be written for want of space (ENOSPC, EDQUOT), or ERR_SYS for
// other local failures.
// A partly written file is left for the caller to remove.
int ProtoReadFile(Channel& ch, uint8_t& is_delta, const std::wstring& path);

#endif  // DODORUZAVE_LIB_PROTO_FILE_H_
