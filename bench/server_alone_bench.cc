// Times the reference server alone, without a daemon: `conns` connections,
// each on its own thread, upload `files` new files of `bytes` random bytes
// (whole content, as a first sync sends them) through the client's own
// exchange, then download them all again from scratch. Prints files per
// second for each half. The server must be listening already.
//
// Usage: server_alone_bench HOST PORT SESSION [files] [bytes] [conns]
//        (10000 files, 4096 bytes, 3 connections by default)
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/errors.h"
#include "lib/base/utf8.h"
#include "lib/channel.h"
#include "lib/platform/fs.h"
#include "lib/proto_client.h"
#include "lib/proto_sections.h"
#include "lib/proto_upload.h"
#include "lib/temp_file.h"
#include "rsapi/md4.h"

namespace {

// Command-line settings, read by every connection thread without changes. files, bytes and conns
// start at the defaults the usage line names.
struct Setup {
  std::string host;
  int port = 0;
  std::wstring session;
  long files = 10000;
  long bytes = 4096;
  int conns = 3;
  std::string dir;  // the files to send, named f<i>
};

// Puts files on the server 100 to a directory: file 250 becomes /d2/f250.
std::wstring PathOf(long i) {
  return L"/d" + std::to_wstring(i / 100) + L"/f" + std::to_wstring(i);
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The generator has a constant seed, so every run writes the same content. Each file gets `bytes`
// fresh random bytes in dir/f<i>, and its MD4 in hex is appended to hashes in order, so hashes[i]
// belongs to file i. Returns ERR_SYS at the first file that cannot be written or hashed.
int MakeFiles(const Setup& s, std::vector<std::wstring>* hashes) {
  std::mt19937_64 rnd(1);
  std::string buf(static_cast<size_t>(s.bytes), '\0');
  for (long i = 0; i < s.files; ++i) {
    for (char& c : buf) {
      c = static_cast<char>(rnd());
    }
    const std::string name = s.dir + "/f" + std::to_string(i);
    FILE* f = fopen(name.c_str(), "wb");
    if (f == nullptr || fwrite(buf.data(), 1, buf.size(), f) != buf.size()) {
      if (f != nullptr) {
        fclose(f);
      }
      return ERR_SYS;
    }
    fclose(f);
    unsigned char d[kMD4DigestBytes];
    if (RSCalcMD4(FromUTF8(name), d) != 0) {
      return ERR_SYS;
    }
    hashes->push_back(RSMD4Hex(d));
  }
  return 0;
}

// Files i = first, first + step, ... on one connection. Failures counted.
void Uploads(const Setup& s, const std::vector<std::wstring>& hashes, long first, long step,
             std::atomic<long>* failed) {
  // Each thread opens one channel and reuses it for all its files. A failed open counts as a
  // single failure, not one for each file the thread would have sent.
  Channel ch;
  if (ch.Open(s.host.c_str(), s.port, false) != 0) {
    failed->fetch_add(1);
    return;
  }
  const SectionLog log = {"bench", "bench"};
  for (long i = first; i < s.files; i += step) {
    UploadContext ctx;
    UploadRequest& req = ctx.request;
    req.session = s.session;
    // The request sends the whole file, named by tmpfile with its size and hash, as a first sync
    // sends a new file.
    req.meta_blocks = META_PROTO_VERSION | META_FILTER_VERSION;
    req.proto_version = {4, 0, 0};
    req.obj.path = PathOf(i);
    req.new_obj_type = SFT_FILE;
    req.data_blocks = BLK_COMMON_ATTR | BLK_FILE;
    req.common_attr.mtime = 1700000000u;
    req.file.type = 0;
    req.file.size = static_cast<uint64_t>(s.bytes);
    req.file.hash = hashes[static_cast<size_t>(i)];
    req.file.tmpfile = FromUTF8(s.dir + "/f" + std::to_string(i));
    // A file fails when the exchange returns an error or the server answers anything but
    // SPROTO_RES_OK. Either way the loop goes on with the next file.
    if (ProtoUploadObject(ch, 4, ctx, log) != 0 || ctx.response.code != SPROTO_RES_OK) {
      failed->fetch_add(1);
    }
  }
}

void Downloads(const Setup& s, long first, long step, std::atomic<long>* failed) {
  Channel ch;
  if (ch.Open(s.host.c_str(), s.port, false) != 0) {
    failed->fetch_add(1);
    return;
  }
  const SectionLog log = {"bench", "bench"};
  for (long i = first; i < s.files; i += step) {
    DownloadContext ctx;
    ctx.request.session = s.session;
    ctx.request.obj.path = PathOf(i);
    bool sent = false;
    // A download also fails when the size the server reports differs from the size that was
    // uploaded.
    if (ProtoDownloadObject(ch, ctx, log, nullptr, &sent) != 0 ||
        ctx.response.code != SPROTO_RES_OK ||
        ctx.response.file.size != static_cast<uint64_t>(s.bytes)) {
      failed->fetch_add(1);
    }
  }
}

// Starts conns threads, giving thread c the index c, and times them until all have joined.
// Failures from every thread add up in one counter. The time per file divides the wall time by all
// files, so it is not the latency of one connection.
template <class Fn>
void Timed(const char* what, const Setup& s, Fn fn) {
  std::atomic<long> failed{0};
  const auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < s.conns; ++c) {
    threads.emplace_back([&, c] { fn(c, &failed); });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  const double secs = Seconds(t0);
  printf(
      "%-9s %6ld files of %ld bytes on %d connections: %8.3f s, %8.0f files/s, %6.3f ms "
      "per file; %ld failed\n",
      what, s.files, s.bytes, s.conns, secs, secs > 0 ? s.files / secs : 0.0,
      secs * 1000.0 / s.files, failed.load());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s HOST PORT SESSION [files] [bytes] [conns]\n", argv[0]);
    return 2;
  }
  Setup s;
  s.host = argv[1];
  // atoi gives 0 for a non-number, and the check below rejects that.
  s.port = atoi(argv[2]);
  s.session = FromUTF8(argv[3]);
  if (argc > 4)
    s.files = strtol(argv[4], nullptr, 10);
  if (argc > 5)
    s.bytes = strtol(argv[5], nullptr, 10);
  if (argc > 6)
    s.conns = atoi(argv[6]);
  // bytes may be 0, which gives empty files.
  if (s.port <= 0 || s.files <= 0 || s.bytes < 0 || s.conns <= 0) {
    fprintf(stderr, "usage: %s HOST PORT SESSION [files] [bytes] [conns]\n", argv[0]);
    return 2;
  }
  const char* base = getenv("TMPDIR");
  s.dir = std::string(base != nullptr ? base : "/tmp") + "/dz-bench-XXXXXX";
  if (mkdtemp(s.dir.data()) == nullptr) {
    perror("mkdtemp");
    return 1;
  }
  // Temporary files go into the same scratch directory, which is removed at the end.
  TempFile::initialize(FromUTF8(s.dir + "/"));
  std::vector<std::wstring> hashes;
  int rc = MakeFiles(s, &hashes);
  if (rc == 0) {
    // With conns = 3, thread 0 sends files 0, 3, 6, and so on, thread 1 sends 1, 4, 7, and thread
    // 2 sends 2, 5, 8, so each file is sent once. The downloads start only after every upload
    // thread has joined.
    Timed("upload", s,
          [&](int c, std::atomic<long>* failed) { Uploads(s, hashes, c, s.conns, failed); });
    Timed("download", s,
          [&](int c, std::atomic<long>* failed) { Downloads(s, c, s.conns, failed); });
  } else {
    fprintf(stderr, "cannot write the files in %s\n", s.dir.c_str());
  }
  FSRemove(FromUTF8(s.dir));
  return rc == 0 ? 0 : 1;
}
