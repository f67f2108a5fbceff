/*
 * Moves file content over a Channel as a framed transfer: a delta-type section, a total length,
 * then numbered data sections of at most kBlock bytes. The senders differ only in where bytes come
 * from (an open stream, a path or memory); all of them share WriteTransfer, which asks a piece
 * callback for each block in order and flushes it at once. The receiver opens the target first,
 * checks the announced total against size limits and free space, then takes blocks with strictly
 * rising numbers until exactly the total has arrived. Receive errors are kept in rc, and the
 * closing of the file can still change a clean result into a disk-full or system error.
 */
#include "lib/proto_file.h"

#include <errno.h>
#include <sys/types.h>

#include <chrono>
#include <cstring>

#include "lib/base/errors.h"
#include "lib/base/log.h"
#include "lib/base/scoped_fd.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/platform/fs_space.h"
#include "lib/proto_common.h"

namespace {

constexpr const char* kTag = "proto_common_debug";
// One block fills one SPROTO_ID_DELTADATA section at its limit, so the receiver's buffer of the
// same size always fits.
constexpr size_t kBlock = kProtoMaxData;

double NowSec() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The stream's size, leaving it at its start.
int StreamSize(FILE* fp, uint64_t* size) {
  // On failure fseeko or ftello leaves errno set, and the caller reports that errno.
  if (fseeko(fp, 0, SEEK_END) != 0) {
    return -1;
  }
  const off_t end = ftello(fp);
  if (end < 0 || fseeko(fp, 0, SEEK_SET) != 0) {
    return -1;
  }
  *size = static_cast<uint64_t>(end);
  return 0;
}

// The stream of the regular file at `path` (a pipe would block the
// transfer, a device would feed or swallow it without end), opened through
// the one gate with `flags`; nullptr with `*err` (if given) the errno.
ScopedFile OpenStream(const std::wstring& path, int flags, const char* mode, int* err) {
  std::string native;
  ScopedFd fd;
  int open_err = 0;
  // errno is read at once after each failing call, before logging or other calls can change it.
  if (WideToNativePath(path, native) != 0) {
    open_err = errno;
  } else if (OpenRegularFile(native, flags, &fd, &open_err) == 0) {
    ScopedFile file = FdStream(&fd, mode);
    if (file != nullptr) {
      return file;
    }
    open_err = errno;
  }
  if (err != nullptr) {
    *err = open_err;
  }
  return nullptr;
}

// Whether a transfer of `total` bytes may be received at `path`: within
// what its content can need, and within the room left where it goes (a
// delta is followed by the content made from it). 0, ERR_PROTO or
// ERR_DISKFULL, logged here.
int JudgeTotal(const std::wstring& path, uint8_t is_delta, uint64_t total, uint64_t content_size) {
  // UINT64_MAX means the content size is unknown, and then only free space is judged. Example: a
  // delta for 8 MiB of content may carry at most 8 + 2 + 1 = 11 MiB.
  if (content_size != UINT64_MAX && total > ProtoMaxTransferBytes(is_delta, content_size)) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadFile: %llu bytes announced for %s of %llu "
                   "bytes\n",
                   __LINE__, static_cast<unsigned long long>(total),
                   is_delta != 0 ? "a delta of content" : "content",
                   static_cast<unsigned long long>(content_size));
    return ERR_PROTO;
  }
  const size_t slash = path.rfind(L'/');
  // The directory keeps its trailing slash; a bare file name is judged in the current directory.
  const std::wstring dir = slash == std::wstring::npos ? L"." : path.substr(0, slash + 1);
  uint64_t free_bytes = 0;
  if (FSFreeSpace(dir, &free_bytes) != 0) {
    // Nothing to judge by: the writes will tell.
    return 0;
  }
  // Whole content replaces the file, so only the transfer needs room. A delta of known size needs
  // room for both the delta and the content rebuilt from it.
  const uint64_t content = is_delta != 0 && content_size != UINT64_MAX ? content_size : 0;
  // Written as a subtraction so that total + content cannot overflow. Example: 100 bytes free,
  // total 60, content 50: 50 > 40 gives ERR_DISKFULL.
  if (total > free_bytes || content > free_bytes - total) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadFile: %llu bytes announced (content of %llu), "
                   "%llu bytes free at '%s'\n",
                   __LINE__, static_cast<unsigned long long>(total),
                   static_cast<unsigned long long>(content_size),
                   static_cast<unsigned long long>(free_bytes), ToUTF8(dir).c_str());
    return ERR_DISKFULL;
  }
  return 0;
}

bool DiskFull(int err) {
  return err == ENOSPC || err == EDQUOT;
}

// Sends what the transfer has queued; a failure is the transfer's.
int SendQueued(Channel& ch) {
  const int rc = ch.FlushWrite(0);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteFile: Failed to send data. %s\n", __LINE__,
                   GetErrorString(rc));
  }
  return rc;
}

}  // namespace

