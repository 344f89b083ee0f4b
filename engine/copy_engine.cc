/*
 * Joins a read side and a write side into one engine whose main and write bodies simply run them.
 * Callbacks set in the constructor let the write side call into the read side, and a move list,
 * published through the base class, exists only for jobs that remove their sources.
 */
#include "engine/copy_engine.h"

#include <memory>

#include "engine/job_kind.h"
#include "engine/move_list.h"
#include "engine/read_side.h"
#include "engine/write_side.h"

namespace {

class CopyEngine final : public Tarnwick {
 public:
  CopyEngine() : read_(*this), write_(*this) {
    write_.listDestination = [this](int64_t len) {
      return read_.ReadDstStat(static_cast<int>(len));
    };
    write_.takeHardLink = [this](const FileStat& stat, std::wstring* relPath) {
      return read_.FindLinkTarget(stat, relPath);
    };
    read_.handsOverSources = true;
    write_.returnSource = [this](int fd) { read_.TakeBackSource(fd); };
  }
  // The sides' buffers go before the sides do.
  ~CopyEngine() override { EndJob(); }

 protected:
  void MainBody() override { read_.Run(); }
  void WriteBody() override { write_.Run(); }
  bool AllocSideBuffers() override {
    if (JobKindOf(state.job.mode).removesSources) {
      moves_ = std::make_unique<MoveList>(*this, state.job.maxMoveSize);
      moveList = moves_.get();
    }
    // If the read side fails to allocate, the write side is not tried.
    return read_.AllocBuffers() && write_.AllocBuffers();
  }
  void FreeSideBuffers() override {
    read_.FreeBuffers();
    write_.FreeBuffers();
    // Cleared before the list is destroyed, so the base class never holds a dangling pointer.
    moveList = nullptr;
    moves_.reset();
  }

 private:
  ReadSide read_;
  WriteSide write_;
  std::unique_ptr<MoveList> moves_;
};

}  // namespace

std::unique_ptr<Tarnwick> MakeCopyEngine() { return std::make_unique<CopyEngine>(); }
