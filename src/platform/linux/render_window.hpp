#pragma once
// Off-screen render windows on GTK 3 and WebKitGTK 4.1: a GtkOffscreenWindow
// holding a WebKitWebView on an ephemeral web context of its own. Main
// thread only.
#include <map>
#include <memory>
#include <string>

#include "platform/app_shell.hpp"

namespace qv::platform::linux_shell {

struct RenderView;

class RenderWindows {
  public:
    RenderWindows();
    ~RenderWindows();
    RenderWindows(const RenderWindows&) = delete;
    RenderWindows& operator=(const RenderWindows&) = delete;

    Result<void> create(const RenderWindowSpec& spec);
    bool has(const std::string& label) const;
    Result<void> eval(const std::string& label, const std::string& script, JsonTextDone done);
    Result<void> resize(const std::string& label, int width, int height, DoneVoid done);
    Result<void> capture(const std::string& label, ImageEncoding encoding, int width, int height,
                         ImageBytesDone done);
    Result<void> close(const std::string& label);
    void close_all();

  private:
    RenderView* find(const std::string& label) const;
    std::map<std::string, std::shared_ptr<RenderView>> views_;
};

}  // namespace qv::platform::linux_shell
