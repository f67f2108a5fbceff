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

// The most bytes a transfer may carry for content of `size` bytes: the
// content itself when it comes whole, and for an rsync delta the content
// with the delta's own framing on top (a quarter more and 1 MiB).
uint64_t ProtoMaxTransferBytes(uint8_t is_delta, uint64_t size);

// Receives a transfer into `path` (created or truncated). The peer is not
// trusted: a block number out of order, an empty block, or a block that
// would go past the announced total is ERR_PROTO, so that a broken or
// hostile peer cannot keep us reading for ever. Before anything is
// written, the announced total is judged: more than
// ProtoMaxTransferBytes(type, content_size) is ERR_PROTO; more than the
// free space of the file system that holds `path` (for a delta, together
// with the content it will make) is ERR_DISKFULL, so that a peer cannot
// fill the disk. A write refused for want of space (ENOSPC, EDQUOT) is
// ERR_DISKFULL too. Returns 0, the channel's error, ERR_PROTO,
// ERR_DISKFULL, or ERR_SYS for other local failures. A partly written file
// is left for the caller to remove. Failures are logged here.
int ProtoReadFile(Channel& ch, uint8_t& is_delta, const std::wstring& path, uint64_t content_size);
// The same where the content's size is not known beforehand: the total is
// judged by the free space alone.
int ProtoReadFile(Channel& ch, uint8_t& is_delta, const std::wstring& path);

#endif  // DODORUZAVE_LIB_PROTO_FILE_H_
