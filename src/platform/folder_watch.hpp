#pragma once
// Whether anything moved in a folder or in the folders right inside it: a
// count that the system's change notices raise on every write, attribute
// change, creation, removal or rename there (reads raise nothing). Readers
// in other processes compare the token with the one they last saw and skip
// looking for themselves while it stands.
//
// No thread: the notices wait in the system's queue and are taken in when a
// token is asked for, so a token covers every change finished before the ask.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace qv::platform {

class FolderWatch {
  public:
    explicit FolderWatch(std::filesystem::path dir);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    // "ID:COUNT", ID new for every start of the watch; nothing while it cannot
    // vouch for the folder (missing, out of watches, or its notices lost), in
    // which case the next call starts it again.
    std::optional<std::string> token();

    struct State;

  private:
    std::unique_ptr<State> state_;
};

}  // namespace qv::platform
