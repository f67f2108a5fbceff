// The pull reply: the server's sync id, the announced number of events and
// the records, as the daemon's puller reads them (with the size and hash
// of existing files, judging each path) and as the plain SFAPI reader does.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "client/sync_id_store.h"
#include "client/syncer.h"
#include "client/sys_info.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/base/utf8.h"
#include "lib/event.h"
#include "lib/proto_client.h"
#include "lib/proto_common.h"
#include "lib/wire_path.h"

namespace {

class NoSyncIds : public SyncIdStore {
 public:
  int Get(uint64_t* id) override {
    *id = 0;
    return 0;
  }
  int Set(uint64_t) override { return 0; }
};

// The daemon's puller without a task manager: only its exchange is run,
// and the batches it hands over while reading are counted and dropped.
class PullOnly : public Syncer {
 public:
  explicit PullOnly(const SyncerEnv& env) : Syncer("syncer-fuzz", nullptr, nullptr, env) {}
  size_t largest_batch = 0;

 protected:
  int HandOverEvents(std::vector<Event>* events) override {
    largest_batch = std::max(largest_batch, events->size());
    events->clear();
    return 0;
  }
};

SyncerEnv Env() {
  static NoSyncIds ids;
  static SFSysInfo info(FromUTF8(FuzzWriteFile("client.conf", "session = sess\n")),
                        FromUTF8(FuzzScratch()));
  SyncerEnv env;
  env.info = &info;
  env.sync_ids = &ids;
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PullOnly puller(Env());
  if (size < 1) {
    return 0;
  }
  FuzzChannel ch(data + 1, size - 1, data[0] & 0x80 ? (data[0] & 0x70) + 1 : 0);
  if (data[0] & 1) {
    int res = 0;
    uint64_t sync_id = 0;
    std::vector<Event> events;
    if (ProtoReadResponse(ch, SCMD_EVT_PULL, res) == 0 && res == SPROTO_RES_OK) {
      ProtoReadEvents(ch, sync_id, events);
    }
    return 0;
  }
  Syncer::PullEventContext ctx;
  ctx.from_id = 3;
  ctx.session = L"sess";
  const int rc = puller.ProtoPullEvent(ch, ctx);
  FuzzCheck(puller.largest_batch <= Syncer::kPullBatch && ctx.events.size() < Syncer::kPullBatch,
            "the puller never holds more than one batch of a reply");
  // (What a failed pull read is dropped by the caller, never applied.)
  FuzzCheck(rc == 0 || ctx.alive == 0, "a failed pull closes the connection");
  for (const Event& e : ctx.events) {
    // Only paths that name a place inside the watched folder get through.
    std::string utf8;
    FuzzCheck(NativeStrToUTF8(e.m_path, utf8) == 0 && CheckWirePath(utf8) == WPATH_OK,
              "every event the puller keeps has an acceptable path");
    FuzzCheck(e.isServerEvent(), "every pulled event is a server event");
  }
  return 0;
}
