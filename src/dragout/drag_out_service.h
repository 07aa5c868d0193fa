#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "pagecmd/page_services.h"

namespace veltrix {

class TempSweep;

namespace net {
class HttpClient;
}

namespace dragout {

class DragFileSystem;
class DragStaging;

// Drags the page's cloud files out of its web view, on X11: the files are
// offered as "text/uri-list" of local copies, downloaded from the moment a
// target outside the window first asks for them. A drop back inside the
// window is caught by a widget laid over the web view for the length of the
// drag and reported to the page, which allows it or not with setDropValid().
// Targets outside are offered a copy only.
//
// Where the drag file system is available, every request is answered at
// once with the files' paths there, whose reads wait for the bytes as they
// download: the target's own copy shows the progress, for as long as the
// download takes.
//
// Without it, a data request that comes before the drop (a target choosing
// its action while the pointer is over it) is answered with the paths the
// files will have, at once or after a moment's hold, unless the target
// accepts the drop during that hold: it then takes the drop with this answer
// and is treated like a request after the drop. Such a request waits, with
// the main loop running, until every download has ended (at most
// `dataWait`) and is then answered with the files that arrived; that answer
// is kept for the drag's later requests.
//
// A drop outside the window answers "copy", "none" when the files could not
// be handed over. On the file system's road that is known only later: the
// answer comes once a file has been read to its end or every download has
// ended ("copy"), or every download failed ("none"). Inside, "move", or
// "copy" with Ctrl held. Every drag answers exactly once, also when it is
// refused, cancelled, or the service goes first. A drag that ends without a
// drop outside cancels its downloads and removes its copies.
//
// Staged copies of a drop outside stay while the service lives, for the
// target to copy them at its own pace; when the service goes, those that a
// process still has open stay for the sweep, which removes them a day later
// with whatever a crash left.
//
// Main thread. Held by the page commands of the main page.
class DragOutService : public DragOut {
 public:
  struct Options {
    net::HttpClient* client = nullptr;
    // Where staging folders are made (the large-file temporary folder), and
    // the sweep of those that earlier runs left there.
    std::function<std::optional<std::filesystem::path>()> stagingParent;
    std::shared_ptr<TempSweep> sweep;
    std::chrono::milliseconds dataWait{25'000};
    // Where files are handed over while they download; none keeps to the
    // staged copies alone.
    std::shared_ptr<DragFileSystem> fileSystem;
    // Threads for work that blocks: the staging folders are made, filled
    // and removed there (DragStaging::Options::blocking).
    boost::asio::any_io_executor blocking;
  };

  explicit DragOutService(Options options);
  ~DragOutService() override;
  DragOutService(const DragOutService&) = delete;
  DragOutService& operator=(const DragOutService&) = delete;

  bool isSupported() const override;
  void startDrag(const std::string& payloadJson, DragHost host, std::function<void(std::string)> done) override;
  void setDropValid(bool valid) override;

  // Drags not yet over.
  std::size_t liveDrags() const { return live_.size(); }
  // Drags over whose answer waits for their files' fate.
  std::size_t answersAwaited() const { return awaiting_.size(); }

  class Session;

 private:
  friend class Session;
  void ended(Session* session, const std::shared_ptr<DragStaging>& keep);
  void await(std::shared_ptr<Session> session);
  void answered(Session* session);

  Options options_;
  std::vector<std::shared_ptr<Session>> live_;
  std::vector<std::shared_ptr<Session>> awaiting_;
  std::vector<std::shared_ptr<DragStaging>> kept_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The service of this process: downloads through `client` (which outlives
// it), copies staged under `stagingParent` (the large-file temporary
// folder; none when it is unusable), swept by `sweep`, handed over through
// the drag file system mounted in `mountParent` (the per-user temporary
// folder) where it can be had; the staging's disk work runs on `blocking`.
std::shared_ptr<DragOut> makeDragOutService(net::HttpClient& client,
                                            std::function<std::optional<std::filesystem::path>()> stagingParent,
                                            std::shared_ptr<TempSweep> sweep,
                                            std::function<std::optional<std::filesystem::path>()> mountParent,
                                            boost::asio::any_io_executor blocking);

}  // namespace dragout
}  // namespace veltrix
