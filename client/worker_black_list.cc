/*
 * Keeps one filter rule list per protocol version in a static created on first use, and loads one
 * rule file into the version-3 list and then the version-4 list, stopping at the first failure
 * with that list's error.
 */
#include "client/worker_black_list.h"

#include "client/black_list2.h"

template <int kProtoVersion>
BlackList2& WorkerBlackList<kProtoVersion>::Get() {
  static BlackList2 list;
  return list;
}

template <int kProtoVersion>
int WorkerBlackList<kProtoVersion>::LoadBlackList(const std::wstring& path) {
  return Get().Load(path);
}

template class WorkerBlackList<3>;
template class WorkerBlackList<4>;

int LoadWorkerBlackLists(const std::wstring& path, std::string* message) {
  if (WorkerBlackList<3>::LoadBlackList(path) != 0) {
    *message = WorkerBlackList<3>::Get().LoadError();
    return -1;
  }
  if (WorkerBlackList<4>::LoadBlackList(path) != 0) {
    *message = WorkerBlackList<4>::Get().LoadError();
    return -1;
  }
  message->clear();
  return 0;
}

std::wstring FilterFilePath(const std::wstring& db_folder) {
  // The path is joined without being normalised, so "/a/db" gives "/a/db/../conf/filter".
  return db_folder + L"/../conf/filter";
}
