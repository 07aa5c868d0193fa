#include "windows/preview_windows.h"

namespace veltrix {

std::shared_ptr<PreviewWindows> PreviewWindows::create(Factory factory,
                                                       std::function<void(const std::string&)> deliverToMainPage) {
  return std::shared_ptr<PreviewWindows>(new PreviewWindows(std::move(factory), std::move(deliverToMainPage)));
}

PreviewWindows::PreviewWindows(Factory factory, std::function<void(const std::string&)> deliverToMainPage)
    : factory_(std::move(factory)), deliverToMainPage_(std::move(deliverToMainPage)) {}

void PreviewWindows::open() {
  if (current_ && !current_->isClosed()) {
    current_->front();
    current_->reload();
    return;
  }
  // A window that has closed but whose report is still on its way is
  // reported now, before a newer window takes its place; its own report then
  // finds that place taken and changes nothing.
  if (current_) {
    reportClosed();
  }
  const unsigned long generation = ++generation_;
  std::weak_ptr<PreviewWindows> weak = weak_from_this();
  current_ = factory_([weak, generation] {
    if (auto self = weak.lock()) self->closed(generation);
  });
  if (current_) current_->show();
}

void PreviewWindows::close() {
  if (current_) current_->close();
}

void PreviewWindows::deliver(const std::string& payload) {
  if (current_) current_->deliverWebMessage(payload);
}

void PreviewWindows::closed(unsigned long generation) {
  // A closed window whose place a newer one took changes nothing.
  if (generation != generation_ || !current_) return;
  reportClosed();
}

void PreviewWindows::reportClosed() {
  current_.reset();
  if (deliverToMainPage_) deliverToMainPage_(kClosedMessage);
}

}  // namespace veltrix
