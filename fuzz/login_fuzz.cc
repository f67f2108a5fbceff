// The replies that open a conversation: the keep-connection reply with its
// alive value (through the plain reader and through the daemon's own
// channel request), the login and user-check results, and both forms of
// the view login.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/clock.h"
#include "client/server_link.h"
#include "client/sys_info.h"
#include "fuzz/fuzz_channel.h"
#include "fuzz/fuzz_env.h"
#include "lib/base/utf8.h"
#include "lib/proto_client.h"
#include "lib/proto_sections.h"

namespace {

ServerLink& Link() {
  static SFSysInfo info(FromUTF8(FuzzWriteFile("client.conf", "session = sess\n")),
                        FromUTF8(FuzzScratch()));
  static ServerLink link("syncer_debug", "fuzz", "Fuzz", &info, Clock::System());
  return link;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) {
    return 0;
  }
  FuzzChannel ch(data + 1, size - 1, data[0] & 0x80 ? (data[0] & 0x70) + 1 : 0);
  std::wstring out;
  switch (data[0] % 6) {
    case 0: {
      uint32_t alive = 77;
      const int rc = ProtoReadConnResponse(ch, alive);
      FuzzCheck(rc <= 0, "a result is 0 or an error");
      break;
    }
    case 1: {
      SectionFailure failure;
      const int rc = ProtoReadAuthResult(ch, out, &failure);
      FuzzCheck(rc == 0 || failure.failed(), "a failed login hands its failure over");
      break;
    }
    case 2:
      ProtoReadCheckUserResult(ch, out);
      break;
    case 3:
      ProtoAuth2(ch, L"alice", L"pw", L"client", 1, out);
      break;
    case 5: {
      ServerLink::RequestChannelContext ctx;
      ctx.session = L"sess";
      const int rc = Link().ProtoRequestChannel(ch, ctx);
      FuzzCheck(rc == 0 || ctx.alive == 0, "a failed channel request keeps no connection");
      break;
    }
    default:
      ProtoAuth2BySession(ch, L"sess", L"client", 1, out);
      break;
  }
  return 0;
}
