// The server event puller: brings the server's changes into the task
// manager and records how far they have been applied.
#ifndef DODORUZAVE_CLIENT_SYNCER_H_
#define DODORUZAVE_CLIENT_SYNCER_H_

#include <cstdint>
#include <string>
#include <vector>

#include "client/server_link.h"
#include "client/task.h"
#include "lib/event.h"

class Channel;
class Clock;
class Connection;
class ConnectionPool;
class SFSysInfo;
class SyncIdStore;
class TaskManager;

// What the puller reads its settings from, tells time with and stores its
// sync id in; borrowed, and each must outlive the puller. nullptr takes the
// daemon's own: the process-wide configuration object, the real clock, the
// file event database.
struct SyncerEnv {
  SFSysInfo* info = nullptr;
  Clock* clock = nullptr;
  SyncIdStore* sync_ids = nullptr;
};

// The one task that asks the server what changed. Each pass pulls the
// changes since the last sync id that was wholly applied, hands them to the
// task manager as server events, waits until the workers have finished all
// of them, and only then stores the server's new sync id: a stop or a crash
// in between makes the next run pull the same changes again, never skip
// them. Failures become retries on a fixed schedule (3 s, or 120 s for
// errors that will not go away soon and for an I/O-error run that has
// lasted 30 s) and, through the task manager, reports to the user.
//
// A record that names an unacceptable path (see CheckServerEventPath), or
// whose hash is not text, is logged and skipped; the rest of the pull
// applies. Only a broken frame
// (wrong section, wrong sequence number, unknown type or status, the
// stream failing) fails a pull.
//
// A reply may announce any number of records; memory stays bounded
// however many come. The puller holds at most kPullBatch of them: each
// full batch goes to the task manager as it is read, and the reading waits
// while kMaxPendingServerEvents or more server events are pending, so
// neither the puller nor the queue grows with the reply. (Records already
// handed over when a later part of the reply fails are carried out all the
// same; the sync id is not stored, so the next pull brings them again and
// the workers find them done.)
//
// Owns nothing but its thread; the task manager, the pool and what SyncerEnv
// names are borrowed and must outlive it. A connection goes back to the
// pool without the abort flag, so no channel points into a deleted puller.
//
// Stop, Pause and Resume come from the controlling thread; IsConnected from
// any thread; everything else runs on the puller's own thread (the steps are
// public so that tests can drive them one by one).
class Syncer : public Task {
 public:
  using ConnectionState = ServerLink::ConnectionState;
  using RequestChannelContext = ServerLink::RequestChannelContext;
  enum Action { ACTION_DONE = 0, ACTION_RETRY = 1, ACTION_RETRY_LONG_WAIT = 2 };

  // Seconds between tries, and how long I/O errors last before they are
  // reported.
  static constexpr int kRetrySec = 3;
  static constexpr int kLongRetrySec = 120;
  static constexpr int kIdleSec = 5;
  static constexpr int kIoErrorReportSec = ServerLink::kIoErrorReportSec;
  // Records held by the puller before they are handed over, and the
  // pending server events above which it reads no further.
  static constexpr size_t kPullBatch = 1000;
  static constexpr int kMaxPendingServerEvents = 10000;

  // One pull, built afresh in every pass.
  struct PullEventContext {
    uint64_t from_id = 0;
    std::wstring session;
    int response = 0;  // SPROTO_RES_*
    uint64_t to_id = 0;
    std::vector<Event> events;  // in the order received
    uint32_t alive = 0;         // seconds; 0: the server closes the connection
  };
  ~Syncer() override;

  // Clears the abort flag a previous Stop left: a puller started again
  // pulls. Main thread, before Run.
  int Init() override;
  // Sets the abort flag that every channel in our hands watches, then stops
  // and joins the thread.
  int Stop() override;
  void RequestStop() override;
  // Forgets the last reported error, so a persisting one is shown again.
  int Resume() override;
  void DoTask() override;
  bool IsConnected() const override;
  void SetConnectionState(ConnectionState s);

  std::wstring GetSession() const;

  int PullEvent(PullEventContext& ctx);
  int ProtoPullEvent(Channel& ch, PullEventContext& ctx);
  int ProcessEvents(PullEventContext& ctx);
  int WaitForWorkers();
  int RequestChannel(Connection* conn);
  int ProtoRequestChannel(Channel& ch, RequestChannelContext& ctx);
  int EstablishConnection(Connection* conn);
  // An Action for `code`, or -1 for a code the puller does not expect.
  int HandleError(int code);
  // 1 when `code` was reported to the task manager, 0 when not.
  int NotifyUI(int code);

 protected:
  // `module` names the puller in log texts.
  Syncer(const char* module, TaskManager* owner, ConnectionPool* pool, const SyncerEnv& env);

  // Called while a reply is read, with each full batch of its events, in
  // order: pushes them to the task manager, empties `events`, and waits
  // while kMaxPendingServerEvents or more server events are pending. 0, or
  // ERR_INT when the puller is stopped meanwhile.
  virtual int HandOverEvents(std::vector<Event>* events);

 private:
  int ReadEvents(Channel& ch, PullEventContext& ctx);
  // Reads one record; a record with an unacceptable path or hash is
  // consumed whole and left out of ctx.events.
  int ReadEventRecord(Channel& ch, uint32_t expected, PullEventContext& ctx);
  void PushEvents(const std::vector<Event>& events);
  int Wait(int seconds);

  const char* const m_module;
  ConnectionPool* const m_pool;
  SFSysInfo* const m_info;
  Clock* const m_clock;
  SyncIdStore* const m_sync_ids;
  // Written with an atomic store by Stop; channels read it while they wait.
  int m_abort_flag = 0;
  uint64_t m_sync_id = 0;
  ServerLink m_link;
};

// The puller for protocol version 4.
class Syncer4 : public Syncer {
 public:
  Syncer4(TaskManager* owner, ConnectionPool* pool, const SyncerEnv& env = SyncerEnv())
      : Syncer("syncer-v4", owner, pool, env) {}
};

// The puller for protocol version 3: the same steps; only the module name in
// its log texts differs.
class Syncer3 : public Syncer {
 public:
  Syncer3(TaskManager* owner, ConnectionPool* pool, const SyncerEnv& env = SyncerEnv())
      : Syncer("syncer-v3", owner, pool, env) {}
};

#endif  // DODORUZAVE_CLIENT_SYNCER_H_
