// A scripted TCP peer on 127.0.0.1 for unit tests of the wire layers only.
#ifndef DODORUZAVE_LIB_TEST_PEER_H_
#define DODORUZAVE_LIB_TEST_PEER_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errors.h"
#include "lib/channel.h"
#include "lib/platform/socket.h"

// Listens on 127.0.0.1 at a free port, accepts one connection and plays its
// script: send recorded bytes, wait until a number of bytes has arrived,
// pause, or close. After the script it keeps reading until the other side
// closes. Everything received is recorded. Every wait is bounded
// (kDeadline), so a broken test fails instead of hanging.
//
// Owned by one test; Received() joins the peer thread.
class ScriptPeer {
 public:
  struct Step {
    enum Kind { kSend, kExpect, kSleep, kClose } kind;
    std::string bytes;  // kSend
    size_t count;       // kExpect: total bytes received so far
    int ms;             // kSleep
  };
  static Step Send(const std::string& b) { return {Step::kSend, b, 0, 0}; }
  static Step Expect(size_t total) { return {Step::kExpect, "", total, 0}; }
  static Step Sleep(int ms) { return {Step::kSleep, "", 0, ms}; }
  static Step Close() { return {Step::kClose, "", 0, 0}; }

  static constexpr std::chrono::seconds kDeadline{20};

  explicit ScriptPeer(std::vector<Step> script) : m_script(std::move(script)) {
    if (SockListen("127.0.0.1", 0, 4, &m_listen, &m_port) == 0) {
      m_thread = std::thread([this] { Run(); });
    }
  }
  ~ScriptPeer() {
    m_stop = true;
    Join();
    SockClose(m_listen);
  }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  int port() const { return m_port; }
  bool listening() const { return m_listen != kSockInvalid; }

  // Waits for the peer to finish (the other side must have closed, or the
  // deadline passes) and returns every byte it received.
  std::string Received() {
    Join();
    return m_received;
  }

 private:
  void Join() {
    if (m_thread.joinable()) {
      m_thread.join();
    }
  }

  bool TimeLeft(std::chrono::steady_clock::time_point end) const {
    return !m_stop && std::chrono::steady_clock::now() < end;
  }

  // One bounded wait for input; false once the stream has ended.
  bool ReadSome(int fd) {
    const int ready = SockPoll(fd, false, 50);
    if (ready <= 0) {
      return ready == 0;
    }
    char buf[65536];
    const long n = SockRecv(fd, buf, sizeof(buf));
    if (n <= 0) {
      return n == ERR_TIMEOUT;
    }
    m_received.append(buf, static_cast<size_t>(n));
    return true;
  }

  void Run() {
    const auto end = std::chrono::steady_clock::now() + kDeadline;
    int fd = kSockInvalid;
    while (fd == kSockInvalid && TimeLeft(end)) {
      if (SockAccept(m_listen, 50, &fd) != 0) {
        fd = kSockInvalid;
      }
    }
    if (fd == kSockInvalid) {
      return;
    }
    bool open = true;
    for (const Step& s : m_script) {
      if (!open) {
        break;
      }
      switch (s.kind) {
        case Step::kSend: {
          size_t off = 0;
          while (off < s.bytes.size() && TimeLeft(end)) {
            const long n = SockSend(fd, s.bytes.data() + off, s.bytes.size() - off);
            if (n < 0) {
              break;
            }
            off += static_cast<size_t>(n);
          }
          break;
        }
        case Step::kExpect:
          while (m_received.size() < s.count && TimeLeft(end) && ReadSome(fd)) {
          }
          break;
        case Step::kSleep:
          std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
          break;
        case Step::kClose:
          SockClose(fd);
          open = false;
          break;
      }
    }
    if (open) {
      while (TimeLeft(end) && ReadSome(fd)) {
      }
      SockClose(fd);
    }
  }

  std::vector<Step> m_script;
  int m_listen = kSockInvalid;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::string m_received;
  std::thread m_thread;
};

// A channel connected to a ScriptPeer that first sends `reply`, then records
// what arrives. Short waits, so that a failing test ends quickly.
class LoopbackWire {
 public:
  explicit LoopbackWire(const std::string& reply = std::string())
      : m_peer(reply.empty() ? std::vector<ScriptPeer::Step>{}
                             : std::vector<ScriptPeer::Step>{ScriptPeer::Send(reply)}) {
    ch.SetPollWait(100);
    ch.SetTimeout(5);
    m_ok = m_peer.listening() && ch.Open("127.0.0.1", m_peer.port(), false) == 0;
  }
  bool ok() const { return m_ok; }
  // Closes the channel (which flushes it) and returns what the peer got.
  std::string Sent() {
    ch.Close();
    return m_peer.Received();
  }

  Channel ch;

 private:
  ScriptPeer m_peer;
  bool m_ok = false;
};

// "25 52 18 14" -> the four bytes; spaces are ignored.
inline std::string HexBytes(const std::string& hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
  }
  return out;
}

// The pieces of a reply as the server sends them, for scripts: `v` in
// `bytes` bytes, most significant first; a header of protocol 0x28 with the
// length 0; a section holding a number; a section holding text and its
// closing zero byte.
inline std::string BeBytes(uint64_t v, int bytes) {
  std::string out;
  for (int i = bytes - 1; i >= 0; --i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}
inline std::string ReplyHeader(uint8_t cmd) {
  return HexBytes("25 52 18 14 28") + std::string(1, static_cast<char>(cmd)) + BeBytes(0, 2);
}
inline std::string ReplySection(uint8_t id, uint64_t v, int bytes) {
  return std::string(1, static_cast<char>(id)) + BeBytes(v, bytes);
}
inline std::string ReplyText(uint8_t id, const std::string& text) {
  return std::string(1, static_cast<char>(id)) + BeBytes(text.size() + 1, 2) + text +
         std::string(1, '\0');
}

// The reverse, for readable failure messages.
inline std::string ToHex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) {
      out.push_back(' ');
    }
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

#endif  // DODORUZAVE_LIB_TEST_PEER_H_
