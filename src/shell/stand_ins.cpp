/*
 * Supplies an updater whose scheduling call only overwrites one number, so no timer, thread or
 * request follows.
 */
#include "shell/stand_ins.h"


namespace veltrix {
namespace {

class StandInUpdater : public Updater {
 public:
  void scheduleCheck(double seconds) override { nextCheckAfter_ = seconds; }

 private:
  double nextCheckAfter_ = 0;
};

}  // namespace

std::unique_ptr<Updater> makeStandInUpdater() { return std::make_unique<StandInUpdater>(); }

}  // namespace veltrix
