/*
 * Passes server paths and verdict texts straight through to the wire path rules.
 */
#include "client/server_event_path.h"

int CheckServerEventPath(const std::string& utf8, std::wstring* path) {
  return CheckWirePath(utf8, path);
}

const char* ServerPathVerdictText(int verdict) {
  return WirePathVerdictText(verdict);
}