namespace {

// The framing of a transfer of `size` bytes after its delta type.
// `piece(scratch, want)` gives the next `want` bytes, in `scratch` (kBlock
// bytes) or where they already are; null when they cannot be had (logged
// there).
template <class Piece>
int WriteTransfer(Channel& ch, uint64_t size, Piece piece) {
  // The total goes first, so the receiver can judge it and know when to stop before any block
  // arrives.
  int rc = ProtoWriteSection(ch, SPROTO_ID_DELTALEN, size);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteFile: Failed to send block count. %s\n",
                   __LINE__, GetErrorString(rc));
    return rc;
  }
  const double start = NowSec();
  uint32_t block = 0;
  uint64_t sent = 0;
  // The scratch buffer lives on the stack for the whole loop; callbacks that already hold the
  // bytes return their own pointer instead.
  char scratch[kBlock];
  while (sent < size) {
    // Never more than announced: surplus blocks would be read by the peer
    // as the next sections of the conversation.
    const size_t n = size - sent < kBlock ? static_cast<size_t>(size - sent) : kBlock;
    const char* data = piece(scratch, n);
    if (data == nullptr) {
      return ERR_SYS;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_DELTAID, block);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] proto-common(%d): WriteFile: Failed to send delta id. %s\n", __LINE__,
                     GetErrorString(rc));
      return rc;
    }
    rc = ProtoWriteSection(ch, SPROTO_ID_DELTADATA, data, n);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] proto-common(%d): WriteFile: Failed to send delta data. %s\n",
                     __LINE__, GetErrorString(rc));
      return rc;
    }
    // Flushing each block keeps at most one block queued in the channel.
    rc = SendQueued(ch);
    if (rc < 0) {
      return rc;
    }
    ++block;
    sent += n;
    const double elapsed = NowSec() - start;
    // Progress is logged every 16 blocks, once at least a second has passed. sent / 128 is bytes
    // times 8 over 1024, so the rate is in kilobits per second.
    if (elapsed >= 1.0 && block % 16 == 0) {
      Logger::LogMsg(Logger::L_INFO, kTag,
                     "[INFO] proto-common(%d): FileTransfer: %llu/%llu KB, speed: %f Kb/s\n",
                     __LINE__, static_cast<unsigned long long>(sent / 1024),
                     static_cast<unsigned long long>(size / 1024),
                     static_cast<double>(sent) / (128.0 * elapsed));
    }
  }
  Logger::LogMsg(Logger::L_DEBUG, kTag, "[DEBUG] proto-common(%d): WriteFile: Send %llu bytes\n",
                 __LINE__, static_cast<unsigned long long>(sent));
  rc = SendQueued(ch);
  // The flush's positive count is folded to 0, the documented success value.
  return rc < 0 ? rc : 0;
}

int WriteDeltaType(Channel& ch, uint8_t is_delta) {
  const int rc = ProtoWriteSection(ch, SPROTO_ID_DELTATYPE, is_delta);
  if (rc < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteFile: Failed to get delta type. %s\n", __LINE__,
                   GetErrorString(rc));
  }
  return rc;
}

}  // namespace

int ProtoWriteFile(Channel& ch, uint8_t is_delta, FILE* fp) {
  int rc = WriteDeltaType(ch, is_delta);
  if (rc < 0) {
    return rc;
  }
  uint64_t size = 0;
  if (fp == nullptr || StreamSize(fp, &size) != 0) {
    // A null stream has no errno of its own, so EINVAL stands in for the log.
    const int err = fp == nullptr ? EINVAL : errno;
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): fstat: %s (%d)\n", __LINE__,
                   strerror(err), err);
    return ERR_SYS;
  }
  return WriteTransfer(ch, size, [fp](char* scratch, size_t want) -> const char* {
    // A short read means the file shrank after its size was taken; the transfer cannot send the
    // announced total, so it stops.
    if (fread(scratch, 1, want, fp) == want) {
      return scratch;
    }
    if (ferror(fp)) {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): WriteFile: fread: %s\n",
                     __LINE__, strerror(errno));
    } else {
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): WriteFile: fread: %s\n",
                     __LINE__, "file shorter than announced");
    }
    return nullptr;
  });
}

int ProtoWriteBytes(Channel& ch, uint8_t is_delta, const std::string& bytes) {
  const int rc = WriteDeltaType(ch, is_delta);
  if (rc < 0) {
    return rc;
  }
  size_t at = 0;
  // The bytes are already in memory, so the scratch buffer is ignored and `at` moves forward by
  // each request. This depends on WriteTransfer asking for pieces in order and never more than the
  // size announced.
  return WriteTransfer(ch, bytes.size(), [&](char*, size_t want) {
    const char* data = bytes.data() + at;
    at += want;
    return data;
  });
}

