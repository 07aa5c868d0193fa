#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pagecmd/save_ledger.h"

namespace veltrix {

// A save ledger that keeps the ledger's whole contract: grants by path key,
// chunks appended and synchronised to "<UUID>.qvldnld" beside the target, one
// rename into place, deletion on cancel, at most 32 idle grants per page.
// It stands in until the documents subsystem's own ledger (which also
// remembers completed save-as saves for its shell endpoint) takes its place.
class StandInSaveLedger : public SaveLedger {
 public:
  static constexpr std::size_t kMaxGrantsPerPage = 32;

  StandInSaveLedger() = default;
  ~StandInSaveLedger() override;
  StandInSaveLedger(const StandInSaveLedger&) = delete;
  StandInSaveLedger& operator=(const StandInSaveLedger&) = delete;

  std::optional<std::string> pathKey(const std::string& path) const override;
  void issue(Page page, const std::string& path, SaveKind kind) override;
  bool write(Page page, const std::string& path, const std::string& content) override;
  std::optional<bool> notify(Page page, const std::string& path, const std::string& status) override;
  std::vector<std::string> abandon(Page page) override;

 private:
  // One file being written: the temporary file and its open descriptor.
  struct Op {
    std::string tempPath;
    int fd = -1;
  };
  struct Grant {
    Page page;
    std::string key;
    std::string path;
    SaveKind kind;
    std::optional<Op> op;
  };

  Grant* find(Page page, const std::string& path);
  static std::optional<Op> createOp(const std::string& target);
  static void cancelOp(Op& op);
  static bool completeOp(Op& op, const std::string& target);

  std::mutex mutex_;
  std::vector<Grant> grants_;  // oldest first
};

}  // namespace veltrix
