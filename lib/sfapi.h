// A small synchronous client interface: one plain connection per call,
// closed on every path before the call returns.
#ifndef DODORUZAVE_LIB_SFAPI_H_
#define DODORUZAVE_LIB_SFAPI_H_

#include <cstdint>
#include <string>
#include <vector>

#include "lib/proto_client.h"

class Event;

// The server's protocol version, serial number and server id. 0 or an error.
int SFAPITestConnection(const char* ip, int port, int& version, std::wstring& serial,
                        std::wstring& serverId);

// The server's changes since `syncId`, and its current sync id.
int SFAPIPullEvent(const AuthInfo& auth, uint64_t syncId, uint64_t& newSyncId,
                   std::vector<Event>& events);

// Node operations on the server path `path` (relative to the shared
// folder), `syncId` being the version the caller knows (0 for none).
int SFAPIRemoveFile(const AuthInfo& auth, uint64_t syncId, const std::wstring& path,
                    ObjectInfo& info);
int SFAPIRemoveDirectory(const AuthInfo& auth, uint64_t syncId, const std::wstring& path,
                         ObjectInfo& info);
int SFAPICreateDirectory(const AuthInfo& auth, uint64_t syncId, const std::wstring& path,
                         ObjectInfo& info);

#endif  // DODORUZAVE_LIB_SFAPI_H_