int ProtoWriteFile(Channel& ch, uint8_t is_delta, const std::wstring& path) {
  ScopedFile file = OpenStream(path, 0, "rb", nullptr);
  if (file == nullptr) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): WriteFile: Failed to open file '%s'\n", __LINE__,
                   ToUTF8(path).c_str());
    return ERR_SYS;
  }
  return ProtoWriteFile(ch, is_delta, file.get());
}

uint64_t ProtoMaxTransferBytes(uint8_t is_delta, uint64_t size) {
  if (is_delta == 0) {
    return size;
  }
  const uint64_t framing = size / 4 + (uint64_t{1} << 20);
  // Saturates instead of wrapping. Example: 4 MiB of content allows 4 + 1 + 1 = 6 MiB of delta.
  return size > UINT64_MAX - framing ? UINT64_MAX : size + framing;
}

int ProtoReadFile(Channel& ch, uint8_t& is_delta, const std::wstring& path) {
  return ProtoReadFile(ch, is_delta, path, UINT64_MAX);
}

int ProtoReadFile(Channel& ch, uint8_t& is_delta, const std::wstring& path, uint64_t content_size) {
  int err = 0;
  // The target is truncated before any section is read, so a failed header still leaves an empty
  // file for the caller to remove.
  ScopedFile file = OpenStream(path, kOpenWrite | kOpenTruncate, "wb", &err);
  if (file == nullptr) {
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): ReadFile: open: , %s  %s\n",
                   __LINE__, ToUTF8(path).c_str(), strerror(err));
    return ERR_SYS;
  }
  FILE* fp = file.get();

  int rc = 0;
  uint64_t total = 0;
  uint64_t received = 0;
  uint32_t expected = 0;
  char buf[kBlock];
  // Each step runs only if the one before succeeded; a failure leaves rc negative, and the block
  // loop below is skipped.
  if ((rc = ProtoReadSection(ch, SPROTO_ID_DELTATYPE, is_delta)) < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadFile: Failed to get delta type. %s\n", __LINE__,
                   GetErrorString(rc));
  } else if ((rc = ProtoReadSection(ch, SPROTO_ID_DELTALEN, total)) < 0) {
    Logger::LogMsg(Logger::L_ERR, kTag,
                   "[ERROR] proto-common(%d): ReadFile: Failed to get file length. %s\n", __LINE__,
                   GetErrorString(rc));
  } else {
    rc = JudgeTotal(path, is_delta, total, content_size);
  }
  while (rc >= 0 && received < total) {
    uint32_t id = 0;
    rc = ProtoReadSection(ch, SPROTO_ID_DELTAID, id);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] proto-common(%d): ReadFile: Failed to get block id. %s\n", __LINE__,
                     GetErrorString(rc));
      break;
    }
    // Blocks must arrive numbered from 0 with no gap or repeat; any other id is a protocol error,
    // not a reorder.
    if (id != expected) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] proto-common(%d): ReadFile: block %u out of order (expect %u)\n",
                     __LINE__, id, expected);
      rc = ERR_PROTO;
      break;
    }
    size_t n = 0;
    rc = ProtoReadSection(ch, SPROTO_ID_DELTADATA, buf, sizeof(buf), n);
    if (rc < 0) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] proto-common(%d): ReadFile: Failed to get block data. %s\n", __LINE__,
                     GetErrorString(rc));
      break;
    }
    // Empty blocks would let a peer loop without progress, and oversized ones would write past the
    // total; both are refused. The check is written as a subtraction so it cannot overflow.
    if (n == 0 || n > total - received) {
      Logger::LogMsg(Logger::L_ERR, kTag,
                     "[ERROR] proto-common(%d): ReadFile: block %u of %d bytes does not fit the "
                     "%llu bytes announced (%llu received)\n",
                     __LINE__, id, static_cast<int>(n), static_cast<unsigned long long>(total),
                     static_cast<unsigned long long>(received));
      rc = ERR_PROTO;
      break;
    }
    if (fwrite(buf, 1, n, fp) != n) {
      // StreamWriteErrno is preferred; when it reports 0 the log falls back to errno.
      const int err = StreamWriteErrno();
      Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): ReadFile: write: %s\n",
                     __LINE__, strerror(err != 0 ? err : errno));
      rc = DiskFull(err) ? ERR_DISKFULL : ERR_SYS;
      break;
    }
    received += n;
    ++expected;
  }
  // Buffered blocks meet the disk only here: a full disk shows now.
  if (fclose(file.release()) != 0) {
    const int err = StreamWriteErrno();
    Logger::LogMsg(Logger::L_ERR, kTag, "[ERROR] proto-common(%d): ReadFile: close: %s\n", __LINE__,
                   strerror(err != 0 ? err : errno));
    // An earlier error is kept; the close error only replaces a result that was a success.
    if (rc >= 0) {
      rc = DiskFull(err) ? ERR_DISKFULL : ERR_SYS;
    }
  }
  return rc < 0 ? rc : 0;
}
