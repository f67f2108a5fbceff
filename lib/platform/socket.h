// TCP socket primitives over POSIX sockets. Every errno is turned into a
// result code here, at the system call; callers above never see errno except
// through the optional `sys_errno` outputs, which exist for log texts.
//
// Functions of the Sock family are stateless and may be called from any
// thread; a descriptor is owned by whoever created or accepted it.
#ifndef DODORUZAVE_LIB_PLATFORM_SOCKET_H_
#define DODORUZAVE_LIB_PLATFORM_SOCKET_H_

#include <cstddef>
#include <cstdint>

// The value of a descriptor that holds no socket.
constexpr int kSockInvalid = -1;

// A new IPv4 stream socket with close-on-exec and TCP_NODELAY set (every
// message is flushed whole; Nagle's algorithm would only hold its tail back
// for the peer's delayed acknowledgement). Returns 0 and the descriptor in
// `fd`, or ERR_IO.
int SockCreate(int* fd, int* sys_errno = nullptr);

// Linger on close for `seconds` (SO_LINGER). 0 or ERR_SYS.
int SockSetLinger(int fd, int seconds, int* sys_errno = nullptr);

// Non-blocking mode. 0 or ERR_SYS.
int SockSetNonBlock(int fd, int* sys_errno = nullptr);

// The kernel's buffer for bytes sent and not yet taken by the peer
// (SO_SNDBUF; the kernel doubles the value for its bookkeeping). A fixed
// size stops the kernel from growing it to megabytes for a peer that does
// not read. 0 or ERR_SYS.
int SockSetSendBuffer(int fd, int bytes, int* sys_errno = nullptr);
// The receiving twin (SO_RCVBUF). Set on a listening socket, it holds for
// the sockets it accepts, whose window it bounds from the start.
int SockSetRecvBuffer(int fd, int bytes, int* sys_errno = nullptr);

// Parses a dotted IPv4 address (no name resolution) and a port into the
// network-order pair. 0, or ERR_INVAL for text that is not an address or a
// port outside 0..65535.
int SockParseAddress(const char* ip, int port, uint32_t* addr_be, uint16_t* port_be);

// Starts a connect on a non-blocking socket. Returns 0 when connected at
// once, 1 when the connect is pending (poll for writability, then read
// SockGetError), or ERR_INVAL (bad address) / ERR_IO (refused at once).
int SockConnectStart(int fd, const char* ip, int port, int* sys_errno = nullptr);

// The pending error of a socket (SO_ERROR): 0 and `*pending` = 0 when none.
// Returns ERR_SYS when the option cannot be read.
int SockGetError(int fd, int* pending);

// Waits up to `wait_ms` for the socket to become readable (or writable when
// `for_write`). Returns 1 ready (which includes a hang-up or error condition:
// the following recv/send reports it), 0 when the wait ran out, or ERR_IO.
// An interrupted wait counts as ran out, so callers re-check their cancel flag.
int SockPoll(int fd, bool for_write, int wait_ms, int* sys_errno = nullptr);

// Waits up to `wait_ms` for either of two sockets to become readable; the
// flags say which. 1 when one is, 0 when the wait ran out (or was
// interrupted), ERR_IO.
int SockPollPair(int a, int b, int wait_ms, bool* a_ready, bool* b_ready);

// One send; never raises SIGPIPE. Returns the count sent (> 0), ERR_TIMEOUT
// when the socket would block, or ERR_IO (`sys_errno` set). A zero-length
// send returns 0.
long SockSend(int fd, const void* buf, size_t len, int* sys_errno = nullptr);

// One receive. Returns the count (> 0), 0 when the peer closed the stream,
// ERR_TIMEOUT when nothing is ready on a non-blocking socket, or ERR_IO.
long SockRecv(int fd, void* buf, size_t len, int* sys_errno = nullptr);

// Like SockRecv, but leaves the bytes in the socket and never blocks.
long SockPeek(int fd, void* buf, size_t len, int* sys_errno = nullptr);

// Shuts both directions down. 0 or ERR_SYS (e.g. the peer is already gone).
int SockShutdown(int fd, int* sys_errno = nullptr);

// Closes the descriptor; kSockInvalid is ignored.
void SockClose(int fd);

// A listening socket on `ip`:`port` (port 0 picks a free one, reported in
// `bound_port`), with SO_REUSEADDR. Returns 0, or ERR_INVAL / ERR_IO.
int SockListen(const char* ip, int port, int backlog, int* fd, int* bound_port,
               int* sys_errno = nullptr);

// Accepts one connection, waiting up to `wait_ms`. Returns 0 with the new
// blocking descriptor, TCP_NODELAY set, in `fd`, ERR_TIMEOUT when none
// arrived, or ERR_IO.
int SockAccept(int listen_fd, int wait_ms, int* fd, int* sys_errno = nullptr);

#endif  // DODORUZAVE_LIB_PLATFORM_SOCKET_H_
